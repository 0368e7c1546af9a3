// The keychain launcher, driven as its callers drive it: the built binary
// over a test root holding the development keychain stand-in and a fake
// runtime that records how it was started. A small in-process keychain that
// fails on demand covers the write failures a real keychain can produce.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "launcher/launcher.h"
#include "support/run_binary.h"

namespace varnholt::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_all;
using testing::run_binary;
using testing::TempDir;
using testing::write_file;

// Two full pairs, so a rotation can be told from the enrollment it replaces, and rotated back.
const std::string kId = "6f1c1f0e-3a52-4b8e-9d59-2f7f4c1a9b10";
const std::string kSecret = "s3cr3t-enrollment-secret-0123456789abcdef";
const std::string kNewId = "0b7e3c2a-1d4f-4e6a-8c9b-5a4d3e2f1a0b";
const std::string kNewSecret = "rotated-secret-fedcba9876543210fedcba98";

// Values go in unescaped, so they must not contain quotes or backslashes. The key order and lack
// of spaces matter, since some tests compare the stored item with this text byte for byte.
std::string pair_json(const std::string& id, const std::string& secret) {
  return R"({"credential-id":")" + id + R"(","credential-secret":")" + secret + R"("})";
}

// Gives each test its own root directory with a scripted runtime in it. The launcher finds the
// root and the user ID it should assume through two environment variables, which are set here and
// inherited by the child process.
class LauncherBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VARNHOLT_TEST_ROOT", root_.path().c_str(), 1);
    ::setenv("VARNHOLT_TEST_EUID", "0", 1);
    fs::create_directories(root_ / "Library/Varnholt/bin");
    fs::create_directories(root_ / "fake-runtime");
    // The script writes its arguments one per line, then its standard input, command line and
    // environment, each to a file of its own. It exits with the number in the status file, or 0 if
    // a test has not written one.
    write_file(runtime_path(),
               "#!/bin/sh\n"
               "d=\"$VARNHOLT_TEST_ROOT/fake-runtime\"\n"
               "printf '%s\\n' \"$@\" > \"$d/args\"\n"
               "cat > \"$d/stdin\"\n"
               "cat /proc/$$/cmdline > \"$d/cmdline\"\n"
               "cat /proc/$$/environ > \"$d/environ\"\n"
               "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n");
    fs::permissions(runtime_path(), fs::perms(0755));
  }
  // The variables belong to the whole test process, so they are cleared before another test can
  // pick up a root that is gone.
  void TearDown() override {
    ::unsetenv("VARNHOLT_TEST_ROOT");
    ::unsetenv("VARNHOLT_TEST_EUID");
  }

  fs::path runtime_path() const { return root_ / "Library/Varnholt/bin/varnholt-runtime"; }
  fs::path keychain_file() const { return root_ / "Library/Keychains/System.keychain"; }
  // Names both what the runtime writes, such as args and stdin, and the status file that a test
  // writes for it.
  fs::path recorded(const std::string& name) const { return root_ / "fake-runtime" / name; }

  ProcessResult launch(const std::vector<std::string>& arguments, const std::string& input = "") {
    return run_binary(VARNHOLT_LAUNCHER_BINARY, arguments, root_.path(), input);
  }

  // The raw items of the stand-in, decoded.
  std::map<std::string, std::string> items() const {
    // Reads the file directly instead of asking the launcher, so a test can see items that the
    // launcher stores but does not use. No file counts as no items.
    std::map<std::string, std::string> result;
    if (!fs::exists(keychain_file())) return result;
    Json document = parse_json(read_all(keychain_file()));
    for (auto& [account, value] : document["services"]["com.varnholt.collector.v2"].items()) {
      result[account] = base64_decode(value.get<std::string>());
    }
    return result;
  }

  void import(const std::string& account, const std::string& value) {
    // A fatal failure here only leaves this helper, and the calling test goes on.
    ASSERT_EQ(launch({"keychain-import", account}, value).status, 0) << account;
  }

  TempDir root_;
};

