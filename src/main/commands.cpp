/*
 * Turns a named call from the page into work for the module that owns it and sends back a value or
 * an error text. handle_command looks the name up in a table of lambdas. Those that take arguments
 * decode them on the calling thread, so a bad argument is rejected before anything is queued. The
 * slow part then runs on a serial worker or a spawned task, which holds its own copies of the
 * arguments and the responder. Failures travel as Result values up to answer(). The sync commands
 * share the settings in AppState: configure_sync stores them, run_sync and mark_sync_offline take
 * a copy and fail while there are none.
 */
#include "main/commands.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "imessage/imessage.h"
#include "main/app_state.h"
#include "main/cloud_copy.h"
#include "main/imessage_reader.h"
#include "main/whatsapp.h"
#include "supabase_sync/supabase_sync.h"

namespace keelhaven {
namespace {

// Stands in when the page leaves the limit out or sends null; an explicit 0 is passed on as 0.
constexpr std::uint64_t kDefaultLimit = 50;

// A limit of -1 for get_imessage_messages gives: invalid args `limit` for command
// `get_imessage_messages`: invalid value: integer `-1`, expected u64.
std::string invalid_args(std::string_view name, const std::string& command,
                         const std::string& reason) {
  return "invalid args `" + std::string(name) + "` for command `" + command + "`: " + reason;
}

// How a JSON value is described when it does not fit: its type, and for
// scalars the value itself.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // dump() keeps the quotes and escapes, so a 7 sent as text reads string "7" and stays apart
      // from integer `7`.
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The pointer leads into `args` and is good only while `args` lives unchanged. Null means the key
// is absent or `args` is no object; a key whose value is JSON null still gives a pointer, so
// callers can tell the two apart.
const Json* find_member(const Json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// Callers build the outcome in a lambda called on the spot: a TRY inside it returns from that
// lambda only, so an early failure still arrives here and the page gets its rejection.
void answer(const shell::Responder& responder, Result<Json> outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject(std::move(outcome.error()));
  }
}

// Copies the settings under the lock and lets it go on return, so no caller holds it through a
// network request.
std::optional<supabase_sync::SupabaseConfig> copy_settings(AppState& state) {
  auto settings = state.supabase_config.lock();
  return *settings;
}

// The caller's own pointer keeps the copy alive through a long run, even if the state lets go of
// its one meanwhile. It may be empty, so callers test it first.
std::shared_ptr<CloudCopy> cloud_copy_of(AppState& state) { return *state.cloud_copy.lock(); }

// Relays the progress of one sync run to the page as `imessage-sync-progress`:
// at most one event every 100 ms while the run goes on, then the last state
// once the run has ended, unless it was the last one sent. Used only by the
// run's own task.
class SyncProgressEvents {
 public:
  explicit SyncProgressEvents(shell::AppHandle app) : app_(std::move(app)) {}

  // The interval counts from the last event sent, not from the last report. With reports at 0, 40,
  // 80 and 120 ms, the first is sent, 40 is held, 80 replaces it, and 120 is sent. If the run
  // ended after 80, finish() would send that one.
  void report(const supabase_sync::SyncProgress& progress) {
    const auto now = std::chrono::steady_clock::now();
    if (last_emit_ && now - *last_emit_ < kInterval) {
      held_ = progress;
      return;
    }
    last_emit_ = now;
    // What was held is older than what goes out now; kept, it would be sent by finish() and move
    // the page's progress backwards.
    held_.reset();
    emit(progress);
  }

  // To be called once, after the run has returned: the held state is not cleared here, so a second
  // call would send it again.
  void finish() {
    if (held_) emit(*held_);
  }

 private:
  static constexpr std::chrono::milliseconds kInterval{100};

  void emit(const supabase_sync::SyncProgress& progress) {
    // The cloud copy sends events of the same name with the phase "history" and its own 100 ms
    // limit, so the phase is what tells the two streams apart.
    const bool messages = progress.phase == supabase_sync::SyncProgress::Phase::kMessages;
    (void)app_.emit("imessage-sync-progress",
                    Json{{"phase", messages ? "messages" : "conversations"},
                         {"done", progress.done},
                         {"total", progress.total}});
  }

