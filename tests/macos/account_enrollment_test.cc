// The root side of the account handoff on a simulated Mac: real files under
// a temporary root with their real owners and modes, the appliance's claim
// and the package activation replaced by recorders that can be told to fail.
#include "macos/account_enrollment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/files.h"
#include "macos/lifecycle_error.h"
#include "macos_test_support.h"

namespace varnholt::macos {
namespace {

using testing::FakeMac;
namespace fs = std::filesystem;

// Takes a handoff file from a user's application through server setup, claim, credential storage,
// receipt and activation, and checks what is left on disk after success, refusal or failure. The
// fixture's enrollment() builds a new object per call, so operations share state through files
// under the test root and the recording store. A test configures the server first, because the
// request must name the device id in that profile; write_request then stores the text under its
// digest and enroll_error returns the outcome as a string. Flags in the fixture pick the step that
// fails, and the closing tests cover the installer defaults from which a server profile can be
// provisioned.
constexpr uid_t kUser = 501;
// Pasted into the request's JSON unescaped, and later found and replaced there by the short-grant
// case, so it must hold no character that JSON would escape.
constexpr const char* kGrant = "grant-0123456789abcdef0123456789abcdef";

// The keychain as the handoff sees it.
struct RecordingStore : InitialCredentialStore {
  // Empty means an empty keychain. Just the id is kept; the secret passed to store_initial is
  // dropped.
  std::optional<std::string> stored_id;
  bool fail_store = false;
  void require_initial_empty() override {
    if (stored_id) throw ValueError("collector credentials already exist");
  }
  // The injected failure comes before the assignment, so a failed write leaves nothing stored.
  void store_initial(const std::string& id, std::string_view) override {
    if (fail_store) throw ValueError("collector credential pair could not be stored");
    stored_id = id;
  }
  collector::KeychainEnrollmentState enrollment_state() override {
    return stored_id ? collector::KeychainEnrollmentState::kPresent
                     : collector::KeychainEnrollmentState::kEmpty;
  }
  // Resetting an empty optional does nothing, so cleaning up after a claim that stored no pair is
  // harmless.
  void discard_initial() override { stored_id.reset(); }
};

// lstat reports on a link itself and not its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits: 0100644 becomes 0644.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AccountEnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mac_.at("/Library/Varnholt/status"));
    fs::create_directories(mac_.at("/private/var/tmp"));
    // World-writable with the sticky bit, as a shared temporary directory is. It is set separately
    // because the umask would narrow the mode of a newly created directory.
    fs::permissions(mac_.at("/private/var/tmp"), fs::perms(01777));
  }

  // The callbacks capture this and read the flags when called, so a flag may be set after the
  // object is built. store_ is copied here instead: a test that replaces the store needs a new
  // enrollment.
  MacAccountEnrollment enrollment() {
    MacAccountEnrollment::Options options;
    options.host = &mac_.host();
    options.credentials = store_;
    options.claim = [this](const AccountServerProfile& profile, const std::string& grant,
                           const std::string& display_name) {
      // Counted before any failure is thrown, so claims_ is the number of attempts, refused ones
      // included.
      ++claims_;
      EXPECT_EQ(grant, kGrant);
      EXPECT_EQ(display_name, "Ada's Mac");
      if (claim_error_) throw collector::EndpointEnrollmentError("device enrollment failed");
      collector::EndpointEnrollmentResult result;
      result.tenant_id = "net-north";
      result.device_id = profile.device_id;
      result.credential_id = "0123abcd-0123-4567-89ab-0123456789ab";
      result.credential_secret = std::string(43, 's');
      // One hour ahead: 3600 seconds times 1,000,000 microseconds.
      result.expires_at = Timestamp::now_utc().plus_micros(int64_t{3600} * 1'000'000);
      // Here the claim itself succeeds, so the grant is spent before the enrollment finds that the
      // account is not the expected acct-ada.
      result.account_id = wrong_account_ ? "someone-else" : "acct-ada";
      result.network_name = "North";
      return result;
    };
    options.activate = [this] {
      ++activations_;
      if (activation_error_)
        throw MacOSEndpointLifecycleError("first check-in did not reach the appliance");
    };
    // Called with the name of the coming step; throwing here stands for that step failing before
    // it has done anything.
    options.before_step = [this](std::string_view step) {
      if (step == failing_step_) throw ValueError("injected failure");
    };
    return MacAccountEnrollment(options);
  }

