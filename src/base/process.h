// Child processes with pipes, and the file descriptors that reach them.
// Every descriptor made here is close-on-exec, so a child never inherits the
// application's ends of another child's pipes.
#pragma once

#include <sys/types.h>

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
// Ended children must be reaped by the caller or by reap_in_background().
Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args);

// Reaps `pid` on a detached thread once it ends, so that no zombie remains and
// nobody waits for it in the foreground.
void reap_in_background(pid_t pid);

// Sends SIGKILL to `pid`; failures (the process is gone already) are ignored.
void kill_process(pid_t pid);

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

}  // namespace keelhaven::base
