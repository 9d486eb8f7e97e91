// The bridge without a window: requests as the engine would hand them over,
// with the Origin header the engine sets and the origin of the window's
// top-level document (the application's page unless a test says otherwise).
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "shell/origin.h"

namespace keelhaven::shell::detail {
namespace {

// The origin of frontend_url, so without its trailing slash. It serves both as the Origin header
// and as the top-level document's origin.
constexpr const char* kApp = "http://127.0.0.1:3000";

// Runs posted tasks when the test pumps it, on the test's thread.
class PumpEngine : public Engine {
 public:
  // Worker threads post here while the test's thread pumps, hence the lock.
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  }
  void deliver(const std::string& event, const Json& payload) override {
    if (bridge) bridge->deliver(event, payload);
  }
  void quit() override {}
  // Returns once the queue is empty, so tasks posted by a running task are run in the same call.
  void pump() {
    for (;;) {
      std::function<void()> task;
      {
        // The lock ends with this block, before the task runs: a task that posts another would
        // otherwise lock a mutex its own thread already holds.
        std::lock_guard lock(mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
  Bridge* bridge = nullptr;
  std::mutex mutex;  // guards tasks
  std::deque<std::function<void()>> tasks;
};

// Collects replies in the order they come. The sink keeps a pointer to this object, so a Replies
// must stay in place for as long as the bridge may still hold its request.
struct Replies {
  std::vector<BridgeReply> all;
  ReplySink sink() {
    return [this](BridgeReply reply) { all.push_back(std::move(reply)); };
  }
  // Needs at least one reply, since back() on an empty vector is undefined; check the count first
  // where a reply may be held.
  Json last() const { return Json::parse(all.back().body); }
};

// Joins a core, a pumped engine and a bridge on the test's thread. The handler knows two commands:
// echo answers during the call, worker answers from another thread and so needs a pump.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    core->context.frontend_url = "http://127.0.0.1:3000/";
    core->context.product_name = "Keelhaven";
    core->context.version = "0.2.4";
    core->context.identifier = "com.example.keelhaven";
    // Gives the hosted origin a grant that covers listening for events but neither commands nor
    // plugin:app|info.
    core->context.permissions = default_permissions("https://app.example.com/*");
    core->handler = [this](const Invocation& call) {
      // Counted before the name is looked at, so a command the handler doesn't know counts too.
      ++handler_calls;
      if (call.command == "echo") {
        call.responder.resolve(call.args);
      } else if (call.command == "worker") {
        // The thread is detached and may outlive this call, so it takes its own copy of the
        // responder.
        std::thread([responder = call.responder] { responder.resolve("from worker"); }).detach();
      } else {
        // False means the command is unknown here; the bridge then answers "Command ... not
        // found".
        return false;
      }
      return true;
    };
    // Makes the test's thread the main thread: calls sent from it can be answered inside send,
    // while answers from other threads wait in the engine's queue.
    core->attach(engine, std::this_thread::get_id());
    engine->bridge = &bridge;
  }
  ~BridgeTest() override { core->detach(); }

  // The top-level document is always the application's page here; tests that need another one, or
  // a raw body, build the BridgeRequest themselves.
  void send(const std::string& path, std::optional<std::string> origin, const Json& body,
            Replies& replies, const std::string& method = "POST") {
    bridge.handle(BridgeRequest{method, path, std::move(origin), body.dump(), kApp},
                  replies.sink());
  }
  Json invoke_body(const std::string& command, const Json& args, const std::string& client = "c1") {
    return Json{{"cmd", command}, {"args", args}, {"client", client}};
  }

  // Members are built in this order and destroyed in reverse: bridge is made from core, and the
  // engine's plain pointer to bridge is used only by tasks the test pumps.
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
  std::shared_ptr<PumpEngine> engine = std::make_shared<PumpEngine>();
  Bridge bridge{core, "main"};
  int handler_calls = 0;
};

TEST_F(BridgeTest, LocalContentInvokesCommandsAndBuiltins) {
  Replies r;
  send("/invoke", kApp, invoke_body("echo", {{"a", 1}}), r);
  ASSERT_EQ(r.all.size(), 1u);
  EXPECT_EQ(r.all[0].status, 200);
  EXPECT_EQ(r.last(), (Json{{"a", 1}}));
  EXPECT_EQ(r.all[0].allow_origin, kApp);

  // A call without args reaches the handler with an empty object.
  send("/invoke", kApp, Json{{"cmd", "echo"}, {"client", "c1"}}, r);
  EXPECT_EQ(r.last(), Json::object());

  // Command names are case-sensitive.
  send("/invoke", kApp, invoke_body("ECHO", Json::object()), r);
  EXPECT_EQ(r.all.back().status, 400);
  EXPECT_EQ(r.last(), "Command ECHO not found");

  send("/invoke", kApp, invoke_body("plugin:app|info", Json::object()), r);
  EXPECT_EQ(
      r.last(),
      (Json{{"name", "Keelhaven"}, {"version", "0.2.4"}, {"identifier", "com.example.keelhaven"}}));

  // An answer from another thread is handed to the main thread.
  send("/invoke", kApp, invoke_body("worker", Json::object()), r);
  // Taken after the send: a reply given inside it would be counted here, no further one would come
  // and the check after the loop would fail.
  const auto before = r.all.size();
  // Waits at most 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && r.all.size() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    engine->pump();
  }
  ASSERT_EQ(r.all.size(), before + 1);
  EXPECT_EQ(r.last(), "from worker");
}

// Content that no grant covers gets one bare refusal for any request, before
// its body is read: well-formed, malformed or hostile, it is never parsed.
TEST_F(BridgeTest, RefusesContentWithoutAGrantWithoutReadingTheRequest) {
  // Near misses of the application's origin: another port, another loopback address, a host name
  // in place of the address, another scheme, then an opaque origin, an empty header and no header.
  const std::optional<std::string> origins[] = {"http://127.0.0.1:3001",
                                                "http://127.0.0.2:3000",
                                                "http://localhost:3000",
                                                "keelhaven://localhost",
                                                "null",
                                                "",
                                                std::nullopt};
  // Two well-formed calls, text that isn't JSON and a million open brackets. The same 403 for the
  // four of them shows that the body plays no part in the answer.
  const std::string bodies[] = {invoke_body("echo", {{"event", "tick"}}).dump(),
                                invoke_body("plugin:event|listen", {{"event", "tick"}}).dump(),
                                "not json", std::string(1000000, '[')};
  for (const auto& origin : origins) {
    for (const char* path : {"/invoke", "/poll", "/answer"}) {
      for (const auto& body : bodies) {
        BridgeRequest request{"POST", path, origin, body, kApp};
        EXPECT_FALSE(bridge.wants_body(request));
        Replies r;
        bridge.handle(std::move(request), r.sink());
        ASSERT_EQ(r.all.size(), 1u);
        EXPECT_EQ(r.all[0].status, 403) << origin.value_or("(none)") << path;
        EXPECT_EQ(r.last(), "not allowed by ACL");
      }
    }
  }
  EXPECT_EQ(handler_calls, 0);
}

// Limits of a request from content that may call: the application's page and
// the hosted origin. Each refusal is that request's own; the next call works.
TEST_F(BridgeTest, OversizedAndDeeplyNestedRequestsAreRefusedAndTheNextCallAnswered) {
  // The envelope is one level; `args` adds `levels` more.
  auto nested_args = [](int levels) {
    // For levels = 3 the loop adds {"a": twice, then {} and two closing braces, giving
    // {"a":{"a":{}}}, and the last brace closes the envelope. With the envelope, 255 levels make
    // 256, which is the limit, and 256 make 257, which is one too many.
    std::string body = R"({"cmd":"echo","client":"c1","args":)";
    for (int i = 1; i < levels; ++i) body += R"({"a":)";
    body += "{}" + std::string(levels - 1, '}') + "}";
    return body;
  };
  const std::string too_deep = "Request nested too deeply: the limit is 256 levels";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty: answered by the command
  };
  const Case cases[] = {
      {"deepest allowed", nested_args(255), 200, ""},
      {"one level too deep", nested_args(256), 400, too_deep},
      {"a million levels", R"({"cmd":"echo","args":)" + std::string(1000000, '[') + "]}", 400,
       too_deep},
      {"a million levels, unclosed", std::string(2000000, '['), 400, too_deep},
      // The engine stops reading one byte past the limit.
      {"body past the limit", std::string(Bridge::kMaxBodyBytes + 1, ' '), 413,
       "Request too large: the limit is 16 MiB"},
  };
  for (const char* origin : {kApp, "https://app.example.com"}) {
    for (const char* path : {"/invoke", "/poll", "/answer"}) {
      for (const auto& c : cases) {
        const bool answered_by_command = c.error.empty();
        // Only /invoke from the application's page can have echo answered, so the valid body is
        // skipped elsewhere. origin != kApp compares pointers, which works because the list above
        // holds kApp itself.
        if (answered_by_command && (std::string(path) != "/invoke" || origin != kApp)) continue;
        BridgeRequest request{"POST", path, origin, c.body, kApp};
        // Both origins have a grant, so the body is wanted and the refusal comes from its size or
        // depth, not from the 403 of an unknown origin.
        EXPECT_TRUE(bridge.wants_body(request));
        Replies r;
        bridge.handle(std::move(request), r.sink());
        ASSERT_EQ(r.all.size(), 1u) << c.name;
        EXPECT_EQ(r.all[0].status, c.status) << c.name << " " << path << " from " << origin;
        if (!answered_by_command) {
          EXPECT_EQ(r.last(), c.error) << c.name;
        }
      }
    }
  }
  EXPECT_EQ(handler_calls, 1);  // the deepest allowed echo
  Replies next;
  send("/invoke", kApp, invoke_body("echo", {{"still", "here"}}), next);
  EXPECT_EQ(next.last(), (Json{{"still", "here"}}));
}

// A page of another origin holding the application in a frame: the framed
// application, and a granted origin beside it, take no command and collect
// no event, though the same frames may call under the application's page.
TEST_F(BridgeTest, NothingIsAcceptedWhileTheTopLevelDocumentIsNotTheApplications) {
  // Registers c1 under the application's own page first, so that the refused polls below can't be
  // put down to an unknown client.
  Replies listening;
  send("/invoke", kApp, invoke_body("plugin:event|listen", {{"event", "tick"}}), listening);
  ASSERT_EQ(listening.all.back().status, 200);
  const std::string tops[] = {"http://127.0.0.1:3001", "http://localhost:3000",
                              "https://app.example.com", "null", ""};
  // A plain command, a listen, a built-in and a batch, so that each form of call meets the same
  // refusal.
  const Json bodies[] = {invoke_body("echo", {{"a", 1}}),
                         invoke_body("plugin:event|listen", {{"event", "tick"}}),
                         invoke_body("plugin:app|info", Json::object()),
                         Json{{"client", "c1"}, {"calls", {{{"id", 1}, {"cmd", "echo"}}}}}};
  for (const auto& top : tops) {
    for (const char* origin : {kApp, "https://app.example.com"}) {
      for (const char* path : {"/invoke", "/poll", "/answer"}) {
        for (const auto& body : bodies) {
          BridgeRequest request{"POST", path, origin, body.dump(), top};
          EXPECT_FALSE(bridge.wants_body(request));
          Replies r;
          bridge.handle(std::move(request), r.sink());
          ASSERT_EQ(r.all.size(), 1u);
          EXPECT_EQ(r.all[0].status, 403) << "top " << top << ", " << origin << path;
          EXPECT_EQ(r.last(), "not allowed by ACL");
        }
      }
    }
  }
  EXPECT_EQ(handler_calls, 0);
  Replies back;
  // The same call passes again under the application's page: the refusals left nothing behind that
  // blocks it.
  send("/invoke", kApp, invoke_body("echo", {{"a", 1}}), back);
  EXPECT_EQ(back.last(), (Json{{"a", 1}}));
}

TEST_F(BridgeTest, HostedOriginMayListenButNotInvoke) {
  Replies r;
  send("/invoke", "https://app.example.com", invoke_body("plugin:event|listen", {{"event", "e"}}),
       r);
  EXPECT_EQ(r.all.back().status, 200);
  send("/invoke", "https://app.example.com", invoke_body("echo", Json::object()), r);
  // A caller with a grant is told which command was refused; one without a grant gets only the
  // bare "not allowed by ACL".
  EXPECT_EQ(r.last(), "Command echo not allowed by ACL");
  send("/invoke", "https://app.example.com", invoke_body("plugin:app|info", Json::object()), r);
  EXPECT_EQ(r.last(), "Command plugin:app|info not allowed by ACL");
  EXPECT_EQ(handler_calls, 0);
}

TEST_F(BridgeTest, EventsReachOnlyRegisteredListenersInOrder) {
  Replies listen;
  send("/invoke", kApp, invoke_body("plugin:event|listen", {{"event", "tick"}}), listen);
  ASSERT_EQ(listen.all.back().status, 200);
  // The listener's id, which unlisten needs together with the event's name.
  const auto id = listen.last().get<std::uint64_t>();

  // No poll is open yet, so the events are queued for the client once pump has delivered them.
  // emit returns true for "other" as well, though nobody listens for it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(core->emit("tick", i));
  ASSERT_TRUE(core->emit("other", "not listened for"));
  engine->pump();

  // Another origin cannot collect the page's events, even with its client id.
  Replies foreign;
  send("/poll", "http://127.0.0.1:3001", Json{{"client", "c1"}}, foreign);
  EXPECT_EQ(foreign.all.back().status, 403);
  EXPECT_EQ(foreign.last(), "not allowed by ACL");
  Replies unknown;
  // c2 comes from the right origin but never registered a listener, and is refused too.
  send("/poll", kApp, Json{{"client", "c2"}}, unknown);
  EXPECT_EQ(unknown.all.back().status, 403);

  Replies poll;
  send("/poll", kApp, Json{{"client", "c1"}}, poll);
  ASSERT_EQ(poll.all.size(), 1u);
  // One poll takes the whole queue as an array, in the order of emission and without "other".
  EXPECT_EQ(poll.last(), Json::parse(R"([{"event":"tick","payload":0},{"event":"tick","payload":1},
                                         {"event":"tick","payload":2}])"));

  // A held poll is answered as soon as the next event comes.
  Replies held;
  // The poll before emptied the queue, so this one gets no reply until an event comes.
  send("/poll", kApp, Json{{"client", "c1"}}, held);
  EXPECT_TRUE(held.all.empty());
  ASSERT_TRUE(core->emit("tick", 3));
  engine->pump();
  ASSERT_EQ(held.all.size(), 1u);
  EXPECT_EQ(held.last()[0]["payload"], 3);

  // After unlisten, nothing more is queued.
  Replies r;
  send("/invoke", kApp, invoke_body("plugin:event|unlisten", {{"event", "tick"}, {"eventId", id}}),
       r);
  ASSERT_TRUE(core->emit("tick", 4));
  engine->pump();
  Replies after;
  send("/poll", kApp, Json{{"client", "c1"}}, after);
  // The poll is held, not refused: c1 is still a known client after its last listener is gone, and
  // event 4 was not queued for it.
  EXPECT_TRUE(after.all.empty());
  // A new document drops the old page's listeners and answers its poll.
  bridge.reset();
  ASSERT_EQ(after.all.size(), 1u);
  EXPECT_EQ(after.last(), Json::array());
}

TEST_F(BridgeTest, PageEmitReachesListenersAndBadRequestsAreAnswered) {
  Replies r;
  send("/invoke", kApp, invoke_body("plugin:event|listen", {{"event", "ping"}}), r);
  // An event emitted by a page takes the same way as one from the core: it needs a pump before a
  // poll can collect it.
  send("/invoke", kApp, invoke_body("plugin:event|emit", {{"event", "ping"}, {"payload", {1, 2}}}),
       r);
  EXPECT_EQ(r.all.back().status, 200);
  engine->pump();
  Replies poll;
  send("/poll", kApp, Json{{"client", "c1"}}, poll);
  EXPECT_EQ(poll.last(), Json::parse(R"([{"event":"ping","payload":[1,2]}])"));

  Replies bad;
  bridge.handle(BridgeRequest{"POST", "/invoke", kApp, "not json", kApp}, bad.sink());
  EXPECT_EQ(bad.all.back().status, 400);
  // args must be an object; an array is answered with 400.
  send("/invoke", kApp, invoke_body("echo", Json::array({1})), bad);
  EXPECT_EQ(bad.all.back().status, 400);
  // The path is checked apart from the method: a known path with GET gives 405, an unknown path
  // with POST gives 404.
  send("/invoke", kApp, Json::object(), bad, "GET");
  EXPECT_EQ(bad.all.back().status, 405);
  send("/other", kApp, Json::object(), bad);
  EXPECT_EQ(bad.all.back().status, 404);
}

}  // namespace
}  // namespace keelhaven::shell::detail