  // Assembled by hand so that the bytes are fixed. The digest covers the exact text, and several
  // cases edit it by position, relying on the closing quote and brace being its last two
  // characters.
  std::string request_json(const std::string& device_id) const {
    return R"({"schema_version":"varnholt-account-enrollment-v1","grant":")" + std::string(kGrant) +
           R"(","expected_account_id":"acct-ada","expected_tenant_id":"net-north",)"
           R"("expected_device_id":")" +
           device_id + R"(","display_name":"Ada's Mac"})";
  }

  // The name carries both the user id and the digest, as in varnholt-enroll-501-<digest>.json, so
  // a request is found only by a caller who gives both.
  fs::path request_path(const std::string& digest, uid_t uid = kUser) const {
    return mac_.at("/private/var/tmp/varnholt-enroll-" + std::to_string(uid) + "-" + digest +
                   ".json");
  }

  // Writes a handoff file as the user's application would; its digest.
  std::string write_request(const std::string& text, uid_t owner = kUser, mode_t mode = 0600,
                            int64_t age_seconds = 0) {
    const std::string digest = sha256_hex(text);
    // The name says kUser whatever the owner argument is. That lets a case put a file owned by 502
    // where user 501's request is expected.
    const fs::path path = request_path(digest);
    testing::write_file(path, text);
    // Giving a file to another user needs root, so these tests must run as root.
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // A positive age dates the file back and a negative one dates it ahead: -61 gives a time 61
    // seconds in the future.
    times[0].tv_sec -= age_seconds;
    times[1] = times[0];
    // Done last, since writing the text would set the modification time to the present again.
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return digest;
  }

  std::string profile_device() const {
    return parse_json(testing::read_all(mac_.at(kAccountServerProfilePath)))["device_id"];
  }

  // Turns a MacAccountError into its message and success into "enrolled". Other exception types
  // are not caught, so an unexpected error fails the test instead of passing for a refusal.
  std::string enroll_error(const std::string& digest, uid_t uid = kUser) {
    try {
      enrollment().enroll(uid, digest, Timestamp::now_utc());
    } catch (const MacAccountError& error) {
      return error.what();
    }
    return "enrolled";
  }

  FakeMac mac_;
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  // Atomic because the concurrency test runs two enrollments on separate threads.
  std::atomic<int> claims_ = 0;
  int activations_ = 0;
  bool claim_error_ = false;
  bool wrong_account_ = false;
  bool activation_error_ = false;
  std::string failing_step_;
};

TEST_F(AccountEnrollmentTest, APinnedServerEnrollsWithTheHandoffAndConsumesIt) {
  // Under this umask a file created as 0644 would end up 0600. The expectation of 0644 below shows
  // that the profile's mode does not depend on the caller's umask.
  const mode_t saved = ::umask(077);
  AccountServerProfile profile = enrollment().configure_server("appliance.corp.example", 8443);
  ::umask(saved);
  EXPECT_EQ(mode_of(mac_.at(kAccountServerProfilePath)), 0644u);
  EXPECT_EQ(mode_of(mac_.at("/Library/Application Support/Varnholt/account-enrollment.lock")),
            0600u);
  EXPECT_EQ(testing::read_all(mac_.at(kAccountServerProfilePath)),
            R"({"schema_version":"varnholt-account-server-v1","api_host":"appliance.corp.example",)"
            R"("api_port":8443,"device_id":")" +
                profile.device_id + R"("})");
  // The same destination again keeps the first device id; another needs an operator.
  EXPECT_EQ(enrollment().configure_server("appliance.corp.example", 8443).device_id,
            profile.device_id);
  // The inner catch checks the message and rethrows so that the outer macro can check the type.
  // The port alone differs, 443 against 8443, and that is enough to count as another destination.
  EXPECT_THROW(
      {
        try {
          enrollment().configure_server("appliance.corp.example", 443);
        } catch (const MacAccountError& error) {
          EXPECT_STREQ(error.what(),
                       "a server profile already exists; explicit migration is required");
          throw;
        }
      },
      MacAccountError);

  // Five minutes old to the microsecond is still fresh.
  const std::string digest = write_request(request_json(profile.device_id), kUser, 0600, 300);
  struct stat written_at {};
  ASSERT_EQ(::stat(request_path(digest).c_str(), &written_at), 0);
  // The time is worked out from the file's own timestamp, cut to microseconds, plus 300,000,000.
  // With the real clock, the moments since the write would push the age past the limit.
  const Timestamp now =
      Timestamp::from_utc_micros(int64_t{written_at.st_mtim.tv_sec} * 1'000'000 +
                                 written_at.st_mtim.tv_nsec / 1000 + int64_t{300} * 1'000'000);
  NetworkMembershipReceipt receipt = enrollment().enroll(kUser, digest, now);
  EXPECT_EQ(receipt.network_name, "North");
  EXPECT_EQ(receipt.activation_state, "reporting");
  EXPECT_EQ(activations_, 1);
  EXPECT_TRUE(store_->stored_id);
  // Success removes both the request and the claim record, so neither can be taken up by a later
  // run.
  EXPECT_FALSE(fs::exists(request_path(digest)));
  EXPECT_FALSE(fs::exists(mac_.at(kAccountClaimRecordPath)));
  Json written = parse_json(testing::read_all(mac_.at(kNetworkMembershipPath)));
  EXPECT_EQ(written["network_name"], "North");
  EXPECT_EQ(written["local_uid"], 501);
  EXPECT_EQ(written["activation_state"], "reporting");
  EXPECT_EQ(mode_of(mac_.at(kNetworkMembershipPath)), 0644u);
  // Read back with the collector's own loader, which shows that the enrollment wrote a definition
  // the agent can use.
  collector::CollectorDefinition definition = collector::load_collector_definition(mac_.config());
  EXPECT_EQ(definition.device_id, profile.device_id);
  EXPECT_EQ(definition.api_host, "appliance.corp.example");
  EXPECT_EQ(mode_of(mac_.config()), 0600u);

  // A consumed request is gone; a second enrollment is refused.
  EXPECT_EQ(enroll_error(digest), "account enrollment request is unavailable or invalid");
  // The same text has the same digest, so this recreates the consumed file at the same path. The
  // different message shows that the existing enrollment now causes the refusal, not a missing
  // file.
  const std::string again = write_request(request_json(profile.device_id));
  EXPECT_EQ(enroll_error(again),
            "this Mac already has a network enrollment; use finish activation");
}

