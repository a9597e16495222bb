#include "agents/common/suricata/suricata_eve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "agents/common/loop/loop.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/follower_loop.h"
#include "tests/support/recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testsupport::appendFileText;
using testsupport::readFileText;
using testsupport::StdoutCapture;
using testsupport::writeFileText;

// Ticks an hour apart on the agent's clock, which only the tests move that
// far: no tick comes of the time a test takes.
constexpr Clock::duration kTick = 1h;

// Lines in the shapes Suricata writes. alertLine() pads with an unrelated
// member so that a test can make an old file larger than a new one.
std::string alertLine(int sid, size_t padding = 0) {
  return R"({"timestamp":"2026-12-14T09:12:02.123456+0100","event_type":"alert",)"
         R"("src_ip":"192.168.1.143","src_port":49822,"dest_ip":"203.0.113.80","dest_port":443,)"
         R"("proto":"TCP","pad":")" +
         std::string(padding, 'x') + R"(","alert":{"action":"allowed","signature_id":)" +
         std::to_string(sid) + R"(,"rev":1,"signature":"rule )" + std::to_string(sid) +
         R"(","category":"c","severity":2}})" + "\n";
}
const std::string kFlowLine =
    R"({"timestamp":"2026-12-14T09:12:03.123456+0100","event_type":"flow","src_ip":"198.51.100.23",)"
    R"("flow":{"pkts_toserver":1,"state":"new","alerted":true}})"
    "\n";
const std::string kDnsLine =
    R"({"timestamp":"2026-12-14T09:12:01.123456+0100","event_type":"dns","dns":{"rrname":"a.example"}})"
    "\n";
const std::string kStatsLine =
    R"({"timestamp":"2026-12-14T09:12:05.123456+0100","event_type":"stats","stats":{"detect":{"alert":12}}})"
    "\n";

std::int64_t sizeOf(const std::string& p) { return static_cast<std::int64_t>(fs::file_size(p)); }

std::int64_t sid(const Event& e) { return std::get<std::int64_t>(*e.Get("signature_id")); }

class Follower;

// What the follower hands out through its callbacks, observed from the test.
// Its callbacks run on the follower's loop, the test reads from its own
// thread. Unless told to hold them, the alerts it submits are accepted at
// once, as by a healthy collector. The waits tick the follower's clock until
// what they wait for has happened; the Unticked ones only wait.
class Recorder {
 public:
  AlertSink Sink() {
    return [this](Event&& e, std::optional<std::uint64_t> number) -> asio::awaitable<void> {
      if (submitTakes_ > 0min) advance(std::exchange(submitTakes_, 0min));
      bool suspend;
      {
        std::lock_guard lock(mu_);
        suspend = numbers_.size() == suspendAt_;
        numbers_.push_back(number);
        if (number && !holding_ && !suspend) progress_.Accepted(*number, *number);
        suspended_ = suspended_ || suspend;
        cv_.notify_all();
      }
      if (suspend) {
        // Room that never comes: only the follower's stop ends the wait, and
        // the event is not taken.
        Wakeup never(co_await asio::this_coro::executor);
        co_await never.Wait();
        co_return;
      }
      events_.Record(std::move(e));
      // Recorded last: once a wait sees the event, its number is there too.
      Notify();
    };
  }
  // Touched on the follower's loop only while a follower runs (Accept() and
  // Waiting() go there).
  EveProgress& Progress() { return progress_; }
  // The follower that reports here, whose clock the waits tick.
  void Drive(Follower* f) { follower_ = f; }
  // Alerts submitted from now on wait for Accept().
  void HoldAcceptance() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Accepts the k-th submitted alert (from 0), as the batcher would once its
  // batch is accepted.
  void Accept(size_t k);
  size_t Waiting();
  std::function<void(std::int64_t)> Setter() {
    return [this](std::int64_t off) {
      if (onSet_) onSet_(off);
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(mu_);
      offsets_.push_back(off);
      setTimes_.push_back(now);
      cv_.notify_all();
    };
  }
  // Runs fn on the follower's loop at every setter call, before it is
  // recorded: between a tick's reading and its rotation test. Set it before
  // the follower starts.
  void OnSetter(std::function<void(std::int64_t)> fn) { onSet_ = std::move(fn); }
  // The first Submit takes this long, as with a full event queue.
  void FirstSubmitTakes(minutes d) { submitTakes_ = d; }
  // The k-th submitted alert (from 0) waits for room that never comes.
  void SuspendAt(size_t k) { suspendAt_ = k; }

  // Two more ticks: the second one's reading began after everything written
  // before this call.
  void Settle() {
    size_t n = SetterCalls();
    ASSERT_TRUE(WaitForSetterCalls(n + 2)) << "no ticks";
  }
  bool WaitForSetterCalls(size_t n) {
    return tickUntil([&] { return offsets_.size() >= n; });
  }
  bool WaitForEvents(size_t n) {
    return tickUntil([&] { return events_.Count() >= n; });
  }
  bool WaitForSetterCallsUnticked(size_t n) {
    return WaitFor([&] { return offsets_.size() >= n; });
  }
  bool WaitForEventsUnticked(size_t n) {
    return WaitFor([&] { return events_.Count() >= n; });
  }
  bool WaitForSuspended() {
    return WaitFor([&] { return suspended_; });
  }
  // Waits for the setter call after the first `calls`, or for ended().
  bool WaitForTick(size_t calls, const std::function<bool()>& ended) {
    return WaitFor([&] { return offsets_.size() > calls || ended(); });
  }

  // Waits until pred() holds (it is tested under the recorder's lock, after
  // every callback and Notify()); false if it still does not after 30 s,
  // which only a broken follower makes happen.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, pred);
  }
  void Notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  size_t SetterCalls() {
    std::lock_guard lock(mu_);
    return offsets_.size();
  }
  std::vector<std::int64_t> Offsets() {
    std::lock_guard lock(mu_);
    return offsets_;
  }
  std::vector<Clock::time_point> SetTimes() {
    std::lock_guard lock(mu_);
    return setTimes_;
  }
  std::vector<std::int64_t> Sids() {
    std::vector<std::int64_t> out;
    for (const auto& e : events_.Events()) out.push_back(sid(e));
    return out;
  }
  std::vector<Event> Events() { return events_.Events(); }

 private:
  // Ticks until pred() holds, at most 100 ticks.
  template <class Pred>
  bool tickUntil(Pred pred);
  void advance(Clock::duration d);

  std::mutex mu_;
  std::condition_variable cv_;
  Follower* follower_ = nullptr;
  EveProgress progress_;
  bool holding_ = false;
  testsupport::EventRecorder events_;
  std::vector<std::optional<std::uint64_t>> numbers_;
  std::vector<std::int64_t> offsets_;
  std::vector<Clock::time_point> setTimes_;
  minutes submitTakes_{0};  // touched by the follower's loop only once started
  size_t suspendAt_ = SIZE_MAX;
  bool suspended_ = false;
  std::function<void(std::int64_t)> onSet_;
};

