#include "agents/common/delivery/batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <ctime>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "agents/common/base/log.h"
#include "agents/common/clock/clock_step.h"
#include "agents/common/event/json_writer.h"
#include "tests/support/log_file.h"
#include "tests/support/test_clock.h"

namespace agent {
namespace {

using namespace std::chrono;
using testsupport::TestClock;
using Batches = std::vector<std::vector<int>>;

// Untried batches that the batcher holds while the client has shown nothing
// of the link (or has no window, as these tests' senders).
constexpr int kUntriedAtBase = Batcher::kUntriedPerRequest * Client::kBaseActiveRequests;

// The numbers of the events of an encoded batch, as these tests fill them:
// "n":<int>.
std::vector<int> numbersOf(const std::string& body) {
  std::vector<int> out;
  static const std::regex member(R"("n":(-?\d+)[,}])");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), member);
       it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

Event numbered(int i) {
  Event e;
  e.Store("n", std::int64_t{i});
  return e;
}

Config config(int batchSize, int batchSecs, int heartbeatSecs) {
  Config c;
  c.BatchSize = batchSize;
  c.BatchIntervalSecs = batchSecs;
  c.HeartbeatIntervalSecs = heartbeatSecs;
  return c;
}

SendOutcome refused() {
  SendOutcome o;
  o.kind = SendOutcome::Kind::kRefused;
  o.path = "/v1/events";
  o.status = 503;
  o.reason = "Service Unavailable";
  return o;
}

// The collector of a test, on the test's own loop: it answers every request
// at once (accepting, or refusing while `failing`), or, while `holding`,
// keeps each batch until the test answers it.
class FakeServer {
 public:
  explicit FakeServer(asio::io_context& io) : io_(io) {}

  Sender sender() {
    return Sender{[this](const Batch& b) -> asio::awaitable<SendOutcome> {
                    ++attempts;
                    sent += b.events;
                    auto body = b.body;
                    SendOutcome outcome = failing ? failure : SendOutcome{};
                    if (holding) {
                      auto wait = std::make_shared<Held>(io_);
                      held_.push_back(wait);
                      (void)co_await wait->timer.async_wait(kAwaitTuple);
                      outcome = wait->answer;
                    }
                    if (outcome.Accepted()) {
                      bodies.push_back(*body);
                      batches.push_back(numbersOf(*body));
                      EXPECT_EQ(batches.back().size(), b.events);
                    }
                    // As the client does, the request lets go of the body before it
                    // answers: the batcher may then reuse its text.
                    body.reset();
                    co_return outcome;
                  },
                  [this]() -> asio::awaitable<SendOutcome> {
                    ++heartbeats;
                    co_return heartbeatFailing ? failure : SendOutcome{};
                  },
                  [this] { return inFlight; }};
  }

  // Answers the oldest batch held; false when none is.
  bool answer(SendOutcome outcome = {}) {
    if (held_.empty()) return false;
    held_.front()->answer = std::move(outcome);
    held_.front()->timer.cancel();
    held_.pop_front();
    return true;
  }
  std::size_t held() const { return held_.size(); }
  std::size_t delivered() const {
    std::size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }

  bool failing = false, holding = false, heartbeatFailing = false;
  SendOutcome failure = refused();  // what a failing request ends in
  Client::InFlight inFlight;        // what the "client" lets be under way
  int attempts = 0, heartbeats = 0;
  std::size_t sent = 0;  // events, over every attempt
  Batches batches;       // accepted, in the order they were accepted
  std::vector<std::string> bodies;

 private:
  struct Held {
    explicit Held(asio::io_context& io) : timer(io, Clock::time_point::max()) {}
    Timer timer;
    SendOutcome answer;
  };
  asio::io_context& io_;
  std::deque<std::shared_ptr<Held>> held_;
};

void settle(asio::io_context& io) { testsupport::runReady(io); }

// Submits `count` numbered events from a coroutine of their own, as a source
// does, counting those whose Submit returned.
void produce(asio::io_context& io, std::shared_ptr<Batcher> b, int count, int& submitted,
             std::function<Event(int)> make = numbered) {
  asio::co_spawn(
      io,
      [b, count, &submitted, make]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          co_await b->Submit(make(i));
          ++submitted;
        }
      },
      asio::detached);
}

