#include "agents/openwrt/logread/logread.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/base/file.h"
#include "agents/common/loop/clock.h"
#include "agents/common/loop/loop.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/follower_loop.h"
#include "tests/support/recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

extern char** environ;

namespace agent {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// ---- test support ----

using testsupport::EventRecorder;
using testsupport::readFileText;
using testsupport::splitLines;
using testsupport::StdoutCapture;
using testsupport::TempDir;
using testsupport::writeFileMode;
using testsupport::writeFileText;

// Sets PATH for the test and restores it afterwards.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  std::optional<std::string> old_;
};

std::string systemPath() {
  const char* p = std::getenv("PATH");
  return p && *p ? p : "/usr/bin:/bin";
}

// A directory holding an executable `logread` with the given sh body, first on
// PATH for the lifetime of the object.
class FakeLogread {
 public:
  explicit FakeLogread(const std::string& body, const std::string& interpreter = "#!/bin/sh\n") {
    std::filesystem::create_directory(dir_ / "bin");
    writeFileMode(dir_ / "bin/logread", interpreter + body, 0755);
    path_.emplace(dir_ / "bin" + ":" + systemPath());
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<PathGuard> path_;
};

// The first line of a fake logread whose later lines count or follow its
// runs: the follower's one-shot `logread -l 1` before its first start is
// answered at once, as logd does, and is not one of them.
const std::string kAnswersProbe = "[ \"$*\" = '-l 1' ] && exit 0\n";

// The waits that the follower begins before its restarts and retries, as
// LogreadContext::onWait tells them, and what becomes of them: each is over
// at once (the test clock moves past it), up to the `endAt`-th, where the
// follower is ended as a stop during that wait would end it, so that a test
// sees every run before it and then the follower's return. From the
// `holdFrom`-th on a wait takes its time, for a test to stop the follower in.
class RecordedWaits {
 public:
  static constexpr std::size_t kNever = SIZE_MAX;
  enum class Then { kSkip, kEnd, kHold };

  explicit RecordedWaits(std::size_t endAt = kNever, std::size_t holdFrom = kNever)
      : endAt_(endAt), holdFrom_(holdFrom) {}
  // Runs fn(n) on the follower's loop at the n-th wait, before it is over.
  void OnWait(std::function<void(std::size_t)> fn) { onWait_ = std::move(fn); }
  std::vector<std::chrono::seconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Waits until the n-th wait has begun.
  bool WaitBegun(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waits_.size() >= n; });
  }
  // A wait begins; on the follower's loop.
  Then Began(std::chrono::seconds wait) {
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(wait);
      n = waits_.size();
    }
    if (onWait_) onWait_(n);
    cv_.notify_all();
    if (n >= endAt_) return Then::kEnd;
    return n >= holdFrom_ ? Then::kHold : Then::kSkip;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> waits_;
  std::size_t endAt_;
  std::size_t holdFrom_;
  std::function<void(std::size_t)> onWait_;
};

// How a test's follower waits: its times for the replay and the probe, and
// its waits before a restart (none recorded: each takes its time).
struct FollowerTiming {
  std::shared_ptr<RecordedWaits> waits;
  std::chrono::milliseconds replayQuiet{1000};
  std::chrono::milliseconds probeTimeout{LogreadContext::kProbeTimeout};
  // The rest of the context (the mark, its progress, the stall limit).
  std::function<void(LogreadContext&)> more;
};

// The first wait before a restart ends the follower: the tests of one run of
// logread see its whole output and then the follower's return.
FollowerTiming oneRun() {
  FollowerTiming t;
  t.waits = std::make_shared<RecordedWaits>(1);
  return t;
}
// Every wait takes its time on the steady clock; the test stops the follower.
FollowerTiming realTime() { return {}; }
// The waits of `waits`, which outlives the follower; a replay that goes quiet
// for 300 ms is over.
FollowerTiming recorded(RecordedWaits& waits) {
  FollowerTiming t;
  t.waits = std::shared_ptr<RecordedWaits>(std::shared_ptr<void>(), &waits);
  t.replayQuiet = 300ms;
  return t;
}

// runLogread on a loop of its own (a FollowerLoop), as main runs it on the
// agent's loop, with the agent's clock in the test's hands (a TestClock) and
// its waits before restarts recorded. Stop() is main's stop at shutdown.
class Follower {
 public:
  Follower(OpenWRTConfig cfg, EventSink sink, std::string computer = "router",
           FollowerTiming timing = oneRun(), LogreadSelf self = LogreadSelf::ThisProcess())
      : timing_(std::move(timing)),
        loop_([this, cfg = std::move(cfg), sink = std::move(sink), computer = std::move(computer),
               self = std::move(self)]() mutable -> asio::awaitable<void> {
          // Until the constructor is done nothing here is used.
          ready_.wait(false);
          LogreadContext context;
          context.self = std::move(self);
          context.counters = &counters_;
          context.replayQuiet = timing_.replayQuiet;
          context.probeTimeout = timing_.probeTimeout;
          if (timing_.waits) context.onWait = [this](std::chrono::seconds w) { began(w); };
          if (timing_.more) timing_.more(context);
          Timer end(co_await asio::this_coro::executor, Clock::time_point::max());
          end_ = &end;
          using namespace asio::experimental::awaitable_operators;
          (void)co_await (runLogread(std::move(cfg), std::move(sink), std::move(computer),
                                     std::move(context)) ||
                          waitEnd(end, ended_));
          end_ = nullptr;
        }),
        clock_(loop_.io()) {
    ready_ = true;
    ready_.notify_all();
  }
  ~Follower() { loop_.Stop(); }

  bool WaitDone(std::chrono::milliseconds timeout) { return loop_.WaitDone(timeout); }
  // Stops the follower and waits for its return.
  void Stop() { loop_.Stop(); }
  // Read it once the follower has returned: it is the loop's.
  const LogreadCounters& Counters() const { return counters_; }
  testsupport::TestClock& Clock() { return clock_; }

 private:
  // The follower runs up to its first wait before this begins.
  static asio::awaitable<void> waitEnd(Timer& end, const bool& ended) {
    if (!ended) (void)co_await end.async_wait(kAwaitTuple);
  }
  // On the loop, as a wait before a restart begins.
  void began(std::chrono::seconds wait) {
    switch (timing_.waits->Began(wait)) {
      case RecordedWaits::Then::kSkip: clock_.Advance(wait); break;
      // Ends runLogread as its stop would, during that wait.
      case RecordedWaits::Then::kEnd:
        ended_ = true;
        end_->cancel();
        break;
      case RecordedWaits::Then::kHold: break;
    }
  }

  FollowerTiming timing_;
  LogreadCounters counters_;
  std::atomic<bool> ready_{false};
  Timer* end_ = nullptr;  // on the loop only
  bool ended_ = false;    // on the loop only
  testsupport::FollowerLoop loop_;
  testsupport::TestClock clock_;
};

OpenWRTConfig config(std::optional<bool> skip) {
  OpenWRTConfig cfg;
  cfg.AgentID = "r1";
  cfg.EnableLogread = true;
  cfg.LogreadSkipFwAccept = skip;
  return cfg;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}
std::size_t openFds() { return listDir("/proc/self/fd").size(); }
std::size_t threads() { return listDir("/proc/self/task").size(); }
// Whether the thread count falls to `n` or below within a few seconds. A
// joined thread may still be listed for a moment: under qemu-user the guest's
// join returns when the emulator clears the thread id, before the host thread
// that ran it has gone.
bool threadsFallTo(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

char processState(pid_t pid) {
  const std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The children of this process, zombies included.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const std::string& name : listDir("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFileText("/proc/" + name + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// The pid a fake logread wrote to `path`, waiting up to 10 s for it.
pid_t pidFrom(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    const std::string text = readFileText(path);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Runs the follower until it returns by itself; what it logged.
std::string runToEndLogging(EventRecorder& events) {
  StdoutCapture out;
  {
    Follower f(config(true), events.Sink());
    EXPECT_TRUE(f.WaitDone(20s));
  }
  return out.Finish();
}

class LogreadTest : public ::testing::Test {
 protected:
  void SetUp() override { compileLogreadPatterns(); }
};

// ---- the line reader ----

std::vector<std::string> readAll(LogreadLineReader& r) {
  std::vector<std::string> out;
  while (auto line = r.Next()) out.emplace_back(*line);
  return out;
}

// A file descriptor reading `data` from a file.
class DataFd {
 public:
  explicit DataFd(const std::string& data) {
    writeFileText(dir_ / "data", data);
    fd_ = ::open((dir_ / "data").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~DataFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  TempDir dir_;
  int fd_;
};

TEST(LogreadLineReader, SplitsAtLineFeedsAndDropsEndingCR) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"empty output", "", {}},
           {"one line feed", "\n", {""}},
           {"plain", "a\nb\n", {"a", "b"}},
           {"last line without LF", "a\nb", {"a", "b"}},
           {"CRLF", "a\r\nb\r\n", {"a", "b"}},
           {"CR at the very end", "a\nb\r", {"a", "b"}},
           {"lone CR at the end", "a\n\r", {"a", ""}},
           {"inner CR kept", "a\rb\n", {"a\rb"}},
           {"only one CR dropped", "a\r\r\n", {"a\r"}},
           {"empty lines", "\n\r\n\n", {"", "", ""}},
           {"spaces", "   \n", {"   "}},
           {"NUL bytes", "a\0b\n"s, {"a\0b"s}},
       }) {
    SCOPED_TRACE(c.name);
    DataFd fd(c.data);
    LogreadLineReader r(fd.get());
    EXPECT_EQ(readAll(r), c.want);
    EXPECT_FALSE(r.Next());
    EXPECT_EQ(r.Dropped(), 0u);
  }
}

TEST(LogreadLineReader, ByteByByteFromAPipe) {
  // CR and LF arrive in separate reads.
  const std::string data = "first\r\nsecond\n\nthird\r";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (char c : data) {
      EXPECT_EQ(::write(fds[1], &c, 1), 1);
      std::this_thread::sleep_for(1ms);
    }
    ::close(fds[1]);
  });
  LogreadLineReader r(fds[0], 4, 16);
  EXPECT_EQ(readAll(r), (std::vector<std::string>{"first", "second", "", "third"}));
  writer.join();
  ::close(fds[0]);
}

