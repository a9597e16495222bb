#pragma once
// The waits between the attempts of something that keeps failing (a batch the
// collector refuses, a `logread` that ends): 1 s after the first failure,
// doubling up to 60 s, and the text the log shows for such a wait. Plain
// values and pure functions: no thread, no clock, nothing that can fail.
#include <chrono>
#include <string>

namespace agent {

// The wait after the n-th failure in a row: 1s doubling to 60s.
std::chrono::seconds backoffAfter(int failures);

// A series of failures and its waits (backoffAfter of 1, 2, 3 ...). An attempt
// that ran longer than `longRun` before it failed had worked for a while, so
// the series starts again at 1 s.
class Backoff {
 public:
  explicit Backoff(std::chrono::nanoseconds longRun = std::chrono::nanoseconds::max())
      : longRun_(longRun) {}

  // The wait after an attempt that failed after running for `run` (zero for
  // one that failed at once).
  std::chrono::seconds After(std::chrono::nanoseconds run = std::chrono::nanoseconds::zero());

 private:
  std::chrono::nanoseconds longRun_;
  int failures_ = 0;
};

// A duration as text: 1s, 32s, 1m0s, 1h2m3s, 1.5s, 250ms.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace agent