// Submits numbered events 0, 1, ... with these tickets, from a coroutine of
// their own. (The tickets are named: GCC 12 destroys an aggregate temporary
// of a co_await expression twice.)
void submitWithTickets(asio::io_context& io, std::shared_ptr<Batcher> b,
                       const std::vector<Ticket>& tickets) {
  asio::co_spawn(
      io,
      [b, &tickets]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < tickets.size(); ++i)
          co_await b->Submit(numbered(static_cast<int>(i)), tickets[i]);
      },
      asio::detached);
}

bool delivered(asio::io_context& io, Batcher& b, Clock::duration within) {
  bool result = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await b.WaitDelivered(Clock::now() + within); },
      asio::detached);
  settle(io);
  return result;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

// ---------------------------------------------------------------------------
// The assembler on its own

TEST(BatchAssembler, CutsAtBatchSizeAndEncodesEveryEventOnce) {
  struct Case {
    std::size_t batchSize;
    int events;
    Batches want;  // cut when full, then whatever is left
  };
  for (const Case& c : {Case{1, 2, {{0}, {1}}}, Case{3, 7, {{0, 1, 2}, {3, 4, 5}, {6}}},
                        Case{0, 1, {{0}}}, Case{5, 0, {}}}) {
    SCOPED_TRACE(c.batchSize);
    BatchAssembler a(c.batchSize, 2);
    Batches got;
    for (int i = 0; i < c.events; ++i)
      if (a.Append(numbered(i))) got.push_back(numbersOf(*a.TakeBatch().batch->body));
    if (auto last = a.TakeBatch(); last.batch) got.push_back(numbersOf(*last.batch->body));
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(a.Empty());
    EXPECT_EQ(a.TakeBatch().batch, nullptr);  // nothing left to cut
  }
}

TEST(BatchAssembler, TicketsBecomeRunsPerSource) {
  int calls = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> a, c;
  auto toA = std::make_shared<const AcceptedFn>([&](std::uint64_t f, std::uint64_t l) {
    a.emplace_back(f, l);
    ++calls;
  });
  auto toC = std::make_shared<const AcceptedFn>([&](std::uint64_t f, std::uint64_t l) {
    c.emplace_back(f, l);
    ++calls;
  });
  BatchAssembler asm_(100, 2);
  asm_.Append(numbered(0), Ticket{toA, 10});
  asm_.Append(numbered(1), Ticket{toA, 11});
  asm_.Append(numbered(2));  // no ticket: does not split A's run
  asm_.Append(numbered(3), Ticket{toA, 12});
  asm_.Append(numbered(4), Ticket{toC, 0});
  asm_.Append(numbered(5), Ticket{toA, 14});  // a number skipped: a run of its own
  auto cut = asm_.TakeBatch();
  ASSERT_EQ(cut.batch->runs.size(), 3u);
  EXPECT_EQ(calls, 0);  // nothing is told before the batch is accepted
  cut.batch->Acknowledge();
  using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(a, (Runs{{10, 12}, {14, 14}}));
  EXPECT_EQ(c, (Runs{{0, 0}}));
}

TEST(BatchAssembler, ReusesOnlyTextsNoRequestHolds) {
  BatchAssembler a(1, 1);
  a.Append(numbered(1));
  auto first = a.TakeBatch();
  std::shared_ptr<std::string> held = first.text;  // a request still holds it
  first.batch.reset();
  a.Recycle(std::move(first.text));
  EXPECT_EQ(a.Spares(), 0u);
  a.Recycle(std::move(held));  // the last reference now
  EXPECT_EQ(a.Spares(), 1u);
  a.Append(numbered(2));
  auto second = a.TakeBatch();
  EXPECT_EQ(*second.batch->body, R"([{"n":2}])");  // nothing of the old text is left
  a.Recycle(std::move(second.text));
  second.batch.reset();
  a.DropSpares();
  EXPECT_EQ(a.Spares(), 0u);
}

// ---------------------------------------------------------------------------
// The batcher on a loop

TEST(Batcher, CutsBySizeAndOnStop) {
  // Whether the ticks run or not, a full batch is cut at once and the stop
  // cuts the rest.
  for (bool run : {true, false}) {
    SCOPED_TRACE(run);
    asio::io_context io;
    TestClock clock(io);
    FakeServer server(io);
    auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(3, 100, 100));
    if (run) b->Run();
    int submitted = 0;
    produce(io, b, 7, submitted);
    settle(io);
    EXPECT_EQ(submitted, 7);
    EXPECT_EQ(server.batches, (Batches{{0, 1, 2}, {3, 4, 5}}));
    b->Stop();
    EXPECT_TRUE(delivered(io, *b, 1s));
    EXPECT_EQ(server.batches, (Batches{{0, 1, 2}, {3, 4, 5}, {6}}));
    EXPECT_EQ(b->pendingEvents(), 0);
    EXPECT_EQ(server.heartbeats, 0);
  }
}

