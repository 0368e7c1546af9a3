/*
 * Exercises the handling of collector credentials from a JSON document, from environment variables
 * and from the macOS System keychain, which is reached through a helper executable. Refusals are
 * compared by exact message text, so rewording an error breaks these tests. The keychain cases run
 * a shell script planted under a scratch root: answer() sets what it prints and returns, and
 * recorded() reads back the arguments and standard input it was given. An answer() call therefore
 * has to precede the keychain call that should see it, and it stays in force until the next one.
 */
#include "collector/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "collector_test_support.h"
#include "platform/host.h"

namespace varnholt::collector {
namespace {

using testing::read_file;
using testing::ScratchDirectory;

// Turns a refusal into its text for comparison. Only ValueError is caught, so another exception
// type escapes and fails the test; an action that does not throw gives "", which matches none of
// the expected messages.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "";
}

const std::string kId = "0123abcd-0123-4567-89ab-0123456789ab";
// Forty characters, above the 31 that the pair-write test expects to be refused as too short.
const std::string kSecret(40, 's');

TEST(CredentialDocumentTest, AcceptedShapes) {
  auto plain = parse_credential_document(R"({"credential-id":"id","credential-secret":"secret"})");
  EXPECT_EQ(plain.credential_id, "id");
  EXPECT_EQ(plain.credential_secret, "secret");
  EXPECT_FALSE(plain.access_client_id);

  // An explicit null for the access keys reads the same as leaving both keys out.
  auto nulls = parse_credential_document(
      R"({"credential-id":"id","credential-secret":"s","access-client-id":null,"access-client-secret":null})");
  EXPECT_FALSE(nulls.access_client_id);
  EXPECT_FALSE(nulls.access_client_secret);

  // One string beside one null is accepted here. Whether half a pair is good enough is decided
  // later, by apply_access_policy().
  auto half = parse_credential_document(
      R"({"credential-id":"id","credential-secret":"s","access-client-id":"a","access-client-secret":null})");
  EXPECT_EQ(half.access_client_id, "a");
  EXPECT_FALSE(half.access_client_secret);
}

// The rows fall into three groups: text that is not valid JSON or UTF-8, a wrong shape or key set,
// and wrong value types. The access keys must appear together: naming just one is a field error,
// although a null value under either is accepted.
TEST(CredentialDocumentTest, RefusalsInOrder) {
  struct Case {
    std::string document;
    std::string message;
  } cases[] = {
      {"{", "collector credential payload is invalid"},
      {"\"\xff\"", "collector credential payload is invalid"},
      {"[]", "collector credential payload has invalid fields"},
      {R"({"credential-id":"a"})", "collector credential payload has invalid fields"},
      {R"({"credential-id":"a","credential-secret":"b","access-client-id":"c"})",
       "collector credential payload has invalid fields"},
      {R"({"credential-id":"a","credential-secret":"b","x":1})",
       "collector credential payload has invalid fields"},
      {R"({"credential-id":1,"credential-secret":"b"})",
       "collector credential payload has invalid values"},
      {R"({"credential-id":"a","credential-secret":null})",
       "collector credential payload has invalid values"},
      {R"({"credential-id":"a","credential-secret":"b","access-client-id":1,"access-client-secret":"d"})",
       "collector credential payload has invalid values"},
  };
  // The document is streamed into the failure output, since many rows share the same message.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { parse_credential_document(c.document); }), c.message) << c.document;
  }
}

TEST(CredentialDocumentTest, SizeLimitIsExactlyFourKilobytesOnAPipe) {
  std::string head = R"({"credential-id":"id","credential-secret":")";
  std::string tail = "\"}";
  // The filler brings the total to the limit: head is 43 bytes and tail is 2, so 4096 - 43 - 2 =
  // 4051 bytes of 'x'.
  std::string exact = head + std::string(4096 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 4096u);
  auto through_pipe = [](const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Writing everything before reading works on one thread because about 4 KB fits in the pipe's
    // buffer; a much larger payload would block here. Closing the write end afterwards is what
    // lets the reader see end of file.
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    // Closes the read end on a normal return and also when the read throws, as the over-limit case
    // does.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fds[0]};
    return read_credential_document(fds[0]);
  };
  EXPECT_EQ(through_pipe(exact).credential_id, "id");
  // One more filler byte, 4052, makes 4097 in total. The JSON is still well formed, so size is the
  // only reason to refuse it.
  std::string over = head + std::string(4097 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(message_of([&] { through_pipe(over); }), "collector credential payload exceeds 4 KB");
}

