// Runs a built binary the way a user would and captures what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace varnholt::testing {

struct ProcessResult {
  // Stays -1 when the binary could not be started, a value that no exit code or signal gives.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, which is what out and err become if the
// spawn fails before creating them.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Runs `binary` with `arguments` in `directory`, standard input from `input`.
inline ProcessResult run_binary(const std::string& binary, const std::vector<std::string>& arguments,
                                const std::filesystem::path& directory = std::filesystem::current_path(),
                                const std::string& input = "") {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side apart, since an unseeded rand() gives
  // the same sequence in each.
  fs::path scratch = fs::temp_directory_path() / ("vh-run-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(std::rand()));
  fs::create_directories(scratch);
  {
    // The temporary stream is flushed and closed at the end of this statement, before the child
    // opens the file.
    std::ofstream(scratch / "in", std::ios::binary) << input;
  }
  // Holds borrowed pointers into binary and arguments, which outlive the call, and must end in a
  // null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Plain files take the place of pipes, so a child that prints a lot never blocks on a reader.
  // The actions run in the order added, with the change of directory last.
  posix_spawn_file_actions_addopen(&actions, 0, (scratch / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (scratch / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  ProcessResult result;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    // Follows the shell's convention for signals: a child killed by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_all(scratch / "out");
  result.err = read_all(scratch / "err");
  fs::remove_all(scratch);
  return result;
}

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vh-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces existing content, and the file is closed on return, so a binary run next sees all of
// it.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace varnholt::testing
