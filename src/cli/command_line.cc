/*
 * Turns argument lists into a command path plus typed option values, driven by two static trees of
 * groups and leaves, one for the main program and one for the appliance launcher. parse_with walks
 * down a tree: select_subcommand consumes one name per group, then read_options classifies what is
 * left, converts it and fills in fallbacks. The token of a recognised option points into the tree,
 * so the trees must stay unchanged while parsing runs. Arguments that no level knows collect in
 * one list and fail only at the end. Help and usage errors leave by exception, carrying finished
 * text built from the same tree.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <system_error>

namespace varnholt::cli {
namespace {

// Starts the `prog` of each level in the main tree; parse_with cuts it off again by length to get
// the bare command path.
constexpr std::string_view kProgram = "varnholt";
constexpr std::string_view kDescription =
    "Endpoint security-control assurance and detection automation";

// Help texts start at most at column 24, as in argparse's help pages. Nothing
// is wrapped to a terminal width: every usage and help text stays one line that
// can be searched for, and the output does not depend on the terminal.
constexpr int kMaxHelpPosition = 24;

// Default `--config` of the commands that enroll, activate or uninstall the installed Mac
// collector; plain `agent` defaults to a relative path instead.
constexpr std::string_view kMacCollectorDefinition =
    "/Library/Application Support/Varnholt/collector.yml";
// Typed by the operator to show intent; the lifecycle compares them, the
// parser only shows them.
constexpr std::string_view kUninstallConfirmation = "NJDAVBJMY-NLGDNUWQ";
constexpr std::string_view kContainmentReleaseConfirmation = "ETEIJXS-BKVGCBGR-AAGHSNVXDYM";
// The parser itself enforces this one: it is the only choice of its option.
constexpr std::string_view kOwnerDesignationConfirmation = "MRNOPXQPW-VHZKMTVX-IJHPG";

// ---------------------------------------------------------------------------
// The declarative table.

enum class Kind { kText, kPath, kInteger, kFlag, kChoice, kHelp };

// One row of the table. The methods below return changed copies, so rows can be adjusted inline
// inside the initializer lists of the trees.
struct Option {
  std::string name;  // without the leading "--"
  Kind kind = Kind::kText;
  // Must hold the alternative that convert would store for this kind, because the ParsedCommand
  // getters throw on a mismatch instead of converting. Help pages do not print it.
  ParsedCommand::Value fallback;  // used when absent; monostate: stays absent
  // Enforced by read_options, which looks at what was typed and not at the fallback.
  bool required = false;
  bool hidden = false;  // accepted, but never shown in usage or help
  std::string metavar;  // empty: derived from choices or the name
  std::string help;
  // Compared exactly, including case. Also supplies the default metavar, as in
  // `{direct,cloudflare-tunnel}`.
  std::vector<std::string> choices;

  Option with_help(std::string text) const {
    Option copy = *this;
    copy.help = std::move(text);
    return copy;
  }
  // Changes only the placeholder in usage and help; the accepted values stay the same.
  Option shown_as(std::string_view shown) const {
    Option copy = *this;
    copy.metavar = std::string(shown);
    return copy;
  }
  // Hiding affects usage and help only. The option still takes part in prefix matching, so an
  // ambiguity error can name it.
  Option hidden_from_help() const {
    Option copy = *this;
    copy.hidden = true;
    return copy;
  }
};

// Common base of the builders below. Metavar, help and choices stay empty, so the metavar is
// derived and the help entry has no text unless a caller adds them.
Option make_option(std::string name, Kind kind, ParsedCommand::Value fallback, bool required) {
  Option option;
  option.name = std::move(name);
  option.kind = kind;
  option.fallback = std::move(fallback);
  option.required = required;
  return option;
}

Option text(std::string name, std::string_view fallback) {
  return make_option(std::move(name), Kind::kText, std::string(fallback), false);
}
Option required_text(std::string name) {
  return make_option(std::move(name), Kind::kText, {}, true);
}
// Neither required nor defaulted: optional_text() returns nullopt when it was not given, which
// keeps "not given" apart from an empty string. text() would throw.
Option absent_text(std::string name) {
  return make_option(std::move(name), Kind::kText, {}, false);
}
// Parsed and stored exactly like text; no check here asks whether the path exists.
Option path(std::string name, std::string_view fallback) {
  return make_option(std::move(name), Kind::kPath, std::string(fallback), false);
}
Option required_path(std::string name) {
  return make_option(std::move(name), Kind::kPath, {}, true);
}
Option integer(std::string name, std::int64_t fallback) {
  return make_option(std::move(name), Kind::kInteger, fallback, false);
}
Option required_integer(std::string name) {
  return make_option(std::move(name), Kind::kInteger, {}, true);
}
// The fallback is false and not monostate, so flag() can be read whether or not the option was
// typed.
Option flag(std::string name) {
  return make_option(std::move(name), Kind::kFlag, false, false);
}
// The fallback is not checked against the choices, since convert sees only typed values; keep it
// one of them.
Option choice(std::string name, std::vector<std::string> choices, std::string_view fallback) {
  Option option = make_option(std::move(name), Kind::kChoice, std::string(fallback), false);
  option.choices = std::move(choices);
  return option;
}
Option required_choice(std::string name, std::vector<std::string> choices) {
  Option option = make_option(std::move(name), Kind::kChoice, {}, true);
  option.choices = std::move(choices);
  return option;
}

// Shared by every level and kept out of the tables' option lists. That is why usage_body writes
// "[-h]" itself, option_strings adds it by hand, and no "help" entry appears among the parsed
// values.
const Option& help_option() {
  static const Option option = [] {
    Option help = make_option("help", Kind::kHelp, {}, false);
    help.help = "show this help message and exit";
    return help;
  }();
  return option;
}

// A command is either a group, which only chooses one of its sub-commands
// (named `sub_dest` in messages), or a leaf with options.
struct Command {
  std::string name;
  std::string help;  // shown in the parent's list and as this level's description
  // Filled for leaves only. select_subcommand relies on groups having none and treats an option
  // recognised at a group level as help.
  std::vector<Option> options;
  // Used only in messages, for example "argument backup_command: invalid choice"; it is not stored
  // in the result.
  std::string sub_dest;
  std::vector<Command> subcommands;

  // Having sub-commands is the only mark of a group, so a group built with an empty list would be
  // parsed as a leaf.
  bool is_group() const { return !subcommands.empty(); }
};

Command leaf(std::string name, std::string help, std::vector<Option> options) {
  Command command;
  command.name = std::move(name);
  command.help = std::move(help);
  command.options = std::move(options);
  return command;
}

// `sub_dest` should differ between nested groups, because it tells the operator which level lacks
// or rejects a name.
Command group(std::string name, std::string help, std::string sub_dest,
              std::vector<Command> subcommands) {
  Command command;
  command.name = std::move(name);
  command.help = std::move(help);
  command.sub_dest = std::move(sub_dest);
  command.subcommands = std::move(subcommands);
  return command;
}

// Order matters to the reader only: options appear in usage, help and the list of missing ones in
// this order. Names must not repeat across the two lists, since parsed values are keyed by name.
std::vector<Option> joined(std::vector<Option> first, std::vector<Option> second) {
  first.insert(first.end(), std::make_move_iterator(second.begin()),
               std::make_move_iterator(second.end()));
  return first;
}

// Where the appliance keeps its state; shared by the commands that build it.
std::vector<Option> appliance_paths() {
  // The launcher's launch_options takes a single root in place of the database and secrets
  // directory listed here.
  return {path("database", "varnholt-standalone.db"),
          path("secrets-directory", "varnholt-standalone-secrets"), path("rules", "rules"),
          text("admin-origin", "https://localhost:8443"), text("rp-id", "localhost")};
}

// What the backup service and the diagnostics need; shared by all of them.
std::vector<Option> backup_paths() {
  // BackupServices reads these four by name, and prune reads "retention-count" again. Renaming one
  // here without changing the reader compiles, but ends in a logic_error when the command runs.
  return {path("database", "varnholt-standalone.db"),
          path("secrets-directory", "varnholt-standalone-secrets"),
          path("backup-directory", "varnholt-standalone-backups"), integer("retention-count", 10)};
}

// Owner setup acts on an existing installation, so nothing is defaulted: the
// operator names the very database and secrets that are meant.
std::vector<Option> owner_paths() {
  // Without fallbacks, leaving either one out is a usage error before any command code runs.
  return {required_path("database"), required_path("secrets-directory")};
}

std::string confirmation_help(std::string_view confirmation) {
  return "required exact confirmation: " + std::string(confirmation);
}

const Command& root() {
  // Built on first use and kept for the life of the process, because Level, OptionString and Token
  // hold pointers into it. The leaf paths are also a contract: run_backup_operation compares
  // strings such as "standalone backup list", and its last branch takes every name the others do
  // not match, so a new backup leaf needs its own branch there.
  static const Command table = group(
      std::string(kProgram), std::string(kDescription), "command",
      {
          leaf("controls", "check configured endpoint controls",
               {path("config", "config/agents.yml")}),
          leaf("scan", "evaluate JSONL events against rules",
               {required_path("events"), path("rules", "rules"), path("database", "varnholt.db")}),
          leaf("exposures", "scan a verified domain for breach and optional infostealer exposure",
               {required_text("domain"), path("database", "varnholt.db"),
                text("api-key-env", "HIBP_API_KEY"), flag("include-stealer-logs")}),
          leaf("serve", "start the HTTP API", {text("host", "127.0.0.1"), integer("port", 8080)}),
          leaf("agent", "collect endpoint control evidence and flush signed telemetry once",
               {path("config", "config/collector.yml"),
                text("credential-id-env", "VARNHOLT_CREDENTIAL_ID"),
                text("credential-secret-env", "VARNHOLT_CREDENTIAL_SECRET"),
                text("access-client-id-env", "VARNHOLT_ACCESS_CLIENT_ID"),
                text("access-client-secret-env", "VARNHOLT_ACCESS_CLIENT_SECRET"),
                // Only the keychain launcher passes this; operators never need it.
                flag("credential-json-stdin").hidden_from_help()}),
          leaf(
              "agent-enroll", "claim a standalone enrollment code and provision this Mac",
              {path("config", kMacCollectorDefinition), text("api-host", "localhost"),
               integer("api-port", 8443), required_text("device-id"), required_text("display-name"),
               // For installers that pipe the code; the prompt is the documented way.
               flag("token-stdin").hidden_from_help()}),
          leaf("agent-configure-account-server",
               "set the trusted account server for an unenrolled Mac",
               {required_text("api-host"), integer("api-port", 443)}),
          leaf("agent-provision-account-server",
               "apply installed package defaults without replacing an existing connection", {}),
          leaf("agent-enroll-app", "consume the Mac app's one-time enrollment handoff",
               {required_integer("request-uid"), required_text("request-sha256")}),
          leaf("agent-finish-account-enrollment", "finish a previously claimed account enrollment",
               {required_integer("request-uid")}),
          leaf("agent-activate",
               "verify first check-in and activate the installed macOS launch daemon",
               {path("config", kMacCollectorDefinition)}),
          leaf(
              "agent-uninstall", "safely remove the installed macOS endpoint package",
              {path("config", kMacCollectorDefinition),
               required_text("confirm")
                   .shown_as(kUninstallConfirmation)
                   .with_help(confirmation_help(kUninstallConfirmation)),
               flag("delete-spool")
                   .with_help("also delete the local telemetry spool (preserved by default)"),
               flag("delete-logs").with_help("also delete collector logs (preserved by default)")}),
          leaf("agent-containment-status", "report the redacted local Varnholt containment posture",
               {}),
          leaf("agent-containment-release",
               "disable collector polling and release Varnholt-owned PF state",
               {required_text("confirm")
                    .shown_as(kContainmentReleaseConfirmation)
                    .with_help(confirmation_help(kContainmentReleaseConfirmation))}),
          group(
              "standalone", "operate the cloud-independent single-node appliance",
              "standalone_command",
              {
                  leaf("serve", "start the authenticated standalone admin and ingestion service",
                       joined(appliance_paths(),
                              {text("host", "127.0.0.1"),
                               choice("ingress-mode", {"direct", "cloudflare-tunnel"}, "direct"),
                               integer("port", 8443), required_path("tls-certificate"),
                               required_path("tls-private-key")})),
                  leaf("bootstrap-token",
                       "print one expiring first-administrator token to this console",
                       appliance_paths()),
                  group("owner", "inspect or designate the existing appliance owner locally",
                        "owner_command",
                        {
                            leaf("status", "list the designated owner and eligible existing admins",
                                 owner_paths()),
                            leaf("designate",
                                 "designate one existing admin while the runtime is stopped",
                                 joined(owner_paths(),
                                        {required_text("tenant-id"), required_text("user-id"),
                                         required_choice(
                                             "confirm",
                                             {std::string(kOwnerDesignationConfirmation)})})),
                        }),
                  group("backup", "create, verify, restore, and retain encrypted database backups",
                        "backup_command",
                        {
                            leaf("create", "create one encrypted snapshot",
                                 joined(backup_paths(), {absent_text("tenant-id")})),
                            leaf("list", "list verified backup artifacts",
                                 joined(backup_paths(), {integer("limit", 100)})),
                            leaf("verify", "authenticate one backup artifact",
                                 joined(backup_paths(), {required_path("file")})),
                            leaf("restore",
                                 "verify and atomically restore while the appliance is stopped",
                                 joined(backup_paths(), {required_path("file")})),
                            leaf("prune",
                                 "remove old verified backup artifacts according to retention",
                                 backup_paths()),
                        }),
                  leaf("diagnostics", "report bounded local database, workload, and backup health",
                       backup_paths()),
              }),
      });
  return table;
}

// The appliance launcher's own command line (`varnholt-runtime
// standalone-appliance ...`).
constexpr std::string_view kLauncherProgram = "varnholt-runtime standalone-appliance";

std::vector<Option> launch_options() {
  // Only `root` and the two TLS files must be given; the other options have fallbacks or, like the
  // domain suffix, may stay absent.
  return {required_path("root"),
          path("rules", "rules"),
          text("admin-origin", "https://localhost:8443"),
          text("rp-id", "localhost"),
          absent_text("network-base-domain")
              .with_help("DNS suffix for network login namespaces; persisted by service-install"),
          text("host", "127.0.0.1"),
          choice("ingress-mode", {"direct", "cloudflare-tunnel"}, "direct"),
          integer("port", 8443),
          required_path("tls-certificate"),
          required_path("tls-private-key")};
}

std::vector<Option> runtime_options() {
  // The interval is text because there is no kind for decimal numbers: kInteger would reject
  // "2.0". Whoever reads it has to convert it.
  return {text("worker-interval-seconds", "2.0"), integer("backup-retention-count", 10),
          integer("bootstrap-ttl-seconds", 900)};
}

std::vector<Option> connector_options() {
  return {required_path("binary"), required_text("binary-sha256"), required_path("config"),
          path("stdout-log", "/Library/Logs/Varnholt-cloudflared.out.log"),
          path("stderr-log", "/Library/Logs/Varnholt-cloudflared.err.log")};
}

const Command& launcher_root() {
  // A separate tree, reached only through parse_appliance_launcher_command_line; top_level_usage
  // and command_paths do not cover it. It is static for the same reason as the main one: parsing
  // keeps pointers into it.
  static const Command table = group(
      std::string(kLauncherProgram), "Provision and operate one cloud-independent Varnholt appliance.",
      "command",
      {
          leaf("tunnel-config", "print a read-only exact-host Tunnel snapshot",
               {required_path("database"), required_text("admin-origin"),
                required_text("network-base-domain"), integer("port", 8443),
                required_text("tunnel-id"), required_path("credentials-file"),
                absent_text("ca-pool")}),
          leaf("connector-service-install", "install the hash-pinned root Tunnel daemon",
               connector_options()),
          leaf("connector-service-status", "report bounded Tunnel daemon status",
               connector_options()),
          leaf("connector-service-uninstall", "remove the Tunnel daemon and preserve its config",
               connector_options()),
          leaf("serve", "provision, preflight, migrate, and serve the standalone appliance",
               joined(joined(launch_options(), runtime_options()),
                      {flag("managed-service").hidden_from_help()})),
          leaf("service-install", "preflight and atomically install the root launch daemon",
               joined(launch_options(), runtime_options())),
          leaf("service-status", "report bounded root launch daemon status",
               joined(launch_options(), runtime_options())),
          leaf("service-uninstall", "remove launchd registration while preserving appliance data",
               joined(launch_options(), runtime_options())),
          leaf("preflight",
               "validate filesystem, schema, TLS, and WebAuthn composition without migration",
               launch_options()),
          leaf("diagnostics", "report bounded startup, durability, schema, and TLS health",
               joined(launch_options(), {integer("backup-retention-count", 10)})),
          leaf("rollback", "restore an encrypted pre-upgrade backup while the runtime is stopped",
               {required_path("root"), required_path("file")}),
      });
  return table;
}

// ---------------------------------------------------------------------------
// Text helpers.

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Separators go between parts only, so an empty list gives an empty string and a single part
    // is returned as it is.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A value quoted the way error messages quote it (Python's repr of a string),
// so that an empty value or one with spaces or control characters is visible.
std::string quoted(std::string_view value) {
  const bool has_single = value.find('\'') != std::string_view::npos;
  const bool has_double = value.find('"') != std::string_view::npos;
  // Single quotes unless the text has a single quote and no double quote: it's becomes "it's" with
  // nothing escaped. If both occur, single quotes are used and the inner single ones get a
  // backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, quote);
  for (char c : value) {
    // char may be signed. Without this cast, bytes from 0x80 up would compare as below 0x20 and
    // the shift below could index kHex with a negative number. With it, UTF-8 text passes through
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Two hex digits, high half first: byte 0x1b is written as \x1b, from kHex[1] and kHex[11].
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string quoted_list(const std::vector<std::string>& values) {
  std::vector<std::string> parts;
  for (const std::string& value : values) parts.push_back(quoted(value));
  return join(parts, ", ");
}

std::string spaces(int count) {
  // Clamped because a negative count cast to size_t would ask for an enormous string.
  return std::string(static_cast<std::size_t>(std::max(count, 0)), ' ');
}

// ---------------------------------------------------------------------------
// Usage and help.

// One command level being parsed: its table entry and its name in messages
// ("varnholt standalone backup").
struct Level {
  // Not owned; points into one of the static trees.
  const Command* command;
  std::string prog;
};

// An explicit metavar wins, then the choices, then the name in capitals with underscores:
// "tls-certificate" gives TLS_CERTIFICATE.
std::string metavar(const Option& option) {
  if (!option.metavar.empty()) return option.metavar;
  if (!option.choices.empty()) return "{" + join(option.choices, ",") + "}";
  std::string name = option.name;
  for (char& c : name)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The left column of a help entry and the form used in usage, such as "--port PORT". Flags show no
// placeholder because they take no value.
std::string invocation(const Option& option) {
  if (option.kind == Kind::kHelp) return "-h, --help";
  if (option.kind == Kind::kFlag) return "--" + option.name;
  return "--" + option.name + " " + metavar(option);
}

// The form for error messages, which name the option without its placeholder.
std::string argument_name(const Option& option) {
  return option.kind == Kind::kHelp ? "-h/--help" : "--" + option.name;
}

std::string subcommand_metavar(const Command& group) {
  std::vector<std::string> names;
  for (const Command& sub : group.subcommands) names.push_back(sub.name);
  return "{" + join(names, ",") + "}";
}

// The usage on one line, however long: an error's usage stays one searchable
// line, and terminals wrap it for reading.
std::string usage_body(const Level& level) {
  std::vector<std::string> parts{level.prog, "[-h]"};
  for (const Option& option : level.command->options) {
    // Hidden options are left out here and again in help_text; both places must skip them to keep
    // them out of a help page, which starts with the usage.
    if (option.hidden) continue;
    // Flags are tested before `required`, so a flag is shown in brackets in any case.
    if (option.kind == Kind::kFlag) {
      parts.push_back("[--" + option.name + "]");
    } else if (option.required) {
      parts.push_back(invocation(option));
    } else {
      parts.push_back("[" + invocation(option) + "]");
    }
  }
  if (level.command->is_group()) {
    parts.push_back(subcommand_metavar(*level.command));
    // Stands for the arguments of the chosen sub-command, which has its own usage.
    parts.push_back("...");
  }
  return join(parts, " ");
}

std::string usage_text(const Level& level) {
  return "usage: " + usage_body(level) + "\n";
}

// Builds the whole page for one level: usage, description, sub-commands if it is a group, then
// options. It measures all visible entries first, because the help column must be known before the
// first one is written.
std::string help_text(const Level& level) {
  const Command& command = *level.command;
  // Pointers, so that the shared help option can be listed first beside the table's own without
  // copying them.
  std::vector<const Option*> shown{&help_option()};
  for (const Option& option : command.options) {
    if (!option.hidden) shown.push_back(&option);
  }

  // Help texts start in one column for the whole page: two past the longest
  // entry, but never right of kMaxHelpPosition.
  int longest = 0;
  for (const Option* option : shown) {
    // The 2 is the indent that options are printed with. Sub-command names below count 4 for the
    // same reason, so these numbers must match the indents passed to `entry`.
    longest = std::max(longest, static_cast<int>(invocation(*option).size()) + 2);
  }
  if (command.is_group()) {
    longest = std::max(longest, static_cast<int>(subcommand_metavar(command).size()) + 2);
    for (const Command& sub : command.subcommands) {
      longest = std::max(longest, static_cast<int>(sub.name.size()) + 4);
    }
  }
  // For `controls`, "--config CONFIG" is 15 wide, plus indent 2 gives 17, so help starts at column
  // 19. The "-h, --help" entry then gets a name width of 15 and 7 spaces after its 10 characters:
  // 2 + 10 + 7 = 19.
  const int help_position = std::min(longest + 2, kMaxHelpPosition);

  auto entry = [&](int indent, const std::string& name, const std::string& help) {
    std::string out = spaces(indent) + name;
    // Returns before any padding, so entries without help have no trailing spaces.
    if (help.empty()) return out + "\n";
    // A name too long for the column puts its help on the next line.
    const int name_width = help_position - indent - 2;
    // At the maximum column of 24, a sub-command (indent 4) has 18 characters for its name.
    // "agent-uninstall" has 15 and fits; "agent-configure-account-server" has 30 and sends its
    // help to the next line.
    if (static_cast<int>(name.size()) <= name_width) {
      out += spaces(name_width - static_cast<int>(name.size()) + 2);
    } else {
      out += "\n" + spaces(help_position);
    }
    return out + help + "\n";
  };

  std::string out = usage_text(level) + "\n";
  if (!command.help.empty()) out += command.help + "\n\n";
  if (command.is_group()) {
    out += "positional arguments:\n";
    out += entry(2, subcommand_metavar(command), "");
    for (const Command& sub : command.subcommands) out += entry(4, sub.name, sub.help);
    out += "\n";
  }
  out += "options:\n";
  for (const Option* option : shown) out += entry(2, invocation(*option), option->help);
  return out;
}

// The single exit for usage errors. The message carries the usage of the level passed in, so the
// choice of level decides which command's usage the operator sees. It never returns, which lets
// select_subcommand end with a call to it and no return value.
[[noreturn]] void fail(const Level& level, const std::string& message) {
  throw UsageError(usage_text(level) + level.prog + ": error: " + message + "\n");
}

// ---------------------------------------------------------------------------
// Reading the arguments.

struct OptionString {
  std::string text;  // "-h", "--help", "--port"
  // Points into the static tree or at the shared help option, never at a temporary.
  const Option* option;
};

std::vector<OptionString> option_strings(const Command& command) {
  // Help comes first and is added for each level, so "-h" works after any command name.
  std::vector<OptionString> strings{{"-h", &help_option()}, {"--help", &help_option()}};
  for (const Option& option : command.options) strings.push_back({"--" + option.name, &option});
  return strings;
}

// The default state is a plain value. classify returns it untouched for arguments that are not
// options, and callers use Token{} for whatever follows "--".
struct Token {
  enum class Type { kPositional, kSeparator, kOption, kUnknownOption };
  Type type = Type::kPositional;
  const Option* option = nullptr;
  std::string option_string;
  std::optional<std::string> explicit_value;  // from "--name=value" or "-hVALUE"
};

// True for empty text, so callers must rule that out where it matters. The number check below
// depends on it: "-.5" has no digits before its dot.
bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-5" and "-.5" read as values, not as options, so negative numbers can be
// passed; no option of ours looks like a number.
bool looks_like_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  const std::string_view rest = arg.substr(1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return is_digits(rest);
  // Digits must follow the dot, so "-5." does not count as a number, and a second dot as in
  // "-1.2.3" fails the last digit check.
  return is_digits(rest.substr(0, dot)) && dot + 1 < rest.size() && is_digits(rest.substr(dot + 1));
}

// Decides what one argument is, without regard to its neighbours. The tests run from exact to
// loose: full name, name before "=", prefix, then number or text with a space. It throws only for
// an ambiguous prefix; an unknown option is returned as such, so that the caller can go on.
Token classify(const Level& level, const std::vector<OptionString>& strings,
               const std::string& arg) {
  Token token;
  // An empty argument is a value, so `--host ""` passes an empty string on.
  if (arg.empty() || arg[0] != '-') return token;
  if (arg == "--") {
    token.type = Token::Type::kSeparator;
    return token;
  }
  auto found = [&](const OptionString& string, std::optional<std::string> value) {
    token.type = Token::Type::kOption;
    token.option = string.option;
    token.option_string = string.text;
    token.explicit_value = std::move(value);
    return token;
  };
  // Exact names must come before prefixes: "--binary" is also a prefix of "--binary-sha256" and
  // would otherwise be reported as ambiguous.
  for (const OptionString& string : strings) {
    if (string.text == arg) return found(string, std::nullopt);
  }
  if (arg.size() == 1) return token;  // "-" alone is a value (conventionally stdin)
  // Only the first "=" splits, so "--config=a=b" gives the value "a=b". "--host=" gives an empty
  // value, which is different from having none.
  const std::size_t equals = arg.find('=');
  if (equals != std::string::npos) {
    for (const OptionString& string : strings) {
      if (string.text == std::string_view(arg).substr(0, equals)) {
        return found(string, arg.substr(equals + 1));
      }
    }
  }

  // Unambiguous prefixes of long options are accepted; "-h" may carry text
  // directly attached ("-hx"), which is then rejected as ignored.
  std::vector<std::pair<const OptionString*, std::optional<std::string>>> matches;
  if (arg[1] == '-') {
    // With no "=" `equals` is npos and the prefix is the whole argument. For `serve`, "--ho=::1"
    // selects --host with the value "::1", while "--h" matches both --help and --host and fails
    // below.
    const std::string prefix = arg.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string::npos) value = arg.substr(equals + 1);
    for (const OptionString& string : strings) {
      if (string.text.starts_with(prefix)) matches.emplace_back(&string, value);
    }
  } else {
    for (const OptionString& string : strings) {
      if (string.text == std::string_view(arg).substr(0, 2)) {
        // "-hx" becomes "-h" with the attached text "x"; take_help decides what to make of it.
        matches.emplace_back(&string, arg.substr(2));
      } else if (string.text.starts_with(arg)) {
        matches.emplace_back(&string, std::nullopt);
      }
    }
  }
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (const auto& match : matches) names.push_back(match.first->text);
    fail(level, "ambiguous option: " + arg + " could match " + join(names, ", "));
  }
  if (matches.size() == 1) return found(*matches.front().first, matches.front().second);

  // Reached only when no option matched. An argument with a space is read as a value, so text like
  // "-my laptop" can follow an option such as --display-name.
  if (looks_like_negative_number(arg) || arg.find(' ') != std::string::npos) return token;
  token.type = Token::Type::kUnknownOption;
  return token;
}

// Help ends parsing at once. Text attached to it is an error, except further
// "h"s as in "-hh", which just repeat the request.
[[noreturn]] void take_help(const Level& level, const Token& token) {
  // HelpRequested carries the page as text; nothing is printed here. The exception skips the
  // remaining parsing, including the check for required options.
  if (!token.explicit_value) throw HelpRequested(help_text(level));
  std::string rest = *token.explicit_value;
  if (token.option_string == "-h" && !rest.empty()) {
    // "-hh" attaches "h", finds nothing else and shows help. "-hhx" attaches "hx", drops the
    // leading "h" and complains about 'x'. "--help=h" does not come through here and is an error.
    const std::size_t other = rest.find_first_not_of('h');
    if (other == std::string::npos) throw HelpRequested(help_text(level));
    rest.erase(0, other);
  }
  fail(level, "argument -h/--help: ignored explicit argument " + quoted(rest));
}

// Accepts an optional sign and ASCII digits, nothing else: no spaces, no underscores, no lone
// sign.
bool parse_integer(const std::string& raw, std::int64_t& out) {
  std::string_view digits = raw;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The sign is already removed, so this rejects "", "-" and "+-5" and guarantees that text[0]
  // below exists.
  if (digits.empty() || !is_digits(digits)) return false;
  std::string_view text = raw;
  if (text[0] == '+') text.remove_prefix(1);  // from_chars knows no plus sign
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars reports overflow as an error, so 9223372036854775808, one more than the 64-bit
  // maximum, is refused instead of being wrapped or clipped.
  return error == std::errc() && end == text.data() + text.size();
}

// Turns typed text into the alternative that the option's getter expects. Numbers are checked for
// form and 64-bit range only, so a port outside the usual range still passes this step. Flags do
// not come here.
ParsedCommand::Value convert(const Level& level, const Option& option, const std::string& raw) {
  if (option.kind == Kind::kInteger) {
    std::int64_t number = 0;
    if (!parse_integer(raw, number)) {
      fail(level, "argument " + argument_name(option) + ": invalid int value: " + quoted(raw));
    }
    return number;
  }
  if (option.kind == Kind::kChoice &&
      std::find(option.choices.begin(), option.choices.end(), raw) == option.choices.end()) {
    fail(level, "argument " + argument_name(option) + ": invalid choice: " + quoted(raw) +
                    " (choose from " + quoted_list(option.choices) + ")");
  }
  return raw;
}

// Reads a group level from `next` until its sub-command and moves `level`
// down to it. Unknown options met on the way are kept for the final check.
std::size_t select_subcommand(Level& level, const std::vector<std::string>& args, std::size_t next,
                              std::vector<std::string>& extras) {
  // Refers to the table entry and not to `level`, so it stays valid when `level` is replaced
  // below.
  const Command& command = *level.command;
  const std::vector<OptionString> strings = option_strings(command);
  bool only_values = false;
  for (; next < args.size(); ++next) {
    const std::string& arg = args[next];
    const Token token = only_values ? Token{} : classify(level, strings, arg);
    // "--" before the sub-command only stops option reading here; the
    // sub-command's own arguments are read afresh by its level.
    if (token.type == Token::Type::kSeparator) {
      only_values = true;
      continue;
    }
    // Only the option itself is set aside. A value typed after it is read next as the sub-command
    // name and will normally fail as an invalid choice.
    if (token.type == Token::Type::kUnknownOption) {
      extras.push_back(arg);
      continue;
    }
    // Groups have no options of their own, so this can only be -h or --help. take_help does not
    // return.
    if (token.type == Token::Type::kOption) take_help(level, token);

    for (const Command& sub : command.subcommands) {
      if (sub.name == arg) {
        // The new Level is complete before it is assigned, so the old prog is still there to be
        // extended: "varnholt standalone" becomes "varnholt standalone backup".
        level = Level{&sub, level.prog + " " + sub.name};
        // The index just after the name, where the next level starts reading.
        return next + 1;
      }
    }
    std::vector<std::string> names;
    for (const Command& sub : command.subcommands) names.push_back(sub.name);
    fail(level, "argument " + command.sub_dest + ": invalid choice: " + quoted(arg) +
                    " (choose from " + quoted_list(names) + ")");
  }
  // The arguments ran out before a sub-command was named, as when the program is started with none
  // at all.
  fail(level, "the following arguments are required: " + command.sub_dest);
}

// Reads the options of a leaf level from `next` to the end. Options act in
// the order given, so an error before "-h" wins over the help and the last of
// a repeated option wins. Anything not an option of this command is kept in
// `extras`.
std::map<std::string, ParsedCommand::Value, std::less<>> read_options(
    const Level& level, const std::vector<std::string>& args, std::size_t next,
    std::vector<std::string>& extras) {
  const std::vector<OptionString> strings = option_strings(*level.command);
  // Classify everything first: an ambiguous abbreviation is reported before
  // any option acts.
  std::vector<Token> tokens;
  bool only_values = false;
  for (std::size_t i = next; i < args.size(); ++i) {
    // tokens[i] always describes args[next + i]; the loop below depends on that to fetch the
    // original text.
    tokens.push_back(only_values ? Token{} : classify(level, strings, args[i]));
    if (tokens.back().type == Token::Type::kSeparator) only_values = true;
  }

  std::map<std::string, ParsedCommand::Value, std::less<>> values;
  std::set<const Option*> seen;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    // Leaves take no positional arguments, so stray values, unknown options and "--" itself all
    // end up in `extras` and make parse_with fail later.
    if (token.type != Token::Type::kOption) {
      extras.push_back(args[next + i]);
      continue;
    }
    const Option& option = *token.option;
    // Runs before the check for missing options, so "--help" works without the required ones.
    if (option.kind == Kind::kHelp) take_help(level, token);
    if (option.kind == Kind::kFlag) {
      // A flag is set by its presence alone; "--delete-logs=no" is refused so that it cannot be
      // read as true.
      if (token.explicit_value) {
        fail(level, "argument " + argument_name(option) + ": ignored explicit argument " +
                        quoted(*token.explicit_value));
      }
      values[option.name] = true;
    } else {
      std::string raw;
      if (token.explicit_value) {
        // The next argument counts as the value only if it was classified as a plain one. "--port
        // -5" is read as -5, but a value that looks like an option must be attached, as in
        // "--device-id=-x".
        raw = *token.explicit_value;
      } else if (i + 1 < tokens.size() && tokens[i + 1].type == Token::Type::kPositional) {
        // Advancing `i` here consumes the value, so the loop does not meet it again as a stray
        // argument.
        raw = args[next + ++i];
      } else {
        fail(level, "argument " + argument_name(option) + ": expected one argument");
      }
      values[option.name] = convert(level, option, raw);
    }
    // Identity is the address of the table entry, which works because the tokens and the loop
    // below refer to the same option list.
    seen.insert(&option);
  }

  // Collected first so that one error names all missing options, in table order.
  std::vector<std::string> missing;
  for (const Option& option : level.command->options) {
    if (option.required && !seen.contains(&option)) missing.push_back("--" + option.name);
  }
  if (!missing.empty()) fail(level, "the following arguments are required: " + join(missing, ", "));

  // try_emplace leaves typed values alone. Afterwards every option of the command has an entry, if
  // only monostate, so a failed lookup in ParsedCommand::value means that the code asked for a
  // name this command does not define.
  for (const Option& option : level.command->options)
    values.try_emplace(option.name, option.fallback);
  return values;
}

// Depth first in table order, adding leaves only, since a group cannot be run by itself. The empty
// prefix at the top avoids a leading space.
void collect_paths(const Command& command, const std::string& prefix,
                   std::vector<std::string>& out) {
  for (const Command& sub : command.subcommands) {
    const std::string path = prefix.empty() ? sub.name : prefix + " " + sub.name;
    if (sub.is_group()) {
      collect_paths(sub, path, out);
    } else {
      out.push_back(path);
    }
  }
}

// The cases follow the order of the alternatives in ParsedCommand::Value and must change with it.
// Used only for the messages of the getters.
const char* kind_name(const ParsedCommand::Value& value) {
  switch (value.index()) {
    case 1:
      return "text";
    case 2:
      return "integer";
    case 3:
      return "flag";
    default:
      return "absent";
  }
}

}  // namespace

// ---------------------------------------------------------------------------

const ParsedCommand::Value& ParsedCommand::value(std::string_view name) const {
  // A missing name is a mistake in the calling code and not in what the operator typed, hence
  // logic_error and not UsageError.
  const auto found = values_.find(name);
  if (found == values_.end()) {
    throw std::logic_error("command '" + command_ + "' has no option '" + std::string(name) + "'");
  }
  return found->second;
}

// For options that are required or have a fallback. An empty string is returned as it is; only an
// absent option throws.
std::string ParsedCommand::text(std::string_view name) const {
  if (std::optional<std::string> found = optional_text(name)) return *found;
  throw std::logic_error("option '" + std::string(name) + "' of '" + command_ + "' is absent");
}

// Also reads paths and choices, which are stored as text. Nullopt means not given; a number or
// flag throws.
std::optional<std::string> ParsedCommand::optional_text(std::string_view name) const {
  const Value& found = value(name);
  if (std::holds_alternative<std::monostate>(found)) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found)) return *text;
  throw std::logic_error("option '" + std::string(name) + "' is " + kind_name(found) +
                         ", not text");
}

// Does no conversion: text that happens to contain digits still throws.
std::int64_t ParsedCommand::integer(std::string_view name) const {
  const Value& found = value(name);
  if (const auto* number = std::get_if<std::int64_t>(&found)) return *number;
  throw std::logic_error("option '" + std::string(name) + "' is " + kind_name(found) +
                         ", not integer");
}

bool ParsedCommand::flag(std::string_view name) const {
  const Value& found = value(name);
  if (const auto* set = std::get_if<bool>(&found)) return *set;
  throw std::logic_error("option '" + std::string(name) + "' is " + kind_name(found) +
                         ", not flag");
}

namespace {

// Example: {"standalone", "backup", "list", "--limit", "5"} descends three levels, leaving `next`
// at 3 and prog as "varnholt standalone backup list". read_options then stores limit = 5 and the
// fallbacks, and the result is named "standalone backup list".
ParsedCommand parse_with(const Command& table, std::string_view program,
                         const std::vector<std::string>& args) {
  // A copy of the starting level, kept because `level` moves down and the final error is reported
  // with the top-level usage.
  const Level top{&table, std::string(program)};
  Level level = top;
  std::vector<std::string> extras;
  std::size_t next = 0;
  while (level.command->is_group()) next = select_subcommand(level, args, next, extras);
  // Must run before the check of `extras`: help, bad values and missing options of the chosen
  // command take precedence over unrecognized arguments.
  auto values = read_options(level, args, next, extras);
  // As with argparse, arguments no level understood are reported once, by
  // the top level, after the chosen command has accepted its own options.
  if (!extras.empty()) fail(top, "unrecognized arguments: " + join(extras, " "));
  // Drops the program name and the space after it. This needs at least one descent, which holds
  // because both roots are groups.
  return ParsedCommand(level.prog.substr(program.size() + 1), std::move(values));
}

}  // namespace

// `args` must not include the program name: the first element is already read as a sub-command.
ParsedCommand parse_command_line(const std::vector<std::string>& args) {
  return parse_with(root(), kProgram, args);
}

// Here the words of the launcher's program name, "standalone-appliance" included, must already be
// removed by the caller.
ParsedCommand parse_appliance_launcher_command_line(const std::vector<std::string>& args) {
  return parse_with(launcher_root(), kLauncherProgram, args);
}

// Only the usage line, without the command descriptions that a help page adds.
std::string top_level_usage() {
  return usage_text(Level{&root(), std::string(kProgram)});
}

// Yields names in the form that parse_with gives to ParsedCommand, such as "standalone owner
// status", so the two can be compared directly.
std::vector<std::string> command_paths() {
  std::vector<std::string> paths;
  collect_paths(root(), "", paths);
  return paths;
}

}  // namespace varnholt::cli