TEST(CredentialSourcesTest, EnvironmentAndAccessPolicy) {
  // The steps below share one process environment and each builds on the variables left by the one
  // before, so their order matters.
  CredentialEnvironmentNames names{"VH_T_ID", "VH_T_SECRET", "VH_T_AID", "VH_T_ASECRET"};
  ::unsetenv("VH_T_ID");
  ::setenv("VH_T_SECRET", "s", 1);
  EXPECT_EQ(message_of([&] { read_credentials_from_environment(names); }),
            "collector credential environment variables are required");
  ::setenv("VH_T_ID", "", 1);
  // An empty required variable is refused just like an unset one.
  EXPECT_EQ(message_of([&] { read_credentials_from_environment(names); }),
            "collector credential environment variables are required");
  ::setenv("VH_T_ID", "i", 1);
  ::setenv("VH_T_AID", "", 1);
  ::unsetenv("VH_T_ASECRET");
  CollectorSecrets secrets = read_credentials_from_environment(names);
  EXPECT_EQ(secrets.access_client_id, "");  // set but empty still counts as present
  EXPECT_FALSE(secrets.access_client_secret);

  CollectorDefinition definition;
  definition.access_proxy_required = true;
  // The secrets hold an access ID but no access secret, and half a pair does not satisfy a
  // definition that requires the proxy.
  EXPECT_EQ(message_of([&] { apply_access_policy(secrets, definition); }),
            "collector configuration requires Cloudflare Access credentials");
  definition.access_proxy_required = false;
  secrets.access_client_secret = "x";
  // Both access values are set by now, yet neither survives when the definition does not require
  // the proxy.
  CollectorSecrets dropped = apply_access_policy(secrets, definition);
  EXPECT_FALSE(dropped.access_client_id);
  EXPECT_FALSE(dropped.access_client_secret);
  // VH_T_ASECRET is left out because it was already unset above.
  for (const char* name : {"VH_T_ID", "VH_T_SECRET", "VH_T_AID"}) ::unsetenv(name);
}

// A launcher stand-in under a scratch root: records its arguments and
// standard input, prints `stdout` and exits with `status` from files beside it.
class KeychainBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bin = root_.path() + "/Library/Varnholt/bin";
    std::system(("mkdir -p '" + bin + "'").c_str());
    // Arguments are appended, one line per call, while standard input is overwritten, so "argv"
    // holds the whole test's history and "stdin" just the last call. Without a "stdout" file
    // nothing is printed, and without a "status" file the exit code is 0. Mode 0755 lets the
    // script be executed directly.
    root_.write("Library/Varnholt/bin/varnholt",
                "#!/bin/sh\n"
                "d=$(dirname \"$0\")\n"
                "printf '%s\\n' \"$*\" >> \"$d/argv\"\n"
                "cat > \"$d/stdin\"\n"
                "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
                "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n",
                0755);
  }

  // Rewrites both files each time, so omitting the status also clears a failure set by an earlier
  // answer().
  void answer(const std::string& output, int status = 0) {
    root_.write("Library/Varnholt/bin/stdout", output);
    root_.write("Library/Varnholt/bin/status", std::to_string(status));
  }
  std::string recorded(const char* name) {
    return read_file(root_.file(std::string("Library/Varnholt/bin/") + name));
  }

  platform::SystemFacts facts(const char* system) {
    platform::SystemFacts f;
    f.system_name = system;
    return f;
  }

  ScratchDirectory root_;
};

TEST_F(KeychainBridgeTest, ReadsStripLineEndsAndNameTheAccountOnFailure) {
  platform::RootedHost mac(root_.path(), facts("Darwin"));
  MacOSSystemKeychain keychain("com.varnholt.collector.v2", mac);
  // The carriage return and both newlines are removed, not just one line end.
  answer("value\r\n\n");
  EXPECT_EQ(keychain.read("credential-id"), "value");
  EXPECT_EQ(recorded("argv"), "keychain-read credential-id\n");
  // Output made only of line ends strips to nothing and gets its own message, distinct from an
  // unavailable item.
  answer("\n\n");
  EXPECT_EQ(message_of([&] { keychain.read("credential-secret"); }),
            "collector keychain item is empty: credential-secret");
  // A non-zero exit is a failure even though the helper printed a value.
  answer("x", 71);
  EXPECT_EQ(message_of([&] { keychain.read("access-client-id"); }),
            "collector keychain item is unavailable: access-client-id");
  // The exit status is back to 0 here; the item is refused because the lone byte 0xff is not valid
  // UTF-8.
  answer("\xff");
  EXPECT_EQ(message_of([&] { keychain.read("credential-id"); }),
            "collector keychain item is unavailable: credential-id");

  // Same root and same helper, with only the system name changed, so the refusal comes from the
  // platform check.
  platform::RootedHost linux_host(root_.path(), facts("Linux"));
  MacOSSystemKeychain elsewhere("com.varnholt.collector.v2", linux_host);
  EXPECT_EQ(message_of([&] { elsewhere.read("credential-id"); }),
            "macOS System keychain secret source requires macOS");
  // The service name is checked by the constructor, before any account is read.
  EXPECT_EQ(message_of([&] { MacOSSystemKeychain("a b", mac); }),
            "invalid collector keychain service");
}