TEST(Batcher, StopLetsWaitingSourcesGoAndTakesNothingAfter) {
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.holding = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(1, 100, 100));
  int submitted = 0;
  produce(io, b, 20, submitted);
  settle(io);
  // Eight untried batches: the ninth event waits in its source.
  EXPECT_EQ(submitted, kUntriedAtBase);
  b->Stop();
  settle(io);
  // The waiting Submit ended without its event, and so does every later one.
  EXPECT_EQ(submitted, 20);
  while (server.answer()) settle(io);
  EXPECT_TRUE(delivered(io, *b, 1s));
  EXPECT_EQ(server.delivered(), static_cast<std::size_t>(kUntriedAtBase));
}

TEST(Batcher, BatchTickCutsPartialBatchAndHeartbeatWaitsOneInterval) {
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(100, 2, 3));
  b->Run();  // the timers' phase counts from here
  int submitted = 0;
  produce(io, b, 2, submitted);
  settle(io);
  // (The test clock runs on with real time beside what Advance adds: the
  // steps stop well short of a tick, so that a slow machine or an emulator
  // cannot make one due.)
  clock.Advance(1500ms);
  settle(io);
  EXPECT_TRUE(server.batches.empty());
  EXPECT_EQ(server.heartbeats, 0);  // not at start
  clock.Advance(500ms);
  settle(io);
  EXPECT_EQ(server.batches, (Batches{{0, 1}}));
  // A tick shortly after a cut sends only what came since.
  asio::co_spawn(io, b->Submit(numbered(7)), asio::detached);
  // The heartbeat one interval after the start; the next batch tick (4s)
  // keeps the phase of the first.
  clock.Advance(1s);
  settle(io);
  EXPECT_EQ(server.heartbeats, 1);
  EXPECT_EQ(server.batches.size(), 1u);
  clock.Advance(1s);
  settle(io);
  EXPECT_EQ(server.batches, (Batches{{0, 1}, {7}}));
  // Ticks with an empty buffer send nothing; missed ticks fold into one.
  clock.Advance(10s);
  settle(io);
  EXPECT_EQ(server.heartbeats, 2);
  EXPECT_EQ(server.batches.size(), 2u);
  b->Stop();
  EXPECT_TRUE(delivered(io, *b, 1s));
}

TEST(Batcher, RetriesWithBackoffAndLogs) {
  testsupport::LogFile log;
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.failing = server.heartbeatFailing = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(2, 100, 1));
  b->Run();
  int submitted = 0;
  produce(io, b, 2, submitted);
  settle(io);
  const std::vector<std::string> want = {"1s",  "2s",   "4s",   "8s",  "16s",
                                         "32s", "1m0s", "1m0s", "1m0s"};
  const std::vector<seconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (size_t k = 0; k < waits.size(); ++k) {
    ASSERT_EQ(server.attempts, static_cast<int>(k) + 1);
    // Well short of the wait, nothing is sent again.
    clock.Advance(milliseconds(waits[k]) / 2);
    settle(io);
    EXPECT_EQ(server.attempts, static_cast<int>(k) + 1);
    clock.Advance(milliseconds(waits[k]) / 2);
    settle(io);
  }
  server.failing = false;
  clock.Advance(60s);
  settle(io);
  EXPECT_EQ(server.batches, (Batches{{0, 1}}));
  b->Stop();
  EXPECT_TRUE(delivered(io, *b, 1s));
  const auto lines = log.Lines();
  const auto sends = linesStartingWith(lines, "send failed");
  ASSERT_EQ(sends.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(sends[i], "send failed (2 events), retrying in " + want[i] + ": " + refused().Text());
  EXPECT_FALSE(linesStartingWith(lines, "heartbeat failed: " + refused().Text()).empty());
}