// The steps build on each other: each command meets the keychain as the one before left it, so
// they cannot be reordered.
TEST_F(LauncherBinaryTest, KeychainLifecycleFromEnrollmentThroughRotationToRemoval) {
  EXPECT_EQ(launch({"keychain-enrollment-state"}).out, "empty\n");
  EXPECT_EQ(launch({"keychain-require-empty"}).status, 0);
  EXPECT_EQ(launch({"keychain-import-pair"}, pair_json(kId, kSecret)).status, 0);
  EXPECT_EQ(launch({"keychain-require-empty"}).status, 73);
  // Even an identical pair is refused once credentials exist. Changing them takes a rotation,
  // which must name the current ID.
  EXPECT_EQ(launch({"keychain-import-pair"}, pair_json(kId, kSecret)).status, 73);
  EXPECT_EQ(launch({"keychain-enrollment-state"}).out, "present\n");
  auto read_id = launch({"keychain-read", "credential-id"});
  EXPECT_EQ(read_id.status, 0);
  // Compared without a line feed, unlike the state words above, because a caller takes this output
  // as the value itself.
  EXPECT_EQ(read_id.out, kId);
  EXPECT_EQ(launch({"keychain-read", "credential-secret"}).out, kSecret);

  // The stand-in is a private file of the launcher's user, replaced whole.
  struct stat info {};
  ASSERT_EQ(::stat(keychain_file().c_str(), &info), 0);
  // The mask takes in the set-ID and sticky bits, so those must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  // The expected ID names the pair being replaced. It must equal the effective ID at the time of
  // the call, here still the enrolled one.
  std::string rotation = R"({"credential-id":")" + kNewId + R"(","credential-secret":")" +
                         kNewSecret + R"(","expected-credential-id":")" + kId + R"("})";
  EXPECT_EQ(launch({"keychain-replace-pair"}, rotation).status, 0);
  EXPECT_EQ(launch({"keychain-read", "credential-id"}).out, kNewId);
  EXPECT_EQ(launch({"keychain-read", "credential-secret"}).out, kNewSecret);
  EXPECT_EQ(items()["credential-secret"], kSecret) << "the enrollment item stays, unread";
  // The rotated pair goes into one item holding both values, so ID and secret change in a single
  // write and cannot be seen half replaced.
  EXPECT_EQ(items()["credential-pair-v1"], pair_json(kNewId, kNewSecret));

  // A compare-and-swap against the stale enrollment ID is refused.
  EXPECT_EQ(launch({"keychain-replace-pair"}, rotation).status, 73);
  // Now the expected ID is the rotated one, so the swap goes through and brings back the first
  // pair.
  std::string again = R"({"credential-id":")" + kId + R"(","credential-secret":")" + kSecret +
                      R"(","expected-credential-id":")" + kNewId + R"("})";
  EXPECT_EQ(launch({"keychain-replace-pair"}, again).status, 0);
  EXPECT_EQ(items()["credential-pair-v1"], pair_json(kId, kSecret)) << "changed in place";

  EXPECT_EQ(launch({"keychain-delete-all"}).status, 0);
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(launch({"keychain-enrollment-state"}).out, "empty\n");
  // Deleting from an empty keychain succeeds, so a removal can be repeated.
  EXPECT_EQ(launch({"keychain-delete-all"}).status, 0);
}