// Runs RunSuricataEve on a loop of its own, as the agent runs it on its one
// loop, and moves the agent's clock by hand: time goes on as the steady clock
// has it, but ticks come an hour apart, so that every tick is one step of the
// test. Stops the follower on destruction.
class Follower {
 public:
  Follower(std::string path, Recorder& rec, std::int64_t stored, EveCounters* counters = nullptr)
      : rec_(driven(rec)),
        loop_(
            [this, path = std::move(path), stored, counters]() -> asio::awaitable<void> {
              // The follower may submit at once (a backlog is read at start),
              // and the recorder then moves clock_: it must be there first.
              constructed_.get_future().wait();
              EveFollowerOptions opts;
              opts.EvePath = path;
              opts.Identity = {"agent-1", "openwrt", "router"};
              opts.Submit = rec_.Sink();
              opts.GetOffset = [this, stored] {
                getterCalls_.fetch_add(1);
                rec_.Notify();
                return stored;
              };
              opts.SetOffset = rec_.Setter();
              opts.TickPeriod = kTick;
              opts.Counters = counters;
              co_await RunSuricataEve(std::move(opts), rec_.Progress());
            },
            [this] { rec_.Notify(); }) {
    constructed_.set_value();
    // The follower takes the start of its ticks before it asks for the
    // offset: from here on a tick the test makes is one the follower sees.
    EXPECT_TRUE(rec_.WaitFor([&] { return getterCalls_.load() > 0 || loop_.Ended(); }));
  }
  ~Follower() { Stop(); }

  void Stop() {
    loop_.Stop();
    stopped_ = true;
  }
  // Moves the clock to the follower's next tick and returns once it has
  // handled that tick and waits for the next one, or has ended.
  void Tick() {
    const size_t calls = rec_.SetterCalls();
    AdvanceToNextTick();
    EXPECT_TRUE(rec_.WaitForTick(calls, [&] { return loop_.Ended(); }));
    // After its setter call a tick awaits nothing more for the small files
    // of these tests (it lets the loop run only after 64 KiB of reading): the
    // rest of it, the rotation test, runs before this.
    OnLoop([] {});
  }
  // Moves the clock to the follower's next tick without waiting.
  void AdvanceToNextTick() {
    const Clock::duration into = (Clock::now() - start_) % kTick;
    clock_.Advance(kTick - into);
  }
  void Advance(Clock::duration d) { clock_.Advance(d); }
  // Runs fn on the follower's loop and returns once it has run; after the
  // stop, at once on the test's thread.
  void OnLoop(const std::function<void()>& fn) {
    if (stopped_) return fn();
    std::promise<void> done;
    asio::post(loop_.io(), [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  asio::io_context& io() { return loop_.io(); }
  bool Ended() const { return loop_.Ended(); }
  int GetterCalls() const { return getterCalls_.load(); }
  // Taken just before the follower's own start.
  Clock::time_point Start() const { return start_; }

 private:
  // The recorder's waits tick this follower's clock from before it starts.
  Recorder& driven(Recorder& rec) {
    rec.Drive(this);
    return rec;
  }

  Recorder& rec_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<int> getterCalls_{0};
  bool stopped_ = false;
  std::promise<void> constructed_;  // set once every member is there
  testsupport::FollowerLoop loop_;  // starts after the members it uses
  testsupport::TestClock clock_{loop_.io()};
};

void Recorder::Accept(size_t k) {
  std::optional<std::uint64_t> number;
  {
    std::lock_guard lock(mu_);
    ASSERT_LT(k, numbers_.size());
    number = numbers_[k];
  }
  ASSERT_TRUE(number.has_value()) << k;
  follower_->OnLoop([&] { progress_.Accepted(*number, *number); });
}

size_t Recorder::Waiting() {
  size_t n = 0;
  follower_->OnLoop([&] { n = progress_.Waiting(); });
  return n;
}

template <class Pred>
bool Recorder::tickUntil(Pred pred) {
  EXPECT_NE(follower_, nullptr) << "no follower to tick";
  for (int i = 0; follower_ && i < 100; ++i) {
    {
      std::lock_guard lock(mu_);
      if (pred()) return true;
    }
    follower_->Tick();
  }
  std::lock_guard lock(mu_);
  return pred();
}

void Recorder::advance(Clock::duration d) { follower_->Advance(d); }

class EveFollowerTest : public ::testing::Test {
 protected:
  std::string sample() const { return readFileText(AGENT_TESTDATA_DIR "/eve-sample.json"); }

  testsupport::TempDir dir_{"eve_test"};
  std::string eve_ = dir_ / "eve.json";
  Recorder rec_;
};

// The sample file's alerts, in file order.
const std::vector<std::int64_t> kSampleSids = {2060512, 2010935, 2100366, 2032086};

TEST_F(EveFollowerTest, FirstStartSkipsWhatIsAlreadyThere) {
  writeFileText(eve_, sample());
  const std::int64_t size = sizeOf(eve_);
  Follower f(eve_, rec_, -1);
  rec_.Settle();
  EXPECT_TRUE(rec_.Sids().empty());
  EXPECT_EQ(rec_.Offsets().back(), size);
  EXPECT_EQ(f.GetterCalls(), 1);

  // Two alerts appended together: both within one tick, in order, and the
  // setter goes from the old size straight to the size after both.
  appendFileText(eve_, alertLine(11) + kFlowLine + alertLine(12));
  ASSERT_TRUE(rec_.WaitForEvents(2));
  rec_.Settle();
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{11, 12}));
  for (std::int64_t off : rec_.Offsets()) EXPECT_TRUE(off == size || off == sizeOf(eve_)) << off;
  EXPECT_EQ(rec_.Offsets().back(), sizeOf(eve_));
  EXPECT_EQ(f.GetterCalls(), 1);
}

TEST_F(EveFollowerTest, SavedOffsetZeroSendsEveryAlertInOrder) {
  // Besides the sample: records that are not alerts (a capital "Alert" too),
  // an alert with a quoted port, one whose type is escaped, blank lines, and a
  // line of more than 10,000 bytes.
  std::string content = sample() + kFlowLine + kStatsLine +
                        R"({"event_type":"Alert","alert":{"signature_id":1}})"
                        "\n" +
                        R"({"event_type":"alert","src_port":"80","alert":{"signature_id":2}})"
                        "\n" +
                        alertLine(3) + "\n   \t\r\n" +
                        R"({"event_type":"\u0061lert","alert":{"signature_id":4}})"
                        "\n" +
                        alertLine(5, 20000) + kDnsLine;
  writeFileText(eve_, content);
  StdoutCapture log;
  Follower f(eve_, rec_, 0);
  ASSERT_TRUE(rec_.WaitForEvents(kSampleSids.size() + 3));
  rec_.Settle();
  f.Stop();
  EXPECT_EQ(log.Finish(), "");

  std::vector<std::int64_t> want = kSampleSids;
  want.insert(want.end(), {3, 4, 5});
  EXPECT_EQ(rec_.Sids(), want);
  EXPECT_EQ(rec_.Offsets().back(), static_cast<std::int64_t>(content.size()));
  const Event first = rec_.Events().front();
  EXPECT_EQ(*first.GetText("agent.id"), "agent-1");
  EXPECT_EQ(*first.GetText("agent.os"), "openwrt");
  EXPECT_EQ(*first.GetText("Computer"), "router");
  EXPECT_EQ(*first.GetText("@timestamp"), "2026-12-14T08:12:02.123456Z");
}

// What the status shows of the follower: alerts read, lines that may be
// alerts but do not decode, lines over the limit, and where it is in the file.
TEST_F(EveFollowerTest, CountsWhatItReadAndDropped) {
  const std::string content = sample() + R"({"event_type":"alert","alert":{"signature_id":)" +
                              "\n" + std::string(EveReader::kMaxPiece + 10, 'x') + "\n" +
                              alertLine(7) + kFlowLine;
  writeFileText(eve_, content);
  StdoutCapture log;
  EveCounters counters;
  Follower f(eve_, rec_, 0, &counters);
  ASSERT_TRUE(rec_.WaitForEvents(kSampleSids.size() + 1));
  rec_.Settle();
  EveCounters seen;
  f.OnLoop([&] { seen = counters; });
  f.Stop();
  (void)log.Finish();
  EXPECT_EQ(seen.read, kSampleSids.size() + 1);
  EXPECT_EQ(seen.droppedUndecodable, 1u);
  EXPECT_EQ(seen.droppedOverlong, 1u);
  EXPECT_EQ(seen.offset, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(seen.fileSize, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(seen.shipped, 0u);  // counted by delivery, not here
}

TEST_F(EveFollowerTest, BlankLinesMoveTheOffset) {
  writeFileText(eve_, "");
  Follower f(eve_, rec_, 0);
  rec_.Settle();
  EXPECT_EQ(rec_.Offsets().back(), 0);
  const std::string blanks = "\n \n\t\r\n\xE3\x80\x80\xC2\xA0\n";  // U+3000, U+00A0
  appendFileText(eve_, blanks);
  rec_.Settle();
  EXPECT_EQ(rec_.Offsets().back(), static_cast<std::int64_t>(blanks.size()));
  EXPECT_TRUE(rec_.Sids().empty());
}

TEST_F(EveFollowerTest, LineSplitAcrossTicksIsReadWhole) {
  writeFileText(eve_, "");
  Follower f(eve_, rec_, 0);
  // Suricata has written part of a line when ticks come: it is held back,
  // and the offset (what a restart would resume from) stays before it.
  const std::string line = alertLine(21);
  appendFileText(eve_, line.substr(0, 60));
  rec_.Settle();
  rec_.Settle();
  EXPECT_EQ(rec_.Offsets().back(), 0);
  appendFileText(eve_, line.substr(60, 100));
  rec_.Settle();
  EXPECT_EQ(rec_.Offsets().back(), 0);
  appendFileText(eve_, line.substr(160));
  ASSERT_TRUE(rec_.WaitForEvents(1));
  rec_.Settle();
  EXPECT_EQ(rec_.Sids(), std::vector<std::int64_t>{21});
  EXPECT_EQ(rec_.Offsets().back(), static_cast<std::int64_t>(line.size()));

  // A complete object whose newline comes a tick later is sent, and the lone
  // newline is a piece of white space.
  const std::string whole = alertLine(22);
  appendFileText(eve_, whole.substr(0, whole.size() - 1));
  rec_.Settle();
  appendFileText(eve_, "\n");
  rec_.Settle();
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{21, 22}));
  EXPECT_EQ(rec_.Offsets().back(), sizeOf(eve_));
}

TEST_F(EveFollowerTest, RecordAfterALineThatWasNeverFinished) {
  writeFileText(eve_, "");
  Follower f(eve_, rec_, 0);
  // A writer that died in the middle of a line, then a new one that appends
  // whole records right after it: the records still count.
  appendFileText(eve_, alertLine(23).substr(0, 70));
  rec_.Settle();
  appendFileText(eve_, alertLine(24) + alertLine(25));
  ASSERT_TRUE(rec_.WaitForEvents(2));
  rec_.Settle();
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{24, 25}));
  EXPECT_EQ(rec_.Offsets().back(), sizeOf(eve_));

  // Stopped while a line is unfinished, the follower saves the offset before
  // it, so the next start reads it whole.
  appendFileText(eve_, alertLine(26).substr(0, 50));
  rec_.Settle();
  f.Stop();
  EXPECT_EQ(rec_.Offsets().back(), sizeOf(eve_) - 50);
}