TEST_F(AccountEnrollmentTest, EveryUntrustworthyHandoffIsRefusedWithItsMessage) {
  const std::string device = enrollment().configure_server("localhost", 8443).device_id;
  const std::string good = request_json(device);
  const std::string not_trusted = "account configuration file is not trusted";
  const std::string expired = "account enrollment request changed or expired";
  const std::string invalid = "account enrollment request is unavailable or invalid";
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // the digest to ask for
    std::string message;
  };
  // Most cases spoil one property of a good request. On age, 301 seconds old and 61 seconds ahead
  // are refused, while the test above accepts exactly 300. The message shows which check refused
  // the file, and so the order in which they run.
  const std::vector<Case> cases = {
      {"wrong owner", [&] { return write_request(good, 502); }, not_trusted},
      {"owned by root", [&] { return write_request(good, 0); }, not_trusted},
      {"readable by others", [&] { return write_request(good, kUser, 0644); }, not_trusted},
      {"too old", [&] { return write_request(good, kUser, 0600, 301); }, expired},
      {"from the future", [&] { return write_request(good, kUser, 0600, -61); }, expired},
      {"digest mismatch",
       [&] {
         std::string digest = write_request(good);
         // Swaps the last quote for an X, keeping the length. The text is now broken JSON as well,
         // but the message is the one for a changed request, so the digest is compared before the
         // text is parsed.
         testing::write_file(request_path(digest), good.substr(0, good.size() - 2) + "X}");
         return digest;
       },
       expired},
      {"symbolic link",
       [&] {
         std::string digest = write_request(good);
         // Renaming keeps the owner, mode and time, so the target is still a good request and the
         // link is what gets refused.
         fs::rename(request_path(digest), mac_.at("/private/var/tmp/elsewhere.json"));
         fs::create_symlink(mac_.at("/private/var/tmp/elsewhere.json"), request_path(digest));
         return digest;
       },
       not_trusted},
      {"hard link",
       [&] {
         std::string digest = write_request(good);
         // The file stays good in itself; a link count of two is the reason for the refusal.
         fs::create_hard_link(request_path(digest), mac_.at("/private/var/tmp/second-name"));
         return digest;
       },
       not_trusted},
      {"oversized",
       [&] {
         std::string big = good;
         // Inserted before the final brace, so the JSON stays valid and the digest matches. An
         // unknown member would give the invalid message; getting the other one shows that size is
         // judged before content.
         big.insert(big.size() - 1, ",\"padding\":\"" + std::string(4096, 'p') + "\"");
         return write_request(big);
       },
       not_trusted},
      {"unknown members",
       [&] { return write_request(good.substr(0, good.size() - 1) + R"(,"admin":true})"); },
       invalid},
      {"short grant",
       [&] {
         std::string text = good;
         // The digest is taken after the edit, so it matches and the refusal comes from the grant
         // itself.
         text.replace(text.find(kGrant), std::string(kGrant).size(), "short");
         return write_request(text);
       },
       invalid},
      {"missing", [&] { return std::string(64, 'a'); }, invalid},
      {"upper-case digest", [&] { return std::string(64, 'A'); },
       "account enrollment handoff identity is invalid"},
      {"not hex", [&] { return std::string("../../etc/passwd"); },
       "account enrollment handoff identity is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many cases use the same text and therefore the same path, so a link left behind by one would
    // spoil the next.
    for (const auto& entry : fs::directory_iterator(mac_.at("/private/var/tmp"))) fs::remove(entry);
    EXPECT_EQ(enroll_error(c.prepare()), c.message);
    // The count is not reset between cases, so zero here means that no refusal so far has spent a
    // grant.
    EXPECT_EQ(claims_, 0);
    EXPECT_FALSE(fs::exists(mac_.at(kNetworkMembershipPath)));
  }
  // The file is good and belongs to 501; the caller's user id is what is refused, with the
  // identity message and not the one for an unavailable request.
  EXPECT_EQ(enroll_error(write_request(good), 499),
            "account enrollment handoff identity is invalid");
  // A request for an older identity of this Mac is refused before it is used.
  const std::string stale = write_request(request_json("an-older-device-id"));
  EXPECT_EQ(enroll_error(stale), "the Mac identity changed; sign in again before connecting");
  // The file is still there, so the identity check comes before the request is consumed.
  EXPECT_TRUE(fs::exists(request_path(stale)));
}