TEST_F(KeychainBridgeTest, LoadReadsAccessAccountsOnlyWhenRequired) {
  platform::RootedHost mac(root_.path(), facts("Darwin"));
  MacOSSystemKeychain keychain("com.varnholt.collector", mac);
  answer("v\n");
  CollectorSecrets without = keychain.load(false);
  EXPECT_FALSE(without.access_client_id);
  // Shows that the access accounts were not even asked for. The check has to come before
  // load(true), whose calls add lines to the same file.
  EXPECT_EQ(recorded("argv"), "keychain-read credential-id\nkeychain-read credential-secret\n");
  CollectorSecrets with = keychain.load(true);
  EXPECT_EQ(with.access_client_secret, "v");
}

TEST_F(KeychainBridgeTest, PairWritesSendSortedAsciiJsonAndCheckTheirInput) {
  platform::RootedHost mac(root_.path(), facts("Darwin"));
  MacOSSystemKeychain keychain("com.varnholt.collector.v2", mac);
  answer("");
  keychain.store_initial(kId, kSecret);
  EXPECT_EQ(recorded("argv"), "keychain-import-pair\n");
  // The pair travels on standard input; the argument list above holds nothing but the command
  // name.
  EXPECT_EQ(recorded("stdin"),
            "{\"credential-id\":\"" + kId + "\",\"credential-secret\":\"" + kSecret + "\"}");
  std::string next = "ffffffff-0123-4567-89ab-0123456789ab";
  keychain.replace_pair(kId, next, "\xc3\xa9" + kSecret);
  EXPECT_EQ(recorded("stdin"), "{\"credential-id\":\"" + next +
                                   "\",\"credential-secret\":\"\\u00e9" + kSecret +
                                   "\",\"expected-credential-id\":\"" + kId + "\"}");

  EXPECT_EQ(message_of([&] { keychain.store_initial("not-a-uuid", kSecret); }),
            "collector credential ID must be a UUID");
  // The expected ID is validated as well as the new one.
  EXPECT_EQ(message_of([&] { keychain.replace_pair("x", kId, kSecret); }),
            "collector credential ID must be a UUID");
  EXPECT_EQ(message_of([&] { keychain.store_initial(kId, std::string(31, 's')); }),
            "collector credential secret is too short");
  // This failure status stays in force for the three calls below, which each report it in their
  // own words.
  answer("", 74);
  EXPECT_EQ(message_of([&] { keychain.store_initial(kId, kSecret); }),
            "collector credential pair could not be stored");
  EXPECT_EQ(message_of([&] { keychain.replace_pair(kId, next, kSecret); }),
            "collector credential pair could not be rotated");
  EXPECT_EQ(message_of([&] { keychain.require_initial_empty(); }),
            "collector credentials already exist or Keychain preflight failed");
}

TEST_F(KeychainBridgeTest, EnrollmentStateNeedsExactOutput) {
  platform::RootedHost mac(root_.path(), facts("Darwin"));
  MacOSSystemKeychain keychain("com.varnholt.collector.v2", mac);
  answer("empty\n");
  EXPECT_EQ(keychain.enrollment_state(), KeychainEnrollmentState::kEmpty);
  answer("present\n");
  EXPECT_EQ(keychain.enrollment_state(), KeychainEnrollmentState::kPresent);
  // The missing newline alone makes this invalid: the output is matched whole, without the
  // stripping that read() does.
  answer("present");
  EXPECT_EQ(message_of([&] { keychain.enrollment_state(); }),
            "collector enrollment state is invalid");
  answer("", 70);
  EXPECT_EQ(message_of([&] { keychain.enrollment_state(); }),
            "collector enrollment state is unavailable");
  // The helper would still exit with 70, yet the message differs from the one above, so this
  // refusal depends on the service name lacking the .v2 suffix.
  MacOSSystemKeychain old("com.varnholt.collector", mac);
  EXPECT_EQ(message_of([&] { old.enrollment_state(); }),
            "collector enrollment state requires the current macOS helper");
}

}  // namespace
}  // namespace varnholt::collector
