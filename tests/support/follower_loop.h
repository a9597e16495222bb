#pragma once
// Test support: a follower (a coroutine that runs until it is stopped or its
// source ends) on an event loop of its own, run by a thread of its own, as the
// agent runs it on its one loop. Stop() emits the terminal cancellation that
// main emits at shutdown and waits for the follower's return; a follower that
// does not return within 30 s of its stop aborts the run rather than hanging
// it. The follower's callbacks (its sink, its offset setter) run on the loop's
// thread. Header-only.
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agents/common/event/event.h"
#include "agents/common/loop/loop.h"

namespace testsupport {

class FollowerLoop {
 public:
  using Body = std::function<boost::asio::awaitable<void>()>;

  // Starts body() on the loop; afterEnd runs there once the follower has
  // returned.
  explicit FollowerLoop(Body body, std::function<void()> afterEnd = {}) {
    namespace asio = boost::asio;
    asio::co_spawn(io_, std::move(body),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this, afterEnd = std::move(afterEnd)](std::exception_ptr e) {
                         if (e) agent::agentLog.FatalEscaped("follower", e);
                         {
                           std::lock_guard lock(mu_);
                           done_ = true;
                         }
                         ended_.store(true);
                         cv_.notify_all();
                         if (afterEnd) afterEnd();
                       }));
    thread_ = std::thread([this] { io_.run(); });
  }
  // Tests wait for the return themselves where it matters; here the stop
  // only ends what a test (or a failed one) left running.
  ~FollowerLoop() { Stop(); }
  FollowerLoop(const FollowerLoop&) = delete;
  FollowerLoop& operator=(const FollowerLoop&) = delete;

  // Stops the follower, as main does at shutdown, and waits for its return.
  void Stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    if (!WaitDone(std::chrono::seconds(30))) {
      // Standard error: a test may be capturing standard output.
      std::fputs("the follower did not return within 30 s of its stop\n", stderr);
      std::abort();
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool Ended() const { return ended_.load(); }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  boost::asio::cancellation_signal stop_;  // emitted on the loop's thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;  // last: starts after the members it uses
};

// An EventSink that hands each event to a plain function, at once.
inline agent::EventSink syncSink(std::function<void(agent::Event&&)> fn) {
  return [fn = std::move(fn)](agent::Event&& e) -> boost::asio::awaitable<void> {
    fn(std::move(e));
    co_return;
  };
}

}  // namespace testsupport
