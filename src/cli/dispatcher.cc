#include "cli/dispatcher.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <algorithm>
#include <iostream>
#include <memory>
#include <streambuf>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "cli/appliance_launcher.h"
#include "cli/audit_store.h"
#include "cli/backup_commands.h"
#include "cli/command_line.h"
#include "cli/detection_service.h"
#include "cli/endpoint_commands.h"
#include "cli/standalone_commands.h"
#include "collector/agent.h"
#include "collector/controls.h"
#include "collector/credentials.h"
#include "collector/definition.h"
#include "detection/pipeline.h"
#include "detection/sigma.h"
#include "exposure/hibp.h"

namespace varnholt::cli {

namespace {

// A command whose operation is not part of this build yet. Reported like any
// handled error so that nobody mistakes it for success.
class NotAvailableError : public Error {
 public:
  using Error::Error;
};

[[noreturn]] void not_available(const std::string& what) {
  throw NotAvailableError(what + " is not available in this build");
}

void print_json(std::ostream& out, const Json& value) {
  out << indented_json(value) << '\n';
}

int run_scan(const ParsedCommand& command, std::ostream& out) {
  detection::DetectionPipeline pipeline(detection::load_rules(command.text("rules")));
  AuditStore store(command.text("database"));
  EventFile events(command.text("events"));
  DetectionService service(pipeline, store);
  model::ScanAnswerWriter answer;
  model::ScanResult result = service.process(events, &answer);
  answer.finish(out, result.events_processed, result.generated_at);
  out << '\n';
  return answer.alerts() == 0 ? 0 : 1;
}

int run_controls(const ParsedCommand& command, std::ostream& out) {
  model::ControlReport report = collector::run_controls(command.text("config"));
  print_json(out, report.to_json());
  return report.failed_count() > 0 ? 2 : 0;
}

// Takes the key out of the environment: the process keeps exactly one copy,
// in a buffer that is wiped when it goes, and the variable's own memory is
// overwritten before it is removed.
SecretBuffer take_secret_from_environment(const std::string& name) {
  char* value = std::getenv(name.c_str());
  if (!value || !*value) throw ValueError("missing HIBP API key in environment variable " + name);
  SecretBuffer secret{std::string_view(value)};
  OPENSSL_cleanse(value, std::strlen(value));
  ::unsetenv(name.c_str());
  return secret;
}

int run_exposures(const ParsedCommand& command, std::ostream& out) {
  exposure::HibpClient client(take_secret_from_environment(command.text("api-key-env")),
                              std::make_shared<exposure::HttpsHibpTransport>());
  auto records =
      client.scan_verified_domain(command.text("domain"), command.flag("include-stealer-logs"));
  AuditStore store(command.text("database"));
  exposure::ExposureScanResult result = exposure::ExposureService(store).process(records);
  print_json(out, result.to_json());
  return result.alerts.empty() ? 0 : 1;
}

// One collector run. The credentials come from the launcher's document on
// standard input, else the System keychain, else the environment; the
// keychain is also the rotation store when it is the configured source.
int run_agent(const ParsedCommand& command, std::ostream& out) {
  using namespace collector;
  CollectorDefinition definition = load_collector_definition(command.text("config"));
  std::shared_ptr<MacOSSystemKeychain> keychain;
  if (definition.credential_source == CredentialSource::kMacosSystemKeychain) {
    keychain = std::make_shared<MacOSSystemKeychain>(definition.keychain_service);
  }
  CollectorSecrets secrets;
  if (command.flag("credential-json-stdin")) {
    secrets = read_credential_document(STDIN_FILENO);
  } else if (keychain) {
    secrets = keychain->load(definition.access_proxy_required);
  } else {
    CredentialEnvironmentNames names;
    names.credential_id = command.text("credential-id-env");
    names.credential_secret = command.text("credential-secret-env");
    names.access_client_id = command.text("access-client-id-env");
    names.access_client_secret = command.text("access-client-secret-env");
    secrets = read_credentials_from_environment(names);
  }
  secrets = apply_access_policy(std::move(secrets), definition);
  AgentRunResult result = run_collector_agent(definition, secrets, keychain);
  print_json(out, result.to_json());
  return 0;
}

}  // namespace

bool is_handled_error(const std::exception& error) {
  return dynamic_cast<const ValueError*>(&error) || dynamic_cast<const OsError*>(&error) ||
         dynamic_cast<const NotAvailableError*>(&error) ||
         dynamic_cast<const exposure::HibpError*>(&error) || is_standalone_handled_error(error) ||
         is_endpoint_handled_error(error);
}

int run(const std::vector<std::string>& arguments, std::ostream& out) {
  ParsedCommand command = parse_command_line(arguments);
  const std::string& name = command.command();
  if (name == "scan") return run_scan(command, out);
  if (name == "controls") return run_controls(command, out);
  if (name == "exposures") return run_exposures(command, out);
  if (name == "agent-enroll") return run_agent_enroll(command, out);
  if (name == "agent-activate") return run_agent_activate(command, out);
  if (name == "agent-configure-account-server" || name == "agent-provision-account-server" ||
      name == "agent-enroll-app" || name == "agent-finish-account-enrollment") {
    return run_account_command(command, out);
  }
  if (name == "agent-uninstall") return run_agent_uninstall(command, out);
  if (name == "agent-containment-status") return run_agent_containment_status(command, out);
  if (name == "agent-containment-release") return run_agent_containment_release(command, out);
  if (name == "agent") return run_agent(command, out);
  if (name == "standalone serve") return run_standalone_serve(command, out);
  if (name == "standalone bootstrap-token") return run_standalone_bootstrap_token(command, out);
  if (name.starts_with("standalone backup ")) return run_standalone_backup(command, out);
  if (name == "standalone diagnostics") return run_standalone_diagnostics(command, out);
  if (name.starts_with("standalone owner ")) return run_standalone_owner(command, out);
  not_available("the " + name + " command");
}

namespace {

// Holds a command's output until the command has succeeded, in fixed blocks:
// a scan prints tens of megabytes, which a growing string would copy several
// times over, faulting in fresh pages for each copy. Past a few blocks the
// full ones go to an anonymous temporary file, so that memory does not grow
// with the output (a scan of millions of events answers hundreds of
// megabytes); without a temporary file they simply stay in memory.
class HeldOutput : public std::streambuf {
 public:
  ~HeldOutput() override {
    if (spill_) std::fclose(spill_);
  }

