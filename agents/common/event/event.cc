#include "agents/common/event/event.h"

#include <chrono>
#include <cstdint>
#include <utility>

namespace agent {

namespace {

// Key equality without a call: every Store compares its key with all the keys
// before it, which as a call to compare (and memcmp, a plain loop in musl)
// each was the larger part of building an event on the routers.
bool sameKey(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

void Event::Store(std::string_view key, EventValue value) {
  for (auto& e : entries_) {
    if (sameKey(e.key, key)) {
      e.value = std::move(value);
      return;
    }
  }
  if (entries_.empty()) entries_.reserve(24);  // the largest events carry 23 keys
  entries_.emplace_back(std::string(key), std::move(value));
}

const EventValue* Event::Get(std::string_view key) const {
  for (const auto& e : entries_)
    if (sameKey(e.key, key)) return &e.value;
  return nullptr;
}

const std::string* Event::GetText(std::string_view key) const {
  const EventValue* v = Get(key);
  return v ? std::get_if<std::string>(v) : nullptr;
}

std::string FormatTimestamp(std::int64_t unixSeconds, std::int32_t nanos) {
  using namespace std::chrono;
  // The day and the second of the day. On a 32-bit CPU, where a 64-bit
  // division is a library call, they come from 32-bit divisions between 1970
  // and 2106 (every clock and Suricata time stamp).
  constexpr bool k32BitCPU = sizeof(void*) < 8;
  sys_days date;
  std::uint32_t secs;
  if (k32BitCPU && unixSeconds >= 0 && unixSeconds <= std::int64_t{UINT32_MAX}) {
    const auto s = static_cast<std::uint32_t>(unixSeconds);
    date = sys_days{days{s / 86400}};
    secs = s % 86400;
  } else {
    // floor, not a cast: a second before the epoch belongs to 1969-12-31.
    const sys_seconds t{seconds{unixSeconds}};
    date = floor<days>(t);
    secs = static_cast<std::uint32_t>((t - date).count());
  }
  const year_month_day ymd{date};
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month()), day = static_cast<unsigned>(ymd.day());
  const auto hh = static_cast<unsigned>(secs / 3600), mm = static_cast<unsigned>(secs / 60 % 60),
             ss = static_cast<unsigned>(secs % 60);
  // Formatted by hand into one buffer: every event carries a timestamp, and
  // this way it costs one allocation and no printf.
  char buf[40];
  char* p = buf;
  unsigned y = static_cast<unsigned>(year < 0 ? -year : year);
  if (year < 0) *p++ = '-';
  char digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + y % 10);
    y /= 10;
  } while (y != 0);
  for (int i = n; i < 4; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  for (const auto& [sep, v] :
       {std::pair{'-', month}, {'-', day}, {'T', hh}, {':', mm}, {':', ss}}) {
    *p++ = sep;
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  if (nanos != 0) {
    // Nine digits, trailing zeros dropped.
    char frac[9];
    auto v = static_cast<unsigned>(nanos);
    for (int i = 8; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = frac[i];
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  // On a 32-bit CPU the remainder by a multiplication: another 64-bit
  // division would be another library call. Elsewhere the division gives it.
  std::int64_t frac = sizeof(void*) < 8 ? ns - secs * 1000000000 : ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return FormatTimestamp(secs, static_cast<std::int32_t>(frac));
}

Event NewEventStamped(std::string timestamp, std::string_view channel, std::string_view provider) {
  Event e;
  e.Store("@timestamp", std::move(timestamp));
  e.Store("Channel", std::string(channel));
  e.Store("Provider", std::string(provider));
  return e;
}

Event NewEventAt(std::chrono::system_clock::time_point now, std::string_view channel,
                 std::string_view provider) {
  return NewEventStamped(FormatTimestamp(now), channel, provider);
}

Event NewEvent(std::string_view channel, std::string_view provider) {
  return NewEventAt(std::chrono::system_clock::now(), channel, provider);
}

}  // namespace agent