TEST_F(EveFollowerTest, RotationReadsWhatReachedTheOldFileAfterTheTick) {
  writeFileText(eve_, alertLine(61, 400));
  // Right after the tick that read line 61 (between its reading and its
  // rotation test), Suricata writes one more line and rotates.
  std::atomic<bool> rotated{false};
  rec_.OnSetter([&](std::int64_t off) {
    if (off <= 0 || rotated.exchange(true)) return;
    appendFileText(eve_, alertLine(62, 400));
    fs::rename(eve_, eve_ + ".1");
    writeFileText(eve_, alertLine(63));
  });
  Follower f(eve_, rec_, 0);
  ASSERT_TRUE(rec_.WaitForEvents(3)) << ::testing::PrintToString(rec_.Sids());
  rec_.Settle();
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{61, 62, 63}));
  EXPECT_EQ(rec_.Offsets().back(), sizeOf(eve_));
}

TEST_F(EveFollowerTest, TruncationRestartsAtTheBeginning) {
  std::string flows;
  while (flows.size() < 5000) flows += kFlowLine;
  writeFileText(eve_, flows);
  const auto big = static_cast<std::int64_t>(flows.size());
  Follower f(eve_, rec_, 0);
  rec_.Settle();
  ASSERT_EQ(rec_.Offsets().back(), big);

  const std::string fresh = alertLine(31) + alertLine(32);
  ASSERT_LT(fresh.size(), flows.size());
  writeFileText(eve_, fresh);  // truncates, then writes
  ASSERT_TRUE(rec_.WaitForEvents(2));
  rec_.Settle();
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{31, 32}));
  // The tick that saw the smaller file still reported the old offset; reading
  // went on from 0 at the next one.
  std::vector<std::int64_t> offs = rec_.Offsets();
  auto firstFresh = std::find(offs.begin(), offs.end(), static_cast<std::int64_t>(fresh.size()));
  ASSERT_NE(firstFresh, offs.end());
  for (auto it = offs.begin(); it != firstFresh; ++it) EXPECT_EQ(*it, big);
  for (auto it = firstFresh; it != offs.end(); ++it)
    EXPECT_EQ(*it, static_cast<std::int64_t>(fresh.size()));
}

