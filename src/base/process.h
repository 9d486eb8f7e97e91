// Child processes with pipes, and the file descriptors that reach them.
// Every descriptor made here is close-on-exec, so a child never inherits the
// application's ends of another child's pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace keelhaven::base {

// Owns one file descriptor and closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value ("Broken pipe (os error 32)" style is
// not used: the plain strerror text, e.g. "No such file or directory").
std::string errno_text(int error);

// Writes all of `data` straight to `fd`, retrying on EINTR and short writes.
// The error is the system's text (for example "Broken pipe").
Result<void> write_all(int fd, std::string_view data);

// Like write_all, but gives up once `limit` has passed without the reader
// taking everything (error "Timed out"); what was written by then stays
// written. `fd` must be in non-blocking mode for the limit to hold.
Result<void> write_all_within(int fd, std::string_view data, std::chrono::milliseconds limit);

// Puts `fd` in non-blocking mode.
Result<void> set_nonblocking(int fd);

// A child started with three new pipes. The application's ends are held here.
struct PipedChild {
  pid_t pid = -1;
  Fd stdin_write;
  Fd stdout_read;
  Fd stderr_read;
};

// Starts `program`, looked up on the search path (no shell), with `args`
// (argv[1..]). The environment and working directory are inherited; SIGPIPE
// is reset to its default handling in the child. The error is the system's
// text (for example "No such file or directory" when the program is missing).
// Ended children must be reaped by the caller (a ChildWatch does it).
Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args);

// How a child process ended: one of the two is set (neither when the system
// could not say).
struct ExitStatus {
  std::optional<int> exit_code;  // it exited with this status
  std::optional<int> signal;     // this signal ended it
};

// A child process watched by a thread of its own, which is the one place that
// reaps it. The child's id is signalled only under the watch's lock and only
// while the child is unreaped, so a kill can never reach an unrelated process
// that was given the same id later.
class ChildWatch : public std::enable_shared_from_this<ChildWatch> {
 public:
  using OnExit = std::function<void(const ChildWatch&, const ExitStatus&)>;

  // Watches `pid`, a child of this process that nobody else waits for. Made
  // with std::make_shared: the watching thread shares it.
  explicit ChildWatch(pid_t pid) : pid_(pid) {}

  // Starts the watching thread. `on_exit` (may be empty) runs once, on that
  // thread, after the child was reaped. When no thread can be made, the child
  // is killed and reaped here instead, `on_exit` is not run, and the error is
  // the system's text.
  Result<void> start(OnExit on_exit);

  pid_t pid() const { return pid_; }

  // Sends SIGKILL, unless the child was reaped already.
  void kill();

  // Waits up to `limit` for the child to be reaped and for `on_exit` to have
  // returned. True when both happened.
  bool wait(std::chrono::milliseconds limit);

  // How the child ended, once it was reaped.
  std::optional<ExitStatus> exit_status() const;

 private:
  void watch(OnExit on_exit);

  const pid_t pid_;
  mutable std::mutex mutex_;  // guards reaped_, status_, done_; held for every kill and the reap
  std::condition_variable changed_;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  bool done_ = false;  // reaped and on_exit returned
};

struct CapturedRun {
  bool exited_normally = false;  // false when killed by a signal
  int exit_code = -1;            // valid when exited_normally
  std::string standard_output;
  std::string standard_error;
};

// Runs `program` from the search path with `args`, empty standard input, and
// both output pipes read at the same time until they close, then waits for it.
// Fails with the system's error text when it cannot be started or waited for.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);

// The same, with `input` written to the program's standard input (which is
// then closed) while its output is read. A program that closes its input
// before taking all of it is no failure here: its exit status tells. A write
// to it never raises SIGPIPE, whatever the process does with that signal.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input);

}  // namespace keelhaven::base
