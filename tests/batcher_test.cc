#include "agents/common/batcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "agents/common/log.h"

namespace agent {
namespace {

using namespace std::chrono;

TEST(Backoff, DoublesThenCaps) {
  struct Case {
    int failures;
    seconds want;
  };
  for (auto [failures, want] :
       {Case{1, 1s}, {2, 2s}, {3, 4s}, {6, 32s}, {7, 60s}, {8, 60s}, {40, 60s}}) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(backoffAfter(failures), want);
  }
}

TEST(Backoff, DurationText) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  for (auto [d, want] : {Case{1s, "1s"},
                         {32s, "32s"},
                         {60s, "1m0s"},
                         {61s, "1m1s"},
                         {3600s, "1h0m0s"},
                         {3723s, "1h2m3s"},
                         {1500ms, "1.5s"},
                         {250ms, "250ms"},
                         {0s, "0s"},
                         {nanoseconds(12), "12ns"}}) {
    SCOPED_TRACE(want);
    EXPECT_EQ(durationText(d), want);
  }
}

// The events of an encoded batch, as far as these tests fill them: {"n":<int>}.
std::vector<Event> decode(const std::string& body) {
  std::vector<Event> out;
  static const std::regex member(R"(\{"n":(-?\d+)\})");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), member);
       it != std::sregex_iterator(); ++it) {
    Event e;
    e.Store("n", std::int64_t{std::stoll((*it)[1])});
    out.push_back(std::move(e));
  }
  return out;
}