TEST_F(EveFollowerTest, RotationByRenameFinishesTheOldFileFirst) {
  // The three steps below land while the follower waits for its next tick
  // (a tick has ended once its setter call and its size test are done).
  writeFileText(eve_, alertLine(41, 500));
  Follower f(eve_, rec_, 0);
  ASSERT_TRUE(rec_.WaitForEvents(1));
  ASSERT_TRUE(rec_.WaitForSetterCalls(rec_.SetterCalls() + 1));  // and its size test

  // Suricata's last line goes to the old file, which is then moved away, and
  // a new, smaller file takes its place.
  appendFileText(eve_, alertLine(42, 500));
  fs::rename(eve_, eve_ + ".1");
  writeFileText(eve_, alertLine(43));
  ASSERT_TRUE(rec_.WaitForEvents(3))
      << ::testing::PrintToString(rec_.Sids()) << " " << ::testing::PrintToString(rec_.Offsets());
  rec_.Settle();
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{41, 42, 43}));
  EXPECT_EQ(rec_.Offsets().back(), sizeOf(eve_));
}

// Descriptors of this process open on `path`.
int openDescriptorsOn(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

TEST_F(EveFollowerTest, RotatedFileIsFollowedUntilItStaysTheSame) {
  writeFileText(eve_, alertLine(71, 400));
  Follower f(eve_, rec_, 0);
  ASSERT_TRUE(rec_.WaitForEvents(1));
  // Rotation by rename: the new file appears at once, but Suricata writes to
  // the old one until it reopens its output.
  const std::string rotated = eve_ + ".1";
  fs::rename(eve_, rotated);
  writeFileText(eve_, alertLine(72));
  ASSERT_TRUE(rec_.WaitForEvents(2));
  rec_.Settle();
  appendFileText(rotated, alertLine(73));
  rec_.Settle();
  appendFileText(rotated, alertLine(74));
  appendFileText(eve_, alertLine(75));
  ASSERT_TRUE(rec_.WaitForEvents(5)) << ::testing::PrintToString(rec_.Sids());
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{71, 72, 73, 74, 75}));
  EXPECT_EQ(openDescriptorsOn(rotated), 1);
  // Five ticks without growth, and the old file is let go.
  for (int i = 0; i < 4; ++i) rec_.Settle();
  EXPECT_EQ(openDescriptorsOn(rotated), 0);
  EXPECT_EQ(openDescriptorsOn(eve_), 1);
  EXPECT_EQ(rec_.Offsets().back(), sizeOf(eve_));
}

TEST_F(EveFollowerTest, ReplacementLargerThanTheOffsetIsFollowed) {
  writeFileText(eve_, alertLine(81));
  Follower f(eve_, rec_, 0);
  ASSERT_TRUE(rec_.WaitForEvents(1));
  // By the time the follower looks, the new file has grown past the offset
  // reached in the old one.
  const std::string fresh = alertLine(82, 600) + alertLine(83);
  ASSERT_GT(fresh.size(), static_cast<size_t>(sizeOf(eve_)));
  writeFileText(eve_ + ".new", fresh);
  fs::rename(eve_ + ".new", eve_);
  ASSERT_TRUE(rec_.WaitForEvents(3)) << ::testing::PrintToString(rec_.Sids());
  rec_.Settle();
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{81, 82, 83}));
  EXPECT_EQ(rec_.Offsets().back(), static_cast<std::int64_t>(fresh.size()));
}

TEST_F(EveFollowerTest, RemovedFileKeepsTheFollowerWaiting) {
  writeFileText(eve_, alertLine(51, 300));
  StdoutCapture log;
  Follower f(eve_, rec_, 0);
  ASSERT_TRUE(rec_.WaitForEvents(1));
  fs::remove(eve_);
  rec_.Settle();
  rec_.Settle();
  EXPECT_FALSE(f.Ended());
  writeFileText(eve_, alertLine(52));
  ASSERT_TRUE(rec_.WaitForEvents(2));
  f.Stop();
  EXPECT_EQ(log.Finish(), "");
  EXPECT_EQ(rec_.Sids(), (std::vector<std::int64_t>{51, 52}));
}

// A saved offset before the end of the file is a backlog: its first tick
// comes at start, not a period later; the ticks after it keep their phase.
// A start with nothing to read (the end of the file, or an offset past it)
// waits for the first period as before.
TEST_F(EveFollowerTest, ABacklogIsReadAtStart) {
  for (const std::int64_t stored : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{5000}}) {
    SCOPED_TRACE(stored);
    Recorder rec;
    writeFileText(eve_, sample());
    Follower f(eve_, rec, stored);
    if (stored == 0) {
      ASSERT_TRUE(rec.WaitForSetterCallsUnticked(1));
      EXPECT_EQ(rec.Sids(), kSampleSids);
    } else {
      // Time for a tick at start to have been taken, had there been one.
      std::this_thread::sleep_for(50ms);
      f.OnLoop([] {});
      EXPECT_TRUE(rec.Offsets().empty());
    }
    appendFileText(eve_, alertLine(7));
    const size_t before = rec.Offsets().size();
    f.Tick();
    EXPECT_EQ(rec.Offsets().size(), before + 1);
    if (stored == 0) {
      EXPECT_EQ(rec.Sids().back(), 7);
    }
    f.Stop();
  }
}

