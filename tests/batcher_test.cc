#include "agents/common/batcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "agents/common/json_writer.h"
#include "agents/common/log.h"

namespace agent {
namespace {

using namespace std::chrono;
namespace asio = boost::asio;

// The events of an encoded batch, as far as these tests fill them: {"n":<int>...}.
std::vector<Event> decode(const std::string& body) {
  std::vector<Event> out;
  static const std::regex member(R"(\{"n":(-?\d+)[,}])");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), member);
       it != std::sregex_iterator(); ++it) {
    Event e;
    e.Store("n", std::int64_t{std::stoll((*it)[1])});
    out.push_back(std::move(e));
  }
  return out;
}

// The delivery side of a test: an I/O thread of its own, like the client's,
// on which every send completes at once, accepted or refused.
class FakeSender {
 public:
  FakeSender() : thread_([this] { io_.run(); }) {}
  ~FakeSender() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  Sender sender() {
    Sender s;
    s.io = &io_;
    s.sendEvents = [this](const Batch& b, std::function<void(Error)> done) {
      asio::post(io_, [this, body = b.body, n = b.events, done]() mutable {
        Error err;
        {
          std::lock_guard lock(mu_);
          ++attempts_;
          if (failing_) {
            err = Error("refused");
          } else {
            bodies_.push_back(*body);
            batches_.push_back(decode(*body));
            EXPECT_EQ(batches_.back().size(), n);
          }
        }
        cv_.notify_all();
        // As the client does, the request lets go of the body before it
        // reports: the batcher may then reuse its buffer.
        body.reset();
        done(err);
      });
    };
    s.sendHeartbeat = [this](std::function<void(Error)> done) {
      asio::post(io_, [this, done] {
        {
          std::lock_guard lock(mu_);
          ++heartbeats_;
        }
        cv_.notify_all();
        done(heartbeatError_ ? Error("hb down") : Error());
      });
    };
    return s;
  }

  void setFailing(bool f) {
    std::lock_guard lock(mu_);
    failing_ = f;
  }
  std::vector<std::vector<Event>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // The accepted batches as sent.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  int heartbeats() {
    std::lock_guard lock(mu_);
    return heartbeats_;
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  template <class Pred>
  bool waitFor(Pred pred, nanoseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(); });
  }
  size_t deliveredEvents() {
    size_t n = 0;
    for (auto& b : batches_) n += b.size();
    return n;
  }
  // Returns once everything the I/O thread had to do when called is done.
  void sync() {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    asio::post(io_, [done] { done->set_value(); });
    ran.wait();
  }
  // Keeps the I/O thread busy until release(), so that inputs pile up.
  void block() {
    asio::post(io_, [f = released_.get_future().share()] { f.wait(); });
  }
  void release() { released_.set_value(); }

  bool heartbeatError_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<Event>> batches_;
  std::vector<std::string> bodies_;
  int heartbeats_ = 0;
  int attempts_ = 0;
  bool failing_ = false;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::promise<void> released_;
  std::thread thread_;
};

// The delivery side of a test whose server holds every batch until the test
// answers it; heartbeats are answered at once. Its own I/O thread, like the
// client's.
class HoldingSender {
 public:
  HoldingSender() : thread_([this] { io_.run(); }) {}
  ~HoldingSender() {
    work_.reset();
    thread_.join();
  }

  Sender sender() {
    Sender s;
    s.io = &io_;
    s.sendEvents = [this](const Batch& b, std::function<void(Error)> done) {
      std::lock_guard lock(mu_);
      sent_ += b.events;
      held_.push_back(std::move(done));
    };
    s.sendHeartbeat = [](std::function<void(Error)> done) { done(Error()); };
    return s;
  }
  // Answers the oldest batch held; false when none is.
  bool answer(Error err = Error()) {
    std::function<void(Error)> done;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) return false;
      done = std::move(held_.front());
      held_.erase(held_.begin());
    }
    asio::post(io_, [done, err] { done(err); });
    return true;
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  size_t sent() {  // events, over every attempt
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::mutex mu_;
  std::vector<std::function<void(Error)>> held_;
  size_t sent_ = 0;
  std::thread thread_;
};

