/*
 * Checks the parser in-process, through the text and status it produces, without running a
 * command. A command line either yields a ParsedCommand, whose typed getters are then queried, or
 * throws CommandLineExit, which exit_of turns into a plain value that can be compared. The
 * expected usage lines, messages and help pages are spelled out literally, so a change of wording,
 * order or column in the parser has to be repeated here. One table names the runnable command
 * paths in order and has to grow with the parser.
 */
#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace varnholt::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// What a command line ended with when it did not parse: status and text.
struct Outcome {
  // 2 for a usage error, 0 for a help page, and -1 when the arguments parsed after all.
  int status;
  std::string text;
};

// Returns normally in both cases, so a table loop can go on to its next entry after a mismatch.
// The value -1 cannot be mistaken for a real exit status used here, and its text names the command
// that parsed, which then appears in the failure message.
Outcome exit_of(const Args& args) {
  try {
    const ParsedCommand parsed = parse_command_line(args);
    return {-1, "parsed as " + parsed.command()};
  } catch (const CommandLineExit& exit) {
    return {exit.status(), exit.text()};
  }
}

// Brackets make empty arguments and embedded spaces visible in failure messages: {"serve",
// "--port", ""} is shown as " [serve] [--port] []".
std::string shown(const Args& args) {
  std::string out;
  for (const std::string& arg : args) out += " [" + arg + "]";
  return out;
}

// The options that `standalone serve` cannot do without. Tests append them so that a case fails or
// parses for the reason it is about.
const Args kServeTls = {"--tls-certificate", "a", "--tls-private-key", "b"};
const Args kOwner = {"--database", "d", "--secrets-directory", "s"};
// Leaves out `--confirm`, which is required too, so that each user can add a wrong or a right
// phrase.
const Args kDesignate = {"--database",  "d", "--secrets-directory", "s",
                         "--tenant-id", "t", "--user-id",           "u"};