TEST_F(EveFollowerTest, SavedOffsetPastTheEnd) {
  std::string content = alertLine(61) + kDnsLine;
  ASSERT_LT(content.size(), 5000u);
  writeFileText(eve_, content);
  Follower f(eve_, rec_, 5000);
  ASSERT_TRUE(rec_.WaitForEvents(1));
  rec_.Settle();
  std::vector<std::int64_t> offs = rec_.Offsets();
  ASSERT_GE(offs.size(), 3u);
  EXPECT_EQ(offs[0], 5000);
  for (size_t i = 1; i < offs.size(); ++i)
    EXPECT_EQ(offs[i], static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(rec_.Sids(), std::vector<std::int64_t>{61});
}

TEST_F(EveFollowerTest, MissingFileLogsOnceAndEnds) {
  const std::string missing = dir_ / "nope/eve.json";
  StdoutCapture log;
  int getterCalls = 0;
  EveFollowerOptions opts;
  opts.EvePath = missing;
  opts.Identity = {"a", "openwrt", "c"};
  opts.Submit = rec_.Sink();
  opts.GetOffset = [&] {
    ++getterCalls;
    return std::int64_t{0};
  };
  opts.SetOffset = rec_.Setter();
  opts.TickPeriod = kTick;
  // On a loop of the test's own: run() returns once the follower has, and
  // with ticks an hour apart it returns at all only if no tick was waited
  // for (the bound only keeps a broken follower from hanging the run).
  asio::io_context io;
  bool returned = false;
  asio::co_spawn(io, RunSuricataEve(std::move(opts), rec_.Progress()),
                 [&](const std::exception_ptr& e) {
                   EXPECT_FALSE(e);
                   returned = true;
                 });
  io.run_for(30s);
  const std::string out = log.Finish();
  EXPECT_TRUE(returned);
  EXPECT_EQ(getterCalls, 0);
  EXPECT_EQ(rec_.SetterCalls(), 0u);
  const std::string want = "suricata: open " + missing +
                           ": no such file or directory (is Suricata installed and running, and "
                           "is suricata_eve_path correct?)\n";
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(out.substr(out.size() - want.size()), want);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(EveFollowerTest, FailedReopenLogsAndEndsWithoutSaving) {
  writeFileText(eve_, alertLine(71));
  StdoutCapture log;
  Follower f(eve_, rec_, 0);
  ASSERT_TRUE(rec_.WaitForEvents(1));
  rec_.Settle();

  // A socket at the path: stat() gives size 0, but open() fails.
  fs::remove(eve_);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(eve_.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, eve_.c_str(), eve_.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (int i = 0; i < 10 && !f.Ended(); ++i) f.Tick();
  ASSERT_TRUE(f.Ended());
  const size_t calls = rec_.SetterCalls();
  f.Stop();
  ::close(sock);
  EXPECT_EQ(rec_.SetterCalls(), calls);  // no setter call after the failure, nor at stop
  EXPECT_EQ(rec_.Offsets().back(), static_cast<std::int64_t>(alertLine(71).size()));
  const std::string out = log.Finish();
  const std::string want =
      "suricata: reopening eve.json after rotation: open " + eve_ + ": no such device or address\n";
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(out.substr(out.size() - want.size()), want);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(EveFollowerTest, StopWhileWaitingSavesOnceMore) {
  writeFileText(eve_, sample());
  // The follower has asked for its offset (the end of the file: no backlog
  // to read at start) and waits for its first tick, an hour away: the stop
  // ends that wait (Stop() returns), and no tick came.
  const std::int64_t end = sizeOf(eve_);
  Follower f(eve_, rec_, end);
  ASSERT_EQ(f.GetterCalls(), 1);
  f.Stop();
  EXPECT_TRUE(f.Ended());
  EXPECT_EQ(rec_.Offsets(), std::vector<std::int64_t>{end});
  EXPECT_TRUE(rec_.Sids().empty());
  EXPECT_EQ(rec_.Progress().FinalOffset(), end);
}

TEST_F(EveFollowerTest, IdleTicksReportTheSameOffset) {
  writeFileText(eve_, kDnsLine);
  Follower f(eve_, rec_, 0);
  rec_.Settle();
  rec_.Settle();
  std::vector<std::int64_t> offs = rec_.Offsets();
  ASSERT_GE(offs.size(), 4u);
  for (std::int64_t off : offs) EXPECT_EQ(off, static_cast<std::int64_t>(kDnsLine.size()));
}

TEST_F(EveFollowerTest, SlowTickLeavesOneTickPendingAndKeepsPhase) {
  // Ticks are due at 60, 120, 180, 240, 300 ... minutes. The first tick's
  // Submit takes until 280: the ticks that fell due meanwhile collapse into
  // one, taken at once, and the next comes at 300, on the grid of the start
  // rather than a period after the late tick. Time here is in whole minutes
  // since the start; the real time a test takes is far less than one.
  writeFileText(eve_, alertLine(81));
  rec_.FirstSubmitTakes(220min);
  Follower f(eve_, rec_, 0);
  f.AdvanceToNextTick();  // 60
  // The slow tick and the pending one, with no more time.
  ASSERT_TRUE(rec_.WaitForSetterCallsUnticked(2));
  f.Advance(19min);  // 299: no tick due
  f.OnLoop([] {});
  EXPECT_EQ(rec_.SetterCalls(), 2u);
  f.Advance(1min);  // 300
  ASSERT_TRUE(rec_.WaitForSetterCallsUnticked(3));
  f.AdvanceToNextTick();  // 360
  ASSERT_TRUE(rec_.WaitForSetterCallsUnticked(4));
  f.Stop();
  std::vector<Clock::time_point> t = rec_.SetTimes();
  ASSERT_GE(t.size(), 4u);
  std::vector<std::int64_t> at;
  for (size_t i = 0; i < 4; ++i) at.push_back(duration_cast<minutes>(t[i] - f.Start()).count());
  EXPECT_EQ(at, (std::vector<std::int64_t>{280, 280, 300, 360}));
}

// --- the saved offset follows the collector's acceptance ---

TEST_F(EveFollowerTest, SavedOffsetWaitsForEveryAlertBeforeIt) {
  writeFileText(eve_, "");
  rec_.HoldAcceptance();
  Follower f(eve_, rec_, 0);
  const std::string a1 = alertLine(91), a2 = alertLine(92), a3 = alertLine(93);
  const std::int64_t start1 = static_cast<std::int64_t>(kFlowLine.size());
  const std::int64_t start2 = start1 + static_cast<std::int64_t>(a1.size() + kDnsLine.size());
  const std::int64_t start3 = start2 + static_cast<std::int64_t>(a2.size());
  appendFileText(eve_, kFlowLine + a1 + kDnsLine + a2 + a3 + kFlowLine);
  const std::int64_t end = sizeOf(eve_);
  ASSERT_TRUE(rec_.WaitForEvents(3));
  // Acceptances in another order than the file's: the offset moves only over
  // lines that are all done, and stops at the start of an alert line.
  struct Step {
    int accept;  // -1: none
    std::int64_t want;
  };
  for (auto [accept, want] : {Step{-1, start1}, {1, start1}, {0, start3}, {2, end}}) {
    SCOPED_TRACE(accept);
    if (accept >= 0) rec_.Accept(static_cast<size_t>(accept));
    rec_.Settle();
    EXPECT_EQ(rec_.Offsets().back(), want);
  }
  EXPECT_EQ(rec_.Waiting(), 0u);
}

TEST_F(EveFollowerTest, RestartReadsAgainEveryAlertNotAccepted) {
  writeFileText(eve_, kDnsLine);
  rec_.HoldAcceptance();
  std::int64_t saved;
  {
    Follower f(eve_, rec_, -1);
    rec_.Settle();
    appendFileText(eve_, alertLine(101) + alertLine(102) + kStatsLine + alertLine(103));
    ASSERT_TRUE(rec_.WaitForEvents(3));
    rec_.Accept(0);
    rec_.Accept(2);  // accepted, but after one that was not
    rec_.Settle();
    f.Stop();
    saved = rec_.Offsets().back();
    EXPECT_EQ(saved, static_cast<std::int64_t>(kDnsLine.size() + alertLine(101).size()));
    // Until delivery ends the offset may still move; the follower left its
    // read position for that last save.
    EXPECT_EQ(rec_.Progress().FinalOffset(), saved);
    rec_.Accept(1);
    EXPECT_EQ(rec_.Progress().FinalOffset(), sizeOf(eve_));
  }
  // A restart from the offset saved at stop sends 102 again, and 103, which
  // was accepted out of order, a second time: at least once, never lost.
  Recorder again;
  Follower f(eve_, again, saved);
  ASSERT_TRUE(again.WaitForEvents(2));
  again.Settle();
  EXPECT_EQ(again.Sids(), (std::vector<std::int64_t>{102, 103}));
  EXPECT_EQ(again.Offsets().back(), sizeOf(eve_));
}

TEST_F(EveFollowerTest, AfterRotationOnlyTheNewFileHoldsTheOffset) {
  writeFileText(eve_, alertLine(111, 400));
  rec_.HoldAcceptance();
  Follower f(eve_, rec_, 0);
  ASSERT_TRUE(rec_.WaitForEvents(1));
  rec_.Settle();
  EXPECT_EQ(rec_.Offsets().back(), 0);
  // The old file's alert still waits, but a restart could not read it again:
  // the offset now counts in the new file, where 112 waits.
  const std::string rotated = eve_ + ".1";
  fs::rename(eve_, rotated);
  writeFileText(eve_, kFlowLine + alertLine(112));
  appendFileText(rotated, alertLine(113));  // still written to the old file
  ASSERT_TRUE(rec_.WaitForEvents(3));
  rec_.Settle();
  EXPECT_EQ(rec_.Offsets().back(), static_cast<std::int64_t>(kFlowLine.size()));
  std::vector<std::int64_t> sids = rec_.Sids();
  std::sort(sids.begin() + 1, sids.end());
  EXPECT_EQ(sids, (std::vector<std::int64_t>{111, 112, 113}));
  // Once 112 is accepted nothing holds the offset back, though 111 (and
  // perhaps 113) of the old file still wait.
  const std::vector<std::int64_t> seen = rec_.Sids();
  for (size_t k = 0; k < seen.size(); ++k)
    if (seen[k] == 112) rec_.Accept(k);
  rec_.Settle();
  EXPECT_EQ(rec_.Offsets().back(), sizeOf(eve_));
}

TEST_F(EveFollowerTest, StopWhileSubmitWaitsSavesTheOffsetBeforeItsAlert) {
  const std::string a1 = alertLine(121), a2 = alertLine(122), a3 = alertLine(123);
  writeFileText(eve_, a1 + kFlowLine + a2 + a3);
  // The second alert's Submit waits for room in delivery that never comes.
  rec_.SuspendAt(1);
  Follower f(eve_, rec_, 0);
  f.AdvanceToNextTick();
  ASSERT_TRUE(rec_.WaitForSuspended());
  f.Stop();  // returns once the follower has
  EXPECT_TRUE(f.Ended());
  EXPECT_EQ(rec_.Sids(), std::vector<std::int64_t>{121});
  // The tick never reached its own setter call: the stop's is the only one,
  // before the alert that was not taken.
  const auto before = static_cast<std::int64_t>(a1.size() + kFlowLine.size());
  EXPECT_EQ(rec_.Offsets(), std::vector<std::int64_t>{before});
  EXPECT_EQ(rec_.Progress().FinalOffset(), before);
}

// --- the follower shares its loop ---

// An EVE file of about `bytes` bytes of flow and dns records with an alert
// every `every` records; its alerts' sids in `sids`, where their lines start
// in `starts`.
std::string bigEve(size_t bytes, int every, std::vector<std::int64_t>& sids,
                   std::vector<std::int64_t>* starts = nullptr) {
  std::string out;
  out.reserve(bytes + 4096);
  for (int i = 1; out.size() < bytes; ++i) {
    if (i % every == 0) {
      sids.push_back(i);
      if (starts) starts->push_back(static_cast<std::int64_t>(out.size()));
      out += alertLine(i);
    } else {
      out += i % 2 ? kFlowLine : kDnsLine;
    }
  }
  return out;
}

// A catch-up of tens of MB at the first tick: between its blocks the loop
// runs its other coroutines, here a timer with a very short period that
// counts how often it fired (and how late) until the catch-up's end.
TEST_F(EveFollowerTest, LongCatchUpLetsTheLoopRunBetweenBlocks) {
  std::vector<std::int64_t> sids;
  const std::string data = bigEve(24 << 20, 2000, sids);
  writeFileText(eve_, data);
  struct {
    bool caughtUp = false;
    int fired = 0;
    int firedDuringCatchUp = -1;
    std::chrono::steady_clock::duration maxLate{};
  } timer;  // the follower's loop only
  rec_.OnSetter([&](std::int64_t) {
    if (timer.caughtUp) return;
    timer.caughtUp = true;
    timer.firedDuringCatchUp = timer.fired;
  });
  Follower f(eve_, rec_, 0);
  asio::co_spawn(
      f.io(),
      [&]() -> asio::awaitable<void> {
        Timer t(co_await asio::this_coro::executor);
        while (!timer.caughtUp) {
          // Lateness in real time: the test moves the agent's clock.
          const auto due = std::chrono::steady_clock::now() + 10us;
          t.expires_after(10us);
          auto [ec] = co_await t.async_wait(kAwaitTuple);
          if (ec) co_return;
          timer.maxLate = std::max(timer.maxLate, std::chrono::steady_clock::now() - due);
          ++timer.fired;
        }
      },
      asio::detached);
  f.OnLoop([] {});  // the timer waits
  f.Tick();
  int fired = 0;
  std::chrono::steady_clock::duration late{};
  f.OnLoop([&] {
    fired = timer.firedDuringCatchUp;
    late = timer.maxLate;
  });
  RecordProperty("timer_fired_during_catch_up", fired);
  RecordProperty("timer_max_late_us", std::to_string(duration_cast<microseconds>(late).count()));
  // Hundreds of blocks: the timer fired between many of them, not only once
  // the whole file was read.
  EXPECT_GE(fired, 10);
  EXPECT_EQ(rec_.Sids(), sids);
  EXPECT_EQ(rec_.Offsets().back(), static_cast<std::int64_t>(data.size()));
}

// A stop in the middle of a catch-up ends it at once, with the offset at the
// end of what was handed on: every alert before it was sent, and a restart
// from there sends the rest, each alert once.
TEST_F(EveFollowerTest, StopDuringACatchUpLosesNothing) {
  std::vector<std::int64_t> sids, starts;
  const std::string data = bigEve(24 << 20, 300, sids, &starts);
  writeFileText(eve_, data);
  std::int64_t saved;
  {
    Follower f(eve_, rec_, 0);
    f.AdvanceToNextTick();
    ASSERT_TRUE(rec_.WaitForEventsUnticked(1));
    f.Stop();
    saved = rec_.Offsets().back();
    RecordProperty("stopped_at", std::to_string(saved));
    ASSERT_TRUE(saved == 0 || data[static_cast<size_t>(saved) - 1] == '\n') << saved;
    EXPECT_EQ(rec_.Progress().FinalOffset(), saved);
  }
  std::vector<std::int64_t> before;
  for (size_t k = 0; k < sids.size() && starts[k] < saved; ++k) before.push_back(sids[k]);
  EXPECT_EQ(rec_.Sids(), before);

  Recorder again;
  Follower f(eve_, again, saved);
  ASSERT_TRUE(again.WaitForEvents(sids.size() - before.size()));
  again.Settle();
  std::vector<std::int64_t> all = rec_.Sids(), rest = again.Sids();
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, sids);
  EXPECT_EQ(again.Offsets().back(), static_cast<std::int64_t>(data.size()));
}

TEST(EveProgress, OffsetPassesOnlyAContiguousPrefixOfDoneLines) {
  // Alert lines start at 0, 100, 250 and 400; the read position is 500.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> accepted;
    std::int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"none", {}, 0},
           {"first", {{0, 0}}, 100},
           {"a later one only", {{2, 2}}, 0},
           {"a gap", {{0, 0}, {2, 3}}, 100},
           {"the gap filled", {{0, 0}, {2, 3}, {1, 1}}, 500},
           {"one range", {{0, 3}}, 500},
           {"twice", {{0, 0}, {0, 0}}, 100},
           {"numbers never given", {{4, 9}}, 0},
       }) {
    SCOPED_TRACE(c.name);
    EveProgress p;
    for (std::int64_t start : {0, 100, 250, 400}) p.Add(start);
    for (auto [first, last] : c.accepted) p.Accepted(first, last);
    EXPECT_EQ(p.SaveOffset(500), c.want);
  }
}

