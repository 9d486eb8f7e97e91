#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace keelhaven::base {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> write_all_within(int fd, std::string_view data, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written >= 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno_text(errno));
    // Full: wait for room. A reader that went away wakes the poll too, and the
    // next write then reports it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Timed out");
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return fail(errno_text(errno));
    }
  }
  return {};
}

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(errno_text(errno));
  return {};
}

namespace {

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    // The child starts with default SIGPIPE handling and an empty signal mask,
    // whatever the application set for itself.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    ::posix_spawnattr_setsigmask(&attributes_, &empty);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        ::posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environ);
    if (error != 0) return fail(errno_text(error));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
  Pipe in = TRY(make_pipe());
  Pipe out = TRY(make_pipe());
  Pipe err = TRY(make_pipe());
  SpawnSetup setup;
  // dup2 clears close-on-exec on the child's copies only.
  ::posix_spawn_file_actions_adddup2(setup.actions(), in.read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), STDERR_FILENO);
  PipedChild child;
  child.pid = TRY(setup.spawn(program, args));
  child.stdin_write = std::move(in.write);
  child.stdout_read = std::move(out.read);
  child.stderr_read = std::move(err.read);
  return child;
}

Result<void> ChildWatch::start(OnExit on_exit) {
  try {
    std::thread([self = shared_from_this(), on_exit = std::move(on_exit)]() mutable {
      self->watch(std::move(on_exit));
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to watch with: the child ends now, watched here.
    kill();
    watch(nullptr);
    return fail(errno_text(error.code().value()));
  }
  return {};
}

void ChildWatch::watch(OnExit on_exit) {
  // Wait for the end without reaping, so that the id stays ours while a kill
  // may still be on its way; then reap under the lock that every kill takes.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  ExitStatus status;
  {
    std::lock_guard lock(mutex_);
    info = {};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    if (info.si_pid == pid_) {
      if (info.si_code == CLD_EXITED) {
        status.exit_code = info.si_status;
      } else {
        status.signal = info.si_status;
      }
    }
    reaped_ = true;
    status_ = status;
  }
  if (on_exit) on_exit(*this, status);
  on_exit = nullptr;  // drops what the callback holds before anyone is told
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

void ChildWatch::kill() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool ChildWatch::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done_; });
}

std::optional<ExitStatus> ChildWatch::exit_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

namespace {

// Blocks SIGPIPE for the calling thread while it lives, so that a write to a
// pipe whose reader has gone fails with EPIPE instead of raising it. The one
// signal such a write left pending is taken back before the mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_);
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec none{};
      while (::sigtimedwait(&pipe_only_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // A write failed with EPIPE (and may have raised the signal).
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_only_;
  sigset_t saved_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Runs the child, feeding `input` (when given) to its standard input.
Result<CapturedRun> run_with_input(const std::string& program, const std::vector<std::string>& args,
                                   const std::string_view* input) {
  Pipe out = TRY(make_pipe());
  Pipe err = TRY(make_pipe());
  std::optional<Pipe> in;
  if (input != nullptr) in = TRY(make_pipe());
  SpawnSetup setup;
  if (in) {
    ::posix_spawn_file_actions_adddup2(setup.actions(), in->read.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), STDERR_FILENO);
  const pid_t pid = TRY(setup.spawn(program, args));
  out.write.reset();
  err.write.reset();

  std::string_view left = input != nullptr ? *input : std::string_view();
  Fd feed;
  if (in) {
    in->read.reset();
    feed = std::move(in->write);
    if (left.empty() || !set_nonblocking(feed.get())) feed.reset();
  }
  SigpipeBlock sigpipe;

  CapturedRun run;
  // Read both pipes (and feed the input) at once, so that a child filling
  // either, or waiting for the rest of its input, never blocks.
  pollfd fds[3] = {{out.read.get(), POLLIN, 0},
                   {err.read.get(), POLLIN, 0},
                   {feed.valid() ? feed.get() : -1, POLLOUT, 0}};
  std::string* sinks[2] = {&run.standard_output, &run.standard_error};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0 || fds[2].fd >= 0) {
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of stream (or a read error): stop polling it
        --open_count;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(fds[2].fd, left.data(), left.size());
      if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno == EPIPE) sigpipe.raised();
      const bool again = n >= 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
      if (left.empty() || !again) {
        fds[2].fd = -1;  // all given, or the child stopped reading
        feed.reset();
      }
    }
  }
  feed.reset();

  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return fail(errno_text(errno));
  run.exited_normally = WIFEXITED(status);
  run.exit_code = run.exited_normally ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args) {
  return run_with_input(program, args, nullptr);
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input) {
  return run_with_input(program, args, &input);
}

}  // namespace keelhaven::base