// Takes the left side by value and extends that copy, so the shared constants stay unchanged. A
// bare braced list cannot be an operand, which is why the tables write Args{...} in front of the
// plus sign.
Args operator+(Args first, const Args& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The rejected cases cover missing and unknown commands, bad choices and integers, missing values,
// ambiguous prefixes and leftovers. What they share is status 2, a usage text first and the error
// as the last line.
TEST(CommandLine, RejectsWithStatusTwoAndTheRejectingLevelsMessage) {
  const struct {
    // Several entries mark a boundary. "-x" after `--domain` counts as an option, so the value is
    // missing, although `--domain=-x` is accepted further down. The twenty-digit port does not fit
    // into 64 bits and gets the same message as "abc". `--delete` is a prefix of two options, so
    // it is refused and not resolved to either.
    Args args;
    // The text before ": error:" names the level that rejected. A missing backup subcommand is
    // reported as "varnholt standalone backup", while a stray argument after a complete `scan` is
    // reported as plain "varnholt".
    std::string error_line;
  } cases[] = {
      {{}, "varnholt: error: the following arguments are required: command"},
      {{"bogus"},
       "varnholt: error: argument command: invalid choice: 'bogus' (choose from "
       "'controls', 'scan', 'exposures', 'serve', 'agent', 'agent-enroll', "
       "'agent-configure-account-server', 'agent-provision-account-server', "
       "'agent-enroll-app', 'agent-finish-account-enrollment', 'agent-activate', "
       "'agent-uninstall', 'agent-containment-status', 'agent-containment-release', "
       "'standalone')"},
      {{"standalone"},
       "varnholt standalone: error: the following arguments are required: standalone_command"},
      {{"standalone", "owner"},
       "varnholt standalone owner: error: the following arguments are required: owner_command"},
      {{"standalone", "backup"},
       "varnholt standalone backup: error: the following arguments are required: backup_command"},
      {{"standalone", "backup", "nope"},
       "varnholt standalone backup: error: argument backup_command: invalid choice: 'nope' "
       "(choose from 'create', 'list', 'verify', 'restore', 'prune')"},
      {Args{"standalone", "serve", "--ingress-mode", "bogus"} + kServeTls,
       "varnholt standalone serve: error: argument --ingress-mode: invalid choice: 'bogus' "
       "(choose from 'direct', 'cloudflare-tunnel')"},
      {Args{"standalone", "serve"},
       "varnholt standalone serve: error: the following arguments are required: "
       "--tls-certificate, --tls-private-key"},
      {Args{"standalone", "owner", "designate"} + kDesignate + Args{"--confirm", "anything-else"},
       "varnholt standalone owner designate: error: argument --confirm: invalid choice: "
       "'anything-else' (choose from 'MRNOPXQPW-VHZKMTVX-IJHPG')"},
      {{"standalone", "owner", "designate", "--database", "d"},
       "varnholt standalone owner designate: error: the following arguments are required: "
       "--secrets-directory, --tenant-id, --user-id, --confirm"},
      {{"agent-uninstall"},
       "varnholt agent-uninstall: error: the following arguments are required: --confirm"},
      {{"serve", "--port=abc"}, "varnholt serve: error: argument --port: invalid int value: 'abc'"},
      {{"serve", "--port", "1.5"},
       "varnholt serve: error: argument --port: invalid int value: '1.5'"},
      {{"serve", "--port", "99999999999999999999"},
       "varnholt serve: error: argument --port: invalid int value: '99999999999999999999'"},
      {{"serve", "--port", ""}, "varnholt serve: error: argument --port: invalid int value: ''"},
      {{"agent-finish-account-enrollment", "--request-uid", "+-1"},
       "varnholt agent-finish-account-enrollment: error: argument --request-uid: invalid int "
       "value: '+-1'"},
      // An error met before "-h" wins over the help request.
      {{"serve", "--port", "abc", "-h"},
       "varnholt serve: error: argument --port: invalid int value: 'abc'"},
      {{"exposures", "--domain", "-x"},
       "varnholt exposures: error: argument --domain: expected one argument"},
      {{"exposures", "--domain"},
       "varnholt exposures: error: argument --domain: expected one argument"},
      {{"agent-uninstall", "--confirm", "c", "--delete-spool=x"},
       "varnholt agent-uninstall: error: argument --delete-spool: ignored explicit argument 'x'"},
      {{"agent-uninstall", "--confirm", "c", "--delete"},
       "varnholt agent-uninstall: error: ambiguous option: --delete could match --delete-spool, "
       "--delete-logs"},
      {{"-hx"}, "varnholt: error: argument -h/--help: ignored explicit argument 'x'"},
      // Leftovers are reported by the top level, after the command accepted its options.
      {{"scan", "--events", "e", "--bogus", "extra"},
       "varnholt: error: unrecognized arguments: --bogus extra"},
      {{"--bogus", "scan", "--events", "e"}, "varnholt: error: unrecognized arguments: --bogus"},
      {{"scan", "--events", "e", "--", "--rules", "r"},
       "varnholt: error: unrecognized arguments: -- --rules r"},
      {{"agent-containment-status", "it's"}, "varnholt: error: unrecognized arguments: it's"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = exit_of(c.args);
    EXPECT_EQ(outcome.status, 2) << shown(c.args);
    // Only the common start is checked here; which level's usage is shown has a test of its own
    // below.
    EXPECT_THAT(outcome.text, StartsWith("usage: varnholt")) << shown(c.args);
    // The newline in front makes the expected text match a whole line, so a longer message that
    // merely ends the same way does not pass.
    EXPECT_THAT(outcome.text, EndsWith("\n" + c.error_line + "\n")) << shown(c.args);
  }
}

TEST(CommandLine, UsageErrorShowsTheUsageOfTheLevelThatRejected) {
  // Compared in full, which also shows that nothing stands between the usage and the error. In the
  // next check `scan` has what it needs and only "x" is left over, so the usage shown is the
  // top-level one.
  EXPECT_EQ(exit_of({"scan"}).text,
            "usage: varnholt scan [-h] --events EVENTS [--rules RULES] [--database DATABASE]\n"
            "varnholt scan: error: the following arguments are required: --events\n");
  EXPECT_THAT(exit_of({"scan", "--events", "e", "x"}).text, StartsWith(top_level_usage()));
  EXPECT_THAT(top_level_usage(),
              StartsWith("usage: varnholt [-h] {controls,scan,exposures,serve,agent,"));
  // The command list is checked at its two ends only; the invalid-choice message above already
  // spells out all of its names.
  EXPECT_THAT(top_level_usage(), EndsWith(",standalone} ...\n"));
}

TEST(CommandLine, TopLevelHelpListsEveryCommandAndHidesHiddenOptions) {
  const Outcome help = exit_of({"--help"});
  EXPECT_EQ(help.status, 0);
  // Help begins with the very text that usage errors show, so both are compared against
  // top_level_usage() and cannot drift apart.
  EXPECT_THAT(help.text, StartsWith(top_level_usage() +
                                    "\n"
                                    "Endpoint security-control assurance and detection automation\n"
                                    "\npositional arguments:\n"));
  // Name and description of each top-level command. A new one must be added here by hand, because
  // this loop only finds what it looks for and would not notice an extra entry.
  const std::pair<std::string, std::string> commands[] = {
      {"controls", "check configured endpoint controls"},
      {"scan", "evaluate JSONL events against rules"},
      {"exposures", "scan a verified domain for breach and optional infostealer exposure"},
      {"serve", "start the HTTP API"},
      {"agent", "collect endpoint control evidence and flush signed telemetry once"},
      {"agent-enroll", "claim a standalone enrollment code and provision this Mac"},
      {"agent-configure-account-server", "set the trusted account server for an unenrolled Mac"},
      {"agent-provision-account-server",
       "apply installed package defaults without replacing an existing connection"},
      {"agent-enroll-app", "consume the Mac app's one-time enrollment handoff"},
      {"agent-finish-account-enrollment", "finish a previously claimed account enrollment"},
      {"agent-activate", "verify first check-in and activate the installed macOS launch daemon"},
      {"agent-uninstall", "safely remove the installed macOS endpoint package"},
      {"agent-containment-status", "report the redacted local Varnholt containment posture"},
      {"agent-containment-release",
       "disable collector polling and release Varnholt-owned PF state"},
      {"standalone", "operate the cloud-independent single-node appliance"},
  };
  for (const auto& [name, text] : commands) {
    // Name and description are searched separately because a long name leaves no room beside it
    // and its description moves to the next line. The single space before the description matches
    // both layouts. "agent" alone would also match "agent-enroll", so the description is what
    // proves that entry.
    EXPECT_THAT(help.text, HasSubstr("\n    " + name)) << name;
    EXPECT_THAT(help.text, HasSubstr(" " + text + "\n")) << name;
  }
  // Ending with the help option shows that the top level has no other visible options.
  EXPECT_THAT(help.text,
              EndsWith("\noptions:\n  -h, --help            show this help message and exit\n"));
  // These two options are hidden from help only: the table of given values further down shows that
  // both still parse.
  for (const Args& args : {Args{"agent", "-h"}, Args{"agent-enroll", "-h"}}) {
    const std::string text = exit_of(args).text;
    EXPECT_THAT(text, Not(HasSubstr("credential-json-stdin"))) << shown(args);
    EXPECT_THAT(text, Not(HasSubstr("token-stdin"))) << shown(args);
    // Shows that the text really is an option page, since the two absence checks above would also
    // pass on an empty string.
    EXPECT_THAT(text, HasSubstr("--config CONFIG")) << shown(args);
  }
}

// Compares whole pages, so spacing counts. In the owner page the longest entry, "
// {status,designate}", is 20 characters wide, and two more spaces put the help column at 22. In
// the scan page "  --database DATABASE" has 21 characters, which gives column 23.
TEST(CommandLine, HelpPagesOfGroupAndLeafLevels) {
  // The help column follows the longest entry when that is short.
  EXPECT_EQ(exit_of({"standalone", "owner", "--help"}).text,
            "usage: varnholt standalone owner [-h] {status,designate} ...\n"
            "\n"
            "inspect or designate the existing appliance owner locally\n"
            "\n"
            "positional arguments:\n"
            "  {status,designate}\n"
            "    status            list the designated owner and eligible existing admins\n"
            "    designate         designate one existing admin while the runtime is stopped\n"
            "\n"
            "options:\n"
            "  -h, --help          show this help message and exit\n");
  // `-h` takes effect as soon as it is met. The missing `--events` is not reported and `--bogus`
  // behind it is not looked at, whereas a bad value in front of `-h` would have been an error.
  EXPECT_EQ(exit_of({"scan", "--rules", "r", "-h", "--bogus"}).text,
            "usage: varnholt scan [-h] --events EVENTS [--rules RULES] [--database DATABASE]\n"
            "\n"
            "evaluate JSONL events against rules\n"
            "\n"
            "options:\n"
            "  -h, --help           show this help message and exit\n"
            "  --events EVENTS\n"
            "  --rules RULES\n"
            "  --database DATABASE\n");

  // Here the confirmation option is too long for the column to follow it. The column stays at 24,
  // the help for `--confirm` starts on a line of its own, and "  --delete-spool", 16 characters
  // wide, is padded with eight spaces.
  const std::string uninstall = exit_of({"agent-uninstall", "-h"}).text;
  EXPECT_THAT(uninstall,
              HasSubstr(" --confirm NJDAVBJMY-NLGDNUWQ [--delete-spool] [--delete-logs]\n"));
  // The required phrase has to appear in the help text as well as in the usage, since the parser
  // does not check it for this command.
  EXPECT_THAT(uninstall, HasSubstr("\n                        required exact confirmation: "
                                   "NJDAVBJMY-NLGDNUWQ\n"));
  EXPECT_THAT(uninstall,
              HasSubstr("\n  --delete-spool        also delete the local telemetry spool "
                        "(preserved by default)\n"));
  EXPECT_THAT(uninstall,
              HasSubstr("\n  --delete-logs         also delete collector logs (preserved "
                        "by default)\n"));
  EXPECT_THAT(exit_of({"agent-containment-release", "-h"}).text,
              HasSubstr("required exact confirmation: ETEIJXS-BKVGCBGR-AAGHSNVXDYM\n"));
  // An option with fixed choices shows them in braces where others show an upper-case placeholder.
  EXPECT_THAT(exit_of({"standalone", "serve", "-h"}).text,
              HasSubstr(" [--ingress-mode {direct,cloudflare-tunnel}] "));
  // Read from left to right, `-h` is met before the command name, so the top level answers and not
  // `scan`.
  EXPECT_THAT(exit_of({"-h", "scan"}).text, StartsWith(top_level_usage()));
  EXPECT_THAT(exit_of({"standalone", "-h"}).text,
              HasSubstr("    backup              create, verify, restore, and retain encrypted "
                        "database backups\n"));
}

// The table is complete: every command answers with its own help page and
// parses with nothing but its required options.
TEST(CommandLine, EveryCommandParsesWithItsRequiredOptions) {
  // Pairs a command path with the smallest set of options that parses. The order matters, because
  // the list is compared with command_paths() as a sequence at the end. The confirmation "c" works
  // for the uninstall and release commands, whose phrase is not judged by the parser, while owner
  // designate needs the exact one.
  const std::pair<std::string, Args> commands[] = {
      {"controls", {}},
      {"scan", {"--events", "e"}},
      {"exposures", {"--domain", "example.com"}},
      {"serve", {}},
      {"agent", {}},
      {"agent-enroll", {"--device-id", "d", "--display-name", "n"}},
      {"agent-configure-account-server", {"--api-host", "h"}},
      {"agent-provision-account-server", {}},
      {"agent-enroll-app", {"--request-uid", "1", "--request-sha256", "x"}},
      {"agent-finish-account-enrollment", {"--request-uid", "1"}},
      {"agent-activate", {}},
      {"agent-uninstall", {"--confirm", "c"}},
      {"agent-containment-status", {}},
      {"agent-containment-release", {"--confirm", "c"}},
      {"standalone serve", kServeTls},
      {"standalone bootstrap-token", {}},
      {"standalone owner status", kOwner},
      {"standalone owner designate", kDesignate + Args{"--confirm", "MRNOPXQPW-VHZKMTVX-IJHPG"}},
      {"standalone backup create", {}},
      {"standalone backup list", {}},
      {"standalone backup verify", {"--file", "f"}},
      {"standalone backup restore", {"--file", "f"}},
      {"standalone backup prune", {}},
      {"standalone diagnostics", {}},
  };
  std::vector<std::string> expected_paths;
  for (const auto& [path, required] : commands) {
    expected_paths.push_back(path);
    Args args;
    // Splits the path at spaces. For "standalone backup list", `end` is 10, then 17, then npos,
    // giving the pieces at 0, 11 and 18; the last substr is clamped to the end of the string. Then
    // `start` wraps round to 0, which does no harm because the loop condition stops there.
    for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
      end = path.find(' ', start);
      args.push_back(path.substr(start, end - start));
    }
    // The parsed command must give back the same path, joined by single spaces. A rejected command
    // line throws out of the test and fails it.
    EXPECT_EQ(parse_command_line(args + required).command(), path);
    // Asked without the required options on purpose: help must be available to someone who does
    // not know them yet.
    const Outcome help = exit_of(args + Args{"--help"});
    EXPECT_EQ(help.status, 0) << path;
    // "[-h]" straight after the path shows that the page belongs to this very command and not to a
    // group above it.
    EXPECT_THAT(help.text, StartsWith("usage: varnholt " + path + " [-h]")) << path;
  }
  // Closes the gap that the loop leaves open: a command known to the parser but absent from the
  // table makes the lists differ.
  EXPECT_EQ(command_paths(), expected_paths);
}

// Covers defaults, given values and the ways of writing them. `--port 1 --port=-5` ends as -5, and
// `--po +7` is taken as `--port` with the value 7.
TEST(CommandLine, AppliesDefaultsAndGivenValues) {
  // An entry lists only the options it is about, grouped by the getter that reads them; options it
  // leaves out are not checked. Names are written without the leading dashes.
  const struct {
    Args args;
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, std::int64_t>> integers;
    // A flag that was not given reads as false and not as absent, which is why `agent` appears
    // both with and without its flag.
    std::vector<std::pair<std::string, bool>> flags;
    // Options that the command defines but that have neither a given value nor a default, such as
    // `--tenant-id` of `backup create`.
    std::vector<std::string> absent;
  } cases[] = {
      {{"controls"}, {{"config", "config/agents.yml"}}, {}, {}, {}},
      {{"scan", "--events", "e.jsonl"},
       {{"events", "e.jsonl"}, {"rules", "rules"}, {"database", "varnholt.db"}},
       {},
       {},
       {}},
      {{"exposures", "--domain=-x", "--include-stealer-logs"},
       {{"domain", "-x"}, {"database", "varnholt.db"}, {"api-key-env", "HIBP_API_KEY"}},
       {},
       {{"include-stealer-logs", true}},
       {}},
      {{"serve"}, {{"host", "127.0.0.1"}}, {{"port", 8080}}, {}, {}},
      // Last occurrence wins; negative and explicitly signed numbers; unique prefixes.
      {{"serve", "--port", "1", "--port=-5"}, {}, {{"port", -5}}, {}, {}},
      {{"serve", "--po", "+7", "--ho=::1"}, {{"host", "::1"}}, {{"port", 7}}, {}, {}},
      {{"agent", "--credential-json-stdin"},
       {{"config", "config/collector.yml"},
        {"credential-id-env", "VARNHOLT_CREDENTIAL_ID"},
        {"credential-secret-env", "VARNHOLT_CREDENTIAL_SECRET"},
        {"access-client-id-env", "VARNHOLT_ACCESS_CLIENT_ID"},
        {"access-client-secret-env", "VARNHOLT_ACCESS_CLIENT_SECRET"}},
       {},
       {{"credential-json-stdin", true}},
       {}},
      {{"agent"}, {}, {}, {{"credential-json-stdin", false}}, {}},
      {{"agent-enroll", "--device-id", "d", "--display-name", "My Mac", "--token-stdin"},
       {{"config", "/Library/Application Support/Varnholt/collector.yml"},
        {"api-host", "localhost"},
        {"device-id", "d"},
        {"display-name", "My Mac"}},
       {{"api-port", 8443}},
       {{"token-stdin", true}},
       {}},
      {{"agent-configure-account-server", "--api-host", "h"},
       {{"api-host", "h"}},
       {{"api-port", 443}},
       {},
       {}},
      {{"agent-enroll-app", "--request-uid", "42", "--request-sha256", "ab"},
       {{"request-sha256", "ab"}},
       {{"request-uid", 42}},
       {},
       {}},
      // The lifecycle, not the parser, judges this confirmation.
      {{"agent-uninstall", "--confirm", "anything", "--delete-logs"},
       {{"confirm", "anything"}, {"config", "/Library/Application Support/Varnholt/collector.yml"}},
       {},
       {{"delete-logs", true}, {"delete-spool", false}},
       {}},
      {Args{"standalone", "serve"} + kServeTls,
       {{"tls-certificate", "a"},
        {"tls-private-key", "b"},
        {"host", "127.0.0.1"},
        {"ingress-mode", "direct"},
        {"database", "varnholt-standalone.db"},
        {"secrets-directory", "varnholt-standalone-secrets"},
        {"rules", "rules"},
        {"admin-origin", "https://localhost:8443"},
        {"rp-id", "localhost"}},
       {{"port", 8443}},
       {},
       {}},
      {Args{"standalone", "serve", "--ingress-mode=cloudflare-tunnel"} + kServeTls,
       {{"ingress-mode", "cloudflare-tunnel"}},
       {},
       {},
       {}},
      {Args{"standalone", "owner", "designate"} + kDesignate +
           Args{"--confirm", "MRNOPXQPW-VHZKMTVX-IJHPG"},
       {{"database", "d"},
        {"secrets-directory", "s"},
        {"tenant-id", "t"},
        {"user-id", "u"},
        {"confirm", "MRNOPXQPW-VHZKMTVX-IJHPG"}},
       {},
       {},
       {}},
      {{"standalone", "backup", "create"},
       {{"database", "varnholt-standalone.db"},
        {"secrets-directory", "varnholt-standalone-secrets"},
        {"backup-directory", "varnholt-standalone-backups"}},
       {{"retention-count", 10}},
       {},
       {"tenant-id"}},
      {{"standalone", "backup", "create", "--tenant-id", "t"}, {{"tenant-id", "t"}}, {}, {}, {}},
      {{"standalone", "backup", "list"}, {}, {{"limit", 100}, {"retention-count", 10}}, {}, {}},
      {{"standalone", "diagnostics", "--retention-count", "3"},
       {},
       {{"retention-count", 3}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Calls the parser directly and not through exit_of, so an entry that is rejected throws,
    // fails the test and keeps the later entries from running.
    const ParsedCommand parsed = parse_command_line(c.args);
    for (const auto& [name, value] : c.texts) EXPECT_EQ(parsed.text(name), value) << shown(c.args);
    for (const auto& [name, value] : c.integers) {
      EXPECT_EQ(parsed.integer(name), value) << shown(c.args);
    }
    for (const auto& [name, value] : c.flags) EXPECT_EQ(parsed.flag(name), value) << shown(c.args);
    for (const std::string& name : c.absent) {
      // optional_text is the getter for this case, since text() throws when there is no value.
      EXPECT_EQ(parsed.optional_text(name), std::nullopt) << shown(c.args);
    }
  }
}

// A wrong name or type in a getter is a mistake in the calling code, not in the user's input. It
// therefore raises std::logic_error and not CommandLineExit.
TEST(CommandLine, GettersRejectUndefinedOrMistypedOptions) {
  const ParsedCommand parsed = parse_command_line({"standalone", "backup", "create"});
  EXPECT_EQ(parsed.command(), "standalone backup create");
  // The option exists for this command but has no value, so text() has nothing to return.
  EXPECT_THROW(parsed.text("tenant-id"), std::logic_error);
  // The default of 10 is stored as an integer, and the getters do not convert between types in
  // either direction.
  EXPECT_THROW(parsed.text("retention-count"), std::logic_error);
  EXPECT_THROW(parsed.integer("database"), std::logic_error);
  EXPECT_THROW(parsed.flag("database"), std::logic_error);
  // `--events` belongs to `scan`. Even the getter that tolerates a missing value throws for an
  // option this command does not define, so a misspelt name is not taken for an option left out.
  EXPECT_THROW(parsed.optional_text("events"), std::logic_error);
}

}  // namespace
}  // namespace varnholt::cli