TEST(Batcher, BoundsPendingEventsDuringOutageAndDeliversAllAfter) {
  testsupport::LogFile log;
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.failing = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(100, 1, 100));
  b->Run();
  const int total = 12000;
  int submitted = 0;
  produce(io, b, total, submitted);
  settle(io);
  // At the bound the source waits in Submit; timers and retries go on.
  EXPECT_EQ(b->pendingLimit(), 10000);
  EXPECT_EQ(b->pendingEvents(), 10000);
  EXPECT_EQ(submitted, 10000);
  EXPECT_EQ(linesStartingWith(log.Lines(), "delivery is behind: ").size(), 1u);
  EXPECT_EQ(linesStartingWith(log.Lines(), "delivery is behind: ")[0],
            "delivery is behind: 10000 events wait for the server; taking no new events until it "
            "accepts some");
  server.failing = false;
  // Batches are retried after their back-off; all arrive, once each.
  for (int i = 0; i < 200 && server.delivered() < static_cast<std::size_t>(total); ++i) {
    clock.Advance(1s);
    settle(io);
  }
  b->Stop();
  EXPECT_TRUE(delivered(io, *b, 1s));
  std::vector<int> seen(total, 0);
  for (const auto& batch : server.batches)
    for (int n : batch) ++seen[static_cast<size_t>(n)];
  for (int i = 0; i < total; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << i;
  EXPECT_EQ(linesStartingWith(log.Lines(), "delivery caught up: ").size(), 1u);
}

// With a server that is slow but healthy, a burst waits in its source: the
// batcher takes events for eight untried batches (the client sends four at
// a time), not up to the outage bound, and takes more as answers come.
TEST(Batcher, ABurstWaitsInItsSourceWhileTheServerIsBusy) {
  testsupport::LogFile log;
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.holding = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(10, 100, 100));
  b->Run();
  const int total = 1000;
  int submitted = 0;
  produce(io, b, total, submitted);
  settle(io);
  EXPECT_EQ(submitted, 80);
  EXPECT_EQ(b->pendingEvents(), 80);
  // Each answer lets one more batch in, accepted or not.
  server.answer();
  server.answer(refused());  // retried later: it no longer holds the source back
  settle(io);
  EXPECT_EQ(submitted, 100);
  EXPECT_EQ(b->pendingEvents(), 80 - 10 + 20);
  EXPECT_TRUE(linesStartingWith(log.Lines(), "delivery is behind").empty());
  // Answering everything as it comes lets the whole burst through.
  for (int i = 0; i < 10000 && (submitted < total || b->pendingEvents() > 0); ++i) {
    if (!server.answer()) clock.Advance(1s);  // the refused batch's retry
    settle(io);
  }
  EXPECT_EQ(submitted, total);
  b->Stop();
  EXPECT_TRUE(delivered(io, *b, 1s));
  EXPECT_EQ(server.sent, static_cast<size_t>(total) + 10);  // the refused batch went twice
}

// Large events make large batches, and then the bytes of the batches still
// waiting for their first answer bound the source before their number does:
// with 100 KB batches it waits after the one that passes 256 KiB.
TEST(Batcher, LargeBatchesHoldTheSourceByTheirBytes) {
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.holding = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(1, 100, 100));
  int submitted = 0;
  produce(io, b, 20, submitted, [](int i) {
    Event e = numbered(i);
    e.Store("t", std::string(100000, 'x'));
    return e;
  });
  settle(io);
  EXPECT_EQ(submitted, 3);
  // One answer frees 100 KB: one more batch.
  server.answer();
  settle(io);
  EXPECT_EQ(submitted, 4);
  EXPECT_EQ(server.held(), 3u);
  EXPECT_EQ(server.sent, 4u);
  while (submitted < 20 || server.held() > 0) {
    server.answer();
    settle(io);
  }
  b->Stop();
  EXPECT_TRUE(delivered(io, *b, 1s));
  EXPECT_EQ(server.delivered(), 20u);
}

// The bounds on untried batches are the client's limits as they are now:
// kUntriedPerRequest batches per request it lets run, and the bytes it
// lets be under way (the batch that passes them is the last taken).
TEST(Batcher, UntriedBoundsFollowTheClientsWindow) {
  struct Case {
    const char* name;
    Client::InFlight window;
    int batchSize;
    std::size_t eventBytes;
    int want;  // events taken while nothing is answered
  };
  const Case cases[] = {
      {"base limits, small events", {}, 10, 0, 80},
      {"more requests, small events", {10, Client::kBaseBytesInFlight}, 10, 0, 200},
      {"base limits, 100 KB events", {}, 1, 100000, 3},
      {"the most bytes, 100 KB events",
       {Client::kMaxActiveRequests, Client::kMaxBytesInFlight},
       1,
       100000,
       32},
      {"few requests, many bytes", {2, Client::kMaxBytesInFlight}, 1, 100000, 4},
      // Two await their answer however large: one at the collector, the
      // next on its way.
      {"batches larger than the bytes allowed", {4, 100000}, 1, 300000, Batcher::kMinUntried},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TestClock clock(io);
    FakeServer server(io);
    server.holding = true;
    server.inFlight = c.window;
    auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(c.batchSize, 100, 100));
    int submitted = 0;
    produce(io, b, 1000, submitted, [&](int i) {
      Event e = numbered(i);
      if (c.eventBytes > 0) e.Store("t", std::string(c.eventBytes, 'x'));
      return e;
    });
    settle(io);
    EXPECT_EQ(submitted, c.want);
    b->Stop();
    while (server.answer()) settle(io);
    EXPECT_TRUE(delivered(io, *b, 1s));
  }
}

