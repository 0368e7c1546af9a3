#include "collector/pf_containment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "collector_test_support.h"
#include "platform/host.h"

namespace varnholt::collector {
namespace {

using testing::read_file;
using testing::ScratchDirectory;

// Ignores the host and port it is asked for and answers with the public list, which tests
// overwrite through resolver_ to change what the next isolate sees.
class FixedResolver : public ManagementResolver {
 public:
  std::vector<std::string> resolve(const std::string&, int) override { return addresses; }
  std::vector<std::string> addresses{"192.0.2.10"};
};

// A fixed instant lets the tests compare expiry times as literal text; 300 seconds later is
// 00:05:00.
const Timestamp kNow = Timestamp::parse("2030-01-01T00:00:00Z");

// The adapter over the pfctl stand-in of tests/fakes under a scratch root,
// on a host that says it is macOS and root.
class PfAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::system(("mkdir -p '" + root_.path() +
                 "/sbin' && cp '" VARNHOLT_SOURCE_DIR "/tests/fakes/pfctl' '" + root_.path() +
                 "/sbin/pfctl'")
                    .c_str());
    ::mkdir(root_.file("response").c_str(), 0700);
    facts_.system_name = "Darwin";
    facts_.effective_uid = 0;
  }

  // The adapter receives a bare pointer to host_, and a second call replaces that host, so an
  // adapter from an earlier call must not be used afterwards. Changes to facts_ have to be made
  // before the call.
  std::unique_ptr<MacOSPfResponseAdapter> adapter(bool enabled = true) {
    host_ = std::make_unique<platform::RootedHost>(root_.path(), facts_);
    MacOSPfResponseAdapter::Options options;
    options.host = host_.get();
    options.resolver = resolver_;
    // The clock reads now_ at the moment it is asked, so assigning now_ moves time for an adapter
    // that already exists.
    options.clock = [this] { return now_; };
    // The facts claim uid 0, but files written by the test belong to the user running it. Without
    // this override the ownership of the state file would not match.
    options.expected_state_owner = ::getuid();
    return std::make_unique<MacOSPfResponseAdapter>(enabled, "mac-1", "appliance.example.com", 8443,
                                                    state_path(), options);
  }

  // The expiry counts from now_ at the time of this call, not from kNow. Passing 0 seconds
  // therefore gives an action that has already run out.
  MacOSResponseAction action(const std::string& type, int64_t expires_in_seconds = 3600) {
    MacOSResponseAction a;
    a.action_id = "0123abcd-0123-4567-89ab-0123456789ab";
    a.action_type = type;
    a.target_type = "device";
    a.target_id = "mac-1";
    a.rationale = "contain";
    a.risk_level = "active";
    a.expires_at = now_.plus_micros(expires_in_seconds * 1'000'000);
    return a;
  }

  // Gives the adapter's error code, or empty text when nothing was thrown. Another exception type
  // passes through and fails the test.
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const MacOSResponseError& error) {
      return error.code();
    }
    return "";
  }

  std::string state_path() const { return root_.file("response/pf-state.json"); }
  std::string sbin(const char* name) const {
    return read_file(root_.file(std::string("sbin/") + name));
  }
  void steer(const char* name, const std::string& content) const {
    root_.write(std::string("sbin/") + name, content);
  }

  ScratchDirectory root_;
  platform::SystemFacts facts_;
  std::unique_ptr<platform::RootedHost> host_;
  std::shared_ptr<FixedResolver> resolver_ = std::make_shared<FixedResolver>();
  Timestamp now_ = kNow;
};