TEST(EveProgress, ANewFileForgetsTheOldOnesLines) {
  EveProgress p;
  const std::uint64_t old = p.Add(700);
  p.NewFile();
  EXPECT_EQ(p.SaveOffset(0), 0);
  const std::uint64_t first = p.Add(20);
  EXPECT_GT(first, old);
  p.Accepted(old, old);  // late news of the old file changes nothing
  EXPECT_EQ(p.SaveOffset(90), 20);
  p.Accepted(first, first);
  EXPECT_EQ(p.SaveOffset(90), 90);
  EXPECT_EQ(p.FinalOffset(), std::nullopt);  // the follower has not stopped
  p.Stopped(90);
  EXPECT_EQ(p.FinalOffset(), 90);
}

// --- the reading step ---

TEST(EveLineMayBeAlert, MarkerTest) {
  struct Case {
    const char* line;
    bool want;
  };
  for (auto [line, want] : {
           Case{R"({"event_type":"alert"})", true},
           {R"({"event_type":"\u0061lert"})", true},
           {R"({"event_type":"flow","flow":{"alerted":true}})", false},
           {R"({"event_type":"Alert"})", false},
           {R"({"event_type":"dns","dns":{"rrname":"alert.example"}})", false},
           {R"({"event_type":"stats","stats":{"detect":{"alert":5}}})", true},
           {R"({"path":"C:\\users"})", true},
           {R"({"x":"\n\t\""})", false},
           {"", false},
           {"\\", false},
           {"\"alert", false},
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(eveLineMayBeAlert(line), want);
  }
}