TEST_F(AccountEnrollmentTest, OfTwoConcurrentConsumersExactlyOneEnrolls) {
  const std::string device = enrollment().configure_server("localhost", 8443).device_id;
  const std::string digest = write_request(request_json(device));
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> consumers;
  for (size_t i = 0; i < 2; ++i) {
    // Each thread builds its own enrollment, so they can coordinate through files alone. i is
    // captured by value, and each thread writes its own slot in a vector that no longer grows, so
    // the outcomes need no lock.
    consumers.emplace_back([&, i] { outcomes[i] = enroll_error(digest); });
  }
  for (auto& consumer : consumers) consumer.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "enrolled"), 1);
  // The loser's message depends on timing: it may meet the held lock, or arrive after the winner
  // and find the request consumed or the enrollment present.
  for (const auto& outcome : outcomes) {
    if (outcome == "enrolled") continue;
    EXPECT_TRUE(outcome == "another account enrollment is already running" ||
                outcome == "account enrollment request is unavailable or invalid" ||
                outcome == "this Mac already has a network enrollment; use finish activation")
        << outcome;
  }
  EXPECT_EQ(claims_, 1);
}

// Whatever fails after the grant was spent, the person's next sign-in (a
// new grant for the Mac's new identity) enrolls without an operator.
TEST_F(AccountEnrollmentTest, AFailureAtEachStepAfterTheClaimIsFollowedByASuccessfulRetry) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::string message;
    bool finish_with_activation;  // else a new handoff with a new device id
  };
  const std::string again = "account enrollment did not finish; sign in again to connect this Mac";
  const std::string finish = "device credentials are installed; finish activation to check in";
  // The receipt divides the cases. Failures up to writing it withdraw the pair and give the Mac a
  // new device id; from activation on, the pair and identity are kept and only the check-in
  // remains.
  const std::vector<Case> cases = {
      {"claim refused", [&] { claim_error_ = true; }, again, false},
      {"unexpected account", [&] { wrong_account_ = true; },
       "server returned an unexpected account or network", false},
      {"keychain write", [&] { store_->fail_store = true; }, again, false},
      {"receipt write", [&] { failing_step_ = "write-receipt"; }, again, false},
      {"activation", [&] { activation_error_ = true; }, finish, true},
      {"receipt marked reporting", [&] { failing_step_ = "mark-reporting"; }, finish, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the profile, configure_server chooses a new device id; a receipt left from the last
    // case would make the enrollment be refused as already done.
    fs::remove(mac_.at(kAccountServerProfilePath));
    fs::remove(mac_.at(kNetworkMembershipPath));
    // The last case may have left an id in the old store, which would fail the check for an empty
    // keychain.
    store_ = std::make_shared<RecordingStore>();
    claim_error_ = wrong_account_ = activation_error_ = false;
    failing_step_.clear();

    const std::string first = enrollment().configure_server("localhost", 8443).device_id;
    // Set after the server is configured, so the fault can strike only during the enrollment.
    c.break_it();
    EXPECT_EQ(enroll_error(write_request(request_json(first))), c.message);
    // The fault is cleared before recovery, so what follows tests the state left behind and not
    // the fault again.
    claim_error_ = wrong_account_ = activation_error_ = store_->fail_store = false;
    failing_step_.clear();
    if (c.finish_with_activation) {
      EXPECT_EQ(profile_device(), first);
      EXPECT_TRUE(store_->stored_id);
      // Finishing needs just the user id: the credentials are already stored, so no new request or
      // grant is involved.
      EXPECT_EQ(enrollment().finish_activation(kUser).activation_state, "reporting");
      continue;
    }
    EXPECT_FALSE(store_->stored_id) << "the unfinished pair was taken back";
    EXPECT_FALSE(fs::exists(mac_.at(kNetworkMembershipPath)));
    EXPECT_FALSE(fs::exists(mac_.at(kAccountClaimRecordPath)));
    const std::string fresh = profile_device();
    // The request that failed names the old id, so it could no longer be accepted even if its file
    // were still there.
    EXPECT_NE(fresh, first);
    EXPECT_EQ(enrollment()
                  .enroll(kUser, write_request(request_json(fresh)), Timestamp::now_utc())
                  .device_id,
              fresh);
  }
}