namespace keelhaven::shell::detail {
namespace {

TEST_F(BridgeTest, BatchedCallsAnswerReadyOnesAtOnceAndTheRestLater) {
  Replies batch;
  // One call that is answered later, one that is answered at once and one that is unknown, so a
  // single reply has to show the three outcomes.
  const Json calls = Json::array({Json{{"id", 1}, {"cmd", "worker"}},
                                  Json{{"id", 2}, {"cmd", "echo"}, {"args", {{"x", 1}}}},
                                  Json{{"id", 3}, {"cmd", "nope"}}});
  send("/invoke", kApp, Json{{"client", "c1"}, {"calls", calls}}, batch);
  ASSERT_EQ(batch.all.size(), 1u);
  // Call 1 is pending even if its thread has already finished, because its answer waits for a
  // pump. The failed call 3 has ok false in its own entry and doesn't spoil call 2.
  EXPECT_EQ(batch.last(), Json::parse(R"({"answers":[
      {"id":2,"ok":true,"value":{"x":1}},
      {"id":3,"ok":false,"value":"Command nope not found"}],"pending":[1]})"));

  // Only the calling origin may collect the late answer.
  Replies foreign;
  send("/answer", "http://127.0.0.1:3001", Json{{"client", "c1"}, {"id", 1}}, foreign);
  EXPECT_EQ(foreign.all.back().status, 403);
  Replies hosted;
  // The hosted origin has a grant, so it gets past the 403, but the answer was kept for another
  // origin and is reported as not found, even with the right client and id.
  send("/answer", "https://app.example.com", Json{{"client", "c1"}, {"id", 1}}, hosted);
  EXPECT_EQ(hosted.all.back().status, 404);

  Replies late;
  send("/answer", kApp, Json{{"client", "c1"}, {"id", 1}}, late);
  // The request for the answer is held until pump runs the worker's reply on this thread.
  for (int i = 0; i < 500 && late.all.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    engine->pump();
  }
  ASSERT_EQ(late.all.size(), 1u);
  EXPECT_EQ(late.all[0].status, 200);
  EXPECT_EQ(late.last(), "from worker");
  Replies again;
  // An answer is handed out once; asking again finds nothing.
  send("/answer", kApp, Json{{"client", "c1"}, {"id", 1}}, again);
  EXPECT_EQ(again.all.back().status, 404);

  // Refusals of a caller with a grant are per call, and the handler sees none
  // of a batch it may not call.
  Replies refused;
  send("/invoke", "https://app.example.com", Json{{"client", "c9"}, {"calls", calls}}, refused);
  EXPECT_EQ(refused.last()["answers"][0],
            Json::parse(R"({"id":1,"ok":false,"value":"Command worker not allowed by ACL"})"));
  // worker, echo and nope from the first batch make three; the refused batch adds none.
  EXPECT_EQ(handler_calls, 3);
}

}  // namespace
}  // namespace keelhaven::shell::detail
