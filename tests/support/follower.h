#pragma once
// Test support: a follower (a function that runs until its stop signal fires
// or its source ends) on a thread of its own, with a bounded wait for its
// return. The stop signal fires and the thread is joined on destruction; a
// follower that does not return then within 30 s aborts the run rather than
// hanging it. Header-only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "agents/common/stop_signal.h"

namespace testsupport {

class FollowerThread {
 public:
  // Runs body(stop) on the thread; afterEnd runs there once the follower
  // counts as ended, for a clock that must let go of a waiting test.
  explicit FollowerThread(std::function<void(agent::StopSignal&)> body,
                          std::function<void()> afterEnd = {})
      : thread_([this, body = std::move(body), afterEnd = std::move(afterEnd)] {
          body(stop_);
          {
            std::lock_guard lock(mu_);
            done_ = true;
          }
          ended_.store(true);
          cv_.notify_all();
          if (afterEnd) afterEnd();
        }) {}
  // Tests wait for the return themselves where it matters; here the stop
  // only ends what a test (or a failed one) left running.
  ~FollowerThread() { Stop(); }
  FollowerThread(const FollowerThread&) = delete;
  FollowerThread& operator=(const FollowerThread&) = delete;

  // Fires the stop signal and waits for the follower's return.
  void Stop() {
    stop_.Fire();
    if (!thread_.joinable()) return;
    if (!WaitDone(std::chrono::seconds(30))) {
      // Standard error: a test may be capturing standard output.
      std::fputs("the follower did not return within 30 s of its stop\n", stderr);
      std::abort();
    }
    thread_.join();
  }
  bool WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool Ended() const { return ended_.load(); }
  agent::StopSignal& Signal() { return stop_; }

 private:
  agent::StopSignal stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;  // last: starts after the members it uses
};

}  // namespace testsupport
