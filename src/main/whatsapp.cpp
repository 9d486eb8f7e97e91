// Starting, stopping and reporting the WhatsApp bridge process, and writing
// commands to it.
//
// Each bridge is watched by a base::ChildWatch, the one place that reaps it
// and the only way it is signalled, so that its id is never signalled after
// the system may have given it to another process. A bridge that ends by
// itself empties the slot from the watch's thread; one that a stop, a new
// start or the quit took out of the slot ends silently.
//
// A bridge is let go by closing its input: it then finishes its uploads and
// credential writes and exits. A stopped or replaced bridge gets a grace
// period for that on a thread of its own and is killed after it; the next
// start waits for it to be gone, since it holds the credentials folder's lock
// until then.
#include "main/whatsapp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace keelhaven::whatsapp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBundledScript = "../Resources/sidecar/whatsapp-sync.mjs";
constexpr const char* kDevelopmentScript = "sidecar/whatsapp-sync.mjs";
constexpr bool kDevelopmentBuild = KEELHAVEN_DEV;

// How long a command may wait for room in the bridge's input before the
// command fails: a bridge that stops reading must not hold its commands up.
constexpr auto kWriteLimit = 3000ms;
// How long a stopped or replaced bridge has to end by itself once its input
// is closed, before it is killed.
constexpr auto kStopGrace = 5000ms;
// How long a killed bridge may take to be gone.
constexpr auto kKillLimit = 2000ms;
// How long the bridges have at quit to end by themselves.
constexpr auto kQuitGrace = 3000ms;
// How long the exited event waits for the bridge's last output lines to be
// relayed (its output may be held open by a process it started).
constexpr auto kRelayDrainLimit = 2000ms;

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

// Empties the slot and gives back what it held.
std::optional<WhatsAppProcess> take_process(WhatsAppBridges& bridges) {
  auto running = bridges.running.lock();
  return std::exchange(running->process, std::nullopt);
}