  shell::AppHandle app_;
  std::optional<supabase_sync::SyncProgress> held_;  // reported, not yet sent
  std::optional<std::chrono::steady_clock::time_point> last_emit_;
};

using Command = std::function<void(const shell::Invocation&)>;

// Inline commands answer before they return; asynchronous ones answer from
// their task on the runtime.
const std::unordered_map<std::string, Command>& command_table() {
  // Built on the first call and constant afterwards, so lookups from several threads need no lock.
  static const std::unordered_map<std::string, Command> table = {
      // Arguments are decoded at once; the read runs on the Messages reader,
      // after the reads asked before it, and answers from there.
      {"get_imessage_conversations",
       [](const shell::Invocation& call) {
         const auto limit = decode_limit(call.args, call.command);
         if (!limit) return call.responder.reject(limit.error());
         // `call` is only a reference, so the task takes copies of the limit and the responder to
         // answer after this lambda has returned.
         imessage_reader().post([limit = *limit, responder = call.responder] {
           answer(responder, [&]() -> Result<Json> {
             return Json(TRY(imessage::read_conversations(limit)));
           }());
         });
       }},
      {"get_imessage_messages",
       [](const shell::Invocation& call) {
         // Arguments are checked one by one and the first bad one ends the call: with both wrong,
         // the page hears about chatId only.
         const auto chat_id = decode_string(call.args, "chatId", call.command);
         if (!chat_id) return call.responder.reject(chat_id.error());
         const auto limit = decode_limit(call.args, call.command);
         if (!limit) return call.responder.reject(limit.error());
         imessage_reader().post([chat_id = *chat_id, limit = *limit, responder = call.responder] {
           answer(responder, [&]() -> Result<Json> {
             return Json(TRY(imessage::read_messages(chat_id, limit)));
           }());
         });
       }},
      {"send_message_imessage",
       [](const shell::Invocation& call) {
         const auto to = decode_string(call.args, "to", call.command);
         if (!to) return call.responder.reject(to.error());
         const auto message = decode_string(call.args, "message", call.command);
         if (!message) return call.responder.reject(message.error());
         // osascript is waited for on the sender's worker, never here.
         imessage_sender().post([to = *to, message = *message, responder = call.responder] {
           answer(responder, [&]() -> Result<Json> {
             TRY(imessage::send_imessage(to, message));
             // Success without a value is answered with JSON null.
             return Json(nullptr);
           }());
         });
       }},
      // The bridge's commands run on its worker, in arrival order: a start
      // may wait there for a stopped bridge to end.
      {"start_whatsapp_sync",
       [](const shell::Invocation& call) {
         whatsapp::whatsapp_worker().post([app = call.app, responder = call.responder] {
           answer(responder, [&]() -> Result<Json> {
             return Json(TRY(whatsapp::start_whatsapp_sync(app, app.state<AppState>())));
           }());
         });
       }},
      {"stop_whatsapp_sync",
       [](const shell::Invocation& call) {
         whatsapp::whatsapp_worker().post([app = call.app, responder = call.responder] {
           responder.resolve(whatsapp::stop_whatsapp_sync(app.state<AppState>()));
         });
       }},
      {"get_whatsapp_status",
       [](const shell::Invocation& call) {
         // Goes through the same worker as start and stop, so the status takes in those asked for
         // earlier, and waits behind them.
         whatsapp::whatsapp_worker().post([app = call.app, responder = call.responder] {
           responder.resolve(whatsapp::get_whatsapp_status(app.state<AppState>()));
         });
       }},
      {"send_whatsapp_message",
       [](const shell::Invocation& call) {
         const auto to = decode_string(call.args, "to", call.command);
         if (!to) return call.responder.reject(to.error());
         const auto message = decode_string(call.args, "message", call.command);
         if (!message) return call.responder.reject(message.error());
         whatsapp::whatsapp_worker().post(
             [app = call.app, responder = call.responder, to = *to, message = *message] {
               answer(responder, [&]() -> Result<Json> {
                 TRY(whatsapp::send_whatsapp_message(app.state<AppState>(), to, message));
                 return Json(nullptr);
               }());
             });
       }},
      {"configure_sync",
       [](const shell::Invocation& call) {
         answer(call.responder, [&]() -> Result<Json> {
           AppState& state = call.app.state<AppState>();
           // Filled as a local first: if any argument fails to decode, the stored settings stay as
           // they were, and neither the copy nor the bridge hears of the call.
           supabase_sync::SupabaseConfig config;
           config.url = TRY(decode_string(call.args, "supabaseUrl", call.command));
           config.key = TRY(decode_string(call.args, "supabaseKey", call.command));
           config.user_id = TRY(decode_string(call.args, "userId", call.command));
           config.access_token =
               TRY(decode_optional_string(call.args, "accessToken", call.command));
           *state.supabase_config.lock() = config;
           if (auto copy = cloud_copy_of(state)) copy->configure(config);
           // A running bridge takes the new settings for its next request, in
           // line with the bridge's other commands; a failure to hand them over
           // is logged and is no failure of the configuration.
           whatsapp::whatsapp_worker().post([bridges = state.whatsapp, config] {
             (void)whatsapp::update_bridge_settings(*bridges, config);
           });
           // Answers once the settings are stored; the copy's and the bridge's workers may still
           // have to take them over.
           return Json("Sync configured");
         }());
       }},
      {"run_sync",
       [](const shell::Invocation& call) {
         call.app.spawn([app = call.app, responder = call.responder] {
           answer(responder, [&]() -> Result<Json> {
             // The run keeps this snapshot: a configure_sync that arrives later does not change
             // the settings this call passes on.
             const auto settings = copy_settings(app.state<AppState>());
             if (!settings) return fail("Sync not configured. Call configure_sync first.");
             // `report` refers to this local, so the callback must not be called once the run has
             // returned.
             SyncProgressEvents events(app);
             auto report = [&](const supabase_sync::SyncProgress& p) { events.report(p); };
             // With the cloud copy the messages go as they come; the run
             // starts it and sends what changed in the conversations.
             auto copy = cloud_copy_of(app.state<AppState>());
             auto synced = copy ? copy->run(*settings, report)
                                : supabase_sync::run_imessage_sync(*settings, report);
             // Comes before the TRY below, which returns early on failure: the last progress is
             // sent for a failed run too, and ahead of the answer.
             events.finish();
             return Json(TRY(std::move(synced)));
           }());
         });
       }},
      {"mark_sync_offline",
       [](const shell::Invocation& call) {
         call.app.spawn([app = call.app, responder = call.responder] {
           answer(responder, [&]() -> Result<Json> {
             const auto settings = copy_settings(app.state<AppState>());
             if (!settings) return fail("Not configured");
             // Pausing first takes the settings away from the outbox before the offline mark is
             // made. If the mark then fails, the command is rejected but the copy stays paused
             // until the next run_sync.
             if (auto copy = cloud_copy_of(app.state<AppState>())) copy->pause();
             TRY(supabase_sync::mark_offline(*settings));
             return Json(nullptr);
           }());
         });
       }},
  };
  return table;
}

}  // namespace

// A JSON null counts as a wrong type, not as a missing key; an empty string is accepted.
Result<std::string> decode_string(const Json& args, const char* name, const std::string& command) {
  const Json* value = find_member(args, name);
  if (value == nullptr) {
    return fail(
        invalid_args(name, command, "command " + command + " missing required key " + name));
  }
  if (!value->is_string()) {
    return fail(
        invalid_args(name, command, "invalid type: " + describe(*value) + ", expected a string"));
  }
  return value->get<std::string>();
}

Result<std::optional<std::string>> decode_optional_string(const Json& args, const char* name,
                                                          const std::string& command) {
  const Json* value = find_member(args, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The key is present and not null here, so only a wrong type can fail, with the same text as for
  // a required argument.
  return TRY(decode_string(args, name, command));
}

Result<std::uint64_t> decode_limit(const Json& args, const std::string& command) {
  const Json* value = find_member(args, "limit");
  if (value == nullptr || value->is_null()) return kDefaultLimit;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A parsed 5 is stored as unsigned and was taken above; a value built in code from a signed int
  // is stored as signed and is taken here.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  // Only negative integers are left at this point: the type fits but the value does not, hence the
  // different wording.
  if (value->is_number_integer()) {
    return fail(
        invalid_args("limit", command, "invalid value: " + describe(*value) + ", expected u64"));
  }
  // Floating point numbers end here even when whole: 5.0 is refused like 2.5 or "5".
  return fail(
      invalid_args("limit", command, "invalid type: " + describe(*value) + ", expected u64"));
}

// True means the command was found, not that it succeeded: failures go to the responder. On false
// nothing has been answered, so that is left to the caller.
bool handle_command(const shell::Invocation& invocation) {
  const auto& table = command_table();
  const auto it = table.find(invocation.command);
  if (it == table.end()) return false;
  it->second(invocation);
  return true;
}

}  // namespace keelhaven