// The scan tests several positions per step: a marker must be found wherever
// it falls against the step's word, next to near-misses made of the bytes the
// scan looks for, and a line with none must never pass.
TEST(EveLineMayBeAlert, AgreesWithAPlainSearchAtEveryPosition) {
  const auto plain = [](std::string_view line) {
    return line.find("\"alert\"") != std::string_view::npos ||
           line.find("\\u") != std::string_view::npos;
  };
  const std::string_view pieces[] = {"\"alert\"", "\\u", "\"alert", "alert\"", "\"alerT\"", "\\",
                                     "u",         "l",   "t",       "\"a",     "\"alert\\u"};
  for (std::string_view piece : pieces) {
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after = 0; after < 12; ++after) {
        for (char fill : {'x', 'l', 't', '"', '\\'}) {
          const std::string line =
              std::string(before, fill) + std::string(piece) + std::string(after, fill);
          SCOPED_TRACE(line);
          EXPECT_EQ(eveLineMayBeAlert(line), plain(line));
        }
      }
    }
  }
}

// An unlinked temporary file holding `data`, positioned at its start; -1 on
// failure.
int fileHolding(std::string_view data) {
  char tmpl[] = "/tmp/eve_reader.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return -1;
  ::unlink(tmpl);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same data read with very small to large buffers gives the same pieces:
// line ends that fall on buffer boundaries, markers split across reads, lines
// much longer than the buffer, and a last line without its newline.
TEST(EveReader, ResultDoesNotDependOnTheBufferSize) {
  std::string data = kFlowLine + alertLine(1) + "\n" + kStatsLine + alertLine(2, 70000) +
                     R"({"event_type":"\u0061lert","alert":{"signature_id":3}})"
                     "\n" +
                     "  \r\n" +
                     R"({"event_type":"alert","src_port":"80"})"
                     "\n" +
                     kDnsLine + alertLine(4);
  data.pop_back();  // the last alert lacks its newline: still a piece of its own
  std::vector<std::int64_t> wantStarts;
  for (std::string_view sid :
       {"signature_id\":1,", "signature_id\":2,", "signature_id\":3}", "signature_id\":4,"}) {
    const size_t at = data.find(sid);
    ASSERT_NE(at, std::string::npos) << sid;
    wantStarts.push_back(static_cast<std::int64_t>(data.rfind('\n', at) + 1));
  }
  const int fd = fileHolding(data);
  ASSERT_GE(fd, 0);
  for (size_t bufSize : {1u, 2u, 3u, 7u, 64u, 4096u, 65536u, 1u << 20}) {
    SCOPED_TRACE(bufSize);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EveReader reader(bufSize);
    std::vector<std::int64_t> sids, starts;
    std::int64_t n = reader.ReadAlertsToEnd(fd, [&](suricataAlert&& a, std::int64_t start) {
      sids.push_back(a.Alert.SignatureID);
      starts.push_back(start);
    });
    EXPECT_EQ(n, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(sids, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(starts, wantStarts);
    // At the end of the data a second call reads nothing.
    EXPECT_EQ(reader.ReadToEnd(fd, [&](suricataAlert&&) { ADD_FAILURE(); }), 0);
  }
  // Reading from the middle of a line: that rest is a piece of its own.
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(kFlowLine.size() + 10), SEEK_SET),
            static_cast<off_t>(kFlowLine.size() + 10));
  EveReader reader;
  std::vector<std::int64_t> sids;
  reader.ReadToEnd(fd, [&](suricataAlert&& a) { sids.push_back(a.Alert.SignatureID); });
  EXPECT_EQ(sids, (std::vector<std::int64_t>{2, 3, 4}));
  ::close(fd);
}

// Stepping reads once per step: each step's alerts are those of the lines
// that its read completed, the end of what is handled is a line end that
// only grows, and the steps together give what a whole read gives.
TEST(EveReader, StepsHandOutOneReadAtATime) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += i % 3 == 0 ? alertLine(i) : kFlowLine;
  data += alertLine(300).substr(0, 40);  // unfinished: held back by the last step
  const int fd = fileHolding(data);
  ASSERT_GE(fd, 0);
  constexpr size_t kBuf = 4096;
  EveReader reader(kBuf);
  std::vector<EveReader::FoundAlert> found;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // sid, start
  size_t steps = 0;
  reader.Begin(fd);
  while (reader.Reading()) {
    const std::int64_t handled = reader.Handled(), read = reader.BytesRead();
    reader.Step(found);
    ++steps;
    SCOPED_TRACE(steps);
    EXPECT_LE(reader.BytesRead() - read, static_cast<std::int64_t>(kBuf));
    EXPECT_GE(reader.Handled(), handled);
    if (reader.Reading() && reader.Handled() > 0) {
      EXPECT_EQ(data[static_cast<size_t>(reader.Handled()) - 1], '\n');
    }
    for (const EveReader::FoundAlert& a : found) {
      EXPECT_GE(a.LineStart, handled);
      EXPECT_LT(a.LineStart, reader.Handled());
      seen.emplace_back(a.Alert.Alert.SignatureID, a.LineStart);
    }
  }
  EXPECT_GE(steps, data.size() / kBuf);
  EXPECT_EQ(reader.Handled(), static_cast<std::int64_t>(data.size()) - 40);
  EXPECT_EQ(reader.Held(), 40u);
  reader.Step(found);  // after the end: nothing
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(reader.Reading());

  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EveReader whole(kBuf);
  std::vector<std::pair<std::int64_t, std::int64_t>> want;
  EXPECT_EQ(whole.ReadAlertsToEnd(fd,
                                  [&](suricataAlert&& a, std::int64_t start) {
                                    want.emplace_back(a.Alert.SignatureID, start);
                                  }),
            reader.Handled());
  EXPECT_EQ(seen, want);
  EXPECT_EQ(seen.size(), 100u);
  ::close(fd);
}