TEST_F(LauncherBinaryTest, ExitStatusesOfRefusedCommands) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string input;
    int status;
  };
  // The rows group by status: 64 for a wrong number of arguments, 77 for an account outside the
  // list, 71 for something not stored, 65 for unusable import input. A rotation document that is
  // too long or incomplete gives 73 instead. The 4100-letter secret takes the pair past 4096 bytes
  // by itself, and the 4097 spaces are one byte over.
  std::vector<Case> cases = {
      {"read with two accounts", {"keychain-read", "credential-id", "credential-secret"}, "", 64},
      {"read without account", {"keychain-read"}, "", 64},
      {"probe with an argument", {"keychain-require-empty", "x"}, "", 64},
      {"read outside the allowed five", {"keychain-read", "login-password"}, "", 77},
      {"import outside the allowed five", {"keychain-import", "other"}, "value", 77},
      {"read of a missing item", {"keychain-read", "credential-id"}, "", 71},
      {"read of a missing access item", {"keychain-read", "access-client-id"}, "", 71},
      {"import of only line feeds", {"keychain-import", "credential-id"}, "\n\r\n", 65},
      {"pair over 4096 bytes", {"keychain-import-pair"}, pair_json(kId, std::string(4100, 'a')), 65},
      {"pair with a third key",
       {"keychain-import-pair"},
       R"({"credential-id":"a","credential-secret":"b","x":"c"})",
       65},
      {"pair with an empty value", {"keychain-import-pair"}, pair_json(kId, ""), 65},
      {"pair that is not an object of strings",
       {"keychain-import-pair"},
       R"({"credential-id":1,"credential-secret":"b"})",
       65},
      {"pair that is not JSON", {"keychain-import-pair"}, "credential-id=x", 65},
      {"rotation over 4096 bytes", {"keychain-replace-pair"}, std::string(4097, ' '), 73},
      {"rotation with missing expected ID", {"keychain-replace-pair"}, pair_json(kId, kSecret), 73},
      {"rotation with nothing stored",
       {"keychain-replace-pair"},
       R"({"credential-id":"a","credential-secret":"b","expected-credential-id":"c"})",
       71},
      {"agent with nothing stored", {"agent", "--config", "c.yml"}, "", 71},
  };
  for (const auto& c : cases) {
    auto result = launch(c.arguments, c.input);
    EXPECT_EQ(result.status, c.status) << c.name;
    // A refusal speaks through its status alone, and both streams stay empty.
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
  // The runtime creates this file as its first act, so its absence shows that no row got as far as
  // starting it.
  EXPECT_FALSE(fs::exists(recorded("args"))) << "the runtime was never started";
  // Checked once at the end, which covers the whole table: no refused import left an item behind.
  EXPECT_TRUE(items().empty());
}

// Covers a keychain holding both the pair item and the separate items, then one whose pair item
// cannot be used.
TEST_F(LauncherBinaryTest, StoredPairItemDecidesTheEffectivePair) {
  import("credential-pair-v1", pair_json(kNewId, kNewSecret));
  // Enrollment writes the separate items even so, and they are never read.
  EXPECT_EQ(launch({"keychain-import-pair"}, pair_json(kId, kSecret)).status, 0);
  EXPECT_EQ(launch({"keychain-read", "credential-id"}).out, kNewId);
  // Read from the file, because the launcher itself answers with the ID from the pair item.
  EXPECT_EQ(items()["credential-id"], kId);
  EXPECT_EQ(launch({"keychain-import", "credential-id"}, "other").status, 73)
      << "an existing item is never overwritten";

  ASSERT_EQ(launch({"keychain-delete-all"}).status, 0);
  import("credential-pair-v1", R"({"credential-id":"a","credential-secret":"b","x":"c"})");
  // A pair item with a third key is present but unusable, which gives 75 and not the 71 of a
  // missing item. Both accounts fail, since both values come from that one item.
  EXPECT_EQ(launch({"keychain-read", "credential-id"}).status, 75);
  EXPECT_EQ(launch({"keychain-read", "credential-secret"}).status, 75);
  EXPECT_EQ(launch({"agent", "--config", "c.yml"}).status, 75);
  EXPECT_FALSE(fs::exists(recorded("args")));
}

TEST_F(LauncherBinaryTest, OnlyRootTouchesTheKeychain) {
  // Enrolled as root first, so the refusals below cannot be put down to an empty keychain.
  ASSERT_EQ(launch({"keychain-import-pair"}, pair_json(kId, kSecret)).status, 0);
  ::setenv("VARNHOLT_TEST_EUID", "501", 1);
  // The first entry spells out its type because the element type of the list is deduced from it.
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"keychain-read", "credential-id"},
        {"keychain-import", "access-client-id"},
        {"keychain-import-pair"},
        {"keychain-replace-pair"},
        {"keychain-require-empty"},
        {"keychain-enrollment-state"},
        {"keychain-delete-all"},
        {"agent", "--config", "c.yml"}}) {
    // The input x is no valid pair, yet the import gives 77 and not 65, so the user is checked
    // before the input is.
    EXPECT_EQ(launch(arguments, "x").status, 77) << arguments[0];
  }
  EXPECT_FALSE(fs::exists(recorded("args")));

  // Any other command is the runtime's, for any user, with the launcher's
  // own standard input and the runtime's status.
  write_file(recorded("status"), "2\n");
  auto result = launch({"controls", "--config", "agents.yml"}, "operator input");
  EXPECT_EQ(result.status, 2);
  // Passed on unchanged. The extra credential argument is added for the agent command only.
  EXPECT_EQ(read_all(recorded("args")), "controls\n--config\nagents.yml\n");
  EXPECT_EQ(read_all(recorded("stdin")), "operator input");
}