// A window that grows while a source waits lets it go on at the next answer.
TEST(Batcher, AGrowingWindowLetsAWaitingSourceOn) {
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.holding = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(10, 100, 100));
  int submitted = 0;
  produce(io, b, 1000, submitted);
  settle(io);
  EXPECT_EQ(submitted, 80);
  // The answer that showed the client a far link: 16 requests, so 32
  // untried batches, of which 7 are held.
  server.inFlight = {16, Client::kMaxBytesInFlight};
  server.answer();
  settle(io);
  const int taken = submitted;
  EXPECT_EQ(taken, 80 + 250);
  EXPECT_EQ(server.held(), 32u);
  // Waiting sources end without their events at the stop.
  b->Stop();
  while (server.answer()) settle(io);
  EXPECT_TRUE(delivered(io, *b, 1s));
  EXPECT_EQ(server.delivered(), static_cast<std::size_t>(taken));
}

// The batcher reuses the texts of accepted batches. Events of every size
// passing through them, in batches of every size, must arrive as exactly
// their own encoding: nothing left over from an earlier, longer batch.
TEST(Batcher, ReusedBuffersCarryExactlyTheirOwnEvents) {
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(7, 100, 100));
  std::vector<Event> events;
  const auto make = [](int i) {
    Event e = numbered(i);
    // Long and short texts in turn, and batches that grow and shrink.
    e.Store("t", std::string(static_cast<size_t>((i * 131) % 1500 + (i / 7 % 3) * 2000), 'x'));
    return e;
  };
  for (int i = 0; i < 700; ++i) events.push_back(make(i));
  int submitted = 0;
  produce(io, b, 700, submitted, make);
  settle(io);
  b->Stop();
  EXPECT_TRUE(delivered(io, *b, 1s));
  ASSERT_EQ(server.bodies.size(), 100u);
  for (size_t k = 0; k < server.bodies.size(); ++k) {
    std::string want = "[";
    for (size_t i = 7 * k; i < 7 * k + 7; ++i) {
      if (i > 7 * k) want += ',';
      AppendEventJSON(want, events[i]);
    }
    want += ']';
    ASSERT_EQ(server.bodies[k], want) << "batch " << k;
  }
}

TEST(Batcher, WaitDeliveredGivesUpAtDeadline) {
  testsupport::LogFile log;
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.failing = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(1, 100, 100));
  b->Run();
  int submitted = 0;
  produce(io, b, 1, submitted);
  settle(io);
  ASSERT_EQ(server.attempts, 1);
  b->Stop();
  bool result = true, done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await b->WaitDelivered(Clock::now() + 500ms);
        done = true;
      },
      asio::detached);
  settle(io);
  EXPECT_FALSE(done);  // it waits
  clock.Advance(500ms);
  settle(io);
  EXPECT_TRUE(done);
  EXPECT_FALSE(result);
  EXPECT_EQ(b->pendingEvents(), 1);
  // Waiting again: the retry after 1 s is accepted, which ends the wait at once.
  server.failing = false;
  done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await b->WaitDelivered(Clock::now() + 10s);
        done = true;
      },
      asio::detached);
  clock.Advance(1s);
  settle(io);
  EXPECT_TRUE(done);
  EXPECT_TRUE(result);
}