// Captures agentLog's lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    agentLog.SetOutput(fds_[1]);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~LogCapture() {
    agentLog.SetOutput(1);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = text_.find('\n', start)) != std::string::npos) {
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix.
      out.push_back(text_.substr(start + 20, nl - start - 20));
      start = nl + 1;
    }
    return out;
  }
  // Waits until pred(lines()) holds: a line reaches the capture through a
  // pipe and a thread, some time after the write that logged it.
  template <class Pred>
  bool waitFor(Pred pred, nanoseconds timeout = 5s) {
    const auto deadline = steady_clock::now() + timeout;
    while (!pred(lines())) {
      if (steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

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

std::vector<int> numbers(const std::vector<Event>& batch) {
  std::vector<int> out;
  for (auto& e : batch) out.push_back(static_cast<int>(std::get<std::int64_t>(*e.Get("n"))));
  return out;
}

std::vector<std::vector<int>> allNumbers(FakeSender& fake) {
  std::vector<std::vector<int>> out;
  for (auto& b : fake.batches()) out.push_back(numbers(b));
  return out;
}
using Batches = std::vector<std::vector<int>>;

TEST(Batcher, CutsBySizeAndOnStop) {
  ManualDeliveryClock clock;
  FakeSender fake;
  auto b = Batcher::NewBatcher(fake.sender(), config(3, 100, 100));
  b->Run();
  for (int i = 0; i < 7; ++i) b->Submit(numbered(i));
  // Stopped at once: whatever the loop has not taken yet is still cut, in
  // order, batch_size at a time.
  b->Stop();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  EXPECT_EQ(allNumbers(fake), (Batches{{0, 1, 2}, {3, 4, 5}, {6}}));
  EXPECT_EQ(b->pendingEvents(), 0);
  EXPECT_EQ(fake.heartbeats(), 0);
}

TEST(Batcher, StopDeliversAFullQueue) {
  ManualDeliveryClock clock;
  // Events queued before the loop ever ran, up to the queue's room (four
  // batches): the stop cuts them all.
  for (int batchSize : {1, 3, 100}) {
    SCOPED_TRACE(batchSize);
    FakeSender fake;
    auto b = Batcher::NewBatcher(fake.sender(), config(batchSize, 100, 100));
    const int total = 4 * batchSize;
    for (int i = 0; i < total; ++i) b->Submit(numbered(i));
    b->Stop();
    b->Run();
    ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
    auto batches = fake.batches();
    ASSERT_EQ(batches.size(), 4u);
    std::vector<int> all;
    for (auto& batch : batches) {
      EXPECT_EQ(batch.size(), static_cast<size_t>(batchSize));
      for (int n : numbers(batch)) all.push_back(n);
    }
    std::sort(all.begin(), all.end());
    for (int i = 0; i < total; ++i) ASSERT_EQ(all[static_cast<size_t>(i)], i);
  }
}

TEST(Batcher, StopLetsBlockedProducersGoAndTakesNothingAfter) {
  ManualDeliveryClock clock;
  FakeSender fake;
  auto b = Batcher::NewBatcher(fake.sender(), config(1, 100, 100));
  for (int i = 0; i < 4; ++i) b->Submit(numbered(i));  // the queue is full
  std::thread blocked([&] { b->Submit(numbered(4)); });
  b->Stop();
  b->Run();
  blocked.join();          // taken by the stop, or let go with it
  b->Submit(numbered(5));  // returns at once
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  std::vector<int> all;
  for (auto& batch : allNumbers(fake))
    for (int n : batch) all.push_back(n);
  std::sort(all.begin(), all.end());
  if (all.size() == 5) all.pop_back();  // the blocked event may or may not be taken
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Batcher, InputsReadyTogetherAreTakenInAFixedOrder) {
  struct Case {
    const char* name;
    bool stop;
    Batches want;
  };
  // batch_size 3, five events and a batch tick ready together. Events go
  // before the tick (a size cut, then the tick cuts the rest); a stop goes
  // before both, and cuts everything by size.
  for (const auto& c : {Case{"tick", false, {{0, 1, 2}, {3, 4}}},
                        Case{"tick and stop", true, {{0, 1, 2}, {3, 4}}}}) {
    SCOPED_TRACE(c.name);
    ManualDeliveryClock clock;
    FakeSender fake;
    auto b = Batcher::NewBatcher(fake.sender(), config(3, 1, 100));
    b->Run();
    fake.sync();
    fake.block();
    for (int i = 0; i < 5; ++i) b->Submit(numbered(i));
    clock.Advance(1s);
    if (c.stop) b->Stop();
    fake.release();
    ASSERT_TRUE(fake.waitFor([&] { return fake.deliveredEvents() == 5; }));
    fake.sync();
    EXPECT_EQ(allNumbers(fake), c.want);
  }
}

TEST(Batcher, BatchTickCutsPartialBatchAndHeartbeatWaitsOneInterval) {
  ManualDeliveryClock clock;
  FakeSender fake;
  auto b = Batcher::NewBatcher(fake.sender(), config(100, 2, 3));
  b->Run();
  fake.sync();  // the loop has started: the timers' phase counts from here
  b->Submit(numbered(1));
  b->Submit(numbered(2));
  clock.Advance(1999ms);
  fake.sync();
  EXPECT_TRUE(fake.batches().empty());
  EXPECT_EQ(fake.heartbeats(), 0);  // not at start
  clock.Advance(1ms);
  ASSERT_TRUE(fake.waitFor([&] { return fake.batches_.size() == 1; }));
  EXPECT_EQ(allNumbers(fake), (Batches{{1, 2}}));
  b->Submit(numbered(3));
  // The heartbeat one interval after the start; the next batch tick (4s)
  // keeps the phase of the first.
  clock.Advance(1s);
  ASSERT_TRUE(fake.waitFor([&] { return fake.heartbeats_ == 1; }));
  fake.sync();
  EXPECT_EQ(fake.batches().size(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(fake.waitFor([&] { return fake.batches_.size() == 2; }));
  // Ticks with an empty buffer send nothing; missed ticks fold into one.
  clock.Advance(10s);
  ASSERT_TRUE(fake.waitFor([&] { return fake.heartbeats_ == 2; }));
  fake.sync();
  EXPECT_EQ(allNumbers(fake), (Batches{{1, 2}, {3}}));
  b->Stop();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
}

TEST(Batcher, RetriesWithBackoffAndLogs) {
  LogCapture log;
  ManualDeliveryClock clock;
  FakeSender fake;
  fake.heartbeatError_ = true;
  fake.setFailing(true);
  auto b = Batcher::NewBatcher(fake.sender(), config(2, 100, 1));
  b->Run();
  b->Submit(numbered(1));
  b->Submit(numbered(2));
  const std::vector<std::string> want = {"1s",  "2s",   "4s",   "8s",  "16s",
                                         "32s", "1m0s", "1m0s", "1m0s"};
  const std::vector<seconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (size_t k = 0; k < waits.size(); ++k) {
    ASSERT_TRUE(fake.waitFor([&] { return fake.attempts_ >= static_cast<int>(k) + 1; }));
    fake.sync();  // the failure has been handled: its back-off timer runs
    // Just short of the wait, nothing is sent again.
    clock.Advance(waits[k] - 1ms);
    fake.sync();
    EXPECT_EQ(fake.attempts(), static_cast<int>(k) + 1);
    clock.Advance(1ms);
  }
  ASSERT_TRUE(fake.waitFor([&] { return fake.attempts_ >= 10; }));
  fake.setFailing(false);
  fake.sync();
  clock.Advance(60s);
  ASSERT_TRUE(fake.waitFor([&] { return fake.batches_.size() == 1; }));
  b->Stop();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  std::vector<std::string> sends;
  bool heartbeatLogged = false;
  EXPECT_TRUE(log.waitFor([&](const std::vector<std::string>& lines) {
    sends.clear();
    heartbeatLogged = false;
    for (auto& l : lines) {
      if (l.rfind("send failed", 0) == 0) sends.push_back(l);
      if (l == "heartbeat failed: hb down") heartbeatLogged = true;
    }
    return heartbeatLogged && sends.size() >= want.size();
  }));
  ASSERT_GE(sends.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(sends[i], "send failed (2 events), retrying in " + want[i] + ": refused");
  EXPECT_TRUE(heartbeatLogged);
}

TEST(Batcher, BoundsPendingEventsDuringOutageAndDeliversAllAfter) {
  LogCapture log;
  ManualDeliveryClock clock;
  FakeSender fake;
  fake.setFailing(true);
  auto b = Batcher::NewBatcher(fake.sender(), config(100, 1, 100));
  b->Run();
  const int total = 12000;
  std::atomic<int> submitted{0};
  std::thread producer([&] {
    for (int i = 0; i < total; ++i) {
      b->Submit(numbered(i));
      ++submitted;
    }
  });
  // The loop stops taking events at the bound; the producer then stalls once
  // the queue (400) is full too.
  EXPECT_EQ(b->pendingLimit(), 10000);
  ASSERT_TRUE(log.waitFor([](const std::vector<std::string>& lines) {
    for (auto& l : lines)
      if (l.rfind("delivery is behind: 10000 events wait for the server", 0) == 0) return true;
    return false;
  }));
  EXPECT_EQ(b->pendingEvents(), 10000);
  EXPECT_LT(submitted.load(), total);
  EXPECT_LE(submitted.load(), 10000 + 400 + 1);
  fake.setFailing(false);
  fake.sync();
  // Batches are retried after their back-off; all arrive, once each.
  const auto deadline = steady_clock::now() + 60s;
  while (fake.waitFor([&] { return fake.deliveredEvents() == total; }, 5ms) == false &&
         steady_clock::now() < deadline)
    clock.Advance(1s);
  producer.join();
  b->Stop();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  std::vector<int> seen(total, 0);
  for (auto& batch : fake.batches())
    for (int n : numbers(batch)) ++seen[n];
  for (int i = 0; i < total; ++i) ASSERT_EQ(seen[i], 1) << i;
  EXPECT_TRUE(log.waitFor([&](const std::vector<std::string>& lines) {
    for (auto& l : lines)
      if (l.rfind("delivery caught up", 0) == 0) return true;
    return false;
  }));
}

// With a server that is slow but healthy, a burst waits in its source: the
// loop takes events for eight untried batches (the client sends four at a
// time), not up to the outage bound, and takes more as answers come.
TEST(Batcher, ABurstWaitsInItsSourceWhileTheServerIsBusy) {
  LogCapture log;
  ManualDeliveryClock clock;
  HoldingSender server;
  auto b = Batcher::NewBatcher(server.sender(), config(10, 100, 100));
  b->Run();
  const int total = 1000;
  std::atomic<int> submitted{0};
  std::thread producer([&] {
    for (int i = 0; i < total; ++i) {
      b->Submit(numbered(i));
      ++submitted;
    }
  });
  // Eight batches of 10 are cut and sent; the channel (40) fills behind them.
  const auto settled = [&](int want) {
    for (int i = 0; i < 500; ++i) {
      if (submitted.load() >= want) {
        std::this_thread::sleep_for(20ms);  // and nothing beyond it
        return submitted.load();
      }
      std::this_thread::sleep_for(10ms);
    }
    return submitted.load();
  };
  EXPECT_LE(settled(80 + 40), 80 + 40 + 1);
  EXPECT_EQ(b->pendingEvents(), 80);
  // Each answer lets one more batch in, accepted or not.
  server.answer();
  server.answer(Error("refused"));  // retried later: it no longer holds the loop back
  EXPECT_LE(settled(80 + 40 + 20), 80 + 40 + 20 + 1);
  EXPECT_EQ(b->pendingEvents(), 80 + 10);
  for (const std::string& l : log.lines())
    EXPECT_EQ(l.find("delivery is behind"), std::string::npos) << l;
  // Answering everything as it comes lets the whole burst through.
  for (;;) {
    if (server.answer()) continue;
    if (submitted.load() == total && b->pendingEvents() == 0) break;
    clock.Advance(1s);  // the refused batch's retry, the last partial cut
    std::this_thread::sleep_for(2ms);
  }
  producer.join();
  b->Stop();
  EXPECT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  EXPECT_EQ(server.sent(), static_cast<size_t>(total) + 10);  // the refused batch went twice
}

// Large events make large batches, and then the bytes of the batches still
// waiting for their first answer bound the loop before their number does:
// with 100 KB batches it stops after the one that passes 256 KiB.
TEST(Batcher, LargeBatchesHoldTheLoopByTheirBytes) {
  ManualDeliveryClock clock;
  HoldingSender server;
  auto b = Batcher::NewBatcher(server.sender(), config(1, 100, 100));
  b->Run();
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) {
      Event e = numbered(i);
      e.Store("t", std::string(100000, 'x'));
      b->Submit(std::move(e));
    }
  });
  const auto pendingSettles = [&](std::int64_t want) {
    for (int i = 0; i < 500 && b->pendingEvents() < want; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // and goes no further
    return b->pendingEvents();
  };
  EXPECT_EQ(pendingSettles(3), 3);
  // One answer frees 100 KB: one more batch.
  server.answer();
  EXPECT_EQ(pendingSettles(3), 3);
  EXPECT_EQ(server.held(), 3u);
  EXPECT_EQ(server.sent(), 4u);
  // Everything else goes through as it is answered.
  b->Stop();
  for (int i = 0; i < 1000 && !b->WaitDelivered(steady_clock::now() + 5ms); ++i)
    while (server.answer()) {
    }
  EXPECT_TRUE(b->WaitDelivered(steady_clock::now()));
  producer.join();
}

// The loop reuses the texts of events it has taken and the buffers of
// accepted batches. Events of every size passing through them, in batches of
// every size, must arrive as exactly their own encoding: nothing left over
// from an earlier, longer event or batch.
TEST(Batcher, ReusedBuffersCarryExactlyTheirOwnEvents) {
  ManualDeliveryClock clock;
  FakeSender fake;
  auto b = Batcher::NewBatcher(fake.sender(), config(7, 100, 100));
  b->Run();
  std::vector<Event> events;
  for (int i = 0; i < 700; ++i) {
    Event e = numbered(i);
    // Long and short texts in turn, and batches that grow and shrink.
    e.Store("t", std::string(static_cast<size_t>((i * 131) % 1500 + (i / 7 % 3) * 2000), 'x'));
    events.push_back(e);
    b->Submit(std::move(e));
  }
  b->Stop();
  EXPECT_TRUE(b->WaitDelivered(steady_clock::now() + 10s));
  const std::vector<std::string> bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 100u);
  for (size_t k = 0; k < bodies.size(); ++k) {
    std::string want = "[";
    for (size_t i = 7 * k; i < 7 * k + 7; ++i) {
      if (i > 7 * k) want += ',';
      AppendEventJSON(want, events[i]);
    }
    want += ']';
    ASSERT_EQ(bodies[k], want) << "batch " << k;
  }
}

TEST(Batcher, WaitDeliveredGivesUpAtDeadline) {
  LogCapture log;
  ManualDeliveryClock clock;
  FakeSender fake;
  fake.setFailing(true);
  auto b = Batcher::NewBatcher(fake.sender(), config(1, 100, 100));
  b->Run();
  b->Submit(numbered(1));
  ASSERT_TRUE(fake.waitFor([&] { return fake.attempts_ >= 1; }));
  b->Stop();
  EXPECT_FALSE(b->WaitDelivered(steady_clock::now() + 200ms));
  EXPECT_EQ(b->pendingEvents(), 1);
  fake.setFailing(false);
  fake.sync();
  clock.Advance(1s);
  EXPECT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
}

// Ticket numbers reported back per accepted batch, as runs.
struct Acks {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::shared_ptr<const AcceptedFn> fn() {
    return std::make_shared<const AcceptedFn>([this](std::uint64_t first, std::uint64_t last) {
      std::lock_guard lock(mu);
      runs.emplace_back(first, last);
    });
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted() {
    std::lock_guard lock(mu);
    auto out = runs;
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Batcher, ReportsAcceptedTicketsPerSourceAndOnlyOnceAccepted) {
  LogCapture log;
  ManualDeliveryClock clock;
  FakeSender fake;
  fake.setFailing(true);
  Acks a, c;
  auto toA = a.fn(), toC = c.fn();
  auto b = Batcher::NewBatcher(fake.sender(), config(4, 100, 100));
  // Two sources with tickets and one without, interleaved; batch_size 4.
  b->Submit(numbered(0), Ticket{toA, 10});
  b->Submit(numbered(1), Ticket{toA, 11});
  b->Submit(numbered(2));  // no ticket: does not split A's run
  b->Submit(numbered(3), Ticket{toA, 12});
  b->Submit(numbered(4), Ticket{toC, 0});
  b->Submit(numbered(5), Ticket{toA, 13});
  b->Submit(numbered(6), Ticket{toA, 15});  // a number skipped: a run of its own
  b->Submit(numbered(7), Ticket{toC, 1});
  b->Run();
  ASSERT_TRUE(fake.waitFor([&] { return fake.attempts_ >= 2; }));
  fake.sync();
  // Nothing is reported while the collector refuses.
  EXPECT_TRUE(a.sorted().empty());
  EXPECT_TRUE(c.sorted().empty());
  fake.setFailing(false);
  clock.Advance(1s);
  b->Stop();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(a.sorted(), (Runs{{10, 12}, {13, 13}, {15, 15}}));
  EXPECT_EQ(c.sorted(), (Runs{{0, 0}, {1, 1}}));
}

}  // namespace
}  // namespace agent