TEST_F(PfAdapterTest, IsolateLoadsTheRulesAndRecordsTheToken) {
  auto pf = adapter();
  // One address is given twice and one is in upper case and out of order. The adapter is expected
  // to count 2, write them in lower case and put IPv4 before IPv6.
  resolver_->addresses = {"2001:DB8::1", "192.0.2.10", "192.0.2.10"};
  MacOSResponseResult result = pf->execute(action("isolate_endpoint", 300));
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.state, "isolated");
  EXPECT_EQ(result.summary, "Endpoint network containment applied.");
  EXPECT_EQ(result.evidence,
            (std::vector<std::string>{"macos-pf-anchor:isolated", "management-addresses:2",
                                      "expires-at:2030-01-01T00:05:00+00:00"}));
  // PF is enabled first because that command yields the token, which has to be known before the
  // rules go in.
  EXPECT_EQ(sbin("pfctl.calls"), "-E\n-a com.apple/varnholt -f -\n");
  // PF lets the last matching rule win unless a rule says quick. The opening block is therefore
  // the fallback, and the quick passes for loopback, DNS and the management addresses take effect
  // despite it.
  EXPECT_EQ(sbin("pfctl.anchor"),
            "block drop all\npass quick on lo0 all\n"
            "pass out quick inet proto udp to any port 53 keep state\n"
            "pass out quick inet proto tcp to any port 53 keep state\n"
            "pass out quick inet6 proto udp to any port 53 keep state\n"
            "pass out quick inet6 proto tcp to any port 53 keep state\n"
            "pass out quick inet proto tcp to 192.0.2.10 port 8443 keep state\n"
            "pass out quick inet6 proto tcp to 2001:db8::1 port 8443 keep state\n");
  EXPECT_EQ(
      read_file(state_path()),
      R"({"pf_token":"1001","expires_at":"2030-01-01T00:05:00Z","management_ips":["192.0.2.10","2001:db8::1"]})");
  struct stat info {};
  ::stat(state_path().c_str(), &info);
  // The mask includes the set-id and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  MacOSContainmentStatus status = pf->containment_status();
  EXPECT_EQ(status.state, "isolated");
  EXPECT_EQ(status.expires_at, kNow.plus_micros(300'000'000));

  // Again while active: nothing changes.
  MacOSResponseResult again = pf->execute(action("isolate_endpoint"));
  EXPECT_EQ(again.state, "unchanged");
  EXPECT_EQ(again.evidence, std::vector<std::string>{"macos-pf-anchor:already-isolated"});

  // Release flushes, gives the token back and forgets the state.
  MacOSResponseResult released = pf->execute(action("release_endpoint"));
  EXPECT_EQ(released.state, "released");
  EXPECT_EQ(sbin("pfctl.anchor"), "");
  EXPECT_EQ(sbin("pfctl.tokens"), "");
  EXPECT_NE(::access(state_path().c_str(), F_OK), 0);
  // Releasing twice is not an error: with no state file left, the second call reports that there
  // was nothing to do.
  EXPECT_EQ(pf->execute(action("release_endpoint")).evidence,
            std::vector<std::string>{"macos-pf-anchor:already-released"});
  EXPECT_EQ(pf->containment_status().state, "released");
}

TEST_F(PfAdapterTest, ContainmentLastsAtMostFifteenMinutesAndExpiresThroughReconcile) {
  auto pf = adapter();
  // Two hours are asked for, 7200 seconds, but the recorded expiry is the 900-second cap.
  pf->execute(action("isolate_endpoint", 7200));
  EXPECT_EQ(pf->containment_status().expires_at, kNow.plus_micros(900'000'000));
  EXPECT_FALSE(pf->reconcile().has_value());
  // The clock stands exactly on the expiry, which already counts as expired. Asking for the status
  // merely reports this; it is reconcile that releases.
  now_ = kNow.plus_micros(900'000'000);
  EXPECT_EQ(pf->containment_status().state, "needs_attention");
  auto event = pf->reconcile();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->state, "released");
  EXPECT_EQ(event->reason, "containment_expired");
  EXPECT_EQ(sbin("pfctl.tokens"), "");
  EXPECT_EQ(pf->containment_status().state, "released");

  // An expired state is released before a fresh isolation with a new token.
  now_ = kNow;
  pf->execute(action("isolate_endpoint", 60));
  now_ = kNow.plus_micros(120'000'000);
  EXPECT_EQ(pf->execute(action("isolate_endpoint")).state, "isolated");
  EXPECT_THAT(read_file(state_path()), ::testing::HasSubstr("\"pf_token\":\"1003\""));
  EXPECT_EQ(sbin("pfctl.tokens"), "1003\n");
}