TEST(LogreadLineReader, GrowsByDoublingUpToTheLimit) {
  // Buffer 4 doubling to 16: a line of 15 bytes plus LF, or 14 plus CRLF, fits.
  const std::string l15(15, 'a'), l14(14, 'b'), l16(16, 'c');
  {
    DataFd fd("x\n" + l15 + "\n" + l14 + "\r\ny\n");
    LogreadLineReader r(fd.get(), 4, 16);
    EXPECT_EQ(readAll(r), (std::vector<std::string>{"x", l15, l14, "y"}));
    EXPECT_EQ(r.Dropped(), 0u);
    EXPECT_EQ(r.BufferSize(), 16u);
  }
  {
    // 16 bytes and a line feed do not fit: that line is dropped whole, also
    // when it is several buffers long, and reading goes on after it.
    DataFd fd("x\n" + l16 + "\nafter\n" + std::string(100, 'd') + "\r\nlast\n");
    LogreadLineReader r(fd.get(), 4, 16);
    EXPECT_EQ(readAll(r), (std::vector<std::string>{"x", "after", "last"}));
    EXPECT_EQ(r.Dropped(), 2u);
    EXPECT_EQ(r.BufferSize(), 16u);
    EXPECT_FALSE(r.Next());
  }
  {
    // 15 bytes and CRLF do not fit either.
    DataFd fd(l15 + "\r\nz\n");
    LogreadLineReader r(fd.get(), 4, 16);
    EXPECT_EQ(readAll(r), std::vector<std::string>{"z"});
    EXPECT_EQ(r.Dropped(), 1u);
  }
  {
    // A last line without LF that fills the largest buffer is over the limit;
    // one byte less is delivered.
    DataFd full("a\n" + l16), fits(l15);
    LogreadLineReader rf(full.get(), 4, 16), rs(fits.get(), 4, 16);
    EXPECT_EQ(readAll(rf), std::vector<std::string>{"a"});
    EXPECT_EQ(rf.Dropped(), 1u);
    EXPECT_EQ(readAll(rs), std::vector<std::string>{l15});
    EXPECT_EQ(rs.Dropped(), 0u);
  }
}

TEST(LogreadLineReader, RealLimits) {
  const std::size_t kMax = LogreadLineReader::kMaxSize;
  const std::string fits(kMax - 1, 'f'), fitsCR(kMax - 2, 'g'), over(kMax, 'o');
  {
    DataFd fd(fits + "\n" + fitsCR + "\r\nshort\n");
    LogreadLineReader r(fd.get());
    auto a = r.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), kMax - 1);
    auto b = r.Next();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, fitsCR);
    EXPECT_EQ(r.Next(), std::optional<std::string_view>("short"));
    EXPECT_FALSE(r.Next());
    EXPECT_EQ(r.BufferSize(), kMax);
  }
  {
    DataFd fd("before\n" + over + "\nafter\n");
    LogreadLineReader r(fd.get());
    EXPECT_EQ(readAll(r), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(r.Dropped(), 1u);
    EXPECT_EQ(r.BufferSize(), kMax);
  }
}

TEST(LogreadLineReader, OrdinaryLinesKeepTheFirstBuffer) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += readFileText(AGENT_TESTDATA_DIR "/logread-sample.txt");
  DataFd fd(data);
  LogreadLineReader r(fd.get());
  EXPECT_EQ(readAll(r).size(), 5000u * 18);
  EXPECT_EQ(r.BufferSize(), LogreadLineReader::kInitialSize);
}

TEST(LogreadLineReader, NonBlockingPipeGivesWhatIsThere) {
  // Nothing at hand is not the end; a line over the limit is dropped across
  // reads that find nothing; the end comes with the last line's rest.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  auto write = [&](const std::string& s) {
    EXPECT_EQ(::write(writeEnd.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  LogreadLineReader r(readEnd.get(), 4, 16);
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.Ended());
  write("a\r\nb");
  EXPECT_EQ(r.Next(), std::optional<std::string_view>("a"));
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.Ended());
  write("c\n" + std::string(20, 'x'));
  EXPECT_EQ(r.Next(), std::optional<std::string_view>("bc"));
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.Ended());
  EXPECT_EQ(r.Dropped(), 1u);
  write("x\nd\n");
  EXPECT_EQ(r.Next(), std::optional<std::string_view>("d"));
  EXPECT_FALSE(r.Next());
  EXPECT_FALSE(r.Ended());
  write("e\r");
  writeEnd.reset();
  EXPECT_EQ(r.Next(), std::optional<std::string_view>("e"));
  EXPECT_FALSE(r.Next());
  EXPECT_TRUE(r.Ended());
  EXPECT_EQ(r.Dropped(), 1u);
  EXPECT_EQ(r.BytesRead(), 32);
}

// ---- filtering and events ----

TEST_F(LogreadTest, ShouldShip) {
  const std::string d = "Sat Mar  2 14:03:07 2024 kern.warn kernel: ";
  struct Case {
    std::string line;
    bool skipOn;  // result with the skip setting true, and absent (its default); false ships all
  };
  for (const Case& c : std::vector<Case>{
           {"plain text", true},
           {d + "DROP(wan)IN=eth1 SRC=1.2.3.4", true},
           {d + "REJECT(wan)IN=eth1 SRC=1.2.3.4", true},
           {d + "ACCEPT(lan)IN=br-lan SRC=1.2.3.4", false},
           {"Sat Mar  2 14:03:07 2024 daemon.info anything[3]: ACCEPT", false},
           {d + "ACCEPT then DROP SRC=1.2.3.4", false},
           {d + "DROP then ACCEPT SRC=1.2.3.4", true},
           {d + "REJECT then ACCEPT", true},
           {d + "ACCEPTED SRC=1.2.3.4", true},
           {d + "accept SRC=1.2.3.4", true},
           {"Sat Mar  2 14:03:07 2024 kern.warn ACCEPT: x", true},
       }) {
    SCOPED_TRACE(c.line);
    const FieldMap m = parseLogreadLine(c.line);
    EXPECT_EQ(shouldShipLogreadEvent(m, true), c.skipOn);
    EXPECT_TRUE(shouldShipLogreadEvent(m, false));
    EXPECT_EQ(shouldShipLogreadEvent(m, config(std::nullopt).SkipFwAccept()), c.skipOn);
  }
}

TEST_F(LogreadTest, EventHoldsIdentityAndNonEmptyFields) {
  const std::string line =
      "Sat Mar  2 14:03:07 2024 kern.warn kernel: [1.0] DROP(wan)IN=eth1 OUT= SRC=203.0.113.7 "
      "DST=198.51.100.2 PROTO=TCP SPT=44321 DPT=22";
  const Event e = buildLogreadEvent(parseLogreadLine(line), "r1", "gw");
  std::vector<std::string> keys;
  for (const auto& entry : e.entries()) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "@timestamp", "Channel", "Provider", "agent.id", "agent.os", "Computer",
                      "LogreadRaw", "facility", "level", "program", "message", "fw_action",
                      "src_ip", "dest_ip", "src_port", "dest_port", "protocol", "in_interface"}));
  EXPECT_EQ(*e.GetText("Channel"), "OpenWRTLogread");
  EXPECT_EQ(*e.GetText("Provider"), "logread");
  EXPECT_EQ(*e.GetText("agent.id"), "r1");
  EXPECT_EQ(*e.GetText("agent.os"), "openwrt");
  EXPECT_EQ(*e.GetText("Computer"), "gw");
  EXPECT_EQ(*e.GetText("LogreadRaw"), line);
  EXPECT_EQ(*e.GetText("src_port"), "44321");  // text, not a number
  EXPECT_TRUE(std::regex_match(*e.GetText("@timestamp"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
}

TEST_F(LogreadTest, EventLeavesOutEmptyValues) {
  {
    // Spaces only: the raw line and the six keys of NewEvent and SetAgent,
    // the computer name stored even when empty.
    const Event e = buildLogreadEvent(parseLogreadLine("   "), "r1", "");
    EXPECT_EQ(e.size(), 7u);
    EXPECT_EQ(*e.GetText("LogreadRaw"), "   ");
    ASSERT_NE(e.GetText("Computer"), nullptr);
    EXPECT_EQ(*e.GetText("Computer"), "");
  }
  {
    const Event e =
        buildLogreadEvent(parseLogreadLine("Sat Mar  2 14:03:07 2024 daemon.info   : "), "r1", "x");
    EXPECT_EQ(e.Get("program"), nullptr);
    EXPECT_EQ(e.Get("message"), nullptr);
    EXPECT_EQ(*e.GetText("facility"), "daemon");
    EXPECT_EQ(e.size(), 9u);
  }
}

// ---- PATH lookup ----

TEST(LogreadLookPath, SearchesPathInOrder) {
  TempDir d;
  for (const char* sub : {"a", "b", "c", "empty"}) std::filesystem::create_directory(d / sub);
  writeFileMode(d / "a/logread", "#!/bin/sh\n", 0644);  // not executable
  std::filesystem::create_directory(d / "b/logread");   // a directory
  writeFileMode(d / "c/logread", "#!/bin/sh\n", 0755);
  {
    PathGuard p(d / "empty" + ":" + d / "a" + ":" + d / "b" + ":" + d / "c");
    auto found = lookPath("logread");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, d / "c/logread");
  }
  const std::string notFound = R"(exec: "logread": executable file not found in $PATH)";
  for (const std::string& path : {d / "empty", d / "a" + ":" + d / "b", ""s}) {
    SCOPED_TRACE(path);
    PathGuard p(path);
    auto found = lookPath("logread");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), notFound);
  }
  {
    PathGuard p(d / "c/");
    EXPECT_EQ(lookPath("logread").value_or(""), d / "c/logread");
  }
}

TEST(LogreadLookPath, RefusesTheWorkingDirectory) {
  TempDir d;
  writeFileMode(d / "logread", "#!/bin/sh\n", 0755);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d.path());
  for (const char* path : {":/nonexistent", "/nonexistent:", "/nonexistent::/x", "."}) {
    SCOPED_TRACE(path);
    PathGuard p(path);
    auto found = lookPath("logread");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              R"(exec: "logread": cannot run executable found relative to current directory)");
  }
  std::filesystem::current_path(cwd);
}

TEST(LogreadLookPath, NameWithSlashIsUsedAsIs) {
  TempDir d;
  writeFileMode(d / "tool", "#!/bin/sh\n", 0755);
  EXPECT_EQ(lookPath(d / "tool").value_or(""), d / "tool");
  auto missing = lookPath(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"" + d / "missing" + "\": no such file or directory");
}

// ---- the follower ----

// Lines as logread prints them; n picks the second, text the message.
std::string logLine(int n, const std::string& text) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "Mon Dec 14 09:12:%02d 2026 daemon.info test[1]: ", n);
  return stamp + text;
}

