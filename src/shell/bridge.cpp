/*
 * Takes a page's request through a fixed series of gates (method, origin standing, body size, JSON
 * shape) before its path picks invoking commands, collecting a late answer or polling for events.
 * Commands answer through a Done callback, either inside the request or later by way of the main
 * thread. Batched calls still open when their batch is answered wait in late_, and emitted events
 * wait in clients_ until a poll takes them. Both maps tie their entries to an origin, and reset()
 * empties them and raises generation_ so that answers from before it find no place to land.
 */
#include "shell/bridge.h"

#include "base/http.h"
#include "shell/origin.h"

namespace keelhaven::shell::detail {
namespace {

// Invalid UTF-8 in a string is replaced rather than thrown on, so a command's value can always be
// written out as an answer.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Takes a body that is already JSON text and moves it into the reply, so a large value is not
// serialized a second time on the main thread.
BridgeReply answer_text(int status, std::string body, const std::string& allow_origin) {
  BridgeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.allow_origin = allow_origin;
  return reply;
}

// Serializes first: a plain C string passed here becomes a JSON string, so the body of a refusal
// carries its quotation marks.
BridgeReply answer(int status, const Json& value, const std::string& allow_origin) {
  return answer_text(status, json_text(value), allow_origin);
}

std::string not_allowed(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

// The whole answer to content that no grant covers. The page script turns it
// into "Command NAME not allowed by ACL" for each call it sent: the request
// itself, names included, is never read.
constexpr const char* kRefused = "not allowed by ACL";

// Not derived from std::exception, so a depth refusal cannot be mistaken for a syntax error in
// parse_body and keeps its own message.
struct TooDeep {};

// Parses a request body, refusing arrays and objects nested more than
// Bridge::kMaxDepth levels deep as soon as the parser reaches one (the
// parser itself keeps no recursion on the stack). Null for anything that is
// not JSON.
Result<Json> parse_body(const std::string& body) {
  // The outermost array or object arrives with depth 0, so with a limit of 256 the deepest one
  // accepted has depth 255 and the 257th level throws.
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // `depth` counts the levels around the one being opened.
    if (opens && depth >= Bridge::kMaxDepth) throw TooDeep{};
    // True keeps the value. Returning false for a deep one would only discard it and let the
    // parser go on, which is why the limit throws instead.
    return true;
  };
  try {
    return Json::parse(body, limit_depth);
  } catch (const TooDeep&) {
    return fail("Request nested too deeply: the limit is " + std::to_string(Bridge::kMaxDepth) +
                " levels");
  } catch (const std::exception&) {
    // The caller's object check turns this null into "Malformed request", the same answer as for a
    // valid body that is not an object.
    return Json(nullptr);
  }
}

}  // namespace

Bridge::Bridge(std::shared_ptr<AppCore> core, std::string window_label)
    : core_(std::move(core)), window_label_(std::move(window_label)) {}

Bridge::Caller Bridge::classify(const BridgeRequest& request) const {
  const auto& origin = request.origin;
  // A request without an origin has nobody to hold a grant, so it is refused before any permission
  // is looked up.
  if (!origin || origin->empty()) return Caller::kNone;
  // Inside a page of another origin, the application's own frames take no
  // command either: that page could overlay them or drive their addresses.
  if (!is_local_origin(request.top_origin, core_->context.frontend_url)) return Caller::kNone;
  // Tested before the grants, so the application's own content stays kLocal, the only standing
  // that reaches application commands, even if a grant also matches its origin.
  if (is_local_origin(*origin, core_->context.frontend_url)) return Caller::kLocal;
  if (has_remote_grant(core_->context.permissions, window_label_, *origin)) return Caller::kGranted;
  return Caller::kNone;
}

// Shares classify() with handle(), so the decision to read a body and the decision to refuse its
// sender cannot drift apart.
bool Bridge::wants_body(const BridgeRequest& request) const {
  return request.method == "POST" && classify(request) != Caller::kNone;
}

void Bridge::handle(BridgeRequest request, ReplySink reply) {
  // A missing origin becomes the empty string, which in a reply means no
  // Access-Control-Allow-Origin.
  const std::string origin = request.origin.value_or("");
  const Caller caller = classify(request);
  const bool local = caller == Caller::kLocal;
  // Only the origin that asked may read the answer; the refusal text carries
  // nothing secret, so a refused page may read it too.
  const std::string& allow_origin = origin;
  if (request.method == "OPTIONS") {
    // A preflight gets 204 whoever asks; only the allowed origin tells the browser whether the
    // real request may follow.
    reply(answer(204, nullptr, caller != Caller::kNone ? allow_origin : ""));
    return;
  }
  if (request.method != "POST") {
    reply(answer(405, "Method not allowed", ""));
    return;
  }
  if (caller == Caller::kNone) {
    reply(answer(403, kRefused, allow_origin));
    return;
  }
  // The engine may hand over one byte more than the limit, and that extra byte is what shows here:
  // 16777216 bytes pass, 16777217 are refused.
  if (request.body.size() > kMaxBodyBytes) {
    reply(answer(413, "Request too large: the limit is " + base::describe_size(kMaxBodyBytes),
                 allow_origin));
    return;
  }
  auto parsed = parse_body(request.body);
  // Swapping frees the text, where clear() could keep its capacity, so up to 16 MiB are not held
  // while the commands run.
  std::string().swap(request.body);
  if (!parsed) {
    reply(answer(400, parsed.error(), allow_origin));
    return;
  }
  Json envelope = std::move(*parsed);
  if (!envelope.is_object()) {
    reply(answer(400, "Malformed request", allow_origin));
    return;
  }
  if (request.path == "/invoke") {
    // Only this path takes the envelope by value, because the arguments of its calls are moved out
    // of it.
    invoke(origin, local, std::move(envelope), std::move(reply));
  } else if (request.path == "/poll") {
    poll(origin, envelope, reply);
  } else if (request.path == "/answer") {
    collect(origin, envelope, reply);
  } else {
    reply(answer(404, "Unknown request", allow_origin));
  }
}

// A batch example: client "c" sends ids 1, 2 and 3, and 2 is still running when the loop ends. The
// reply lists 1 and 3 under answers and 2 under pending, and late_ holds "c#2" until /answer asks
// for it.
void Bridge::invoke(const std::string& origin, bool local, Json envelope, ReplySink reply) {
  std::string client_id;
  if (auto found = envelope.find("client"); found != envelope.end() && found->is_string()) {
    client_id = found->get<std::string>();
  }
  auto calls = envelope.find("calls");
  if (calls == envelope.end()) {
    // One call, answered by this request.
    invoke_one(origin, local, envelope, client_id, [reply, origin](int status, std::string text) {
      reply(answer_text(status, std::move(text), origin));
    });
    return;
  }
  if (!calls->is_array()) {
    reply(answer(400, "Malformed request", origin));
    return;
  }
  // Several calls made by the page at once travel together. The request is
  // answered with every answer that is ready once the handler has seen them
  // all; the others are collected later, one request each (see /answer).
  struct Entry {
    Json id;
    Answered answered;
  };
  struct Batch {
    std::vector<Entry> answers;
    bool replied = false;
  };
  auto batch = std::make_shared<Batch>();
  Json pending = Json::array();
  std::vector<std::string> keys;
  for (auto& call : *calls) {
    Json id = call.is_object() && call.contains("id") ? call["id"] : Json(nullptr);
    // An answer is matched to its call by this number alone, so an entry without an unsigned id is
    // not run. The test also keeps entries that are not objects away from invoke_one, which looks
    // up members.
    if (!id.is_number_unsigned()) continue;
    const std::string key = client_id + "#" + id.dump();
    // The callback may run long after this function returned, so it owns copies of the id, key and
    // origin and shares the batch.
    invoke_one(
        origin, local, call, client_id,
        [this, batch, id, key, origin, generation = generation_](int status, std::string text) {
          // A batch keeps only success or failure: 400 and 403 both become ok = false.
          Answered answered{status == 200, std::move(text)};
          if (!batch->replied) {
            batch->answers.push_back(Entry{id, std::move(answered)});
          } else if (generation == generation_) {
            settle_late(key, origin, std::move(answered));
          }
        });
    keys.push_back(key);
  }
  // From here on answers go to late_ instead of the batch, whose list is about to be written out.
  batch->replied = true;
  std::set<std::string> answered;
  for (const auto& entry : batch->answers) answered.insert(client_id + "#" + entry.id.dump());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (answered.count(keys[i]) == 0) {
      // The id is what follows the last '#', since the client id is the page's own text and may
      // hold one too: "a#b#7" gives 7.
      pending.push_back(Json::parse(keys[i].substr(keys[i].rfind('#') + 1)));
      // Recorded before the reply goes out, so the page's /answer request finds the call even
      // while it is still running.
      late_[keys[i]].origin = origin;
    }
  }
  // {"answers":[{"id":…,"ok":…,"value":…},…],"pending":[…]}, the values as
  // their answering threads wrote them.
  std::string body = "{\"answers\":[";
  for (std::size_t i = 0; i < batch->answers.size(); ++i) {
    const Entry& entry = batch->answers[i];
    if (i > 0) body += ',';
    body += "{\"id\":" + entry.id.dump() + ",\"ok\":" + (entry.answered.ok ? "true" : "false") +
            ",\"value\":" + entry.answered.value_text + "}";
  }
  body += "],\"pending\":" + json_text(pending) + "}";
  reply(answer_text(200, std::move(body), origin));
}