// Passes every command to the pfctl stand-in and notes what the state file
// held when the rules went to PF.
class StateWatchingRunner : public PfctlRunner {
 public:
  StateWatchingRunner(const platform::Host& host, std::string state_path)
      : inner_(host), state_path_(std::move(state_path)) {}
  std::string run(const std::vector<std::string>& arguments,
                  const std::optional<std::string>& rules) override {
    // Only a load carries rules, so other commands leave the copy alone. The file has to be read
    // before the inner run, or the copy would not show what was on disk ahead of the load.
    if (rules) state_at_load = read_file(state_path_);
    return inner_.run(arguments, rules);
  }
  std::string state_at_load;

 private:
  FixedPfctlRunner inner_;
  std::string state_path_;
};

TEST_F(PfAdapterTest, TheStateIsOnDiskBeforeTheRulesAndAnUnfinishedOneCountsAsIsolated) {
  host_ = std::make_unique<platform::RootedHost>(root_.path(), facts_);
  // This runner needs the host when it is built, so the test sets up host and options itself
  // instead of calling adapter(). It keeps the shared pointer to read state_at_load later.
  auto runner = std::make_shared<StateWatchingRunner>(*host_, state_path());
  MacOSPfResponseAdapter::Options options;
  options.host = host_.get();
  options.runner = runner;
  options.resolver = resolver_;
  options.clock = [this] { return now_; };
  options.expected_state_owner = ::getuid();
  MacOSPfResponseAdapter pf(true, "mac-1", "appliance.example.com", 8443, state_path(), options);
  ASSERT_EQ(pf.execute(action("isolate_endpoint", 300)).state, "isolated");
  const std::string finished =
      R"({"pf_token":"1001","expires_at":"2030-01-01T00:05:00Z","management_ips":["192.0.2.10"]})";
  const std::string unfinished =
      R"({"pf_token":"1001","expires_at":"2030-01-01T00:05:00Z","management_ips":["192.0.2.10"],"in_progress":true})";
  EXPECT_EQ(runner->state_at_load, unfinished);
  EXPECT_EQ(read_file(state_path()), finished);  // a finished state reads as it always did

  // What a process killed before the rules were loaded leaves behind: it
  // reads as isolated, and a release gives its token back.
  root_.write("response/pf-state.json", unfinished, 0600);
  EXPECT_EQ(pf.containment_status().state, "isolated");
  EXPECT_EQ(pf.release_owned_state_for_recovery().state, "released");
  EXPECT_EQ(sbin("pfctl.tokens"), "");
  EXPECT_NE(::access(state_path().c_str(), F_OK), 0);

  // An isolate that finds one does not take it for a containment in force:
  // it undoes it and applies the rules afresh.
  root_.write("sbin/pfctl.tokens", "1001\n");
  root_.write("response/pf-state.json", unfinished, 0600);
  MacOSResponseResult again = pf.execute(action("isolate_endpoint", 300));
  EXPECT_EQ(again.state, "isolated");
  EXPECT_EQ(sbin("pfctl.tokens"), "1002\n");
  EXPECT_THAT(sbin("pfctl.anchor"), ::testing::HasSubstr("192.0.2.10 port 8443"));
  EXPECT_THAT(read_file(state_path()), ::testing::Not(::testing::HasSubstr("in_progress")));
}

