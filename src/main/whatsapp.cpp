// Starting, stopping and reporting the WhatsApp bridge process, and writing
// send commands to it.
#include "main/whatsapp.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace keelhaven::whatsapp {
namespace {

constexpr const char* kBundledScript = "../Resources/sidecar/whatsapp-sync.mjs";
constexpr const char* kDevelopmentScript = "sidecar/whatsapp-sync.mjs";

// The path of the running executable. The one platform-specific step of the start.
Result<std::string> running_executable_path() {
  std::string path(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return fail(base::errno_text(errno));
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // possibly cut short: try again with more room
  }
}

// Kills the process held in the slot, if any, closes its input and empties the
// slot. The caller holds the slot's lock. The process is reaped in the
// background only now, so that its id cannot be taken by an unrelated process
// while the slot still names it.
void kill_and_clear(std::optional<WhatsAppProcess>& slot) {
  if (!slot) return;
  const pid_t pid = slot->pid;
  base::kill_process(pid);
  slot.reset();  // closes the input pipe
  if (pid > 0) base::reap_in_background(pid);
}

// Runs `task` on a detached thread. When no thread can be made, the task (and
// the pipe it owns) is dropped.
template <class Task>
void run_detached(Task task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

Result<std::string> sidecar_script_path(const std::string& executable) {
  const std::filesystem::path directory = std::filesystem::path(executable).parent_path();
  if (directory.empty()) return fail("No parent dir");
  const std::filesystem::path bundled = directory / kBundledScript;
  std::error_code error;
  if (std::filesystem::exists(bundled, error)) return bundled.string();
  return std::string(kDevelopmentScript);
}

Result<std::string> start_whatsapp_sync(EventSink emit, AppState& state) {
  supabase_sync::SupabaseConfig config;
  {
    auto settings = state.supabase_config.lock();
    if (!settings->has_value()) return fail("Sync not configured");
    config = **settings;
  }
  {
    auto slot = state.whatsapp_process.lock();
    kill_and_clear(*slot);
  }

  const std::string executable = TRY(running_executable_path());
  const std::string script = TRY(sidecar_script_path(executable));
  auto child = base::spawn_piped("node", {script, config.url, config.key, config.user_id});
  if (!child) return fail("Failed to start WhatsApp sync: " + child.error());

  base::Fd output = std::move(child->stdout_read);
  base::Fd error = std::move(child->stderr_read);
  {
    auto slot = state.whatsapp_process.lock();
    *slot = WhatsAppProcess{child->pid, std::move(child->stdin_write)};
  }

  run_detached([output = std::move(output), emit = std::move(emit)]() mutable {
    run_output_relay(std::move(output), emit);
  });
  run_detached([error = std::move(error)]() mutable { run_error_relay(std::move(error)); });
  return std::string("WhatsApp sync started");
}

Result<std::string> start_whatsapp_sync(const shell::AppHandle& app, AppState& state) {
  return start_whatsapp_sync(
      [app](const std::string& event, const Json& payload) { (void)app.emit(event, payload); },
      state);
}

std::string stop_whatsapp_sync(AppState& state) {
  auto slot = state.whatsapp_process.lock();
  kill_and_clear(*slot);
  return "WhatsApp sync stopped";
}

std::string get_whatsapp_status(AppState& state) {
  auto slot = state.whatsapp_process.lock();
  return slot->has_value() ? "running" : "stopped";
}

Result<void> send_whatsapp_message(AppState& state, const std::string& to,
                                   const std::string& message) {
  Json command = Json::object();
  command["message"] = message;
  command["to"] = to;
  command["type"] = "send";
  // Compact, control characters escaped, everything else as UTF-8. Bytes that
  // are not UTF-8 become U+FFFD instead of failing the write.
  std::string line;
  try {
    line = command.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return fail("Failed to send command: out of memory");
  }
  line.push_back('\n');

  // Held for the whole write, so that two commands never mix on one line.
  auto slot = state.whatsapp_process.lock();
  if (!slot->has_value() || !(*slot)->stdin_pipe.valid()) return fail("WhatsApp sync not running");
  auto written = base::write_all((*slot)->stdin_pipe.get(), line);
  if (!written) return fail("Failed to send command: " + written.error());
  return {};
}

}  // namespace keelhaven::whatsapp
