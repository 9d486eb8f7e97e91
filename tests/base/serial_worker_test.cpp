/*
 * Checks that a worker runs posted tasks singly and in order on its own thread, survives a task
 * that throws, and on destruction finishes the running task but discards queued ones. Tasks write
 * to locals captured by reference. The test thread reads the results only after a promise or the
 * destructor shows the worker is past them.
 */
#include "base/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace keelhaven::base {
namespace {

TEST(SerialWorker, RunsTasksOneAtATimeInPostingOrderOnItsOwnThread) {
  SerialWorker worker("test-worker");
  std::vector<int> order;  // touched by the worker only
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_worker{true};
  for (int i = 0; i < 200; ++i) {
    worker.post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (!worker.on_worker_thread()) on_worker = false;
      order.push_back(i);
      if (i == 50) throw std::runtime_error("a failing task ends itself only");
      running.fetch_sub(1);
    });
    // Task 50 throws before its own decrement, so this task brings running from 1 back to 0;
    // without it task 51 would report an overlap.
    if (i == 50) worker.post([&] { running.fetch_sub(1); });
  }
  std::promise<void> done;
  worker.post([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(worker.on_worker_thread());
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(on_worker);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialWorker, DestructionWaitsForTheRunningTaskAndDropsTheQueue) {
  std::atomic<bool> finished{false};
  std::atomic<int> later{0};
  std::promise<void> started;
  {
    SerialWorker worker("test-worker");
    worker.post([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
    for (int i = 0; i < 10; ++i) worker.post([&] { ++later; });
    // Without this wait, destruction could begin before the first task had started.
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(later.load(), 0);
}

}  // namespace
}  // namespace keelhaven::base