// A piece longer than the limit is dropped whole, wherever the reads cut it,
// and the pieces around it are read as usual; the buffer stays bounded.
TEST(EveReader, DropsPiecesLongerThanTheLimit) {
  const std::string big = alertLine(2, 600);  // a real alert, too long for a 512-byte limit
  const std::string data =
      alertLine(1) + big + alertLine(3) + std::string(1000, ' ') + "\n" + alertLine(4) + big;
  const int fd = fileHolding(data);
  ASSERT_GE(fd, 0);
  ASSERT_LT(alertLine(1).size(), 512u);
  for (size_t bufSize : {1u, 7u, 64u, 512u}) {
    SCOPED_TRACE(bufSize);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EveReader reader(bufSize, 512);
    std::vector<std::int64_t> sids;
    EXPECT_EQ(reader.ReadToEnd(fd, [&](suricataAlert&& a) { sids.push_back(a.Alert.SignatureID); }),
              static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(sids, (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_EQ(reader.Dropped(), 3u);  // both long alerts and the blank line
  }
  ::close(fd);
}

// An unfinished last line is held back on a file (and read whole once it is
// finished), but not on a pipe, which cannot seek back, nor when asked not to.
TEST(EveReader, HoldsBackAnUnfinishedLastLine) {
  const std::string line = alertLine(7);
  const std::string head = kFlowLine + alertLine(6);
  const std::string cut = line.substr(0, 80);
  const int fd = fileHolding(head + cut);
  ASSERT_GE(fd, 0);
  EveReader reader(16);
  std::vector<std::int64_t> sids;
  const auto onAlert = [&](suricataAlert&& a) { sids.push_back(a.Alert.SignatureID); };
  EXPECT_EQ(reader.ReadToEnd(fd, onAlert), static_cast<std::int64_t>(head.size()));
  EXPECT_EQ(reader.Held(), cut.size());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(head.size()));
  EXPECT_EQ(reader.ReadToEnd(fd, onAlert), 0);  // still unfinished
  ASSERT_EQ(::pwrite(fd, line.data() + cut.size(), line.size() - cut.size(),
                     static_cast<off_t>(head.size() + cut.size())),
            static_cast<ssize_t>(line.size() - cut.size()));
  EXPECT_EQ(reader.ReadToEnd(fd, onAlert), static_cast<std::int64_t>(line.size()));
  EXPECT_EQ(reader.Held(), 0u);
  EXPECT_EQ(sids, (std::vector<std::int64_t>{6, 7}));

  // Told not to hold, the reader takes the piece as it is, and drops it.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + cut.size())), 0);
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(head.size()), SEEK_SET),
            static_cast<off_t>(head.size()));
  EXPECT_EQ(reader.ReadToEnd(fd, onAlert, /*mayHold=*/false),
            static_cast<std::int64_t>(cut.size()));
  ::close(fd);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  ::close(p[1]);
  EXPECT_EQ(reader.ReadToEnd(p[0], onAlert), static_cast<std::int64_t>(cut.size()));
  EXPECT_EQ(reader.Held(), 0u);
  ::close(p[0]);
  EXPECT_EQ(sids, (std::vector<std::int64_t>{6, 7}));
}

// A record appended right after a line its writer never finished starts after
// the held-back bytes: a restart from there reads the record alone.
TEST(EveReader, RecordAfterAnUnfinishedLineStartsAfterIt) {
  const std::string head = kFlowLine;
  const std::string cut = alertLine(8).substr(0, 90);
  const int fd = fileHolding(head + cut);
  ASSERT_GE(fd, 0);
  EveReader reader;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // sid, start
  const auto onAlert = [&](suricataAlert&& a, std::int64_t start) {
    seen.emplace_back(a.Alert.SignatureID, start);
  };
  EXPECT_EQ(reader.ReadAlertsToEnd(fd, onAlert), static_cast<std::int64_t>(head.size()));
  const std::string rest = alertLine(9) + alertLine(10);
  ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(head.size() + cut.size())),
            static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(reader.ReadAlertsToEnd(fd, onAlert),
            static_cast<std::int64_t>(cut.size() + rest.size()));
  const auto cutLen = static_cast<std::int64_t>(cut.size());
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                      {9, cutLen}, {10, cutLen + static_cast<std::int64_t>(alertLine(9).size())}}));
  ::close(fd);
}

}  // namespace
}  // namespace agent
