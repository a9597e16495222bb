#pragma once
// A one-shot broadcast signal: Fire() wakes every waiter at once and for good.
// Safe from any thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace agent {

class StopSignal {
 public:
  void Fire() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& cb : callbacks) cb();
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // Waits until the signal fires or the deadline passes; true if it fired.
  template <class Clock, class Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return fired_; });
  }

  // Runs `cb` once when the signal fires (at once if it already has), on the
  // firing thread.
  void OnFire(std::function<void()> cb) {
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        callbacks_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace agent
