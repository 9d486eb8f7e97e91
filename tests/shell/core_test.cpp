/*
 * Checks the application core without a window: state, commands, events and background work. A
 * HeadlessApp has a main thread apart from the test's own, and the AppHandles taken from it share
 * one app across threads. Command handlers and dispatched tasks run on that main thread, spawned
 * tasks on the workers of a pool that grows under load and shrinks when idle. Many lambdas capture
 * locals of the test by reference, so a test has to wait for its work before those locals go out
 * of scope.
 */
#include "shell/core.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/testing.h"

namespace keelhaven::shell {
namespace {

using testing::HeadlessApp;

// Managed state and facilities are looked up by their type alone, so each needs a type of its own.
struct Counter {
  int value = 0;
};
struct Service {
  std::string name;
};

TEST(HeadlessApp, KeepsStateAndFacilitiesByType) {
  Context context;
  context.product_name = "Keelhaven";
  HeadlessApp app(context);
  app.manage(std::make_unique<Counter>());
  app.facility(std::make_shared<Service>(Service{"dialogs"}));
  AppHandle handle = app.handle();
  AppHandle copy = handle;
  // A copied handle refers to the same app, so a change made through it shows through the first
  // one.
  copy.state<Counter>().value = 7;
  EXPECT_EQ(handle.state<Counter>().value, 7);
  ASSERT_NE(handle.facility<Service>(), nullptr);
  EXPECT_EQ(handle.facility<Service>()->name, "dialogs");
  // Asking for a facility that was never added gives null.
  EXPECT_EQ(handle.facility<int>(), nullptr);
  EXPECT_EQ(handle.context().product_name, "Keelhaven");
}

TEST(HeadlessAppDeathTest, SecondStateOfTheSameTypeStopsTheProcess) {
  // The app runs threads, and a plain fork copies only the calling one. This style starts the test
  // binary afresh for the child process instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        HeadlessApp app;
        app.manage(std::make_unique<Counter>());
        app.manage(std::make_unique<Counter>());
      },
      "already managed");
}

TEST(HeadlessApp, AnswersInvocationsOnItsMainThread) {
  HeadlessApp app;
  std::atomic<bool> ran_on_main{false};
  CommandHandler handler = [&](const Invocation& call) {
    ran_on_main = app.on_main_thread();
    if (call.command == "echo") {
      call.responder.resolve(call.args);
      // The first answer counts. Here the echoed args stay the value, and in "fail" below the
      // rejection stays although resolve follows it.
      call.responder.resolve("second answer is ignored");
    } else if (call.command == "fail") {
      call.responder.reject("boom");
      call.responder.resolve(1);
    } else if (call.command == "none") {
      call.responder.resolve(nullptr);
    } else if (call.command == "later") {
      // The worker answers after the handler has returned, so it takes copies of the responder and
      // the args and doesn't refer to call.
      call.app.spawn([responder = call.responder, args = call.args] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        responder.resolve(args["v"]);
      });
    } else if (call.command == "throws") {
      // An exception that leaves the handler becomes a rejection with its what() text.
      throw std::runtime_error("thrown text");
    } else {
      return false;
    }
    return true;
  };
  struct Case {
    const char* command;
    Json args;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {"echo", Json{{"a", 1}}, true, Json{{"a", 1}}},
      {"echo", Json::object(), true, Json::object()},
      {"fail", Json::object(), false, "boom"},
      {"none", Json::object(), true, nullptr},
      {"later", Json{{"v", "x"}}, true, "x"},
      {"throws", Json::object(), false, "thrown text"},
      {"Echo", Json::object(), false, "Command Echo not found"},
  };
  for (const auto& c : cases) {
    auto answer = app.invoke(handler, c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.value, c.value) << c.command;
  }
  EXPECT_TRUE(ran_on_main);

  // The handler claims the command but never answers, so invoke gives up after 50 ms and reports a
  // failure.
  auto silent = app.invoke([](const Invocation&) { return true; }, "silent", Json::object(),
                           std::chrono::milliseconds(50));
  EXPECT_FALSE(silent.ok);
}