// Runs `task` on a detached thread. False (and `task` not run) when no thread
// can be made.
template <class Task>
bool run_detached(Task task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Gives a bridge whose input was closed its grace period, then kills it.
void wind_down(const std::shared_ptr<base::ChildWatch>& child) {
  if (child->wait(kStopGrace)) return;
  child->kill();
  child->wait(kKillLimit);
}

// Lets a bridge taken out of the slot go: closes its input and, on a thread
// of its own, kills it once its grace period is over. Until it is gone it is
// one of the ending bridges.
void let_go(WhatsAppBridges& bridges, std::optional<WhatsAppProcess> process) {
  if (!process) return;
  process->stdin_pipe.reset();  // end of input: the bridge finishes its work and exits
  std::shared_ptr<base::ChildWatch> child = std::move(process->child);
  {
    auto ending = bridges.ending.lock();
    std::erase_if(*ending, [](const auto& gone) { return gone->wait(0ms); });
    ending->push_back(child);
  }
  if (!run_detached([child] { wind_down(child); })) wind_down(child);
}

// Waits until every bridge that was let go is gone (its wind-down kills it
// after its grace period).
void wait_for_ending_bridges(WhatsAppBridges& bridges) {
  std::vector<std::shared_ptr<base::ChildWatch>> ending;
  {
    auto listed = bridges.ending.lock();
    ending = *listed;
  }
  for (const auto& child : ending) child->wait(kStopGrace + kKillLimit + 1000ms);
  auto listed = bridges.ending.lock();
  std::erase_if(*listed, [](const auto& gone) { return gone->wait(0ms); });
}

// Compact, control characters escaped, everything else as UTF-8; bytes that
// are not UTF-8 become U+FFFD instead of failing the write. Ends with a line
// feed, so a command never spans two lines.
std::string command_line(const Json& command) {
  std::string line = command.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

Json exited_payload(const base::ExitStatus& status) {
  Json payload = Json::object();
  payload["status"] = "exited";
  payload["exit_code"] = status.exit_code ? Json(*status.exit_code) : Json(nullptr);
  payload["signal"] = status.signal ? Json(*status.signal) : Json(nullptr);
  return payload;
}

// Why a bridge that could not take its first line did not.
std::string failed_first_line(const base::ChildWatch& child, const std::string& write_error) {
  const auto status = child.exit_status();
  if (status && status->exit_code) {
    return "Failed to start WhatsApp sync: the bridge exited at once with code " +
           std::to_string(*status->exit_code);
  }
  return "Failed to start WhatsApp sync: the bridge did not take its settings: " + write_error;
}

}  // namespace

std::string settings_command(const supabase_sync::SupabaseConfig& settings) {
  Json command = Json::object();
  command["type"] = "settings";
  command["url"] = settings.url;
  command["key"] = settings.key;
  command["userId"] = settings.user_id;
  command["accessToken"] = settings.access_token ? Json(*settings.access_token) : Json(nullptr);
  return command_line(command);
}

base::SerialWorker& whatsapp_worker() {
  // Never destroyed: a command still running at exit must not hold the exit up.
  static auto* worker = new base::SerialWorker("whatsapp");
  return *worker;
}

ScriptLookup build_script_lookup() {
  return kDevelopmentBuild ? ScriptLookup::kBundleThenDevelopmentPath : ScriptLookup::kBundle;
}

Result<std::string> sidecar_script_path(const std::string& executable, ScriptLookup lookup) {
  const std::filesystem::path directory = std::filesystem::path(executable).parent_path();
  if (directory.empty()) return fail("No parent dir");
  const std::filesystem::path bundled = directory / kBundledScript;
  std::error_code error;
  if (std::filesystem::exists(bundled, error)) return bundled.string();
  // A release build never runs a script that the working directory offers.
  if (lookup == ScriptLookup::kBundle) {
    return fail("Failed to start WhatsApp sync: no bridge script at " + bundled.string());
  }
  return std::string(kDevelopmentScript);
}

Result<std::string> start_whatsapp_sync(EventSink emit, AppState& state) {
  const std::shared_ptr<WhatsAppBridges> bridges = state.whatsapp;
  if (!state.supabase_config.lock()->has_value()) return fail("Sync not configured");
  let_go(*bridges, take_process(*bridges));
  wait_for_ending_bridges(*bridges);

  // Read after the wait, so that settings given meanwhile are the ones used.
  supabase_sync::SupabaseConfig config;
  {
    auto settings = state.supabase_config.lock();
    if (!settings->has_value()) return fail("Sync not configured");
    config = **settings;
  }
  const std::string executable = TRY(running_executable_path());
  const std::string script = TRY(sidecar_script_path(executable));
  // The settings travel on the bridge's standard input, never on its command
  // line, which every local user can read.
  auto spawned = base::spawn_piped("node", {script});
  if (!spawned) return fail("Failed to start WhatsApp sync: " + spawned.error());
  base::PipedChild child = std::move(*spawned);
  auto watch = std::make_shared<base::ChildWatch>(child.pid);

  // Only this start knows the pipe yet: no lock is needed for the first line.
  Result<void> written = base::set_nonblocking(child.stdin_write.get());
  if (written) {
    written =
        base::write_all_within(child.stdin_write.get(), settings_command(config), kWriteLimit);
  }
  if (!written) {
    // It died at once (or does not read): make sure it is gone, and let its
    // diagnostics reach the application's standard error.
    if (watch->start(nullptr)) {
      watch->kill();
      watch->wait(kKillLimit);
    }
    run_detached(
        [error = std::move(child.stderr_read)]() mutable { run_error_relay(std::move(error)); });
    return fail(failed_first_line(*watch, written.error()));
  }

  std::promise<void> relay_ended;
  std::shared_future<void> relay_done = relay_ended.get_future().share();
  bool quitting = false;
  {
    auto running = bridges->running.lock();
    quitting = running->closed;
    if (!quitting) running->process = WhatsAppProcess{watch, std::move(child.stdin_write)};
  }
  if (quitting) {
    // The application quit while this start waited: this bridge goes at once.
    child.stdin_write.reset();
    if (watch->start(nullptr)) {
      watch->kill();
      watch->wait(kKillLimit);
    }
    return fail("Failed to start WhatsApp sync: the application is quitting");
  }
  // Stored first, so that a bridge that ends at once still finds itself in
  // the slot. If no thread can be made, the bridge is killed and reaped.
  auto watching = watch->start(
      [bridges, emit, relay_done](const base::ChildWatch& ended, const base::ExitStatus& status) {
        bool by_itself = false;
        {
          auto running = bridges->running.lock();
          if (running->process && running->process->child.get() == &ended) {
            running->process.reset();
            by_itself = true;
          }
        }
        if (!by_itself) return;  // stopped, replaced or ended at quit: nothing to tell
        // Its last lines (a final status, an error) come before the news of its end.
        relay_done.wait_for(kRelayDrainLimit);
        emit("whatsapp-status", exited_payload(status));
      });
  if (!watching) {
    take_process(*bridges);
    return fail("Failed to start WhatsApp sync: " + watching.error());
  }

  run_detached([output = std::move(child.stdout_read), emit = std::move(emit),
                relay_ended = std::move(relay_ended)]() mutable {
    run_output_relay(std::move(output), emit);
    relay_ended.set_value();
  });
  run_detached(
      [error = std::move(child.stderr_read)]() mutable { run_error_relay(std::move(error)); });
  return std::string("WhatsApp sync started");
}

Result<std::string> start_whatsapp_sync(const shell::AppHandle& app, AppState& state) {
  return start_whatsapp_sync(
      [app](const std::string& event, const Json& payload) { (void)app.emit(event, payload); },
      state);
}

std::string stop_whatsapp_sync(AppState& state) {
  let_go(*state.whatsapp, take_process(*state.whatsapp));
  return "WhatsApp sync stopped";
}

std::string get_whatsapp_status(AppState& state) {
  auto running = state.whatsapp->running.lock();
  return running->process ? "running" : "stopped";
}

Result<void> send_whatsapp_message(AppState& state, const std::string& to,
                                   const std::string& message) {
  Json command = Json::object();
  command["message"] = message;
  command["to"] = to;
  command["type"] = "send";
  std::string line;
  try {
    line = command_line(command);
  } catch (...) {
    return fail("Failed to send command: out of memory");
  }

  // Held for the whole write, so that two commands never mix on one line.
  auto running = state.whatsapp->running.lock();
  if (!running->process || !running->process->stdin_pipe.valid()) {
    return fail("WhatsApp sync not running");
  }
  auto written = base::write_all_within(running->process->stdin_pipe.get(), line, kWriteLimit);
  if (!written) return fail("Failed to send command: " + written.error());
  return {};
}

Result<void> update_bridge_settings(WhatsAppBridges& bridges,
                                    const supabase_sync::SupabaseConfig& settings) {
  const std::string line = settings_command(settings);
  Result<void> written;
  {
    auto running = bridges.running.lock();
    if (!running->process || !running->process->stdin_pipe.valid()) return {};
    written = base::write_all_within(running->process->stdin_pipe.get(), line, kWriteLimit);
  }
  if (!written) {
    written = fail("Failed to send settings to the WhatsApp bridge: " + written.error());
    std::fprintf(stderr, "%s\n", written.error().c_str());
  }
  return written;
}

Result<void> update_bridge_settings(AppState& state,
                                    const supabase_sync::SupabaseConfig& settings) {
  return update_bridge_settings(*state.whatsapp, settings);
}

std::optional<base::ExitStatus> end_bridge_at_quit(AppState& state) {
  WhatsAppBridges& bridges = *state.whatsapp;
  std::optional<WhatsAppProcess> process;
  {
    auto running = bridges.running.lock();
    running->closed = true;
    process = std::exchange(running->process, std::nullopt);
  }
  std::vector<std::shared_ptr<base::ChildWatch>> children;
  {
    auto ending = bridges.ending.lock();
    children = *ending;
  }
  if (process) {
    process->stdin_pipe.reset();  // end of stream: the bridge flushes and exits
    children.push_back(process->child);
  }
  // One grace period for all of them, then a kill for those left.
  const auto deadline = std::chrono::steady_clock::now() + kQuitGrace;
  for (const auto& child : children) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!child->wait(std::max(left, 0ms))) child->kill();
  }
  for (const auto& child : children) child->wait(kKillLimit);
  if (!process) return std::nullopt;
  return process->child->exit_status();
}

}  // namespace keelhaven::whatsapp
