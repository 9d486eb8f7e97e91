// The WhatsApp bridge: process control, output relays, and the commands
// written to its standard input (settings and sends).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "base/serial_worker.h"
#include "main/app_state.h"
#include "shell/app.h"
#include "supabase_sync/supabase_sync.h"

namespace keelhaven::whatsapp {

// The one worker of the bridge commands (start, stop, status, sends and new
// settings for a running bridge): they run there in arrival order, off the
// window's thread, since a start may wait seconds for a stopped bridge to
// end. Lives until the process ends; nothing waits for it at exit.
base::SerialWorker& whatsapp_worker();

// Starts the bridge (`node <script>`, nothing else on its command line) and
// writes the settings command as the first line of its standard input. A
// bridge already running is stopped first, as stop_whatsapp_sync does, and
// the new one is started only once every stopped bridge is gone (up to about
// 7 s): until then they hold the lock of the credentials folder. When the
// bridge later ends by itself, the slot is emptied and "whatsapp-status"
// {"status":"exited",...} is emitted. May block: never on the window's thread.
Result<std::string> start_whatsapp_sync(const shell::AppHandle& app, AppState& state);

// Takes the running bridge out at once (the status is "stopped" from then on)
// and closes its input, so that it finishes its uploads and writes and exits;
// one still running 5 s later is killed. That wait runs on a thread of its
// own: the stop answers at once.
std::string stop_whatsapp_sync(AppState& state);
std::string get_whatsapp_status(AppState& state);
Result<void> send_whatsapp_message(AppState& state, const std::string& to,
                                   const std::string& message);

// Hands `settings` to the running bridge as a new settings command. Nothing
// to do when no bridge runs. A failed write is written to standard error and
// returned; it changes nothing else.
Result<void> update_bridge_settings(WhatsAppBridges& bridges,
                                    const supabase_sync::SupabaseConfig& settings);
Result<void> update_bridge_settings(AppState& state, const supabase_sync::SupabaseConfig& settings);

// The settings command line (with its line feed):
// {"type":"settings","url":…,"key":…,"userId":…,"accessToken":… or null}
std::string settings_command(const supabase_sync::SupabaseConfig& settings);

// For the application's quit: no bridge is started after it. Closes the
// running bridge's input and gives it, and the stopped bridges still ending,
// up to 3 s to end by themselves, then kills those left. Returns how the
// running one ended, or nothing when none ran.
std::optional<base::ExitStatus> end_bridge_at_quit(AppState& state);

// Relays: read their pipe line by line until end of stream.
using EventSink = std::function<void(const std::string& event, const Json& payload)>;
void run_output_relay(base::Fd output, const EventSink& emit);
void run_error_relay(base::Fd error);

// The start as above, with the bridge's events going to `emit` (called from
// the relay's and the watch's threads) instead of an application handle.
Result<std::string> start_whatsapp_sync(EventSink emit, AppState& state);

// Where the bridge script is looked for.
enum class ScriptLookup {
  kBundle,                     // the bundle's Resources/sidecar only
  kBundleThenDevelopmentPath,  // else "sidecar/…" in the working directory
};
// This build's: development builds (KEELHAVEN_DEV) keep the development path.
ScriptLookup build_script_lookup();

// The bridge script for an application whose executable is at `executable`:
// "../Resources/sidecar/whatsapp-sync.mjs" joined to the executable's
// directory (the ".." kept) when something exists there. Else, with
// kBundleThenDevelopmentPath, the development path
// "sidecar/whatsapp-sync.mjs", relative to the working directory; with
// kBundle, the failure "Failed to start WhatsApp sync: no bridge script at
// <bundle path>". Fails with "No parent dir" when `executable` has no
// directory part.
Result<std::string> sidecar_script_path(const std::string& executable,
                                        ScriptLookup lookup = build_script_lookup());

// The error relay, writing its copied lines to `destination` instead of the
// application's standard error.
void run_error_relay(base::Fd error, int destination);

}  // namespace keelhaven::whatsapp