const char* kMixedLines = R"(printf '%s\n' \
  'Mon Dec 14 09:12:04 2026 kern.warn kernel: [1.1] DROP(src wan)IN=eth0.2 OUT= SRC=192.0.2.77 DST=203.0.113.5 PROTO=UDP SPT=5353 DPT=5353' \
  'Mon Dec 14 09:12:05 2026 kern.warn kernel: [1.2] ACCEPT(dest lan)IN=br-lan OUT=br-lan SRC=192.168.1.143 DST=192.168.1.10 PROTO=ICMP' \
  'Mon Dec 14 09:12:06 2026 kern.warn kernel: [1.3] REJECT(src wan)IN=eth0.2 OUT= SRC=198.51.100.23 DST=203.0.113.5 PROTO=TCP SPT=41234 DPT=23' \
  'Mon Dec 14 09:12:07 2026 daemon.info dnsmasq[1873]: query[A] example.org from 192.168.1.143' \
  'Mon Dec 14 09:12:08 2026 user.notice fw[9]: ACCEPT first, DROP later' \
  'Mon Dec 14 09:12:09 2026 user.notice fw[9]: DROP first, ACCEPT later' \
  'Mon Dec 14 09:12:10 2026 user.notice fw[9]: ACCEPTED only'
)";

std::vector<std::string> pidsAndActions(EventRecorder& c) {
  std::vector<std::string> out;
  for (const Event& e : c.Events()) {
    const std::string* raw = e.GetText("LogreadRaw");
    const std::string* act = e.GetText("fw_action");
    out.push_back(raw->substr(14, 5) + (act ? " " + *act : ""));  // minutes:seconds
  }
  return out;
}

TEST_F(LogreadTest, AcceptLinesAreSkippedOnlyWhenTheSettingIsTrue) {
  struct Case {
    std::optional<bool> skip;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all{"12:04 DROP",   "12:05 ACCEPT", "12:06 REJECT", "12:07",
                                     "12:08 ACCEPT", "12:09 DROP",   "12:10"};
  const std::vector<std::string> skipped{"12:04 DROP", "12:06 REJECT", "12:07", "12:09 DROP",
                                         "12:10"};
  for (const Case& c : std::vector<Case>{
           {true, skipped},
           {false, all},
           {std::nullopt, skipped},  // absent: true, as the loader reads a file without it
       }) {
    SCOPED_TRACE(c.skip ? (*c.skip ? "skip true" : "skip false") : "skip absent");
    FakeLogread fake(kMixedLines);
    EventRecorder events;
    {
      Follower f(config(c.skip), events.Sink());
      EXPECT_TRUE(f.WaitDone(20s));
    }
    EXPECT_EQ(pidsAndActions(events), c.want);
  }
}

TEST_F(LogreadTest, EventsCarryIdentityAndFields) {
  FakeLogread fake(kMixedLines);
  EventRecorder events;
  {
    Follower f(config(true), events.Sink(), "");
    EXPECT_TRUE(f.WaitDone(20s));
  }
  const auto got = events.Events();
  ASSERT_EQ(got.size(), 5u);
  const Event& drop = got[0];
  EXPECT_EQ(*drop.GetText("Channel"), "OpenWRTLogread");
  EXPECT_EQ(*drop.GetText("Provider"), "logread");
  EXPECT_EQ(*drop.GetText("agent.id"), "r1");
  EXPECT_EQ(*drop.GetText("agent.os"), "openwrt");
  EXPECT_EQ(*drop.GetText("Computer"), "");
  EXPECT_EQ(*drop.GetText("src_ip"), "192.0.2.77");
  EXPECT_EQ(*drop.GetText("in_interface"), "eth0.2");
  EXPECT_EQ(drop.Get("out_interface"), nullptr);
  EXPECT_EQ(*got[1].GetText("dest_port"), "23");
  EXPECT_EQ(*got[2].GetText("program"), "dnsmasq");
  EXPECT_EQ(*got[2].GetText("pid"), "1873");
}

TEST_F(LogreadTest, LineEndsEmptyLinesAndSpaces) {
  FakeLogread fake(R"(printf 'one\r\n\n\r\n   \ntwo\r\nin\rner\nlast\r')");
  EventRecorder events;
  {
    Follower f(config(true), events.Sink());
    EXPECT_TRUE(f.WaitDone(20s));
  }
  EXPECT_EQ(events.Texts("LogreadRaw"),
            (std::vector<std::string>{"one", "   ", "two", "in\rner", "last"}));
  const auto got = events.Events();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].size(), 7u);  // the six keys of NewEvent and SetAgent, and the raw line
}

TEST_F(LogreadTest, LastLineWithoutLineFeed) {
  FakeLogread fake(R"(printf 'a\nb')");
  EventRecorder events;
  {
    Follower f(config(true), events.Sink());
    EXPECT_TRUE(f.WaitDone(20s));
  }
  EXPECT_EQ(events.Texts("LogreadRaw"), (std::vector<std::string>{"a", "b"}));
}

// Waits up to 20 s for `path` to hold `n` lines.
bool waitForLines(const std::string& path, std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (splitLines(readFileText(path)).size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(LogreadTest, ChildExitingIsLoggedAndStartedAgain) {
  FakeLogread fake(kAnswersProbe + R"SH(echo run >> "$RUNS"
if [ "$(wc -l < "$RUNS")" -eq 1 ]; then
  printf 'only line\n'
  exit 3
fi
exec sleep 1000
)SH");
  const std::string runs = fake.dir() / "runs";
  ::setenv("RUNS", runs.c_str(), 1);
  EventRecorder events;
  RecordedWaits waits;
  StdoutCapture out;
  // Sanitizer runtimes start a thread of their own with the first thread; let that
  // happen before counting.
  std::thread([] {}).join();
  const std::size_t fdsBefore = openFds(), threadsBefore = threads();
  {
    Follower f(config(true), events.Sink(), "router", recorded(waits));
    EXPECT_TRUE(waitForLines(runs, 2));
    EXPECT_FALSE(f.WaitDone(0ms));
    // The follower has no thread of its own: only its loop's.
    EXPECT_LE(threads(), threadsBefore + 1);
    f.Stop();
  }
  // Nor a descriptor left open, once its loop is gone too.
  EXPECT_EQ(openFds(), fdsBefore);
  EXPECT_TRUE(threadsFallTo(threadsBefore)) << threads() << " > " << threadsBefore;
  const std::string log = out.Finish();
  EXPECT_TRUE(
      std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                       R"(logread: exited \(exit status 3\); restarting in 1s\n)")))
      << log;
  ::unsetenv("RUNS");
  EXPECT_EQ(readFileText(runs), "run\nrun\n");  // no third run after the stop
  EXPECT_EQ(waits.Waits(), std::vector<std::chrono::seconds>{1s});
  EXPECT_EQ(events.Texts("LogreadRaw"), std::vector<std::string>{"only line"});
}

TEST_F(LogreadTest, NoLogreadOnPath) {
  TempDir empty;
  PathGuard p(empty.path());
  const std::size_t fdsBefore = openFds();
  EventRecorder events;
  const std::string log = runToEndLogging(events);
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logread: starting: exec: "logread": )"
                      R"(executable file not found in \$PATH \(is this running on OpenWRT\? )"
                      R"(logread is part of the base system\)\n)")))
      << log;
  EXPECT_EQ(splitLines(log).size(), 1u);
  EXPECT_TRUE(events.Events().empty());
  EXPECT_EQ(openFds(), fdsBefore);
}

// Whether posix_spawn here reports a failed exec. It cannot under qemu-user,
// which runs the C library's vfork-like clone as a fork, so the child's errno
// never reaches the parent; the child just exits with 127.
bool spawnReportsExecErrors() {
  pid_t pid;
  char arg0[] = "x";
  char* argv[] = {arg0, nullptr};
  const int rc = ::posix_spawn(&pid, "/nonexistent/program", nullptr, nullptr, argv, environ);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return rc != 0;
}

TEST_F(LogreadTest, StartFailureOfAFoundProgram) {
  if (!spawnReportsExecErrors()) GTEST_SKIP() << "posix_spawn does not report exec errors here";
  TempDir d;
  writeFileMode(d / "logread", "this is not a program\n", 0755);  // no #! line: ENOEXEC
  PathGuard p(d.path());
  const std::size_t fdsBefore = openFds();
  EventRecorder events;
  const std::string log = runToEndLogging(events);
  EXPECT_NE(log.find(" logread: starting: exec " + d / "logread" +
                     ": exec format error (is this running on OpenWRT? logread is part of the "
                     "base system)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(splitLines(log).size(), 1u);
  EXPECT_EQ(openFds(), fdsBefore);
}

// Runs runLogread on a loop that the calling thread runs, until it returns.
void runOnThisThread(asio::io_context& io, asio::awaitable<void> follower) {
  bool ended = false;
  asio::co_spawn(io, std::move(follower), [&](const std::exception_ptr& e) {
    EXPECT_FALSE(e);
    ended = true;
  });
  io.run();
  EXPECT_TRUE(ended);
}

TEST_F(LogreadTest, PipeFailureIsLogged) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to probe memory in its vptr checks;
  // with every descriptor taken it reports each checked object as invalid.
  GTEST_SKIP() << "the sanitizer runtime needs the descriptors this test takes away";
#endif
  FakeLogread fake("echo never\n");
  EventRecorder events;
  // The loop's own descriptors exist before the limit.
  asio::io_context io;
  Timer warm(io);
  StdoutCapture out;
  // Allow no further descriptor: the pipe cannot be made.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  runOnThisThread(io, runLogread(config(true), events.Sink(), "x"));
  ::setrlimit(RLIMIT_NOFILE, &old);
  const std::string log = out.Finish();
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logread: pipe2: too many open files\n)")))
      << log;
  EXPECT_TRUE(events.Events().empty());
}

TEST_F(LogreadTest, StopKillsTheChildAndLinesInThePipeStillBecomeEvents) {
  // Three lines wait in the pipe while the sink has no room for the first;
  // the stop ends that wait, kills the child, and the lines still come
  // through, without the sink ever making room.
  FakeLogread fake(kAnswersProbe + R"(printf 'l1\nl2\nl3\n'
echo $$ > "$PIDFILE.tmp" && mv "$PIDFILE.tmp" "$PIDFILE"
exec sleep 1000
)");
  const std::string pidfile = fake.dir() / "pid";
  ::setenv("PIDFILE", pidfile.c_str(), 1);
  EventRecorder events(/*holdFirst=*/true);
  Follower f(config(true), events.WaitingSink());
  ASSERT_TRUE(events.WaitEntered());
  const pid_t pid = pidFrom(pidfile);
  ::unsetenv("PIDFILE");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(events.Count(), 0u);

  f.Stop();
  EXPECT_EQ(events.Texts("LogreadRaw"), (std::vector<std::string>{"l1", "l2", "l3"}));
  EXPECT_EQ(processState(pid), '?');  // killed and reaped
}