TEST(Batcher, ReportsAcceptedTicketsPerSourceAndOnlyOnceAccepted) {
  testsupport::LogFile log;
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.failing = true;
  using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  Runs a, c;
  auto toA = std::make_shared<const AcceptedFn>(
      [&](std::uint64_t first, std::uint64_t last) { a.emplace_back(first, last); });
  auto toC = std::make_shared<const AcceptedFn>(
      [&](std::uint64_t first, std::uint64_t last) { c.emplace_back(first, last); });
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(4, 100, 100));
  b->Run();
  // Two sources with tickets and one without, interleaved; batch_size 4.
  const std::vector<Ticket> tickets = {
      {toA, 10}, {toA, 11}, {},                    // no ticket: does not split A's run
      {toA, 12}, {toC, 0},  {toA, 13}, {toA, 15},  // a number skipped: a run of its own
      {toC, 1}};
  submitWithTickets(io, b, tickets);
  settle(io);
  ASSERT_EQ(server.attempts, 2);
  // Nothing is reported while the collector refuses.
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(c.empty());
  server.failing = false;
  clock.Advance(1s);
  settle(io);
  b->Stop();
  EXPECT_TRUE(delivered(io, *b, 1s));
  std::sort(a.begin(), a.end());
  std::sort(c.begin(), c.end());
  EXPECT_EQ(a, (Runs{{10, 12}, {13, 13}, {15, 15}}));
  EXPECT_EQ(c, (Runs{{0, 0}, {1, 1}}));
}

// What the status shows of delivery: pending events and bytes, sent and
// failed batches, the current back-off and the last error, and each source's
// shipped count, which moves only once the collector has accepted.
TEST(Batcher, CountsWhatTheStatusShows) {
  testsupport::LogFile log;
  asio::io_context io;
  TestClock clock(io);
  FakeServer server(io);
  server.failing = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(2, 100, 100));
  b->Run();
  std::uint64_t shippedA = 0, shippedB = 0;
  const std::vector<Ticket> tickets = {
      {nullptr, 0, &shippedA}, {nullptr, 0, &shippedB}, {nullptr, 0, &shippedA}, {}};
  submitWithTickets(io, b, tickets);
  settle(io);
  DeliveryCounters c = b->Counters();
  EXPECT_EQ(c.pendingEvents, 4);
  EXPECT_EQ(c.pendingBytes,
            static_cast<std::int64_t>(2 * std::string(R"([{"n":0},{"n":1}])").size()));
  EXPECT_EQ(c.batchesSent, 0u);
  EXPECT_EQ(c.batchesFailed, 2u);
  EXPECT_EQ(c.backoffSeconds, 1);
  EXPECT_EQ(c.lastError, refused().Text());
  EXPECT_GT(c.lastErrorTime, 0);
  EXPECT_EQ(c.lastAccepted, 0);
  EXPECT_EQ(shippedA + shippedB, 0u);
  clock.Advance(1s);  // both fail again: the next wait is 2 s
  settle(io);
  EXPECT_EQ(b->Counters().backoffSeconds, 2);
  EXPECT_EQ(b->Counters().batchesFailed, 4u);
  server.failing = false;
  clock.Advance(2s);
  settle(io);
  c = b->Counters();
  EXPECT_EQ(c.pendingEvents, 0);
  EXPECT_EQ(c.pendingBytes, 0);
  EXPECT_EQ(c.batchesSent, 2u);
  EXPECT_EQ(c.backoffSeconds, 0);
  EXPECT_GT(c.lastAccepted, 0);
  EXPECT_EQ(c.lastError, refused().Text());  // the last one, still
  EXPECT_EQ(shippedA, 2u);
  EXPECT_EQ(shippedB, 1u);
  b->Stop();
}

// ---------------------------------------------------------------------------
// The wall clock: waiting for it, and dating events again once it is set

constexpr std::int64_t kBuilt = 1767225600;  // 2026-01-01T00:00:00Z, the floor
constexpr WallClock::time_point kTrueNow{seconds(kBuilt + 30 * 86400)};

SendOutcome notYetValid() {
  SendOutcome o;
  o.kind = SendOutcome::Kind::kTransport;
  o.path = "/v1/events";
  o.url = "https://collector.test:8443/v1/events";
  o.cause = "tls: failed to verify certificate: x509: certificate has expired or is not yet valid";
  o.certNotYetValid = true;
  return o;
}