TEST_F(PfAdapterTest, RefusalsLeavePfUntouched) {
  // The setup step runs before the adapter exists, so it can alter host facts, addresses or the
  // state file; the run step then has to fail with the given code.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<void(MacOSPfResponseAdapter&)> run;
    std::string code;
  } cases[] = {
      {"other device", [] {},
       [&](auto& pf) {
         auto a = action("isolate_endpoint");
         a.target_id = "mac-2";
         pf.execute(a);
       },
       "target_mismatch"},
      {"expired", [] {}, [&](auto& pf) { pf.execute(action("isolate_endpoint", 0)); },
       "action_expired"},
      {"not macOS", [&] { facts_.system_name = "Linux"; },
       [&](auto& pf) { pf.execute(action("isolate_endpoint")); }, "unsupported_platform"},
      {"not root", [&] { facts_.effective_uid = 501; },
       [&](auto& pf) { pf.execute(action("isolate_endpoint")); }, "root_required"},
      {"17 addresses",
       [&] {
         // Seventeen distinct addresses are refused outright as a failed resolution; the list is
         // not shortened to fit.
         resolver_->addresses.clear();
         for (int i = 1; i <= 17; ++i)
           resolver_->addresses.push_back("192.0.2." + std::to_string(i));
       },
       [&](auto& pf) { pf.execute(action("isolate_endpoint")); }, "management_resolution_failed"},
      {"unsafe state", [&] { root_.write("response/pf-state.json", "{}", 0644); },
       [&](auto& pf) { pf.execute(action("isolate_endpoint")); }, "state_unsafe"},
      {"malformed state", [&] { root_.write("response/pf-state.json", "{\"pf_token\":1}", 0600); },
       [&](auto& pf) { pf.execute(action("isolate_endpoint")); }, "state_malformed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round restores the facts, the address list and the missing state file, so that one
    // case's setup cannot cause the next one's refusal.
    facts_.system_name = "Darwin";
    facts_.effective_uid = 0;
    resolver_->addresses = {"192.0.2.10"};
    ::unlink(state_path().c_str());
    c.setup();
    auto pf = adapter();
    EXPECT_EQ(code_of([&] { c.run(*pf); }), c.code);
    EXPECT_NE(::access(root_.file("sbin/pfctl.calls").c_str(), F_OK), 0);
  }
  ::unlink(state_path().c_str());
  facts_ = {};
  facts_.system_name = "Darwin";
  EXPECT_EQ(code_of([&] { adapter(false)->execute(action("isolate_endpoint")); }),
            "adapter_disabled");
  // A disabled adapter can always undo.
  EXPECT_EQ(adapter(false)->execute(action("release_endpoint")).state, "unchanged");
}

TEST_F(PfAdapterTest, UnsafeStateReadsAsNeedingAttention) {
  // The content is well formed and not yet expired, so the mode 0644 is what makes this state
  // invalid.
  root_.write(
      "response/pf-state.json",
      R"({"pf_token":"7","expires_at":"2030-01-01T00:05:00Z","management_ips":["192.0.2.1"]})",
      0644);
  auto pf = adapter();
  // Reading the status reports the problem as a state, whereas an isolate on such a file throws
  // state_unsafe.
  EXPECT_EQ(pf->containment_status().state, "needs_attention");
  auto event = pf->reconcile();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, "state_invalid");
  EXPECT_EQ(event->reason, "state_invalid");
  ::unlink(state_path().c_str());
  ::symlink("/nonexistent", state_path().c_str());
  // The link points nowhere, so a check that followed it would find no file and report "released".
  // The link itself has to be noticed.
  EXPECT_EQ(pf->containment_status().state, "needs_attention");
}