  void write_to(std::ostream& out) const {
    if (spill_) {
      if (std::fflush(spill_) != 0 || std::fseek(spill_, 0, SEEK_SET) != 0) {
        throw OsError("held command output could not be read back");
      }
      std::unique_ptr<char[]> chunk(new char[kBlock]);
      for (uint64_t left = spilled_bytes_; left > 0;) {
        const size_t n = std::fread(chunk.get(), 1,
                                    static_cast<size_t>(std::min<uint64_t>(kBlock, left)), spill_);
        if (n == 0) throw OsError("held command output could not be read back");
        out.write(chunk.get(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    for (size_t i = 0; i < blocks_.size(); ++i) {
      size_t used = i + 1 < blocks_.size() ? kBlock : static_cast<size_t>(pptr() - pbase());
      out.write(blocks_[i].get(), static_cast<std::streamsize>(used));
    }
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (pptr() == epptr()) add_block();
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize done = 0; done < count;) {
      if (pptr() == epptr()) add_block();
      std::streamsize part = std::min<std::streamsize>(epptr() - pptr(), count - done);
      std::memcpy(pptr(), text + done, static_cast<size_t>(part));
      pbump(static_cast<int>(part));
      done += part;
    }
    return count;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  static constexpr size_t kHeldBlocks = 4;

  void add_block() {
    // Every held block is full here.
    if (blocks_.size() >= kHeldBlocks && spill_blocks()) {
      setp(blocks_.front().get(), blocks_.front().get() + kBlock);
      return;
    }
    blocks_.emplace_back(new char[kBlock]);  // not zeroed: every byte is written before it is read
    setp(blocks_.back().get(), blocks_.back().get() + kBlock);
  }

  // Moves the held blocks to the temporary file and keeps the first for
  // reuse; false (and nothing moved) when there is no file to write.
  bool spill_blocks() {
    if (!spill_ && !spill_failed_) spill_ = std::tmpfile();
    if (!spill_ || spill_failed_) {
      spill_failed_ = true;
      return false;
    }
    for (const auto& block : blocks_) {
      if (std::fwrite(block.get(), 1, kBlock, spill_) != kBlock) {
        // Only what earlier spills wrote is read back; these blocks, and
        // every later one, stay in memory.
        spill_failed_ = true;
        return false;
      }
    }
    spilled_bytes_ += blocks_.size() * kBlock;
    blocks_.resize(1);
    return true;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::FILE* spill_ = nullptr;
  uint64_t spilled_bytes_ = 0;
  bool spill_failed_ = false;
};

void report_handled(const std::exception& error) {
  std::cerr << spaced_ascii_json(Json{{"error", error.what()}}) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!arguments.empty() && arguments.front() == "standalone-appliance") {
    return run_appliance_launcher({arguments.begin() + 1, arguments.end()});
  }
  try {
    // Buffered so that a failing command prints nothing on standard output.
    HeldOutput held;
    std::ostream out(&held);
    int status = run(arguments, out);
    held.write_to(std::cout);
    std::cout << std::flush;
    return status;
  } catch (const CommandLineExit& exit) {
    (exit.status() == 0 ? std::cout : std::cerr) << exit.text() << std::flush;
    return exit.status();
  } catch (const std::exception& error) {
    if (is_handled_error(error)) {
      report_handled(error);
      return 3;
    }
    std::cerr << "varnholt: unexpected error: " << error.what() << '\n';
    return 1;
  }
}

}  // namespace varnholt::cli
