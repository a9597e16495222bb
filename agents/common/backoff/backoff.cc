/*
 * Turns a count of consecutive failures into a wait, and a duration into log text. Backoff keeps
 * the running count between calls and passes it to the stateless backoffAfter, while durationText
 * stands apart.
 */
#include "agents/common/backoff/backoff.h"

#include <algorithm>
#include <cstdint>

namespace agent {

using namespace std::chrono;

namespace {

// From this failure on the wait is the cap; counting stops there.
constexpr int kCappedAfter = 7;

}  // namespace

seconds backoffAfter(int failures) {
  if (failures >= kCappedAfter) return 60s;
  // Failure 1 shifts by 0 and gives 1 s, failure 6 gives 32 s; zero or negative counts also give 1
  // s, as a negative shift would be undefined.
  return seconds(std::int64_t{1} << std::max(failures - 1, 0));
}

seconds Backoff::After(nanoseconds run) {
  if (run > longRun_) failures_ = 0;
  failures_ = std::min(failures_ + 1, kCappedAfter);
  return backoffAfter(failures_);
}

std::string durationText(nanoseconds d) {
  if (d == 0ns) return "0s";
  std::string sign = d < 0ns ? "-" : "";
  // Negated as unsigned: -d.count() overflows for the most negative value.
  const auto raw = static_cast<std::uint64_t>(d.count());
  const std::uint64_t u = d < 0ns ? 0 - raw : raw;
  auto fraction = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = std::to_string(v / unit);
    std::uint64_t rest = v % unit;
    if (rest) {
      // Adding unit keeps leading zeros: 1050000 ns in ms leaves 50000, then 1050000, "050000" and
      // finally "1.05".
      std::string digits = std::to_string(rest + unit).substr(1);  // zero-padded
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  std::uint64_t secsWhole = u / 1000000000;
  std::uint64_t h = secsWhole / 3600, m = secsWhole / 60 % 60;
  // Seconds within the minute, fraction included: 3723.5 s gives "1h2m3.5s".
  std::string secs = fraction(u % 60000000000ULL, 1000000000) + "s";
  if (h) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + secs;
  if (secsWhole >= 60) return sign + std::to_string(m) + "m" + secs;
  return sign + secs;
}

}  // namespace agent
