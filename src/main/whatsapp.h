// The WhatsApp bridge: process control, output relays and the send command.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "main/app_state.h"
#include "shell/app.h"

namespace keelhaven::whatsapp {

Result<std::string> start_whatsapp_sync(const shell::AppHandle& app, AppState& state);
std::string stop_whatsapp_sync(AppState& state);
std::string get_whatsapp_status(AppState& state);
Result<void> send_whatsapp_message(AppState& state, const std::string& to,
                                   const std::string& message);

// Relays: read their pipe line by line until end of stream.
using EventSink = std::function<void(const std::string& event, const Json& payload)>;
void run_output_relay(base::Fd output, const EventSink& emit);
void run_error_relay(base::Fd error);

// The start as above, with the output relay's events going to `emit` (which
// is called from the relay's own thread) instead of an application handle.
Result<std::string> start_whatsapp_sync(EventSink emit, AppState& state);

// The bridge script for an application whose executable is at `executable`:
// "../Resources/sidecar/whatsapp-sync.mjs" joined to the executable's
// directory (the ".." kept) when something exists there, else the development
// path "sidecar/whatsapp-sync.mjs", relative to the working directory.
// Fails with "No parent dir" when `executable` has no directory part.
Result<std::string> sidecar_script_path(const std::string& executable);

// The error relay, writing its copied lines to `destination` instead of the
// application's standard error.
void run_error_relay(base::Fd error, int destination);

}  // namespace keelhaven::whatsapp