TEST(HeadlessApp, DispatchRunsInOrderOnTheMainThread) {
  HeadlessApp app;
  AppHandle handle = app.handle();
  std::mutex mutex;
  std::vector<int> seen;
  std::promise<void> done;
  std::atomic<bool> all_on_main{true};
  for (int i = 0; i < 500; ++i) {
    handle.dispatch([&, i] {
      if (!app.on_main_thread()) all_on_main = false;
      std::lock_guard lock(mutex);
      seen.push_back(i);
      // Task 499 was dispatched last. If it ran before others, the wait would end early and seen
      // would differ from 0 to 499.
      if (i == 499) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<int> expected(500);
  for (int i = 0; i < 500; ++i) expected[i] = i;
  // Read without the mutex: with the tasks in order, the last push_back comes before set_value,
  // which the wait above has seen.
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(all_on_main);
  EXPECT_FALSE(app.on_main_thread());
}

TEST(HeadlessApp, RuntimeRunsManyBlockingTasksAtOnce) {
  HeadlessApp app;
  // More tasks than the base pool has workers, all waiting for each other:
  // they only finish if every one of them runs at the same time.
  constexpr int kTasks = 10;
  std::latch all_started(kTasks);
  std::atomic<int> finished{0};
  std::promise<void> done;
  for (int i = 0; i < kTasks; ++i) {
    app.handle().spawn([&] {
      all_started.count_down();
      all_started.wait();
      // Each increment gives a different number, so exactly one task sees 10. A second set_value
      // would throw.
      if (++finished == kTasks) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Threads of this process, as the system counts them.
int thread_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      // Each entry in this directory is one thread, apart from "." and "..".
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// Polls `done` until it holds or 30 s have passed.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Runtime, WorkersBeyondTheKeptOnesEndOnceIdleAfterABurst) {
  using detail::Runtime;
  // Taken before the pool exists, so that threads the process already has don't count as workers.
  const int before = thread_count();
  Runtime runtime(std::chrono::milliseconds(200));
  // A burst of tasks that all hold their worker until released: the pool
  // grows to its ceiling and the rest wait in line.
  constexpr int kTasks = 70;
  std::promise<void> release;
  // A shared future can be copied into each task, so one set_value frees them together; tasks that
  // start later find it ready and pass straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&, released] {
      ++started;
      released.wait();
      ++finished;
    });
  }
  // Each worker is stuck in its first task, so started stops at the number of workers.
  ASSERT_TRUE(eventually([&] { return started == Runtime::kMaxWorkers; })) << started;
  EXPECT_EQ(thread_count(), before + Runtime::kMaxWorkers);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished == kTasks; })) << finished;

  // Back to the kept workers once the others have been idle long enough.
  EXPECT_TRUE(eventually([&] { return thread_count() == before + Runtime::kKeptWorkers; }))
      << thread_count() - before << " workers left";
  // Those still take work, without a new thread.
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The count is unchanged after one more task, so a kept worker ran it.
  EXPECT_EQ(thread_count(), before + Runtime::kKeptWorkers);
}

TEST(HeadlessApp, EventsFromManyThreadsArriveSerialisedAndInEmissionOrder) {
  HeadlessApp app;
  std::mutex mutex;
  std::vector<std::pair<int, int>> seen;  // thread, sequence
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  app.on_event([&](const std::string& event, const Json& payload) {
    // Two callbacks running at once would bring inside to 2 and set the flag.
    if (++inside > 1) overlapped = true;
    EXPECT_EQ(event, "tick");
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(payload["thread"].get<int>(), payload["n"].get<int>());
    }
    --inside;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t, handle = app.handle()] {
      for (int n = 0; n < 200; ++n) ASSERT_TRUE(handle.emit("tick", Json{{"thread", t}, {"n", n}}));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  // There is no wait after the joins, so emit must have run the listener by the time it returns: 4
  // threads times 200 events.
  ASSERT_EQ(seen.size(), 800u);
  std::vector<int> next(4, 0);
  // Threads may mix, but each one's own numbers must rise from 0: (0,0), (2,0), (0,1) passes,
  // while (0,1) before (0,0) fails.
  for (auto [thread, n] : seen) EXPECT_EQ(n, next[thread]++);
  // An event without a name is refused.
  EXPECT_FALSE(app.handle().emit("", nullptr));
}

}  // namespace
}  // namespace keelhaven::shell
