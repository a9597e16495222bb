#include "agents/common/event.h"

#include <cstdio>

namespace agent {

void Event::Store(std::string_view key, EventValue value) {
  for (auto& e : entries_) {
    if (e.key == key) {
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

namespace {

// Days since 1970-01-01 to civil date (proleptic Gregorian).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string FormatTimestamp(std::int64_t unixSeconds, std::int32_t nanos) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  char buf[64];
  int n;
  const int hh = static_cast<int>(secs / 3600), mm = static_cast<int>(secs / 60 % 60),
            ss = static_cast<int>(secs % 60);
  if (year >= 0) {
    n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                      static_cast<long long>(year), month, day, hh, mm, ss);
  } else {
    n = std::snprintf(buf, sizeof buf, "-%04lld-%02u-%02uT%02d:%02d:%02d",
                      static_cast<long long>(-year), month, day, hh, mm, ss);
  }
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(nanos));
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
