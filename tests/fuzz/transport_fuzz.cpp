// The command transport's requests, as a page's script (or anything in a
// frame of the window) can send them.
//
// Input: one byte choosing the caller (the application's own origin, the
// hosted origin, a foreign origin, an opaque "null" one or none) and the
// endpoint, then the request body.
// Invariants: every request is answered exactly once, with a JSON body and a
// status the transport uses; a caller without a grant is answered 403
// without its body being read and never reaches the command handler; the
// handler only ever sees an object of arguments; limits are answered with
// their error, and the application goes on answering.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/bridge.h"
#include "shell/core.h"
#include "shell/origin.h"

namespace {

using namespace keelhaven;
using namespace keelhaven::shell;
using namespace keelhaven::shell::detail;

// Runs posted tasks when drained, on the fuzzing thread.
class DrainEngine : public Engine {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void deliver(const std::string& event, const Json& payload) override {
    if (bridge != nullptr) bridge->deliver(event, payload);
  }
  void quit() override {}
  void drain() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  Bridge* bridge = nullptr;
  std::deque<std::function<void()>> tasks;
};

struct Fixture {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
  std::shared_ptr<DrainEngine> engine = std::make_shared<DrainEngine>();
  std::unique_ptr<Bridge> bridge;
  int handler_calls = 0;

  Fixture() {
    core->context.frontend_url = "http://127.0.0.1:3000/";
    core->context.product_name = "Keelhaven";
    core->context.version = "0.2.4";
    core->context.permissions = default_permissions("https://app.example.com/*");
    core->handler = [this](const Invocation& call) {
      ++handler_calls;
      if (!call.args.is_object()) std::abort();
      if (call.command == "echo") {
        call.responder.resolve(call.args);
      } else if (call.command == "fail") {
        call.responder.reject("it failed");
      } else {
        return false;
      }
      return true;
    };
    bridge = std::make_unique<Bridge>(core, "main");
    engine->bridge = bridge.get();
    core->attach(engine, std::this_thread::get_id());
  }
};

Fixture& fixture() {
  static Fixture* made = new Fixture;  // lives for the whole run
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  static const std::optional<std::string> kOrigins[] = {
      "http://127.0.0.1:3000", "https://app.example.com", "http://127.0.0.1:3001", "null",
      std::nullopt};
  static const char* const kPaths[] = {"/invoke", "/poll", "/answer", "/other"};
  const auto& origin = kOrigins[bytes[0] % 5];
  const char* path = kPaths[(bytes[0] / 5) % 4];
  const bool granted =
      origin && (*origin == "http://127.0.0.1:3000" || *origin == "https://app.example.com");

  // The application's own page is the top-level document.
  BridgeRequest request{"POST", path, origin,
                        std::string(reinterpret_cast<const char*>(bytes) + 1, size - 1),
                        "http://127.0.0.1:3000"};
  if (f.bridge->wants_body(request) != granted) std::abort();
  const int calls_before = f.handler_calls;
  int replies = 0;
  BridgeReply last;
  f.bridge->handle(std::move(request), [&](BridgeReply reply) {
    ++replies;
    last = std::move(reply);
  });
  f.engine->drain();
  // A held event poll is answered when the page's document goes away.
  f.bridge->reset();
  f.engine->drain();
  if (replies != 1) std::abort();
  switch (last.status) {
    case 200:
    case 400:
    case 403:
    case 404:
    case 413:
      break;
    default:
      std::abort();
  }
  if (!Json::accept(last.body)) std::abort();
  if (!granted && (last.status != 403 || f.handler_calls != calls_before)) std::abort();
  return 0;
}