TEST_F(PfAdapterTest, FailuresAfterEnablingRollBack) {
  auto pf = adapter();
  steer("pfctl.fail", "-f\n");
  EXPECT_EQ(code_of([&] { pf->execute(action("isolate_endpoint")); }), "pf_command_failed");
  // After the failed load the rollback flushes the anchor and then returns token 1001, the one
  // from this run's -E.
  EXPECT_EQ(sbin("pfctl.calls"),
            "-E\n-a com.apple/varnholt -f -\n-a com.apple/varnholt -F all\n-X 1001\n");
  EXPECT_EQ(sbin("pfctl.tokens"), "");
  EXPECT_NE(::access(state_path().c_str(), F_OK), 0);

  // When the rollback itself fails, the token is kept for a later release.
  steer("pfctl.fail", "-f\n-X\n");
  // With -X failing too, token 1002 stays active in PF. Deleting the state here would lose the
  // only record of it.
  EXPECT_EQ(code_of([&] { pf->execute(action("isolate_endpoint")); }), "pf_command_failed");
  EXPECT_THAT(read_file(state_path()), ::testing::HasSubstr("\"pf_token\":\"1002\""));

  // A release whose -X fails keeps the state; the anchor is flushed.
  steer("pfctl.fail", "-X\n");
  EXPECT_EQ(code_of([&] { pf->execute(action("release_endpoint")); }), "release_failed");
  EXPECT_EQ(::access(state_path().c_str(), F_OK), 0);
  EXPECT_EQ(sbin("pfctl.anchor"), "");
  steer("pfctl.fail", "");
  // The state kept by the failed release still holds the token, so the same action succeeds once
  // -X works again.
  EXPECT_EQ(pf->execute(action("release_endpoint")).state, "released");

  steer("pfctl.fail", "-E\n");
  EXPECT_EQ(code_of([&] { pf->execute(action("isolate_endpoint")); }), "pf_enable_failed");
  steer("pfctl.fail", "");
  steer("pfctl.no-token", "");
  EXPECT_EQ(code_of([&] { pf->execute(action("isolate_endpoint")); }), "pf_token_missing");
}

TEST_F(PfAdapterTest, StateDirectoryMustBePrivate) {
  ::chmod(root_.file("response").c_str(), 0755);
  auto pf = adapter();
  EXPECT_EQ(pf->containment_status().state, "released");  // reading does not look at the directory
  EXPECT_EQ(code_of([&] { pf->execute(action("isolate_endpoint")); }), "state_storage_unsafe");
}

TEST(PfTokenTest, TokenLine) {
  // The largest unsigned 64-bit number has 20 digits and is returned as text, so no integer
  // conversion can overflow. The 21-digit token below is refused.
  EXPECT_EQ(find_pf_token("pf enabled\nToken : 18446744073709551615\n"), "18446744073709551615");
  EXPECT_EQ(find_pf_token("TOKEN:42"), "42");
  EXPECT_EQ(find_pf_token("x\ntoken :  7  \r\nmore"), "7");
  EXPECT_FALSE(find_pf_token("Token : 123456789012345678901\n"));
  EXPECT_FALSE(find_pf_token(" Token : 1\n"));
  EXPECT_FALSE(find_pf_token("Token : 1x\n"));
}

TEST(PfRunnerTest, OnlyTheFourCommandShapes) {
  // The root does not exist, so an allowed command gets past the check and fails on launch with
  // PfctlCommandError, while a refused one throws ValueError. That tells the two apart.
  platform::RootedHost host("/nonexistent-root", {});
  FixedPfctlRunner runner(host);
  // True only for the exact allowlist message; a normal return or a different exception counts as
  // not refused.
  auto refused = [&](std::vector<std::string> args, std::optional<std::string> rules) {
    try {
      runner.run(args, rules);
    } catch (const ValueError& error) {
      return std::string(error.what()) == "PF command is not allowlisted";
    } catch (...) {
    }
    return false;
  };
  EXPECT_TRUE(refused({"/sbin/pfctl", "-d"}, std::nullopt));
  EXPECT_TRUE(refused({"/sbin/pfctl", "-a", "other", "-F", "all"}, std::nullopt));
  // The rules argument is part of the shape: a load with empty rules is refused, and so is -E with
  // rules attached.
  EXPECT_TRUE(refused({"/sbin/pfctl", "-a", "com.apple/varnholt", "-f", "-"}, ""));
  EXPECT_TRUE(refused({"/sbin/pfctl", "-X", "123456789012345678901"}, std::nullopt));
  EXPECT_TRUE(refused({"/sbin/pfctl", "-E"}, "rules"));
  EXPECT_THROW(runner.run({"/sbin/pfctl", "-E"}, std::nullopt), PfctlCommandError);
}

}  // namespace
}  // namespace varnholt::collector