TEST_F(LauncherBinaryTest, AgentHandsTheCredentialsOverAPipeOnly) {
  ASSERT_EQ(launch({"keychain-import-pair"}, pair_json(kId, kSecret)).status, 0);
  // An unusual status, so that it cannot be mistaken for one of the launcher's own.
  write_file(recorded("status"), "42\n");
  auto result = launch({"agent", "--config", "/etc/collector.yml"});
  EXPECT_EQ(result.status, 42) << "the runtime's own status";
  // The appended argument tells the runtime to expect the credentials on its standard input.
  EXPECT_EQ(read_all(recorded("args")), "agent\n--config\n/etc/collector.yml\n--credential-json-stdin\n");
  Json document = parse_json(read_all(recorded("stdin")));
  // Compared as parsed documents, so the order of the keys does not matter here.
  EXPECT_EQ(document, parse_json(pair_json(kId, kSecret)));
  // Other processes may be able to read a command line, so the secret must not appear there. The
  // next line checks the same for the environment, which child processes would inherit.
  EXPECT_EQ(read_all(recorded("cmdline")).find(kSecret), std::string::npos);
  EXPECT_EQ(read_all(recorded("environ")).find(kSecret), std::string::npos);
  EXPECT_NE(read_all(recorded("environ")).find("VARNHOLT_TEST_ROOT="), std::string::npos)
      << "the environment is inherited";

  // Half of the Access pair stops the start; the whole pair joins the document.
  import("access-client-id", "0123456789abcdef0123456789abcdef.access\n");
  // Removes the record of the first start, which would otherwise look like a start by the next
  // command.
  fs::remove(recorded("args"));
  EXPECT_EQ(launch({"agent"}).status, 78);
  EXPECT_FALSE(fs::exists(recorded("args")));
  import("access-client-secret", std::string(64, 'f'));
  EXPECT_EQ(launch({"agent"}).status, 42);
  document = parse_json(read_all(recorded("stdin")));
  // Credential ID and secret plus the two Access values.
  EXPECT_EQ(document.size(), 4u);
  // The value was imported with a final line feed, which must be gone from what the runtime
  // receives.
  EXPECT_EQ(document["access-client-id"], "0123456789abcdef0123456789abcdef.access");
}

TEST_F(LauncherBinaryTest, EnrollmentStateCountsAccessItems) {
  import("access-client-secret", "x");
  // The two probes answer different questions. The state reports any stored item, while the empty
  // check looks for credentials only, so one Access item gives "present" here and still passes
  // below.
  EXPECT_EQ(launch({"keychain-enrollment-state"}).out, "present\n");
  EXPECT_EQ(launch({"keychain-require-empty"}).status, 0) << "Access items are not credentials";
}

TEST_F(LauncherBinaryTest, UnusableKeychainOrRuntime) {
  ASSERT_EQ(launch({"keychain-import-pair"}, pair_json(kId, kSecret)).status, 0);
  // Readable by others, so the launcher refuses the file outright. Even deletion is refused,
  // although the items are intact.
  fs::permissions(keychain_file(), fs::perms(0644));
  EXPECT_EQ(launch({"keychain-read", "credential-id"}).status, 70);
  EXPECT_EQ(launch({"keychain-delete-all"}).status, 70);
  // Put back so that the agent gets past the keychain, and the failure below comes from the
  // missing runtime.
  fs::permissions(keychain_file(), fs::perms(0600));
  fs::remove(runtime_path());
  EXPECT_EQ(launch({"agent"}).status, 72);
  EXPECT_EQ(launch({"controls"}).status, 72);
}

// A keychain whose calls fail when told to.
class FlakyKeychain : public Keychain {
 public:
  // The transparent comparison lets a string_view be looked up without building a string first.
  std::map<std::string, std::string, std::less<>> items;
  // The one account whose add or removal fails. Calls for other accounts go through, which places
  // the failure at a chosen step of a command.
  std::string fail_add, fail_remove;

