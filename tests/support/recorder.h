#pragma once
// Test support: the events a source hands to its sink, recorded on the
// source's thread (its loop's) and read from the test's. A recorder made to
// hold keeps the events from being recorded until Release(): Record() and
// Sink() block the source's thread meanwhile; WaitingSink() suspends the
// submitting coroutine instead, as the batcher's Submit does while delivery
// has no room, and lets it go at its stop too. Header-only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/event/event.h"
#include "agents/common/loop/clock.h"
#include "agents/common/loop/loop.h"
#include "tests/support/follower_loop.h"

namespace testsupport {

class EventRecorder {
 public:
  explicit EventRecorder(bool holdFirst = false) : hold_(holdFirst) {}

  // Takes one event; blocks while held.
  void Record(agent::Event&& e) {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Record() as an EventSink: a hold blocks the loop that runs the source.
  agent::EventSink Sink() {
    return syncSink([this](agent::Event&& e) { Record(std::move(e)); });
  }
  // An EventSink that, while the recorder holds, suspends the submitting
  // coroutine on its loop until Release() or the coroutine's stop, and then
  // records the event. After the stop it records at once: nothing awaited
  // then could be cancelled any more.
  agent::EventSink WaitingSink() {
    return [this](agent::Event&& e) -> boost::asio::awaitable<void> {
      agent::Event event = std::move(e);
      const bool stopped = co_await agent::stopRequested();
      auto timer = std::make_shared<agent::Timer>(co_await boost::asio::this_coro::executor,
                                                  agent::Clock::time_point::max());
      bool wait = false;
      {
        std::lock_guard lock(mu_);
        entered_ = true;
        wait = hold_ && !stopped;
        if (wait) waiting_.push_back(timer);
        cv_.notify_all();
      }
      if (wait) (void)co_await timer->async_wait(agent::kAwaitTuple);
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    };
  }

  // Waits until an event was handed over (held or not).
  bool WaitEntered(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_; });
  }
  // Waits until n events are recorded.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
    // A waiting sink's timer is its loop's to cancel.
    for (const std::weak_ptr<agent::Timer>& w : std::exchange(waiting_, {}))
      if (auto timer = w.lock()) {
        auto ex = timer->get_executor();
        boost::asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
      }
  }

  std::size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<agent::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Each event's text under `key`, or `missing` where it has none.
  std::vector<std::string> Texts(std::string_view key, const std::string& missing = "<none>") {
    std::vector<std::string> out;
    for (const agent::Event& e : Events()) {
      const std::string* text = e.GetText(key);
      out.push_back(text ? *text : missing);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  bool entered_ = false;
  std::vector<agent::Event> events_;
  // The timers that waiting sinks wait on, owned by their coroutines.
  std::vector<std::weak_ptr<agent::Timer>> waiting_;
};

}  // namespace testsupport