// The two sides may arrive in either order: if /answer is already waiting it is served and the
// entry goes, otherwise the answer is stored for collect() to find.
void Bridge::settle_late(const std::string& key, const std::string& origin, Answered answered) {
  auto& late = late_[key];
  late.origin = origin;
  if (late.waiting) {
    // The sink is moved out first because erasing the entry would destroy it.
    auto sink = std::move(late.waiting);
    late_.erase(key);
    sink(answer_text(answered.ok ? 200 : 400, std::move(answered.value_text), origin));
    return;
  }
  late.answered = std::move(answered);
}

void Bridge::collect(const std::string& origin, const Json& envelope, const ReplySink& reply) {
  std::string key;
  if (auto client = envelope.find("client"); client != envelope.end() && client->is_string()) {
    key = client->get<std::string>() + "#" + envelope.value("id", Json(nullptr)).dump();
  }
  auto found = late_.find(key);
  // Another origin's invocation gets the same 404 as an unknown one, so the reply does not reveal
  // that it exists. A request without a client string leaves the key empty, which matches nothing
  // because stored keys contain '#'.
  if (found == late_.end() || found->second.origin != origin || origin.empty()) {
    reply(answer(404, "No such invocation", origin));
    return;
  }
  if (found->second.answered) {
    Answered answered = std::move(*found->second.answered);
    late_.erase(found);
    reply(answer_text(answered.ok ? 200 : 400, std::move(answered.value_text), origin));
    return;
  }
  // Still running: the request stays open until settle_late() answers it, or reset() does with
  // 404.
  found->second.waiting = reply;
}

