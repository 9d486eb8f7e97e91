#include "main/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace keelhaven {
namespace {

// The write end of the pipe that carries signals to the quitting thread.
volatile sig_atomic_t g_signal_pipe = -1;

extern "C" void on_termination_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_signal_pipe, &byte, 1);  // non-blocking: a full pipe has said it already
  errno = saved;
}

// Waits for signals on `fd` and asks the application to quit for each.
void quit_on_each_signal(const shell::AppHandle& app, int fd) {
  char byte;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) {
      app.quit();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void install(const shell::AppHandle& app) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::fcntl(fds[0], F_SETFL, 0);  // the thread blocks on the read end
  try {
    std::thread([app, fd = fds[0]] { quit_on_each_signal(app, fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  g_signal_pipe = fds[1];

  struct sigaction action = {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  // The first signal asks politely; the default comes back for the next one.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction previous = {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void quit_on_termination_signals(const shell::AppHandle& app) {
  static std::once_flag once;
  std::call_once(once, [&] { install(app); });
}

}  // namespace keelhaven