// The "@timestamp" of every event of an encoded batch, in order.
std::vector<std::string> timestampsOf(const std::string& body) {
  std::vector<std::string> out;
  static const std::regex member(R"re(\{"@timestamp":"([^"]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), member);
       it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// The time of a "@timestamp" text.
WallClock::time_point timeOf(const std::string& text) {
  std::tm tm{};
  int nanosAt = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &nanosAt),
            6)
      << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string fraction = text.substr(static_cast<std::size_t>(nanosAt));
  long nanos = 0;
  if (fraction.starts_with('.')) {
    fraction = fraction.substr(1, fraction.size() - 2);  // the digits, without Z
    fraction.resize(9, '0');
    nanos = std::stol(fraction);
  }
  return WallClock::time_point(
      duration_cast<WallClock::duration>(seconds(::timegm(&tm)) + nanoseconds(nanos)));
}

Event stampedAt(WallClock::time_point t, int n) {
  Event e = NewEventAt(t, "OpenWRTLogread", "logread");
  e.Store("n", std::int64_t{n});
  return e;
}

TEST(BatchAssembler, RedatesTheEventsStampedByTheClockAndNothingElse) {
  const Clock::time_point steadyNow = Clock::now();
  const WallClock::time_point wrong = kTrueNow - days(400);
  BatchAssembler a(10, 2);
  // Read 5 s, 2.5 s and 1 ns before now; the second is an alert with a time
  // of its own. The new texts are longer, shorter and of the same length.
  a.Append(stampedAt(wrong, 0), {}, steadyNow - 5s);
  a.Append(NewEventStamped("2026-12-14T22:30:00.5Z", "Suricata", "suricata"));
  a.Append(stampedAt(wrong + 123ms, 2), {}, steadyNow - 2500ms);
  a.Append(stampedAt(wrong + 1ns, 3), {}, steadyNow - 1ns);
  BatchAssembler::Cut cut = a.TakeBatch();
  ASSERT_EQ(cut.undated.size(), 3u);
  const std::size_t before = cut.text->size();
  const std::ptrdiff_t grown = RedateEvents(*cut.text, cut.undated, kTrueNow, steadyNow);
  EXPECT_EQ(static_cast<std::ptrdiff_t>(cut.text->size() - before), grown);
  EXPECT_EQ(timestampsOf(*cut.batch->body),
            (std::vector<std::string>{FormatTimestamp(kTrueNow - 5s), "2026-12-14T22:30:00.5Z",
                                      FormatTimestamp(kTrueNow - 2500ms),
                                      FormatTimestamp(kTrueNow - 1ns)}));
  EXPECT_EQ(numbersOf(*cut.text), (std::vector<int>{0, 2, 3}));
  // Dated again after a second step, from the positions the first one left.
  const std::string once = *cut.text;
  (void)RedateEvents(*cut.text, cut.undated, kTrueNow + 1s, steadyNow + 1s);
  EXPECT_EQ(*cut.text, once);
  // Everything but the times is as the encoder wrote it.
  BatchAssembler right(10, 2);
  right.Append(stampedAt(kTrueNow - 5s, 0));
  right.Append(NewEventStamped("2026-12-14T22:30:00.5Z", "Suricata", "suricata"));
  right.Append(stampedAt(kTrueNow - 2500ms, 2));
  right.Append(stampedAt(kTrueNow - 1ns, 3));
  EXPECT_EQ(*cut.text, *right.TakeBatch().batch->body);
}

// Submits one event with a ticket, from a coroutine of its own.
void submitOne(asio::io_context& io, std::shared_ptr<Batcher> b, Event e, bool wallStamped) {
  asio::co_spawn(
      io,
      [b, e = std::move(e), wallStamped]() mutable -> asio::awaitable<void> {
        Ticket ticket;
        ticket.wallStamped = wallStamped;
        co_await b->Submit(std::move(e), std::move(ticket));
      },
      asio::detached);
}

TEST(Batcher, WaitsForTheClockQuietlyThenSendsAtTheStepWithTheTimesRight) {
  testsupport::LogFile log;
  asio::io_context io;
  TestClock clock(io);
  testsupport::TestWallClock wall(kTrueNow - days(400));
  ClockWatch watch(io.get_executor(), {kBuilt, /*kernelSynced=*/false, ""});
  FakeServer server(io);
  server.failing = server.heartbeatFailing = true;
  server.failure = notYetValid();
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(3, 100, 5));
  b->UseClock(watch);
  b->Run();
  submitOne(io, b, stampedAt(WallClock::now(), 0), true);
  Event alert = NewEventStamped("2026-12-14T22:30:00.5Z", "Suricata", "suricata");
  alert.Store("n", std::int64_t{1});
  submitOne(io, b, std::move(alert), false);
  submitOne(io, b, stampedAt(WallClock::now(), 2), true);
  settle(io);
  // Failures through five back-offs (1 + 2 + 4 + 8 + 16 s) and a heartbeat
  // every 5 s: not one line each.
  for (seconds wait : {1s, 2s, 4s, 8s, 16s}) {
    clock.Advance(wait);
    settle(io);
  }
  EXPECT_EQ(server.attempts, 6);
  EXPECT_GE(server.heartbeats, 3);  // ticks missed in one advance fold into one
  EXPECT_TRUE(b->WaitingForClock());
  // Into the next back-off (32 s), the clock is set: the batch goes at once.
  clock.Advance(3s);
  settle(io);
  server.failing = false;
  wall.Set(kTrueNow);
  watch.Stepped();
  settle(io);
  ASSERT_EQ(server.bodies.size(), 1u);
  EXPECT_EQ(server.attempts, 7);
  EXPECT_FALSE(b->WaitingForClock());
  // The log lines were read 34 s before the step on the agent's clock (and a
  // few milliseconds of this test's own run); the alert keeps its time.
  const std::vector<std::string> times = timestampsOf(server.bodies[0]);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[1], "2026-12-14T22:30:00.5Z");
  for (std::size_t i : {0u, 2u}) {
    SCOPED_TRACE(times[i]);
    const WallClock::duration before = kTrueNow - timeOf(times[i]);
    EXPECT_GE(before, 34s);
    EXPECT_LE(before, 35s);
  }
  const auto lines = log.Lines();
  const auto waiting = linesStartingWith(lines, "waiting for the clock: ");
  ASSERT_EQ(waiting.size(), 1u) << log.Text();
  EXPECT_NE(waiting[0].find(notYetValid().Text()), std::string::npos) << waiting[0];
  // The clock read before the build's time: the line says so.
  EXPECT_NE(waiting[0].find(" and is before 2026-01-01T00:00:00Z, "), std::string::npos)
      << waiting[0];
  EXPECT_TRUE(linesStartingWith(lines, "send failed").empty()) << log.Text();
  EXPECT_TRUE(linesStartingWith(lines, "heartbeat failed").empty()) << log.Text();
  b->Stop();
  EXPECT_TRUE(delivered(io, *b, 1s));
}

