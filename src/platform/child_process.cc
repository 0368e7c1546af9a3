#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

extern char** environ;

namespace varnholt::platform {
namespace {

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

// Writes to a pipe whose reader may have gone, without the SIGPIPE that
// would end the whole process: the caller sees EPIPE instead. macOS has a
// per-descriptor switch; elsewhere the signal is blocked for this thread
// around the write and a SIGPIPE it raised is taken off the pending set.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
#ifdef F_SETNOSIGPIPE
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
  return ::write(fd, data, size);
#else
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !already_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
#endif
}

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

  // Standard input, when given, comes through a pipe the loop below feeds
  // without blocking, so a child that never reads cannot stall the caller.
  FileDescriptor input_read;
  FileDescriptor input_write;
  if (options.standard_input) {
    int input_fds[2];
    if (::pipe(input_fds) != 0) throw FileSystemError(errno, program);
    input_read = FileDescriptor(input_fds[0]);
    input_write = FileDescriptor(input_fds[1]);
    ::fcntl(input_read.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(input_write.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(input_write.get(), F_SETFL, O_NONBLOCK);
  }

  SpawnAttributes spawn;
  // Its own process group, so a time-out can take down anything it started.
  posix_spawnattr_setflags(spawn.attr(), POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(spawn.attr(), 0);
  if (input_read.valid()) {
    posix_spawn_file_actions_adddup2(spawn.actions(), input_read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(spawn.actions(), 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(spawn.actions(), write_end.get(), 1);
  if (options.standard_error_to_output) {
    posix_spawn_file_actions_adddup2(spawn.actions(), write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(spawn.actions(), 2, "/dev/null", O_WRONLY, 0);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), spawn.actions(), spawn.attr(), argv.data(), environ);
  if (rc != 0) throw FileSystemError(rc, program);
  write_end.reset();
  input_read.reset();
  std::string_view pending_input;
  if (options.standard_input) pending_input = *options.standard_input;
  if (input_write.valid() && pending_input.empty()) input_write.reset();

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  char buffer[65536];
  for (;;) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd pfds[2] = {{read_end.get(), POLLIN, 0}, {input_write.get(), POLLOUT, 0}};
    const nfds_t watched = input_write.valid() ? 2 : 1;
    int ready = ::poll(pfds, watched, static_cast<int>(remaining.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    if (watched == 2 && pfds[1].revents != 0) {
      ssize_t written =
          (pfds[1].revents & POLLOUT)
              ? write_without_sigpipe(input_write.get(), pending_input.data(), pending_input.size())
              : -1;
      if (written > 0) pending_input.remove_prefix(static_cast<size_t>(written));
      // A child that closed its input (EPIPE, POLLERR) just gets no more.
      if (pending_input.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) {
        input_write.reset();
      }
    }
    if (pfds[0].revents == 0) continue;
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    size_t room = options.max_output_bytes - result.standard_output.size();
    if (static_cast<size_t>(n) > room) {
      result.standard_output.append(buffer, room);
      result.output_truncated = true;
      break;
    }
    result.standard_output.append(buffer, static_cast<size_t>(n));
  }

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
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace varnholt::platform