void Bridge::invoke_one(const std::string& origin, bool local, Json& call,
                        const std::string& client_id, Done done) {
  std::string command;
  if (auto found = call.find("cmd"); found != call.end() && found->is_string()) {
    command = found->get<std::string>();
  }
  // The arguments move out of the request: they are never copied.
  Json args = Json::object();
  // An explicit null counts as no arguments, so the command sees an empty object; an array or a
  // number is refused below.
  if (auto found = call.find("args"); found != call.end() && !found->is_null()) {
    args = std::move(*found);
  }

  const bool is_builtin = builtin::is_builtin(command);
  // Built-ins are decided by the permissions, for local and remote callers alike. Application
  // commands are open to local content only, whatever a remote grant names.
  const bool allowed = is_builtin ? builtin_allowed(core_->context.permissions, window_label_,
                                                    command, origin, local)
                                  : local;
  if (!allowed) {
    // Refusals made before the responder exists call `done` directly, so in a batch they are ready
    // at once.
    done(403, json_text(not_allowed(command)));
    return;
  }
  if (!args.is_object()) {
    done(400, json_text("invalid args for command `" + command + "`: expected an object"));
    return;
  }

  auto core = core_;
  Responder responder([core, done](bool ok, Json value) {
    // Written out here, on the answering thread; only the text goes to the
    // main thread.
    std::string text = json_text(value);
    // The value tree is freed here as well, so tearing down a large one does not fall to the main
    // thread.
    Json().swap(value);
    core->run_on_main(
        [done, ok, text = std::move(text)]() mutable { done(ok ? 200 : 400, std::move(text)); });
  });

  if (is_builtin) {
    run_builtin(command, origin, args, client_id, responder);
    return;
  }
  if (!core_->handler) {
    responder.reject("Command " + command + " not found");
    return;
  }
  // The handler gets a copy of the responder and may keep it, returning true now and answering
  // later from a worker.
  Invocation invocation{command, std::move(args), AppHandle(core_), responder};
  bool taken = false;
  try {
    taken = core_->handler(invocation);
  } catch (const std::exception& error) {
    // If the handler had already answered before it threw, this rejection is ignored, since the
    // first answer stands.
    responder.reject(error.what());
    return;
  } catch (...) {
    responder.reject("Command " + command + " failed");
    return;
  }
  if (!taken) responder.reject("Command " + command + " not found");
}