TEST(Batcher, AStepDuringAnAttemptEndsItsBackoffToo) {
  testsupport::LogFile log;
  asio::io_context io;
  TestClock clock(io);
  testsupport::TestWallClock wall(kTrueNow - days(400));
  ClockWatch watch(io.get_executor(), {kBuilt, /*kernelSynced=*/false, ""});
  FakeServer server(io);
  server.holding = true;
  auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(1, 100, 3600));
  b->UseClock(watch);
  b->Run();
  submitOne(io, b, stampedAt(WallClock::now(), 0), true);
  settle(io);
  ASSERT_EQ(server.held(), 1u);
  // The handshake ran with the old time; its failure comes after the step.
  wall.Set(kTrueNow);
  watch.Stepped();
  ASSERT_TRUE(server.answer(notYetValid()));
  settle(io);
  EXPECT_EQ(server.attempts, 2);  // at once, not after a second
  ASSERT_TRUE(server.answer());
  settle(io);
  ASSERT_EQ(server.bodies.size(), 1u);
  b->Stop();
}

TEST(Batcher, ACertificateNotYetValidByARightClockFailsAsAnyOther) {
  // Synchronised and after the floor, or stepped already: the certificate
  // is what is wrong, and every attempt says so.
  for (bool stepped : {false, true}) {
    SCOPED_TRACE(stepped);
    testsupport::LogFile log;
    asio::io_context io;
    TestClock clock(io);
    testsupport::TestWallClock wall(kTrueNow);
    ClockWatch watch(io.get_executor(), {kBuilt, /*kernelSynced=*/!stepped, ""});
    if (stepped) watch.Stepped();
    FakeServer server(io);
    server.failing = true;
    server.failure = notYetValid();
    auto b = Batcher::NewBatcher(io.get_executor(), server.sender(), config(1, 100, 3600));
    b->UseClock(watch);
    b->Run();
    submitOne(io, b, stampedAt(WallClock::now(), 0), true);
    settle(io);
    for (seconds wait : {1s, 2s}) {
      clock.Advance(wait);
      settle(io);
    }
    server.failing = false;
    clock.Advance(4s);
    settle(io);
    ASSERT_EQ(server.bodies.size(), 1u);
    const auto lines = log.Lines();
    EXPECT_TRUE(linesStartingWith(lines, "waiting for the clock").empty()) << log.Text();
    const auto sends = linesStartingWith(lines, "send failed");
    ASSERT_EQ(sends.size(), 3u) << log.Text();
    EXPECT_EQ(sends[2], "send failed (1 events), retrying in 4s: " + notYetValid().Text());
    // Nothing was read while the clock was in doubt: the time stays.
    EXPECT_EQ(timestampsOf(server.bodies[0]).size(), 1u);
    EXPECT_FALSE(b->WaitingForClock());
    b->Stop();
  }
}

}  // namespace
}  // namespace agent