// A run killed between its claim and its receipt leaves only the record:
// the next operation of any kind settles it first.
TEST_F(AccountEnrollmentTest, AClaimLeftUnfinishedByADeadRunIsSettledByTheNextOne) {
  const std::string first = enrollment().configure_server("localhost", 8443).device_id;
  // Sets up by hand what the dead run would leave: a stored pair and a claim record. The record is
  // an empty object, so its presence is enough to start the cleanup.
  store_->stored_id = "0123abcd-0123-4567-89ab-0123456789ab";
  testing::write_file(mac_.at(kAccountClaimRecordPath), "{}");
  // Settling the record changes the device id before the request is examined, so a request for the
  // first id is already out of date.
  EXPECT_EQ(enroll_error(write_request(request_json(first))),
            "the Mac identity changed; sign in again before connecting");
  EXPECT_FALSE(store_->stored_id);
  EXPECT_FALSE(fs::exists(mac_.at(kAccountClaimRecordPath)));
  const std::string fresh = profile_device();
  EXPECT_NE(fresh, first);
  EXPECT_EQ(enroll_error(write_request(request_json(fresh))), "enrolled");
}

TEST_F(AccountEnrollmentTest, OperationsNeedATrustedPlaceRootAndTheLock) {
  // The group write bit is on the parent of the Varnholt directory, so trust is checked further up
  // than the directory that holds the files.
  fs::permissions(mac_.at("/Library/Application Support"), fs::perms(0775));
  EXPECT_EQ(enroll_error(std::string(64, 'a')), "account configuration directory is not trusted");
  fs::permissions(mac_.at("/Library/Application Support"), fs::perms(0755));

  const fs::path lock = mac_.at("/Library/Application Support/Varnholt/account-enrollment.lock");
  // flock treats separately opened descriptors as rivals even within one process, so holding this
  // one stands in for another running enrollment.
  FileDescriptor held = open_or_create_lock_file(lock, 0600, 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(enroll_error(std::string(64, 'a')), "another account enrollment is already running");
  // Closing releases the lock; otherwise the next attempt would report a running enrollment and
  // not the lock's mode.
  held.reset();
  ::chmod(lock.c_str(), 0644);
  EXPECT_EQ(enroll_error(std::string(64, 'a')), "account enrollment lock is not trusted");
  fs::remove(lock);
  // A link in place of the lock file is refused with the same message as a wrong mode.
  fs::create_symlink(mac_.at("/etc-target"), lock);
  EXPECT_EQ(enroll_error(std::string(64, 'a')), "account enrollment lock is not trusted");
}

TEST_F(AccountEnrollmentTest, InstallerDefaultsAreWrittenExactlyAndNeverReplaceAConnection) {
  const fs::path defaults = mac_.at(kInstallerDefaultsPath);
  fs::remove(defaults);
  // A umask of 077 would cut the file to 0600, and 0 would let through a mode that is too wide.
  // Exactly 0644 in all three runs shows that the writer sets the mode itself.
  for (mode_t umask_value : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(umask_value);
    fs::remove(defaults);
    const mode_t saved = ::umask(umask_value);
    write_installer_defaults(defaults, std::nullopt, 443);
    ::umask(saved);
    EXPECT_EQ(mode_of(defaults), 0644u);
  }
  EXPECT_EQ(testing::read_all(defaults),
            R"({"schema_version":"varnholt-account-installer-v1","mode":"manual","api_port":443})");
  // The values are valid, so this is the refusal to replace an existing file. Bad values give
  // ValueError instead.
  EXPECT_THROW(write_installer_defaults(defaults, "localhost", 443), FileSystemError);
  MacAccountEnrollment manual = enrollment();
  // Manual defaults name no host, so provisioning has nothing to pin and leaves the profile
  // unwritten.
  EXPECT_EQ(MacInstallerProvisioning(manual).provision().dump(),
            R"({"status":"manual_setup_required"})");
  EXPECT_FALSE(fs::exists(mac_.at(kAccountServerProfilePath)));

  fs::remove(defaults);
  write_installer_defaults(defaults, "appliance.corp.example", 8443);
  MacAccountEnrollment account = enrollment();
  EXPECT_EQ(MacInstallerProvisioning(account).provision().dump(),
            R"({"status":"account_sign_in_ready"})");
  // The first call wrote the profile; the second finds it, leaves it alone and reports that it
  // agrees with the installer's defaults.
  EXPECT_EQ(MacInstallerProvisioning(account).provision().dump(),
            R"({"status":"preserved_existing_profile","matches_installer":true})");

  // Three refusals: a port other than 443 with no host to go with it, a host name with spaces and
  // capitals, and port zero.
  for (const auto& [host, port] : std::vector<std::pair<std::optional<std::string>, int64_t>>{
           {std::nullopt, 8443}, {"Not A Host", 443}, {"localhost", 0}}) {
    fs::remove(defaults);
    EXPECT_THROW(write_installer_defaults(defaults, host, port), ValueError);
    // The values are checked before the file is created, so a refusal leaves nothing that would
    // block the next attempt.
    EXPECT_FALSE(fs::exists(defaults));
  }
  // The port is the string "443" here; it is refused and not converted to a number.
  EXPECT_THROW(AccountInstallerDefaults::from_json(parse_json(
                   R"({"schema_version":"varnholt-account-installer-v1","mode":"account",)"
                   R"("api_host":"localhost","api_port":"443"})")),
               ValueError);
}

// The package build's tool: one line and status 1 for every refusal, and an
// existing file is never replaced.
TEST_F(AccountEnrollmentTest, TheBuildToolWritesDefaultsOnceAndRefusesWithOneLine) {
  const std::string output = (mac_.root() / "build/account-server.default.json").string();
  fs::create_directories(mac_.root() / "build");
  auto tool = [&](std::vector<std::string> arguments) {
    return varnholt::testing::run_binary(VARNHOLT_INSTALLER_DEFAULTS_BINARY, arguments);
  };
  // No port is given, and the file below shows that the tool falls back to 443.
  auto made = tool({"--output", output, "--api-host", "appliance.corp.example"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(testing::read_all(output),
            R"({"schema_version":"varnholt-account-installer-v1","mode":"account",)"
            R"("api_host":"appliance.corp.example","api_port":443})");
  EXPECT_EQ(mode_of(output), 0644u);
  const std::string refused = "Installer defaults are invalid or the output already exists.\n";
  // In turn: the output already exists, a port comes without a host, the port has a trailing
  // letter, and no output is named. The third shows that the whole port text must be a number, not
  // just its beginning.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--output", output, "--api-host", "other.corp.example"},
           {"--output", output + ".2", "--api-port", "8443"},
           {"--output", output + ".3", "--api-host", "localhost", "--api-port", "443x"},
           {"--api-host", "localhost"}}) {
    auto run = tool(arguments);
    EXPECT_EQ(run.status, 1);
    // An exact match also rules out extra output, such as a second line naming the cause.
    EXPECT_EQ(run.err, refused);
  }
  EXPECT_FALSE(fs::exists(output + ".2"));
  // The first refused call named another host for this same file, so finding the original host
  // shows that the contents were not replaced.
  EXPECT_NE(testing::read_all(output).find("appliance.corp.example"), std::string::npos);
  EXPECT_NE(tool({"--help"}).out.find("Build non-secret account installer defaults"),
            std::string::npos);
}

}  // namespace
}  // namespace varnholt::macos
