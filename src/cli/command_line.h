// The command line of `varnholt-runtime`: the table of every command and
// option, and the parser that turns the process arguments into one
// ParsedCommand.
//
// Parsing, usage lines, help pages and error texts follow the conventions of
// Python's argparse, which operators of this tool already know: options take
// "--name value" or "--name=value", an unambiguous prefix of a long option
// name is accepted, the last occurrence of a repeated option wins, "-h" or
// "--help" prints the help of the command level where it appears, and a
// rejected command line prints the usage of the level that rejected it
// followed by "<prog>: error: <message>".
//
// The parser does no work beyond reading the arguments: it never touches a
// file, the environment or a value's meaning (a confirmation text that a
// later step compares is still only text here). The one exception is
// `standalone owner designate --confirm`, whose single accepted value is part
// of the command line itself, so any other text is a usage error before work.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnholt::cli {

// An early end of the program decided by the parser: `text` is printed as it
// stands (it ends with a newline) and the process exits with `status`.
// Deliberately outside the varnholt::Error hierarchy so that the dispatcher's
// mapping of handled errors to status 3 can never swallow it.
class CommandLineExit : public std::exception {
 public:
  CommandLineExit(std::string text, int status) : text_(std::move(text)), status_(status) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  int status() const noexcept { return status_; }

 private:
  std::string text_;
  int status_;
};

// A rejected command line: usage of the rejecting level, then
// "varnholt <path>: error: <message>". Printed on standard error; status 2.
class UsageError final : public CommandLineExit {
 public:
  explicit UsageError(std::string text) : CommandLineExit(std::move(text), 2) {}
};

// "-h"/"--help" was given: the help page of that command level. Printed on
// standard output; status 0.
class HelpRequested final : public CommandLineExit {
 public:
  explicit HelpRequested(std::string text) : CommandLineExit(std::move(text), 0) {}
};

// One successfully parsed command line. Every option of the chosen command
// has an entry: the given value, else its default; an optional text without
// a default (e.g. `standalone backup create --tenant-id`) is absent.
//
// Option names are written without the leading dashes ("tls-certificate").
// Asking for a name the command does not define, or with the getter of the
// wrong kind, is a programming error and throws std::logic_error.
class ParsedCommand {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, bool>;

  ParsedCommand(std::string command, std::map<std::string, Value, std::less<>> values)
      : command_(std::move(command)), values_(std::move(values)) {}

  // The command path, words separated by one space: "scan",
  // "standalone backup create", "agent-enroll".
  const std::string& command() const noexcept { return command_; }

  // A text, path or choice option that has a value (given, defaulted or required).
  std::string text(std::string_view name) const;
  // A text, path or choice option that may be absent.
  std::optional<std::string> optional_text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  bool flag(std::string_view name) const;

 private:
  const Value& value(std::string_view name) const;

  std::string command_;
  std::map<std::string, Value, std::less<>> values_;
};

// Parses the arguments that follow the program name. Throws UsageError or
// HelpRequested; never returns a partial result.
ParsedCommand parse_command_line(const std::vector<std::string>& args);

// The same for the appliance launcher, whose usage texts name
// "varnholt-runtime standalone-appliance"; `command()` is the launcher's
// command ("serve", "preflight", ...).
ParsedCommand parse_appliance_launcher_command_line(const std::vector<std::string>& args);

// The top-level usage text, "usage: varnholt ...", ending with a newline.
std::string top_level_usage();

// Every runnable command path in table order ("controls", ...,
// "standalone diagnostics"); groups such as "standalone owner" are not listed.
std::vector<std::string> command_paths();

}  // namespace varnholt::cli
