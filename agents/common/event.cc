/*
 * Keeps an event's entries in a vector searched front to back, and renders the UTC time text that
 * a new event starts with. NewEvent passes the current clock to NewEventAt, which formats it and
 * stores the first three entries; later ones go through Store as well. Get and GetText return
 * pointers into that vector, so a Store that adds a key can invalidate them.
 */
#include "agents/common/event.h"

#include <chrono>
#include <cstdio>

namespace agent {

void Event::Store(std::string_view key, EventValue value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      // The entry keeps its place, so replacing a value does not change the insertion order.
      e.value = std::move(value);
      return;
    }
  }
  if (entries_.empty()) entries_.reserve(24);  // the largest events carry 23 keys
  entries_.push_back(Entry{std::string(key), std::move(value)});
}

const EventValue* Event::Get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

const std::string* Event::GetText(std::string_view key) const {
  const EventValue* v = Get(key);
  return v ? std::get_if<std::string>(v) : nullptr;
}

std::string FormatTimestamp(std::int64_t unixSeconds, std::int32_t nanos) {
  using namespace std::chrono;
  // floor, not a cast: a second before the epoch belongs to 1969-12-31.
  const sys_seconds t{seconds{unixSeconds}};
  const sys_days date = floor<days>(t);
  const year_month_day ymd{date};
  // Never negative, since date was floored: -1 gives 1969-12-31 and 86399, hence 23:59:59.
  const auto secs = static_cast<std::int64_t>((t - date).count());
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month()), day = static_cast<unsigned>(ymd.day());
  char buf[64];
  int n;
  const int hh = static_cast<int>(secs / 3600), mm = static_cast<int>(secs / 60 % 60),
            ss = static_cast<int>(secs % 60);
  if (year >= 0) {
    n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                      static_cast<long long>(year), month, day, hh, mm, ss);
  } else {
    // The sign is written apart because %04 would count it in the width: year -5 becomes "-0005".
    n = std::snprintf(buf, sizeof buf, "-%04lld-%02u-%02uT%02d:%02d:%02d",
                      static_cast<long long>(-year), month, day, hh, mm, ss);
  }
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(nanos));
    // The point and nine digits: 120000000 is cut to ".12". A nonzero digit stops the loop.
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  out.push_back('Z');
  return out;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so -1 ns gives 0 and -1; borrowing a second makes that -1 and
  // 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return FormatTimestamp(secs, static_cast<std::int32_t>(frac));
}

Event NewEventAt(std::chrono::system_clock::time_point now, std::string_view channel,
                 std::string_view provider) {
  Event e;
  e.Store("@timestamp", FormatTimestamp(now));
  e.Store("Channel", std::string(channel));
  e.Store("Provider", std::string(provider));
  return e;
}

Event NewEvent(std::string_view channel, std::string_view provider) {
  return NewEventAt(std::chrono::system_clock::now(), channel, provider);
}

}  // namespace agent