// Runs the sender's callbacks on a thread of its own, like the client's I/O
// thread; back-off delays are scaled down 1000 times.
class FakeSender {
 public:
  FakeSender() : worker_([this] { loop(); }) {}
  ~FakeSender() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  Sender sender() {
    Sender s;
    s.sendEvents = [this](Batch b, std::function<void(Error)> done) {
      post(steady_clock::now(), [this, b, done] {
        Error err;
        {
          std::lock_guard lock(mu_);
          ++attempts_;
          if (failing_) {
            err = Error("refused");
          } else {
            batches_.push_back(decode(*b.body));
            EXPECT_EQ(batches_.back().size(), b.events);
          }
        }
        cv_.notify_all();
        done(err);
      });
    };
    s.sendHeartbeat = [this](std::function<void(Error)> done) {
      post(steady_clock::now(), [this, done] {
        {
          std::lock_guard lock(mu_);
          heartbeats_.push_back(steady_clock::now());
        }
        done(heartbeatError_ ? Error("hb down") : Error());
      });
    };
    s.runAfter = [this](nanoseconds d, std::function<void()> fn) {
      post(steady_clock::now() + d / 1000, std::move(fn));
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
  std::vector<steady_clock::time_point> heartbeats() {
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
  bool heartbeatError_ = false;

  void post(steady_clock::time_point at, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      tasks_.emplace(at, std::move(fn));
    }
    cv_.notify_all();
  }
  void loop() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = tasks_.begin();
      if (it->first > steady_clock::now()) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto fn = std::move(it->second);
      tasks_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<steady_clock::time_point, std::function<void()>> tasks_;
  std::vector<std::vector<Event>> batches_;
  std::vector<steady_clock::time_point> heartbeats_;
  int attempts_ = 0;
  bool failing_ = false;
  bool done_ = false;
  std::thread worker_;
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

TEST(Batcher, CutsBySizeAndOnStop) {
  FakeSender fake;
  auto b = Batcher::NewBatcher(fake.sender(), config(3, 100, 100));
  std::thread loop([&] { b->Run(); });
  for (int i = 0; i < 7; ++i) b->Submit(numbered(i));
  // Stopped at once: whatever the loop has not taken yet is still cut, in
  // order, batch_size at a time.
  b->Stop();
  loop.join();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  auto batches = fake.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(numbers(batches[0]), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(numbers(batches[1]), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(numbers(batches[2]), (std::vector<int>{6}));
  EXPECT_EQ(b->pendingEvents(), 0);
  EXPECT_TRUE(fake.heartbeats().empty());
}

TEST(Batcher, StopDeliversAFullQueue) {
  // Events queued before the loop ever ran, up to the queue's room (four
  // batches): the stop cuts them all.
  for (int batchSize : {1, 3, 100}) {
    SCOPED_TRACE(batchSize);
    FakeSender fake;
    auto b = Batcher::NewBatcher(fake.sender(), config(batchSize, 100, 100));
    const int total = 4 * batchSize;
    for (int i = 0; i < total; ++i) b->Submit(numbered(i));
    EXPECT_EQ(b->queuedEvents(), static_cast<size_t>(total));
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

TEST(Batcher, SubmitAfterStopReturnsWithoutTakingTheEvent) {
  FakeSender fake;
  auto b = Batcher::NewBatcher(fake.sender(), config(1, 100, 100));
  for (int i = 0; i < 4; ++i) b->Submit(numbered(i));  // the queue is full
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    b->Submit(numbered(4));
    returned = true;
  });
  b->Stop();  // lets the blocked producer go
  blocked.join();
  EXPECT_TRUE(returned);
  b->Submit(numbered(5));
  b->Run();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  std::vector<int> all;
  for (auto& batch : fake.batches())
    for (int n : numbers(batch)) all.push_back(n);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3}));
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
  std::thread loop([&] { b->Run(); });
  ASSERT_TRUE(fake.waitFor([&] { return fake.attempts_ >= 2; }));
  // Nothing is reported while the collector refuses.
  EXPECT_TRUE(a.sorted().empty());
  EXPECT_TRUE(c.sorted().empty());
  fake.setFailing(false);
  b->Stop();
  loop.join();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(a.sorted(), (Runs{{10, 12}, {13, 13}, {15, 15}}));
  EXPECT_EQ(c.sorted(), (Runs{{0, 0}, {1, 1}}));
}

TEST(Batcher, BatchTickCutsPartialBatchAndHeartbeatWaitsOneInterval) {
  FakeSender fake;
  auto b = Batcher::NewBatcher(fake.sender(), config(100, 1, 1));
  const auto start = steady_clock::now();
  std::thread loop([&] { b->Run(); });
  b->Submit(numbered(1));
  b->Submit(numbered(2));
  ASSERT_TRUE(fake.waitFor([&] { return fake.batches_.size() == 1; }));
  EXPECT_GE(steady_clock::now() - start, 900ms);
  ASSERT_TRUE(fake.waitFor([&] { return fake.heartbeats_.size() >= 2; }));
  auto hb = fake.heartbeats();
  EXPECT_GE(hb[0] - start, 900ms);  // not at start
  // Ticks with an empty buffer send nothing.
  EXPECT_EQ(fake.batches().size(), 1u);
  EXPECT_EQ(numbers(fake.batches()[0]), (std::vector<int>{1, 2}));
  b->Stop();
  loop.join();
}

TEST(Batcher, RetriesWithBackoffAndLogs) {
  LogCapture log;
  FakeSender fake;
  fake.heartbeatError_ = true;
  fake.setFailing(true);
  auto b = Batcher::NewBatcher(fake.sender(), config(2, 100, 1));
  std::thread loop([&] { b->Run(); });
  b->Submit(numbered(1));
  b->Submit(numbered(2));
  // Scaled back-off: 1+2+4+8+16+32+60+60 ms of the nine attempts.
  ASSERT_TRUE(fake.waitFor([&] { return fake.attempts_ >= 9; }));
  fake.setFailing(false);
  ASSERT_TRUE(fake.waitFor([&] { return fake.batches_.size() == 1; }));
  ASSERT_TRUE(fake.waitFor([&] { return !fake.heartbeats_.empty(); }, 3s));
  b->Stop();
  loop.join();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  std::vector<std::string> want = {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s"};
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
  FakeSender fake;
  fake.setFailing(true);
  auto b = Batcher::NewBatcher(fake.sender(), config(100, 1, 100));
  std::thread loop([&] { b->Run(); });
  const int total = 12000;
  std::atomic<int> submitted{0};
  std::thread producer([&] {
    for (int i = 0; i < total; ++i) {
      b->Submit(numbered(i));
      ++submitted;
    }
  });
  // The producer stalls once the bound and the queue (400) are full.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(b->pendingEvents(), b->pendingLimit());
  EXPECT_EQ(b->pendingLimit(), 10000);
  EXPECT_LT(submitted.load(), total);
  EXPECT_LE(submitted.load(), 10000 + 400 + 1);
  fake.setFailing(false);
  producer.join();
  ASSERT_TRUE(fake.waitFor([&] { return fake.deliveredEvents() == total; }, 30s));
  b->Stop();
  loop.join();
  ASSERT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
  std::vector<int> seen(total, 0);
  for (auto& batch : fake.batches())
    for (int n : numbers(batch)) ++seen[n];
  for (int i = 0; i < total; ++i) ASSERT_EQ(seen[i], 1) << i;
  bool behind = false, caughtUp = false;
  log.waitFor([&](const std::vector<std::string>& lines) {
    for (auto& l : lines) {
      behind |= l.rfind("delivery is behind", 0) == 0;
      caughtUp |= l.rfind("delivery caught up", 0) == 0;
    }
    return behind && caughtUp;
  });
  EXPECT_TRUE(behind);
  EXPECT_TRUE(caughtUp);
}

TEST(Batcher, WaitDeliveredGivesUpAtDeadline) {
  LogCapture log;
  FakeSender fake;
  fake.setFailing(true);
  auto b = Batcher::NewBatcher(fake.sender(), config(1, 100, 100));
  std::thread loop([&] { b->Run(); });
  b->Submit(numbered(1));
  ASSERT_TRUE(fake.waitFor([&] { return fake.attempts_ >= 1; }));
  b->Stop();
  loop.join();
  EXPECT_FALSE(b->WaitDelivered(steady_clock::now() + 200ms));
  EXPECT_EQ(b->pendingEvents(), 1);
  fake.setFailing(false);
  EXPECT_TRUE(b->WaitDelivered(steady_clock::now() + 5s));
}

}  // namespace
}  // namespace agent
