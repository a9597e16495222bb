#pragma once
// Test support: the events a source hands to its sink, recorded on the
// source's thread and read from the test's. A recorder made to hold blocks
// the first event until Release(), as a full batcher queue would.
// Header-only.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/event.h"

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
  std::function<void(agent::Event&&)> Sink() {
    return [this](agent::Event&& e) { Record(std::move(e)); };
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
};

}  // namespace testsupport