TEST_F(LogreadTest, StopRightAfterTheStartKillsAtOnce) {
  // The probe never answers; the stop comes before the follower has waited
  // for anything else.
  FakeLogread fake("echo \"$*\" >> \"$ARGS\"\nexec sleep 1000\n");
  const std::string args = fake.dir() / "args";
  ::setenv("ARGS", args.c_str(), 1);
  EventRecorder events;
  const auto t0 = std::chrono::steady_clock::now();
  {
    Follower f(config(true), events.Sink(), "x", realTime());
    f.Stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ::unsetenv("ARGS");
  EXPECT_TRUE(events.Events().empty());
  EXPECT_EQ(children(), std::vector<pid_t>{});
  // At most the probe ran.
  EXPECT_LE(splitLines(readFileText(args)).size(), 1u);
}
TEST_F(LogreadTest, OverLongLinesAreDroppedAndTheRestStillCounts) {
  // Lines of 1 MiB + 10 and 3 MB: each is dropped with one log line, and the
  // lines around them become events.
  FakeLogread fake(R"(printf 'before\n'
head -c 1048586 /dev/zero | tr '\0' x
printf '\nbetween\n'
head -c 3000000 /dev/zero | tr '\0' y
printf '\nafter\n'
)");
  EventRecorder events;
  const std::string log = runToEndLogging(events);
  EXPECT_EQ(events.Texts("LogreadRaw"), (std::vector<std::string>{"before", "between", "after"}));
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::string line = stamp + R"(logread: dropped a line longer than 1048575 bytes\n)";
  // Then the end of the run, which here is the end of the test.
  const std::string exited = stamp + R"(logread: exited \(exit status 0\); restarting in 1s\n)";
  EXPECT_TRUE(std::regex_match(log, std::regex(line + line + exited))) << log;
}

TEST_F(LogreadTest, ChildGetsArgsEnvDevNullAndOnlyTheWriteEnd) {
  FakeLogread fake(R"SH(echo "args: $*"
echo "mark: $LOGREAD_TEST_MARK"
echo "stdin: $(readlink /proc/$$/fd/0)"
echo "stderr: $(readlink /proc/$$/fd/2)"
echo "stdout: $(readlink /proc/$$/fd/1)"
for fd in /proc/$$/fd/*; do echo "fd: $(readlink "$fd")"; done
)SH");
  ::setenv("LOGREAD_TEST_MARK", "xyz", 1);
  EventRecorder events;
  {
    Follower f(config(true), events.Sink());
    EXPECT_TRUE(f.WaitDone(20s));
  }
  ::unsetenv("LOGREAD_TEST_MARK");
  const auto raws = events.Texts("LogreadRaw");
  auto has = [&](const std::string& s) {
    return std::find(raws.begin(), raws.end(), s) != raws.end();
  };
  EXPECT_TRUE(has("args: -f"));
  EXPECT_TRUE(has("mark: xyz"));
  EXPECT_TRUE(has("stdin: /dev/null"));
  EXPECT_TRUE(has("stderr: /dev/null"));
  std::string stdoutPipe;
  for (const std::string& r : raws)
    if (r.rfind("stdout: ", 0) == 0) stdoutPipe = r.substr(8);
  EXPECT_EQ(stdoutPipe.rfind("pipe:[", 0), 0u) << stdoutPipe;
  // Both ends of a pipe show the same inode: only the write end, as fd 1, is there.
  EXPECT_EQ(std::count(raws.begin(), raws.end(), "fd: " + stdoutPipe), 1)
      << testing::PrintToString(raws);
}

TEST_F(LogreadTest, ChildStartsWithDefaultSignals) {
  // Not a shell: dash clears its signal mask itself, which would hide ours.
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/perl";
  FakeLogread fake(R"PL(open(my $f, '<', '/proc/self/status') or die;
while (<$f>) { print if /^Sig(Blk|Ign):/; }
)PL",
                   "#!/usr/bin/perl\n");
  // As in the agent: SIGPIPE ignored (SIGUSR2 too, for good measure), and a
  // signal blocked in the thread that starts the child.
  struct sigaction ign {
  }, oldPipe{}, oldUsr2{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  ::sigaction(SIGUSR2, &ign, &oldUsr2);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);  // inherited by the follower's loop thread
  EventRecorder events;
  {
    Follower f(config(true), events.Sink());
    EXPECT_TRUE(f.WaitDone(20s));
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  const auto raws = events.Texts("LogreadRaw");
  ASSERT_EQ(raws.size(), 2u);
  EXPECT_EQ(raws[0], "SigBlk:\t0000000000000000");
  ASSERT_EQ(raws[1].rfind("SigIgn:\t", 0), 0u);
  // Perl ignores SIGFPE itself, and the C library may leave its own internal
  // signals ignored; only the agent's dispositions matter here.
  const unsigned long long ignored = std::stoull(raws[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << raws[1];
  EXPECT_EQ(ignored & (1ull << (SIGUSR2 - 1)), 0u) << raws[1];
}

TEST_F(LogreadTest, FakeLogreadToolFollowsUntilStopped) {
  TempDir d;
  std::filesystem::create_directory(d / "bin");
  std::filesystem::create_symlink(AGENT_SOURCE_DIR "/tools/fake-logread", d / "bin/logread");
  PathGuard p(d / "bin" + ":" + systemPath());
  ::setenv("FAKE_LOGREAD_FILE", AGENT_TESTDATA_DIR "/logread-sample.txt", 1);
  ::setenv("FAKE_LOGREAD_FOLLOW", "1", 1);
  const std::size_t fdsBefore = openFds();
  EventRecorder events;
  {
    Follower f(config(true), events.Sink());
    // 18 sample lines, one of them a firewall ACCEPT.
    ASSERT_TRUE(events.WaitCount(17));
    EXPECT_FALSE(f.WaitDone(300ms));
    const auto t0 = std::chrono::steady_clock::now();
    f.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  ::unsetenv("FAKE_LOGREAD_FILE");
  ::unsetenv("FAKE_LOGREAD_FOLLOW");
  EXPECT_EQ(events.Events().size(), 17u);
  EXPECT_EQ(openFds(), fdsBefore);
}

// The output of `sh -c script` with the fake logread first on PATH.
std::string shellOutput(const std::string& script) {
  std::string out;
  if (FILE* f = ::popen(("sh -c '" + script + "'").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST_F(LogreadTest, FakeLogreadToolPrintsTheRingAsLogreadDoes) {
  TempDir d;
  std::filesystem::create_directory(d / "bin");
  std::filesystem::create_symlink(AGENT_SOURCE_DIR "/tools/fake-logread", d / "bin/logread");
  PathGuard p(d / "bin" + ":" + systemPath());
  ::unsetenv("FAKE_LOGREAD_FILE");  // found next to the script's real location
  ::unsetenv("FAKE_LOGREAD_FOLLOW");
  const auto sample = splitLines(readFileText(AGENT_TESTDATA_DIR "/logread-sample.txt"));
  ASSERT_EQ(sample.size(), 18u);
  const std::vector<std::string> last3(sample.end() - 3, sample.end());
  struct Case {
    const char* script;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"logread", sample},
           {"logread -l 3", last3},
           {"logread -l3", last3},
           // Follows until killed: the last three lines come first.
           {": >\"$0\"; logread -f -l 3 >\"$0\" & p=$!; i=0; while [ $(wc -l <\"$0\") -lt 3 ] && "
            "[ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; kill $p; cat \"$0\"",
            last3},
       }) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(splitLines(shellOutput(std::string(c.script) + "' '" + (d / "out"))), c.want);
  }
}

TEST_F(LogreadTest, FakeLogreadToolFollowsOnlyNewLines) {
  // `-f` prints nothing of the file, then what is added to it. When the tool
  // has started is not known here, so lines are added until some arrive:
  // none of the file's first lines may come.
  TempDir d;
  std::filesystem::create_directory(d / "bin");
  std::filesystem::create_symlink(AGENT_SOURCE_DIR "/tools/fake-logread", d / "bin/logread");
  PathGuard p(d / "bin" + ":" + systemPath());
  const std::string ring = d / "ring";
  writeFileText(ring, readFileText(AGENT_TESTDATA_DIR "/logread-sample.txt"));
  ::setenv("FAKE_LOGREAD_FILE", ring.c_str(), 1);
  ::setenv("FAKE_LOGREAD_ARGS", (d / "args").c_str(), 1);
  ::unsetenv("FAKE_LOGREAD_FOLLOW");
  EventRecorder events;
  {
    Follower f(config(false), events.Sink(), "router", realTime());
    ASSERT_TRUE(waitForLines(d / "args", 2));  // the probe, then `-f`
    for (int i = 0; i < 100 && events.Events().empty(); ++i) {
      std::ofstream(ring, std::ios::app) << logLine(i % 60, "added") << "\n";
      (void)events.WaitCount(1, 200ms);
    }
    f.Stop();
  }
  ::unsetenv("FAKE_LOGREAD_FILE");
  ::unsetenv("FAKE_LOGREAD_ARGS");
  const auto raws = events.Texts("LogreadRaw");
  ASSERT_FALSE(raws.empty());
  for (const auto& r : raws) EXPECT_NE(r.find(" test[1]: added"), std::string::npos) << r;
  EXPECT_EQ(readFileText(d / "args"), "-f=0 -l=1\n-f=1 -l=none\n");
}

TEST_F(LogreadTest, StopRacingTheChildsExit) {
  // The kill may come just before, during or after the reaping; whichever it
  // is, the follower returns and every line is delivered.
  FakeLogread fake("printf 'a\\nb\\n'\n");
  for (int i = 0; i < 30; ++i) {
    EventRecorder events;
    {
      Follower f(config(true), events.Sink(), "x", realTime());
      std::this_thread::sleep_for(std::chrono::microseconds(i * 300));
      f.Stop();
    }
    const auto raws = events.Texts("LogreadRaw");
    // A kill before the child has printed anything leaves no lines at all.
    EXPECT_TRUE(raws.empty() || raws == (std::vector<std::string>{"a", "b"}) ||
                raws == std::vector<std::string>{"a"})
        << testing::PrintToString(raws);
  }
}

// ---- restarts ----

// One replay through a LogreadPosition, as the follower does it: what of it is
// shipped, whether the search ended without the position, and after how many
// lines the search ended by itself (0: only the end of the output ended it).
struct ReplayResult {
  std::vector<std::string> shipped;
  bool gap = false;
  std::size_t settledAfter = 0;
};

ReplayResult replayThrough(LogreadPosition& p, const std::vector<std::string>& replay,
                           std::size_t lines = LogreadPosition::kReplayLines) {
  ReplayResult r;
  auto ship = [&](const std::string& l) {
    r.shipped.push_back(l);
    p.Handled(l);
  };
  auto settle = [&] {
    if (p.Found() || !p.Holding()) return;
    r.gap = true;
    for (const auto& held : p.TakeHeld()) ship(held);
  };
  p.BeginReplay(lines);
  std::size_t offered = 0;
  for (const auto& l : replay) {
    if (!p.Replaying()) {
      ship(l);
      continue;
    }
    p.Offer(l);
    ++offered;
    if (!p.Replaying()) {
      r.settledAfter = offered;
      settle();
    }
  }
  p.EndReplay();
  settle();
  return r;
}

TEST(LogreadPosition, FindsWhereTheLastRunStopped) {
  const std::string a = logLine(1, "a"), b = logLine(2, "b"), c = logLine(3, "c"),
                    d = logLine(4, "d"), e = logLine(5, "e"), x = logLine(6, "x"),
                    x7 = logLine(7, "x");
  std::vector<std::string> ten;  // l1 .. l10, then n
  for (int i = 1; i <= 11; ++i) ten.push_back(logLine(10 + i, i == 11 ? "n" : "l"));
  struct Case {
    const char* name;
    std::vector<std::string> before;  // read by the earlier runs
    std::vector<std::string> replay;  // what the new run prints
    std::vector<std::string> want;    // what of it is shipped
    bool gap;                         // the position was not found
    std::size_t settledAfter;
    std::size_t lines = LogreadPosition::kReplayLines;
  };
  for (const Case& t : std::vector<Case>{
           {"the ring grew", {a, b}, {a, b, c, d}, {c, d}, false, 2},
           {"nothing new", {a, b}, {a, b}, {}, false, 2},
           {"older lines before the position", {b, c}, {a, b, c, d, e}, {d, e}, false, 3},
           {"only the last eight lines read count",
            std::vector<std::string>(ten.begin(), ten.begin() + 10),
            std::vector<std::string>(ten.begin() + 2, ten.end()),
            {ten[10]},
            false,
            8},
           {"equal lines out of order are not the position", {a, b}, {b, a, b, c}, {c}, false, 3},
           {"the ring wrapped into the tail: its last two lines begin the replay",
            {a, b, c},
            {b, c, d},
            {d},
            false,
            2},
           // One line alone could be a new line that repeats the last one.
           {"the ring wrapped to the last line read", {a, b, c}, {c, d}, {c, d}, true, 0},
           {"the ring wrapped past the position", {a, b}, {c, d}, {c, d}, true, 0},
           {"logd restarted: an empty ring, then a new line", {a, b}, {e}, {e}, true, 0},
           {"a new line equal to the last one read is shipped", {a, x}, {a, x, x}, {x}, false, 2},
           {"only the time stamp differs", {a, x}, {a, x, x7}, {x7}, false, 2},
           // Two of three equal lines begin the replay: the earlier place wins,
           // and one line is shipped twice rather than one lost.
           {"repeats: the first place counts", {x, x, x}, {x, x, x, x, x}, {x, x, x}, false, 2},
           {"N lines without the position end the search at once",
            {a},
            {b, c, d, e},
            {b, c, d, e},
            true,
            3,
            3},
           {"the position as the N-th line", {c}, {a, b, c, d}, {d}, false, 3, 3},
           {"nothing printed: nothing is decided", {a, b}, {}, {}, false, 0},
       }) {
    SCOPED_TRACE(t.name);
    LogreadPosition p;
    EXPECT_FALSE(p.Known());
    for (const auto& l : t.before) p.Handled(l);
    EXPECT_TRUE(p.Known());
    const ReplayResult r = replayThrough(p, t.replay, t.lines);
    EXPECT_EQ(r.shipped, t.want);
    EXPECT_EQ(r.gap, t.gap);
    EXPECT_EQ(r.settledAfter, t.settledAfter);
    EXPECT_FALSE(p.Holding());
  }
}

TEST(LogreadPosition, SeveralRestartsInARow) {
  const std::string a = logLine(1, "a"), b = logLine(2, "b"), c = logLine(3, "c"),
                    d = logLine(4, "d"), m = logLine(5, "m"), n = logLine(6, "n");
  LogreadPosition p;
  for (const auto& l : {a, b}) p.Handled(l);
  struct Step {
    std::vector<std::string> replay;
    std::vector<std::string> want;
    bool gap;
  };
  const std::vector<Step> steps = {
      {{a, b, c}, {c}, false}, {{}, {}, false},  // printed nothing: the same place next time
      {{b, c, d}, {d}, false},                   // wrapped into the tail
      {{m}, {m}, true},                          // logd restarted
      {{m, n}, {n}, false},  // found in the new logd's ring: the tail started again at m
      {{m, n}, {}, false},   // nothing new
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const ReplayResult r = replayThrough(p, steps[i].replay);
    EXPECT_EQ(r.shipped, steps[i].want);
    EXPECT_EQ(r.gap, steps[i].gap);
  }
}

TEST(LogreadPosition, HoldsABoundedAmount) {
  LogreadPosition p;
  p.Handled("the last line");
  p.BeginReplay();
  const std::string big(600000, 'x');
  std::size_t offered = 0;
  while (p.Replaying() && offered < 100) {
    p.Offer(big);
    ++offered;
  }
  EXPECT_EQ(offered, 2u);  // 1.2 MB is over the bound of 1000 of logread's longest lines
  EXPECT_FALSE(p.Found());
  EXPECT_EQ(p.TakeHeld().size(), 2u);
  EXPECT_FALSE(p.Holding());
}

// ---- the agent's own lines ----

TEST(LogreadSelf, OwnsTheAgentsNameWithItsPids) {
  const LogreadSelf self{.program = "openwrt-agent", .pids = {"4242", "4200"}};
  const LogreadSelf jailed{.program = "openwrt-agent", .pids = {}};
  struct Case {
    const char* line;
    bool own;
    bool ownJailed;
  };
  for (const Case& c : std::vector<Case>{
           {"Mon Dec 14 09:12:01 2026 daemon.info openwrt-agent[4242]: 2026/12/14 09:12:01 send "
            "failed",
            true, true},
           {"Mon Dec 14 09:12:01 2026 daemon.err openwrt-agent[4200]: oops", true, true},
           {"Mon Dec 14 09:12:01 2026 daemon.info openwrt-agent[999]: another instance", false,
            true},
           {"Mon Dec 14 09:12:01 2026 daemon.info openwrt-agent: no pid", false, true},
           {"Mon Dec 14 09:12:01 2026 daemon.info openwrt-agent2[4242]: another name", false,
            false},
           {"Mon Dec 14 09:12:01 2026 daemon.info dnsmasq[4242]: same pid", false, false},
           {"openwrt-agent[4242]: not the syslog shape", false, false},
       }) {
    SCOPED_TRACE(c.line);
    const FieldMap fields = parseLogreadLine(c.line);
    EXPECT_EQ(self.Owns(fields), c.own);
    EXPECT_EQ(jailed.Owns(fields), c.ownJailed);
  }
  EXPECT_FALSE(LogreadSelf{}.Owns(parseLogreadLine("Mon Dec 14 09:12:01 2026 daemon.info : x")));
}

TEST(LogreadSelf, ThisProcessIsItsNameAndItsOwnAndParentsPids) {
  const LogreadSelf self = LogreadSelf::ThisProcess();
  EXPECT_EQ(self.program, "logread_test");
  EXPECT_EQ(self.pids,
            (std::vector<std::string>{std::to_string(::getpid()), std::to_string(::getppid())}));
}

TEST_F(LogreadTest, OwnLinesAreDroppedAndOthersOfTheSameNameShipped) {
  FakeLogread fake(R"(printf '%s\n' \
  'Mon Dec 14 09:12:01 2026 daemon.info openwrt-agent[4242]: 2026/12/14 09:12:01 send failed: connection refused' \
  'Mon Dec 14 09:12:02 2026 daemon.info openwrt-agent[77]: 2026/12/14 09:12:02 another instance' \
  'Mon Dec 14 09:12:03 2026 daemon.err openwrt-agent[4200]: from the ujail that started it' \
  'Mon Dec 14 09:12:04 2026 daemon.info dnsmasq[4242]: a program with the same pid in another namespace'
)");
  EventRecorder events;
  LogreadCounters counted;
  {
    Follower f(config(true), events.Sink(), "router", oneRun(),
               LogreadSelf{.program = "openwrt-agent", .pids = {"4242", "4200"}});
    EXPECT_TRUE(f.WaitDone(20s));
    counted = f.Counters();
  }
  std::vector<std::string> programs;
  for (const Event& e : events.Events())
    programs.push_back(*e.GetText("program") + "[" + *e.GetText("pid") + "]");
  EXPECT_EQ(programs, (std::vector<std::string>{"openwrt-agent[77]", "dnsmasq[4242]"}));
  EXPECT_EQ(counted.droppedOwn, 2u);
  EXPECT_EQ(counted.read, 4u);
  EXPECT_EQ(counted.droppedFiltered, 0u);
}

// A fake logread that prints the ring buffer of round N (file round-N, N
// counting the runs) and then exits as the file's first line says
// ("exit <n>", "kill <signal>" or "follow": keep running until killed); after
// "slow " it takes a second before it prints anything. Each run appends its
// arguments to the file "args" and writes its pid to "pid-N"; the one-shot `logread -l 1` before
// the first start exits at once and is no round.
const char* kRoundsLogread = R"SH(echo "$*" >> "$ROUNDS/args"
[ "$*" = '-l 1' ] && exit 0
n=$(( $(cat "$ROUNDS/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$ROUNDS/count"
echo $$ > "$ROUNDS/pid-$n"
f="$ROUNDS/round-$n"
if [ ! -f "$f" ]; then exec sleep 1000; fi
how=$(head -n 1 "$f")
case "$how" in slow*) sleep 1; how=${how#slow } ;; esac
tail -n +2 "$f"
case "$how" in
  exit*) exit "${how#exit }" ;;
  kill*) kill -s "${how#kill }" $$ ;;
esac
exec sleep 1000
)SH";

const std::string kGap =
    "logread: the last line read before the restart is not in logd's buffer; lines logged while "
    "logread was down may be missing";

// Writes the rounds for kRoundsLogread into `dir`.
struct Round {
  std::string how;
  std::vector<std::string> output;
};
void writeRounds(const TempDir& dir, const std::vector<Round>& rounds) {
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    std::string text = rounds[i].how + "\n";
    for (const auto& line : rounds[i].output) text += line + "\n";
    writeFileText(dir / ("round-" + std::to_string(i + 1)), text);
  }
}

std::vector<std::string> logMessages(const std::string& out) {
  std::vector<std::string> log;
  for (const auto& line : splitLines(out)) log.push_back(line.substr(20));
  return log;
}

// What a follower did with kRoundsLogread's rounds, stopped once it had
// shipped `events` lines.
struct RoundsResult {
  std::vector<std::string> shipped;  // "LogreadRaw" of each event
  std::vector<std::string> log;      // the log's messages
  std::vector<std::string> args;     // each logread's arguments
  bool runningAtTheEnd = false;      // the follower had not ended by itself
};
RoundsResult runRounds(const std::vector<Round>& rounds, std::size_t events, FollowerTiming timing,
                       LogreadCounters* counters = nullptr) {
  TempDir dir;
  writeRounds(dir, rounds);
  FakeLogread fake(kRoundsLogread);
  ::setenv("ROUNDS", dir.path().c_str(), 1);
  EventRecorder recorder;
  StdoutCapture out;
  RoundsResult got;
  {
    Follower f(config(true), recorder.Sink(), "router", std::move(timing));
    EXPECT_TRUE(recorder.WaitCount(events)) << testing::PrintToString(recorder.Texts("LogreadRaw"));
    got.runningAtTheEnd = !f.WaitDone(0ms);
    f.Stop();
    if (counters) *counters = f.Counters();
  }
  ::unsetenv("ROUNDS");
  got.shipped = recorder.Texts("LogreadRaw");
  got.log = logMessages(out.Finish());
  got.args = splitLines(readFileText(dir / "args"));
  return got;
}

TEST_F(LogreadTest, RestartsShipEveryLineOnceInOrder) {
  const std::vector<std::string> l = {
      logLine(1, "l1"), logLine(2, "l2"), logLine(3, "l3"),  logLine(4, "l4"), logLine(5, "l5"),
      logLine(6, "l6"), logLine(7, "m1"), logLine(8, "m2"),  logLine(9, "r"),  logLine(10, "x"),
      logLine(10, "y"), logLine(11, "x"), logLine(12, "n1"), logLine(13, "n2")};
  const std::string &l1 = l[0], &l2 = l[1], &l3 = l[2], &l4 = l[3], &l5 = l[4], &l6 = l[5],
                    &m1 = l[6], &m2 = l[7], &r = l[8], &x = l[9], &y = l[10], &x11 = l[11],
                    &n1 = l[12], &n2 = l[13];
  // The first run prints what is logged after it started; the later ones the
  // ring's last lines first.
  RecordedWaits waits;
  const RoundsResult got = runRounds(
      {
          {"exit 0", {l1, l2, l3}},
          {"exit 1", {l1, l2, l3, l4, l5}},  // grew: l4 l5
          {"kill TERM", {l3, l4, l5, l6}},   // wrapped into the tail: l6
          {"exit 0", {m1, m2}},              // logd restarted: all of it
          {"exit 0", {m1, m2, r, r}},        // r twice
          {"exit 0", {m2, r, r, r, x}},      // a third r, and x
          {"exit 0", {r, x, y, x11}},        // x11 differs from x in its time stamp
          {"follow", {n1, n2}},              // emptied again, and logread stays
      },
      16, recorded(waits));
  // The last round keeps running; its replay had no position of ours, so it
  // was shipped once the output went quiet.
  EXPECT_TRUE(got.runningAtTheEnd);
  EXPECT_EQ(got.shipped,
            (std::vector<std::string>{l1, l2, l3, l4, l5, l6, m1, m2, r, r, r, x, y, x11, n1, n2}));
  EXPECT_EQ(got.log, (std::vector<std::string>{
                         "logread: exited (exit status 0); restarting in 1s",
                         "logread: exited (exit status 1); restarting in 2s",
                         "logread: exited (signal: terminated); restarting in 4s",
                         kGap,
                         "logread: exited (exit status 0); restarting in 8s",
                         "logread: exited (exit status 0); restarting in 16s",
                         "logread: exited (exit status 0); restarting in 32s",
                         "logread: exited (exit status 0); restarting in 1m0s",
                         kGap,
                     }));
  // The probe, the first run, then eight restarts that ask for the ring.
  std::vector<std::string> args{"-l 1", "-f"};
  args.resize(9, "-f -l 1000");
  EXPECT_EQ(got.args, args);
}

std::vector<LogreadLineMark> marksOf(const std::vector<std::string>& lines) {
  std::vector<LogreadLineMark> out;
  for (const std::string& line : lines) out.push_back(LogreadLineMark::Of(line));
  return out;
}

TEST_F(LogreadTest, AStartWithAMarkShipsTheRingFromThere) {
  // The mark a previous agent left: the first run asks for the ring and
  // ships what follows the mark; a mark that the ring no longer holds ships
  // the whole replay, as a gap.
  const std::string l0 = logLine(1, "before"), l1 = logLine(2, "l1"), l2 = logLine(3, "l2"),
                    l3 = logLine(4, "l3"), l4 = logLine(5, "l4"), l5 = logLine(6, "l5");
  struct Case {
    const char* name;
    std::vector<std::string> marked;
    std::vector<std::string> shipped;
    std::uint64_t gaps;
  };
  for (const Case& c : {
           Case{"found", {l0, l1, l2}, {l3, l4, l5}, 0},
           Case{"the ring's first lines", {logLine(0, "gone"), l0, l1}, {l2, l3, l4, l5}, 0},
           Case{"wrapped",
                {logLine(0, "gone"), logLine(0, "also gone")},
                {l0, l1, l2, l3, l4, l5},
                1},
       }) {
    SCOPED_TRACE(c.name);
    RecordedWaits waits;
    FollowerTiming timing = recorded(waits);
    const std::vector<LogreadLineMark> mark = marksOf(c.marked);
    timing.more = [mark](LogreadContext& context) { context.mark = mark; };
    LogreadCounters counted;
    const RoundsResult got =
        runRounds({{"follow", {l0, l1, l2, l3, l4, l5}}}, c.shipped.size(), timing, &counted);
    EXPECT_EQ(got.shipped, c.shipped);
    EXPECT_EQ(got.args, (std::vector<std::string>{"-l 1", "-f -l 1000"}));
    EXPECT_EQ(got.log, c.gaps ? std::vector<std::string>{kGap} : std::vector<std::string>{});
    EXPECT_EQ(counted.gaps, c.gaps);
  }
}

TEST_F(LogreadTest, TheMarkFollowsWhatTheCollectorAccepted) {
  // Each shipped line's event comes with its number; a line left out counts
  // as done. The mark passes a line only once it and every line before it
  // are accepted or left out, in whatever order the acceptances come.
  const std::string a = logLine(1, "a"), b = logLine(2, "fw: ACCEPT IN=br-lan OUT=wan"),
                    c = logLine(3, "c"), d = logLine(4, "d");
  RecordedWaits waits;
  FollowerTiming timing = recorded(waits);
  LogreadProgress progress;
  // The numbers, from the follower's loop.
  struct Numbers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::uint64_t> got;
  };
  auto numbers = std::make_shared<Numbers>();
  timing.more = [&progress, numbers](LogreadContext& context) {
    context.progress = &progress;
    context.numbered = [numbers](Event&&, std::uint64_t n) -> asio::awaitable<void> {
      std::lock_guard lock(numbers->mu);
      numbers->got.push_back(n);
      numbers->cv.notify_all();
      co_return;
    };
  };
  EventRecorder unused;
  TempDir dir;
  writeRounds(dir, {{"follow", {a, b, c, d}}});
  FakeLogread fake(kRoundsLogread);
  ::setenv("ROUNDS", dir.path().c_str(), 1);
  {
    Follower f(config(true), unused.Sink(), "router", timing);
    std::unique_lock lock(numbers->mu);
    EXPECT_TRUE(numbers->cv.wait_for(lock, 20s, [&] { return numbers->got.size() == 3; }));
    lock.unlock();
    f.Stop();
  }
  ::unsetenv("ROUNDS");
  EXPECT_EQ(unused.Count(), 0u);
  EXPECT_EQ(numbers->got, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(progress.Tail().empty());
  EXPECT_FALSE(progress.Accepted(1, 1));  // c: a still waits
  EXPECT_TRUE(progress.Tail().empty());
  EXPECT_TRUE(progress.Accepted(0, 0));  // a, then b (left out) and c
  EXPECT_EQ(progress.Tail(), marksOf({a, b, c}));
  EXPECT_TRUE(progress.Accepted(2, 2));
  EXPECT_EQ(progress.Tail(), marksOf({a, b, c, d}));
  EXPECT_EQ(progress.Waiting(), 0u);
}

TEST_F(LogreadTest, NoRoomForLongEndsLogreadAndTheRingIsReadOnceThereIs) {
  // Delivery takes the first event only when the test lets it. Until the
  // stall limit logread runs on; at it, logread is ended (logd would queue
  // every new line for it) and, once the event is taken and the pipe read,
  // started again at once with the ring, shipped from the last line read.
  const std::string a = logLine(1, "a"), b = logLine(2, "b"), c = logLine(3, "c");
  TempDir dir;
  writeRounds(dir, {{"follow", {a, b}}, {"follow", {a, b, c}}});
  FakeLogread fake(kRoundsLogread);
  ::setenv("ROUNDS", dir.path().c_str(), 1);
  RecordedWaits waits;
  FollowerTiming timing = recorded(waits);
  timing.more = [](LogreadContext& context) { context.stallLimit = 30s; };
  EventRecorder events(true);
  StdoutCapture out;
  LogreadCounters counted;
  std::size_t runsBeforeTheLimit = 0;
  {
    Follower f(config(true), events.WaitingSink(), "router", timing);
    ASSERT_TRUE(events.WaitEntered());
    f.Clock().Advance(29s);
    std::this_thread::sleep_for(200ms);
    runsBeforeTheLimit = splitLines(readFileText(dir / "args")).size();
    f.Clock().Advance(1s);
    // Killed, and not reaped before the pipe is read.
    const pid_t first = pidFrom(dir / "pid-1");
    for (int i = 0; i < 1000 && processState(first) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(processState(first), 'Z');
    events.Release();
    EXPECT_TRUE(events.WaitCount(3));
    f.Stop();
    counted = f.Counters();
  }
  ::unsetenv("ROUNDS");
  EXPECT_EQ(runsBeforeTheLimit, 2u);  // the probe and the first run
  EXPECT_EQ(events.Texts("LogreadRaw"), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(splitLines(readFileText(dir / "args")),
            (std::vector<std::string>{"-l 1", "-f", "-f -l 1000"}));
  EXPECT_EQ(logMessages(out.Finish()),
            std::vector<std::string>{"logread: delivery has had no room for 30s; logread ended "
                                     "until it has (logd would keep every line for it)"});
  EXPECT_TRUE(waits.Waits().empty());
  EXPECT_EQ(counted.restarts, 1u);
  EXPECT_EQ(counted.gaps, 0u);
}

TEST_F(LogreadTest, ARunThatReadNothingDoesNotAskForTheRing) {
  // Without a line read there is no place to look for: the next run starts
  // as the first did.
  const std::string a = logLine(1, "a"), b = logLine(2, "b");
  RecordedWaits waits;
  const RoundsResult got =
      runRounds({{"exit 0", {}}, {"exit 0", {a}}, {"follow", {a, b}}}, 2, recorded(waits));
  EXPECT_EQ(got.shipped, (std::vector<std::string>{a, b}));
  EXPECT_EQ(got.args, (std::vector<std::string>{"-l 1", "-f", "-f", "-f -l 1000"}));
}

TEST_F(LogreadTest, ARepeatOfTheLastLineAfterARestartIsShippedAtOnce) {
  // The same text in the same second, logged while logread was down: found
  // by the tail, shipped without waiting for the output to go quiet (the
  // quiet time here is an hour).
  const std::string a = logLine(1, "a"), x = logLine(2, "DHCPACK(br-lan) 192.168.1.5");
  RecordedWaits waits;
  FollowerTiming timing = recorded(waits);
  timing.replayQuiet = std::chrono::hours(1);
  const RoundsResult got = runRounds({{"exit 0", {a, x}}, {"follow", {a, x, x}}}, 3, timing);
  EXPECT_EQ(got.shipped, (std::vector<std::string>{a, x, x}));
  EXPECT_EQ(got.log, std::vector<std::string>{"logread: exited (exit status 0); restarting in 1s"});
}

TEST_F(LogreadTest, ALogreadSlowToStartStillHasItsReplaySkipped) {
  // Nothing is held before the first line: a logread that takes a while to
  // print its replay is still searched.
  const std::string a = logLine(1, "a"), b = logLine(2, "b"), c = logLine(3, "c");
  RecordedWaits waits;
  const RoundsResult got =
      runRounds({{"exit 0", {a, b}}, {"slow follow", {a, b, c}}}, 3, recorded(waits));
  EXPECT_EQ(got.shipped, (std::vector<std::string>{a, b, c}));
}

TEST_F(LogreadTest, ALongRunResetsTheWait) {
  // Every run lasts two minutes by the test clock: each waits, after its
  // start, until the test has moved the clock on and lets it exit.
  FakeLogread fake(kAnswersProbe + R"SH(echo run >> "$RUNS"
n=$(wc -l < "$RUNS")
while [ ! -e "$RUNS.go-$n" ]; do sleep 0.01; done
exit 0
)SH");
  const std::string runs = fake.dir() / "runs";
  ::setenv("RUNS", runs.c_str(), 1);
  EventRecorder events;
  RecordedWaits waits(/*endAt=*/4);
  StdoutCapture out;
  {
    Follower f(config(true), events.Sink(), "router", recorded(waits));
    for (std::size_t n = 1; n <= 4; ++n) {
      ASSERT_TRUE(waitForLines(runs, n));
      f.Clock().Advance(2min);
      writeFileText(runs + ".go-" + std::to_string(n), "");
    }
    EXPECT_TRUE(f.WaitDone(20s));
  }
  ::unsetenv("RUNS");
  out.Finish();
  EXPECT_EQ(waits.Waits(), (std::vector<std::chrono::seconds>{1s, 1s, 1s, 1s}));
}

TEST_F(LogreadTest, MissingLogreadIsRetriedAndLoggedOncePerOutage) {
  TempDir bin;
  PathGuard p(bin.path());
  const std::string logread = bin / "logread";
  EventRecorder events;
  // Waits 1 and 2 with logread missing; it appears for the third start, runs
  // and exits; then it is gone again for the fourth and the fifth.
  RecordedWaits waits(/*endAt=*/5);
  waits.OnWait([&](std::size_t n) {
    if (n == 2) writeFileMode(logread, "#!/bin/sh\necho here\n", 0755);
    if (n == 3) ::unlink(logread.c_str());
  });
  StdoutCapture out;
  {
    Follower f(config(true), events.Sink(), "router", recorded(waits));
    EXPECT_TRUE(f.WaitDone(20s));
  }
  std::vector<std::string> log;
  for (const auto& line : splitLines(out.Finish())) log.push_back(line.substr(20));
  const std::string failed =
      R"(logread: starting: exec: "logread": executable file not found in $PATH )"
      "(is this running on OpenWRT? logread is part of the base system)";
  EXPECT_EQ(log, (std::vector<std::string>{
                     failed, "logread: exited (exit status 0); restarting in 4s", failed}));
  EXPECT_EQ(waits.Waits(), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(events.Texts("LogreadRaw"), std::vector<std::string>{"here"});
}

TEST_F(LogreadTest, MissingLogreadFailsOnceInTheLogForManyAttempts) {
  TempDir empty;
  PathGuard p(empty.path());
  EventRecorder events;
  RecordedWaits waits(/*endAt=*/9);
  StdoutCapture out;
  {
    Follower f(config(true), events.Sink(), "router", recorded(waits));
    EXPECT_TRUE(f.WaitDone(20s));
  }
  const auto log = splitLines(out.Finish());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("logread: starting: exec: \"logread\": executable file not found"),
            std::string::npos);
  EXPECT_EQ(waits.Waits(),
            (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
}

TEST_F(LogreadTest, StopDuringARunEndsItWithoutARestart) {
  FakeLogread fake(kAnswersProbe + R"(echo run >> "$RUNS"
printf 'one\n'
exec sleep 1000
)");
  const std::string runs = fake.dir() / "runs";
  ::setenv("RUNS", runs.c_str(), 1);
  EventRecorder events;
  StdoutCapture out;
  {
    // Waits on the steady clock: a restart after the stop would come within a second.
    Follower f(config(true), events.Sink(), "router", realTime());
    ASSERT_TRUE(events.WaitCount(1));
    f.Stop();
  }
  ::unsetenv("RUNS");
  EXPECT_EQ(readFileText(runs), "run\n");
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(events.Texts("LogreadRaw"), std::vector<std::string>{"one"});
}

// Waits up to 10 s for `path` to exist.
bool waitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(LogreadTest, StopReturnsWhileAnotherProcessKeepsThePipeOpen) {
  // The child leaves a process behind that inherited its stdout, the pipe's
  // write end, and lives on after the kill: the output does not end. The
  // follower returns all the same, with the lines that were in the pipe by
  // then, two of them not read yet while the sink had no room for the first.
  FakeLogread fake(kAnswersProbe + R"SH(d=$(dirname "$0")/..
sleep 30 &
echo $! > "$d/other"
printf 'g1\n'
while [ ! -e "$d/go" ]; do sleep 0.01; done
printf 'g2\ng3\n'
: > "$d/printed"
exec sleep 1000
)SH");
  EventRecorder events(/*holdFirst=*/true);
  std::chrono::steady_clock::duration took{};
  {
    Follower f(config(true), events.WaitingSink());
    ASSERT_TRUE(events.WaitEntered());
    writeFileText(fake.dir() / "go", "");
    ASSERT_TRUE(waitForFile(fake.dir() / "printed"));
    const auto t0 = std::chrono::steady_clock::now();
    f.Stop();
    took = std::chrono::steady_clock::now() - t0;
  }
  const pid_t other = pidFrom(fake.dir() / "other");
  ASSERT_GT(other, 0);
  EXPECT_NE(processState(other), '?');  // still there, holding the write end
  ::kill(other, SIGKILL);
  EXPECT_LT(took, 10s);  // well before that process would have ended
  EXPECT_EQ(events.Texts("LogreadRaw"), (std::vector<std::string>{"g1", "g2", "g3"}));
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

TEST_F(LogreadTest, StopDuringTheReplayShipsWhatItHeld) {
  // A restart whose replay lacks the position holds its lines until the
  // output goes quiet, here after an hour. The stop ships them, without the
  // message of a gap, which is for a replay that ended by itself.
  FakeLogread fake(kAnswersProbe + R"SH(d=$(dirname "$0")/..
if [ ! -e "$d/ran" ]; then
  : > "$d/ran"
  printf '%s\n' "$LINE_A"
  exit 0
fi
printf '%s\n' "$LINE_B" "$LINE_C"
: > "$d/printed"
exec sleep 1000
)SH");
  const std::string a = logLine(1, "a"), b = logLine(2, "b"), c = logLine(3, "c");
  ::setenv("LINE_A", a.c_str(), 1);
  ::setenv("LINE_B", b.c_str(), 1);
  ::setenv("LINE_C", c.c_str(), 1);
  RecordedWaits waits;
  FollowerTiming timing = recorded(waits);
  timing.replayQuiet = std::chrono::hours(1);
  EventRecorder events;
  StdoutCapture out;
  {
    Follower f(config(true), events.Sink(), "router", timing);
    ASSERT_TRUE(waitForFile(fake.dir() / "printed"));
    f.Stop();
  }
  for (const char* name : {"LINE_A", "LINE_B", "LINE_C"}) ::unsetenv(name);
  EXPECT_EQ(events.Texts("LogreadRaw"), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(logMessages(out.Finish()),
            std::vector<std::string>{"logread: exited (exit status 0); restarting in 1s"});
}

// ---- the check that logd answers ----

// tools/fake-logread first on PATH: `-f` prints the sample (17 lines ship)
// and follows it, each run's arguments are recorded, and while Deny() holds
// every run stays silent for ever, as logread does without a ubus ACL grant.
class FakeLogreadTool {
 public:
  FakeLogreadTool() {
    std::filesystem::create_directory(dir_ / "bin");
    std::filesystem::create_symlink(AGENT_SOURCE_DIR "/tools/fake-logread", dir_ / "bin/logread");
    path_.emplace(dir_ / "bin" + ":" + systemPath());
    ::setenv("FAKE_LOGREAD_FILE", AGENT_TESTDATA_DIR "/logread-sample.txt", 1);
    ::setenv("FAKE_LOGREAD_FOLLOW", "1", 1);
    ::setenv("FAKE_LOGREAD_ARGS", (dir_ / "args").c_str(), 1);
    ::setenv("FAKE_LOGREAD_DENIED", (dir_ / "denied").c_str(), 1);
  }
  ~FakeLogreadTool() {
    for (const char* name :
         {"FAKE_LOGREAD_FILE", "FAKE_LOGREAD_FOLLOW", "FAKE_LOGREAD_ARGS", "FAKE_LOGREAD_DENIED"})
      ::unsetenv(name);
  }
  void Deny() { writeFileText(dir_ / "denied", ""); }
  void Grant() { ::unlink((dir_ / "denied").c_str()); }
  std::string ArgsFile() const { return dir_ / "args"; }
  std::vector<std::string> Args() const { return splitLines(readFileText(ArgsFile())); }

 private:
  TempDir dir_;
  std::optional<PathGuard> path_;
};

std::string noAnswer(const std::string& within) {
  return "logread: no answer from logd through ubus within " + within +
         " (does the ubus ACL /usr/share/acl.d/openwrt-agent.json grant this user the log "
         "object's read method? ubusd loads it at start and on SIGHUP); retrying";
}

TEST_F(LogreadTest, ProbeComesFirstAndTakesNoTime) {
  FakeLogreadTool tool;
  FollowerTiming timing = realTime();
  timing.probeTimeout = std::chrono::hours(1);  // only the probe's exit lets the follower go on
  EventRecorder events;
  StdoutCapture out;
  {
    const auto t0 = std::chrono::steady_clock::now();
    Follower f(config(true), events.Sink(), "router", timing);
    ASSERT_TRUE(events.WaitCount(17, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    f.Stop();
  }
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(tool.Args(), (std::vector<std::string>{"-f=0 -l=1", "-f=1 -l=none"}));
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

TEST_F(LogreadTest, ProbeIsAOneShotRunOnDevNull) {
  // Its output is not read: it goes where its stdin and stderr go.
  // find, a child of the shell, lists the shell's descriptors as logread got them.
  FakeLogread fake(R"SH(if [ "$*" = '-l 1' ]; then
  d=$(dirname "$0")/..
  echo "$*" > "$d/probe-args"
  find /proc/$$/fd -mindepth 1 -fprintf "$d/probe-fds" '%f %l\n'
  echo 'printed by the probe'
  exit 0
fi
echo run
)SH");
  EventRecorder events;
  {
    Follower f(config(true), events.Sink());
    EXPECT_TRUE(f.WaitDone(20s));
  }
  EXPECT_EQ(readFileText(fake.dir() / "probe-args"), "-l 1\n");
  std::vector<std::string> stdio;
  for (const std::string& fd : splitLines(readFileText(fake.dir() / "probe-fds"))) {
    if (fd.size() > 2 && fd[1] == ' ' && fd[0] >= '0' && fd[0] <= '2') stdio.push_back(fd);
  }
  std::sort(stdio.begin(), stdio.end());
  EXPECT_EQ(stdio, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  EXPECT_EQ(events.Texts("LogreadRaw"), std::vector<std::string>{"run"});
}

TEST_F(LogreadTest, UnansweredProbeIsLoggedOnceAndRetriedUntilLogdAnswers) {
  FakeLogreadTool tool;
  tool.Deny();
  RecordedWaits waits;
  // At every wait the probe before it has been killed and reaped, and no
  // `logread -f` has started; the grant comes during the third.
  std::atomic<bool> onlyProbes{true}, noChildren{true};
  waits.OnWait([&](std::size_t n) {
    const auto args = tool.Args();
    if (args != std::vector<std::string>(n, "-f=0 -l=1")) onlyProbes = false;
    if (!children().empty()) noChildren = false;
    if (n == 3) tool.Grant();
  });
  FollowerTiming timing = recorded(waits);
  timing.probeTimeout = 200ms;
  EventRecorder events;
  StdoutCapture out;
  {
    Follower f(config(true), events.Sink(), "router", timing);
    ASSERT_TRUE(events.WaitCount(17, 20s));
    f.Stop();
  }
  EXPECT_EQ(logMessages(out.Finish()),
            (std::vector<std::string>{noAnswer("200ms"), "logread: logd answers now"}));
  EXPECT_EQ(waits.Waits(), (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
  EXPECT_TRUE(onlyProbes);
  EXPECT_TRUE(noChildren);
  std::vector<std::string> args(4, "-f=0 -l=1");
  args.push_back("-f=1 -l=none");
  EXPECT_EQ(tool.Args(), args);
  EXPECT_EQ(events.Events().size(), 17u);
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

TEST_F(LogreadTest, StopDuringAnUnansweredProbeEndsItAtOnce) {
  FakeLogreadTool tool;
  tool.Deny();
  FollowerTiming timing = realTime();
  timing.probeTimeout = std::chrono::hours(1);
  EventRecorder events;
  StdoutCapture out;
  {
    Follower f(config(true), events.Sink(), "router", timing);
    ASSERT_TRUE(waitForLines(tool.ArgsFile(), 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(f.WaitDone(0ms));
    const auto t0 = std::chrono::steady_clock::now();
    f.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(tool.Args(), std::vector<std::string>{"-f=0 -l=1"});
  EXPECT_EQ(children(), std::vector<pid_t>{});
  EXPECT_TRUE(events.Events().empty());
}

// ---- the stop during a wait before a restart ----

// What a follower did that was stopped during its seventh wait, the first
// of a minute (1 s doubling to 32 s before it, each skipped): only the stop
// can end that one in a test's time.
struct StoppedInAWait {
  std::vector<std::string> log;
  std::vector<std::chrono::seconds> waits;
  std::chrono::steady_clock::duration stopTook{};
};
StoppedInAWait stopInTheMinuteWait(FollowerTiming timing = {}) {
  RecordedWaits waits(RecordedWaits::kNever, /*holdFrom=*/7);
  timing.waits = recorded(waits).waits;
  EventRecorder events;
  StdoutCapture out;
  StoppedInAWait got;
  {
    Follower f(config(true), events.Sink(), "router", timing);
    EXPECT_TRUE(waits.WaitBegun(7));
    const auto t0 = std::chrono::steady_clock::now();
    f.Stop();
    got.stopTook = std::chrono::steady_clock::now() - t0;
  }
  got.log = logMessages(out.Finish());
  got.waits = waits.Waits();
  EXPECT_TRUE(events.Events().empty());
  return got;
}

TEST_F(LogreadTest, StopDuringTheWaitEndsTheFollowerAtOnce) {
  const std::vector<std::chrono::seconds> upToAMinute{1s, 2s, 4s, 8s, 16s, 32s, 60s};
  {
    SCOPED_TRACE("after a run that exited");
    FakeLogread fake(kAnswersProbe + "echo run >> \"$RUNS\"\nexit 0\n");
    const std::string runs = fake.dir() / "runs";
    ::setenv("RUNS", runs.c_str(), 1);
    const StoppedInAWait got = stopInTheMinuteWait();
    ::unsetenv("RUNS");
    EXPECT_EQ(got.waits, upToAMinute);
    EXPECT_LT(got.stopTook, 20s);
    EXPECT_EQ(readFileText(runs), "run\nrun\nrun\nrun\nrun\nrun\nrun\n");  // none after the stop
    ASSERT_EQ(got.log.size(), 7u);  // the exits, and nothing after the stop
    EXPECT_EQ(got.log.back(), "logread: exited (exit status 0); restarting in 1m0s");
  }
  {
    SCOPED_TRACE("after a start that failed");
    TempDir empty;
    PathGuard p(empty.path());
    const StoppedInAWait got = stopInTheMinuteWait();
    EXPECT_EQ(got.waits, upToAMinute);
    EXPECT_LT(got.stopTook, 20s);
    ASSERT_EQ(got.log.size(), 1u);
    EXPECT_EQ(got.log[0].rfind("logread: starting: ", 0), 0u) << got.log[0];
  }
  {
    SCOPED_TRACE("after a probe without an answer");
    FakeLogreadTool tool;
    tool.Deny();
    FollowerTiming timing;
    timing.probeTimeout = 200ms;
    const StoppedInAWait got = stopInTheMinuteWait(timing);
    EXPECT_EQ(got.waits, upToAMinute);
    EXPECT_LT(got.stopTook, 20s);
    EXPECT_EQ(got.log, std::vector<std::string>{noAnswer("200ms")});
    EXPECT_EQ(tool.Args(), std::vector<std::string>(7, "-f=0 -l=1"));
  }
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

// ---- fw4 verdicts through the follower ----

TEST_F(LogreadTest, Fw4VerdictsAndTheAcceptSkipRule) {
  FakeLogread fake(R"(printf '%s\n' \
  'Mon Dec 14 09:12:07 2026 kern.warn kernel: [1.1] drop wan in: IN=wan OUT= SRC=198.51.100.9 DST=203.0.113.5 PROTO=TCP SPT=60000 DPT=8080' \
  'Mon Dec 14 09:12:08 2026 kern.warn kernel: [1.2] accept lan in: IN=br-lan OUT= SRC=192.168.1.5 DST=192.168.1.1 PROTO=UDP SPT=68 DPT=67' \
  'Mon Dec 14 09:12:09 2026 kern.warn kernel: [1.3] reject lan out: IN=wan OUT=br-lan SRC=192.0.2.1 DST=192.168.1.5 PROTO=TCP SPT=1 DPT=2' \
  'Mon Dec 14 09:12:10 2026 kern.warn kernel: [1.4] ACCEPT(dest lan)IN=br-lan OUT=br-lan SRC=192.168.1.143'
)");
  struct Case {
    bool fw4;
    std::optional<bool> skip;
    std::vector<std::string> want;  // second, action, zone, direction
  };
  for (const Case& c : std::vector<Case>{
           {true, true, {"07 DROP wan in", "09 REJECT lan out"}},
           {true, false, {"07 DROP wan in", "08 ACCEPT lan in", "09 REJECT lan out", "10 ACCEPT"}},
           {false, true, {"07", "08", "09"}},
           {false, false, {"07", "08", "09", "10 ACCEPT"}},
       }) {
    SCOPED_TRACE(testing::Message() << "fw4 " << c.fw4 << " skip " << *c.skip);
    OpenWRTConfig cfg = config(c.skip);
    cfg.LogreadFw4Verdicts = c.fw4;
    EventRecorder events;
    {
      Follower f(cfg, events.Sink());
      EXPECT_TRUE(f.WaitDone(20s));
    }
    std::vector<std::string> got;
    for (const Event& e : events.Events()) {
      std::string s = e.GetText("LogreadRaw")->substr(17, 2);
      for (const char* key : {"fw_action", "fw_zone", "fw_direction"})
        if (const std::string* v = e.GetText(key)) s += " " + *v;
      got.push_back(s);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace agent
