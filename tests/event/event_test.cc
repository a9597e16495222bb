/*
 * Pins down the exact text the event code produces: timestamps, the fields an event holds, and the
 * JSON for strings, event lists and heartbeats. Expected values are compared byte for byte, so a
 * change in trimming, escaping or key order shows up here. Each test builds its own events and
 * shares no state with the others.
 */
#include "agents/common/event/event.h"

#include <gtest/gtest.h>

#include "agents/common/event/json_writer.h"

namespace agent {
namespace {

using namespace std::chrono;

TEST(Timestamp, FractionTrimmedAndOmittedAtWholeSecond) {
  struct Case {
    std::int64_t secs;
    std::int32_t nanos;
    const char* want;
  };
  // Nanoseconds count forward from the second even before 1970: -30627500277 with 10 gives
  // 01:02:03.00000001, not an instant before 01:02:03. Only trailing zeros go, so 100 keeps seven
  // digits.
  for (auto [secs, nanos, want] : {
           Case{1740830400, 500000000, "2025-03-01T12:00:00.5Z"},
           Case{1740830400, 120000000, "2025-03-01T12:00:00.12Z"},
           Case{1740830400, 0, "2025-03-01T12:00:00Z"},
           Case{1740830400, 100, "2025-03-01T12:00:00.0000001Z"},
           Case{1740830400, 999999999, "2025-03-01T12:00:00.999999999Z"},
           Case{0, 1, "1970-01-01T00:00:00.000000001Z"},
           Case{951782400, 0, "2000-02-29T00:00:00Z"},
           Case{-1, 0, "1969-12-31T23:59:59Z"},
           Case{-30627500277, 10, "0999-06-15T01:02:03.00000001Z"},
           Case{253402300800, 0, "10000-01-01T00:00:00Z"},
           Case{-62167219201, 0, "-0001-12-31T23:59:59Z"},
       }) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatTimestamp(secs, nanos), want);
  }
  // The sum is in nanoseconds, so it converts implicitly only where system_clock ticks that
  // finely, as in libstdc++.
  EXPECT_EQ(FormatTimestamp(system_clock::time_point(seconds(1740830400) + nanoseconds(100))),
            "2025-03-01T12:00:00.0000001Z");
}

TEST(Event, NewEventStoresTimeChannelProvider) {
  Event e = NewEventAt(system_clock::time_point(seconds(1740830400)), "", "");
  // Empty channel and provider still count as fields. ASSERT ends the test here on a mismatch,
  // before the pointers below are dereferenced.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(*e.GetText("@timestamp"), "2025-03-01T12:00:00Z");
  EXPECT_EQ(*e.GetText("Channel"), "");
  EXPECT_EQ(*e.GetText("Provider"), "");
}

TEST(Event, SetFiltersAbsentAndEmptyText) {
  Event e;
  e.Set("k", "first");
  e.Set("k", "");
  // Neither empty text nor an absent optional erases or overwrites the earlier value.
  e.Set("k", std::optional<EventValue>{});
  EXPECT_EQ(*e.GetText("k"), "first");
  e.Set("k", "second");
  EXPECT_EQ(*e.GetText("k"), "second");
  // Zero, a single space and an empty list are real values and are kept; only empty text and
  // absent values are skipped.
  e.Set("zero", 0);
  e.Set("blank", " ");
  e.Set("list", std::vector<std::string>{});
  EXPECT_EQ(std::get<std::int64_t>(*e.Get("zero")), 0);
  EXPECT_EQ(*e.GetText("blank"), " ");
  EXPECT_TRUE(std::get<std::vector<std::string>>(*e.Get("list")).empty());
  e.Set("empty", "");
  EXPECT_EQ(e.Get("empty"), nullptr);
}

TEST(Event, SetAgentStoresEmptyTexts) {
  Event e = NewEvent("c", "p");
  // Unlike Set, this path keeps empty strings, so the keys exist even when nothing is known.
  e.SetAgent("", "openwrt", "");
  EXPECT_EQ(*e.GetText("agent.id"), "");
  EXPECT_EQ(*e.GetText("agent.os"), "openwrt");
  EXPECT_EQ(*e.GetText("Computer"), "");
  e.Store("@timestamp", "2024-01-01T00:00:00Z");
  EXPECT_EQ(*e.GetText("@timestamp"), "2024-01-01T00:00:00Z");
}

TEST(JSONWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  // Malformed UTF-8 yields one U+FFFD per bad byte: the cut-off pair e2 82 gives two, the encoded
  // surrogate ed a0 80 three. The control-character input passes its length, 4, because it starts
  // with a NUL.
  for (const auto& [in, want] : std::vector<Case>{
           {"plain", R"("plain")"},
           {"q\"b\\", R"("q\"b\\")"},
           {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           {"<a>&", R"("\u003ca\u003e\u0026")"},
           {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
           {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
            "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
           {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
           {"a\xffz", "\"a\xef\xbf\xbdz\""},
           {"\xc3", "\"\xef\xbf\xbd\""},
           {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
           {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
           {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
           {"/", R"("/")"},
       }) {
    SCOPED_TRACE(in);
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JSONWriter, EventKeysSortedByByte) {
  Event e;
  e.Store("src_port", std::int64_t{-5});
  e.Store("agent.os", "openwrt");
  e.Store("@timestamp", "T");
  e.Store("Computer", "");
  e.Store("rule.attack_tactics", std::vector<std::string>{"a", "<"});
  e.Store("Channel", "c");
  // Keys are inserted out of order and come out by byte value: '@' (0x40), 'C' (0x43), then 'a'
  // (0x61).
  EXPECT_EQ(EncodeEvents(std::vector<Event>{e, Event{}}),
            R"([{"@timestamp":"T","Channel":"c","Computer":"","agent.os":"openwrt",)"
            R"("rule.attack_tactics":["a","\u003c"],"src_port":-5},{}])");
  EXPECT_EQ(EncodeEvents(std::vector<Event>{}), "[]");
  EXPECT_EQ(EncodeHeartbeat("r1", "openwrt"), R"({"agent.id":"r1","agent.os":"openwrt"})");
}

}  // namespace
}  // namespace agent
