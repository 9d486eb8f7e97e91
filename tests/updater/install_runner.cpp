// A child process for the install tests: installs an update archive in
// place of a bundle, or removes stale work folders as a start of the
// application does, so that tests can run it as another account and stop it
// midway.
//
//   install_runner install ARCHIVE BUNDLE [--stop-at STEP] [--ask FOLDER]
//   install_runner tidy BUNDLE
//
// --stop-at kills this process (SIGKILL) when the install reaches STEP.
// --ask stands in for the administrator prompt: the command is written into
// the FIFO FOLDER/request (after this process's PID into FOLDER/asker), and
// the answer (the exit status of whoever ran
// it) read from the FIFO FOLDER/reply. Prints the install's error on
// failure and exits 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/process.h"
#include "updater/install.h"

namespace {

using keelhaven::fail;
using keelhaven::Result;
namespace fs = std::filesystem;

Result<void> ask_through(const fs::path& folder, const std::string& command) {
  {
    keelhaven::base::Fd asker(
        open((folder / "asker").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!asker || !keelhaven::base::write_all(asker.get(), std::to_string(getpid())))
      return fail("the stand-in prompt's folder cannot be written");
  }
  {
    keelhaven::base::Fd request(open((folder / "request").c_str(), O_WRONLY | O_CLOEXEC));
    if (!request || !keelhaven::base::write_all(request.get(), command))
      return fail("the stand-in prompt is not there");
  }
  keelhaven::base::Fd reply(open((folder / "reply").c_str(), O_RDONLY | O_CLOEXEC));
  if (!reply) return fail("the stand-in prompt did not answer");
  char answer[16] = {};
  ssize_t got = read(reply.get(), answer, sizeof answer - 1);
  if (got <= 0 || answer[0] != '0') return fail("The administrator command failed");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "tidy") {
    std::printf("%zu\n", keelhaven::updater::remove_stale_work_folders(args[1]));
    return 0;
  }
  if (args.size() < 3 || args[0] != "install") {
    std::fprintf(stderr,
                 "usage: install_runner install ARCHIVE BUNDLE [--stop-at STEP] "
                 "[--ask FOLDER] | tidy BUNDLE\n");
    return 2;
  }
  std::string stop_at;
  fs::path ask;
  for (std::size_t i = 3; i + 1 < args.size(); i += 2) {
    if (args[i] == "--stop-at") stop_at = args[i + 1];
    if (args[i] == "--ask") ask = args[i + 1];
  }
  keelhaven::base::Fd archive(open(args[1].c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive) {
    std::perror(args[1].c_str());
    return 2;
  }
  auto privileged = [&](const std::string& command) -> Result<void> {
    if (ask.empty()) return fail("no administrator here");
    return ask_through(ask, command);
  };
  auto on_step = [&](std::string_view step) {
    if (step == stop_at) kill(getpid(), SIGKILL);
  };
  auto installed =
      keelhaven::updater::install_archive_file(archive.get(), args[2], privileged, on_step);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  return 0;
}