  KeychainStatus find(std::string_view account, SecretBuffer* value) override {
    auto found = items.find(account);
    if (found == items.end()) return KeychainStatus::kNotFound;
    // A caller that only wants to know whether the item exists passes null and gets the status
    // alone.
    if (value) *value = SecretBuffer(std::string_view(found->second));
    return KeychainStatus::kOk;
  }
  KeychainStatus add(std::string_view account, std::string_view value) override {
    // A second add for the same account fails as well, so an overwrite has to go through modify.
    if (account == fail_add || items.count(account)) return KeychainStatus::kFailed;
    items.emplace(account, value);
    return KeychainStatus::kOk;
  }
  KeychainStatus modify(std::string_view account, std::string_view value) override {
    items[std::string(account)] = value;
    return KeychainStatus::kOk;
  }
  KeychainStatus remove(std::string_view account) override {
    // Fails before anything is erased, so the item is still there afterwards.
    if (account == fail_remove) return KeychainStatus::kFailed;
    items.erase(items.find(account));
    return KeychainStatus::kOk;
  }
};

// Runs the launcher inside the test process and returns its exit status. The keychain stays with
// the caller, so its items can be examined after the run, and several runs can share it.
int run_with(FlakyKeychain& keychain, const std::vector<std::string>& arguments,
             const std::string& input) {
  // Declared before the descriptors, so they are closed before the directory goes away.
  TempDir scratch;
  write_file(scratch / "in", input);
  FileDescriptor in(::open((scratch / "in").c_str(), O_RDONLY));
  FileDescriptor out(::open((scratch / "out").c_str(), O_WRONLY | O_CREAT, 0600));
  LauncherEnvironment environment;
  // Passes the root check whichever user runs the tests.
  environment.effective_uid = 0;
  environment.runtime_path = "/nonexistent";
  environment.input_fd = in.get();
  environment.output_fd = out.get();
  environment.open_keychain = [&keychain]() -> std::unique_ptr<Keychain> {
    // The launcher takes ownership of the keychain it opens. This wrapper can be destroyed with
    // the run, while the keychain it forwards to lives on in the test.
    struct Borrowed : Keychain {
      explicit Borrowed(Keychain& k) : inner(k) {}
      Keychain& inner;
      KeychainStatus find(std::string_view a, SecretBuffer* v) override { return inner.find(a, v); }
      KeychainStatus add(std::string_view a, std::string_view v) override { return inner.add(a, v); }
      KeychainStatus modify(std::string_view a, std::string_view v) override { return inner.modify(a, v); }
      KeychainStatus remove(std::string_view a) override { return inner.remove(a); }
    };
    return std::make_unique<Borrowed>(keychain);
  };
  return run_launcher(arguments, environment);
}

TEST(LauncherKeychainFailures, WriteFailuresLeaveNothingHalfDone) {
  FlakyKeychain keychain;
  // The ID goes in first and the secret then fails. Without the removal, an ID with no secret
  // would stay behind and block the next enrollment.
  keychain.fail_add = "credential-secret";
  EXPECT_EQ(run_with(keychain, {"keychain-import-pair"}, pair_json(kId, kSecret)), 74);
  EXPECT_TRUE(keychain.items.empty()) << "the first item is removed again";

  // Now the first write fails, so there is nothing to take back.
  keychain.fail_add = "credential-id";
  EXPECT_EQ(run_with(keychain, {"keychain-import-pair"}, pair_json(kId, kSecret)), 74);
  EXPECT_EQ(run_with(keychain, {"keychain-import", "credential-id"}, kId), 74);
  EXPECT_TRUE(keychain.items.empty());

  keychain.fail_add.clear();
  // Filled directly, because deletion is tested here and not import.
  keychain.items = {{"access-client-id", "a"}, {"credential-id", kId}, {"credential-secret", kSecret}};
  keychain.fail_remove = "credential-id";
  EXPECT_EQ(run_with(keychain, {"keychain-delete-all"}, ""), 74);
  EXPECT_EQ(keychain.items.count("access-client-id"), 0u) << "what was deleted stays deleted";
  // The credential ID that could not be removed and the secret both remain, so a failed deletion
  // does not go on to the secret.
  EXPECT_EQ(keychain.items.size(), 2u);
}

}  // namespace
}  // namespace varnholt::launcher
