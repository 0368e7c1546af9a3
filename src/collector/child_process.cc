/*
 * Runs one program to its end and returns what it wrote to standard output, bounded in both time
 * and size. The child is spawned with its input and error output on /dev/null and its output on a
 * pipe, which is read until end of file, the deadline or the size limit. The child is then reaped,
 * so the call blocks until it has exited.
 */
#include "collector/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

extern char** environ;

namespace varnholt::collector {
namespace {

// Ties both spawn objects to scope, so they are released when a failed spawn throws.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const ChildOptions& options) {
  int pipe_fds[2];
  // pipe2 is not on macOS; the flags are set before anything is spawned.
  if (::pipe(pipe_fds) != 0) throw FileSystemError(errno, program);
  FileDescriptor read_end(pipe_fds[0]);
  FileDescriptor write_end(pipe_fds[1]);
  ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(write_end.get(), F_SETFD, FD_CLOEXEC);

  SpawnAttributes spawn;
  // Its own process group, so a time-out can take down anything it started.
  posix_spawnattr_setflags(spawn.attr(), POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(spawn.attr(), 0);
  posix_spawn_file_actions_addopen(spawn.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(spawn.actions(), write_end.get(), 1);
  posix_spawn_file_actions_addopen(spawn.actions(), 2, "/dev/null", O_WRONLY, 0);

  // The pointers borrow from program and arguments, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), spawn.actions(), spawn.attr(), argv.data(), environ);
  // posix_spawn returns the error number itself; errno is not used. The path is taken as given,
  // without a PATH search.
  if (rc != 0) throw FileSystemError(rc, program);
  // While the parent holds a write end, read never reports end of file.
  write_end.reset();

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  char buffer[65536];
  for (;;) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait; poll never gets a
    // negative, endless timeout.
    if (remaining.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd pfd{read_end.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(remaining.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    // The stored size never exceeds the limit, so this cannot wrap. With a limit of 100000 and
    // 65536 stored, room is 34464: a read of 40000 keeps 34464 and marks truncation.
    size_t room = options.max_output_bytes - result.standard_output.size();
    if (static_cast<size_t>(n) > room) {
      result.standard_output.append(buffer, room);
      result.output_truncated = true;
      break;
    }
    result.standard_output.append(buffer, static_cast<size_t>(n));
  }

  // A negative pid signals the whole group, whose id equals the child's pid.
  if (result.timed_out || result.output_truncated) ::kill(-pid, SIGKILL);
  // A child that closed its output may still be running: the time limit
  // covers its exit too.
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() >= deadline && !result.timed_out) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
    }
    if (done == 0) ::usleep(2000);
  }
  // A child ended by a signal leaves exit_status at its initial value.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace varnholt::collector
