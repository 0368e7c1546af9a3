// The Mac endpoint's local lifecycle commands: agent-enroll, agent-activate,
// agent-uninstall, agent-containment-status and agent-containment-release,
// and the account handoff's agent-configure-account-server,
// agent-provision-account-server, agent-enroll-app and
// agent-finish-account-enrollment.
#pragma once

#include <exception>
#include <ostream>

#include "cli/command_line.h"

namespace varnholt::cli {

int run_agent_enroll(const ParsedCommand& command, std::ostream& out);
int run_agent_activate(const ParsedCommand& command, std::ostream& out);
int run_agent_uninstall(const ParsedCommand& command, std::ostream& out);
int run_agent_containment_status(const ParsedCommand& command, std::ostream& out);
int run_agent_containment_release(const ParsedCommand& command, std::ostream& out);
// One of the four account commands, named by `command.command()`.
int run_account_command(const ParsedCommand& command, std::ostream& out);

// Lifecycle and enrollment errors, which the command line reports as its
// error object with status 3.
bool is_endpoint_handled_error(const std::exception& error);

}  // namespace varnholt::cli
