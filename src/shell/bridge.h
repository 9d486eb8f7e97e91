// The command bridge between the window's pages and the application, without
// the platform: it answers the requests that a page's script sends over the
// shell's IPC scheme, decides who may call what, and holds the event queues of
// the pages that listen. Used on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/core.h"

namespace keelhaven::shell::detail {

struct BridgeRequest {
  std::string method;                 // "POST", "OPTIONS", ...
  std::string path;                   // "/invoke", "/answer" or "/poll"
  std::optional<std::string> origin;  // the Origin header the engine set
  std::string body;                   // read only when Bridge::wants_body says so
  // The origin of the window's top-level document when the request came, as
  // the engine knows it (not as any page says); empty when it has none.
  std::string top_origin;
};

struct BridgeReply {
  int status = 200;
  std::string body;          // JSON
  std::string allow_origin;  // Access-Control-Allow-Origin; empty for none
};

using ReplySink = std::function<void(BridgeReply)>;

class Bridge {
 public:
  Bridge(std::shared_ptr<AppCore> core, std::string window_label);

  // Limits of one request: the size of its body, and how deeply its JSON
  // arrays and objects may nest. A request past either is refused as a
  // whole with an error.
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
  static constexpr int kMaxDepth = 256;

  // True when the bridge will look at the body of `request` (its method,
  // path and origin are filled in): a POST from content that some grant
  // covers. The engine reads the body, at most kMaxBodyBytes + 1 bytes of
  // it, only then; everything else is answered without it.
  bool wants_body(const BridgeRequest& request) const;

  // Answers `request` through `reply`, exactly once, on the main thread;
  // possibly later (asynchronous commands, event polls). The caller's
  // standing is decided from the origins before anything of the body is read:
  // content that no grant covers, and any content while the window's
  // top-level document is not the application's own, is refused at once.
  void handle(BridgeRequest request, ReplySink reply);

  // Queues an emitted event for every page that listens for it.
  void deliver(const std::string& event, const Json& payload);

  // Forgets every listening page (the window's document was replaced);
  // outstanding polls are answered with no events.
  void reset();

  // A page that stops polling loses its queue beyond this many events.
  static constexpr std::size_t kMaxQueuedEvents = 100000;

 private:
  struct Client {
    std::string origin;
    std::map<std::uint64_t, std::string> listeners;  // listener id -> event name
    Json queue = Json::array();
    ReplySink pending_poll;
  };

  // Who is calling, from the origins alone.
  enum class Caller {
    kNone,     // no grant covers it: refused without reading the request
    kGranted,  // remote content that a grant covers (the built-ins it names)
    kLocal,    // the application's own content
  };
  Caller classify(const BridgeRequest& request) const;

  // Answers one call with its status and its value as JSON text. The text is
  // written on the thread that answers, so a large answer of a worker never
  // holds up the main thread while it is written out.
  using Done = std::function<void(int status, std::string value_text)>;
  void invoke(const std::string& origin, bool local, Json envelope, ReplySink reply);
  void invoke_one(const std::string& origin, bool local, Json& call, const std::string& client_id,
                  Done done);
  struct Answered {
    bool ok = false;
    std::string value_text;  // JSON
  };
  void settle_late(const std::string& key, const std::string& origin, Answered answered);
  void collect(const std::string& origin, const Json& envelope, const ReplySink& reply);
  void poll(const std::string& origin, const Json& envelope, const ReplySink& reply);
  void run_builtin(const std::string& command, const std::string& origin, const Json& args,
                   const std::string& client_id, const Responder& responder);
  void flush(Client& client);

  std::shared_ptr<AppCore> core_;
  std::string window_label_;
  std::map<std::string, Client> clients_;  // by the page's client id
  std::uint64_t next_listener_ = 1;
  // Answers of batched calls that came after their batch was answered, by
  // "client#id", until the page collects them.
  struct Late {
    std::string origin;
    std::optional<Answered> answered;  // empty until answered
    ReplySink waiting;
  };
  std::map<std::string, Late> late_;
  std::uint64_t generation_ = 0;  // counts resets; older late answers are dropped
};

// The script that defines `window.keelhaven` in every page of the window.
extern const char* const kPageScript;

}  // namespace keelhaven::shell::detail