// Expects the permission check to be done. The commands that work without a client id come first;
// those past the client check change the listener records.
void Bridge::run_builtin(const std::string& command, const std::string& origin, const Json& args,
                         const std::string& client_id, const Responder& responder) {
  auto text_arg = [&](const char* name) -> std::optional<std::string> {
    auto found = args.find(name);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  if (command == builtin::kAppInfo) {
    const auto& context = core_->context;
    responder.resolve(Json{{"name", context.product_name},
                           {"version", context.version},
                           {"identifier", context.identifier}});
    return;
  }
  if (command == builtin::kEmit || command == builtin::kEmitTo) {
    auto event = text_arg("event");
    if (!event || event->empty()) {
      responder.reject("invalid args `event` for command `" + command + "`");
      return;
    }
    auto found = args.find("payload");
    // An event may be emitted without a payload; listeners then receive null.
    const Json payload = found == args.end() ? Json(nullptr) : *found;
    auto emitted = core_->emit(*event, payload);
    if (!emitted) {
      responder.reject(emitted.error());
    } else {
      responder.resolve(nullptr);
    }
    return;
  }
  if (client_id.empty()) {
    responder.reject("invalid args `client` for command `" + command + "`");
    return;
  }
  if (command == builtin::kListen) {
    auto event = text_arg("event");
    if (!event || event->empty()) {
      responder.reject("invalid args `event` for command `" + command + "`");
      return;
    }
    // The first listen under a client id creates the record and fixes its origin. A later listen
    // with the same id from another origin is refused, so it can neither add listeners nor share
    // the queue.
    auto [entry, created] = clients_.try_emplace(client_id);
    Client& client = entry->second;
    if (created) client.origin = origin;
    if (client.origin != origin) {
      responder.reject(not_allowed(command));
      return;
    }
    // The counter is not restarted by reset(), so a stale id from an earlier page cannot remove a
    // listener of the current one.
    const std::uint64_t id = next_listener_++;
    client.listeners.emplace(id, *event);
    responder.resolve(id);
    return;
  }
  if (command == builtin::kUnlisten) {
    auto found = clients_.find(client_id);
    auto id = args.find("eventId");
    if (found != clients_.end() && found->second.origin == origin && id != args.end() &&
        id->is_number_unsigned()) {
      found->second.listeners.erase(id->get<std::uint64_t>());
    }
    // Succeeds even when nothing was removed, so a repeated unlisten does no harm. The client
    // record stays after its last listener goes, and events already queued can still be polled.
    responder.resolve(nullptr);
    return;
  }
  responder.reject("Command " + command + " not found");
}

void Bridge::poll(const std::string& origin, const Json& envelope, const ReplySink& reply) {
  std::string client_id;
  if (auto found = envelope.find("client"); found != envelope.end() && found->is_string()) {
    client_id = found->get<std::string>();
  }
  auto found = clients_.find(client_id);
  // Only the page that registered the listeners, from the same origin, may
  // collect their events.
  if (found == clients_.end() || found->second.origin != origin || origin.empty()) {
    reply(answer(403, not_allowed(std::string(builtin::kListen)), origin));
    return;
  }
  Client& client = found->second;
  // One poll is held per client. A newer one releases the older with an empty list, so no request
  // is left hanging.
  if (client.pending_poll) {
    auto previous = std::move(client.pending_poll);
    client.pending_poll = nullptr;
    previous(answer(200, Json::array(), client.origin));
  }
  client.pending_poll = reply;
  // Events that came between two polls are handed over at once; with an empty queue the poll stays
  // open until deliver() brings one.
  if (!client.queue.empty()) flush(client);
}

void Bridge::flush(Client& client) {
  if (!client.pending_poll) return;
  auto sink = std::move(client.pending_poll);
  // A moved-from std::function has no specified state, so it is cleared explicitly before its
  // emptiness is tested again.
  client.pending_poll = nullptr;
  Json events = std::move(client.queue);
  client.queue = Json::array();
  sink(answer(200, events, client.origin));
}

// A page gets one copy of an event however many of its listeners name it, which is why the search
// stops at the first match.
void Bridge::deliver(const std::string& event, const Json& payload) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& client = it->second;
    bool wanted = false;
    for (const auto& [id, name] : client.listeners) {
      if (name == event) {
        wanted = true;
        break;
      }
    }
    if (wanted) {
      client.queue.push_back(Json{{"event", event}, {"payload", payload}});
      // With the limit of 100000, the 100001st uncollected event removes the client with its
      // listeners, and its next poll is refused until it listens again.
      if (client.queue.size() > kMaxQueuedEvents) {
        // A page that never collects its events is gone; drop it.
        if (client.pending_poll) client.pending_poll(answer(200, Json::array(), client.origin));
        it = clients_.erase(it);
        // erase() already returned the next client, so the increment at the end of the loop must
        // be skipped.
        continue;
      }
      // Does nothing without an open poll; the event then stays queued.
      flush(client);
    }
    ++it;
  }
}

// Both maps are emptied and the generation raised before any sink runs, so whatever a reply sets
// off already sees the fresh state.
void Bridge::reset() {
  auto clients = std::move(clients_);
  clients_.clear();
  auto late = std::move(late_);
  late_.clear();
  ++generation_;
  for (auto& [key, entry] : late) {
    if (entry.waiting) entry.waiting(answer(404, "No such invocation", entry.origin));
  }
  for (auto& [id, client] : clients) {
    if (client.pending_poll) client.pending_poll(answer(200, Json::array(), client.origin));
  }
}

}  // namespace keelhaven::shell::detail
