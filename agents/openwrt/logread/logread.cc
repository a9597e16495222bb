#include "agents/openwrt/logread/logread.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/backoff/backoff.h"
#include "agents/common/base/file.h"
#include "agents/common/base/log.h"

extern char** environ;

namespace agent {

// ---- restarts ----

namespace {

// A run of `logread` this long worked: the next restart waits 1 s again.
constexpr std::chrono::seconds kLongRun{60};

}  // namespace

// ---- PATH lookup ----

namespace {

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// 0 when `path` is a file this process may execute, else an errno value.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  const int err = errno;
  // Some emulators and old kernels cannot answer for the effective ids; the
  // mode bits are the next best answer.
  if ((err == ENOSYS || err == EPERM) && (st.st_mode & 0111) != 0) return 0;
  return err == ENOSYS || err == EPERM ? EACCES : err;
}

}  // namespace

std::expected<std::string, Error> lookPath(std::string_view name) {
  auto failure = [&](std::string_view why) {
    return std::unexpected(Error(cat("exec: ", quote(name), ": ", why)));
  };
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int err = checkExecutable(path)) return failure(errnoText(err));
    return path;
  }
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env ? env : "";
  for (std::size_t begin = 0; !dirs.empty();) {
    const std::size_t colon = dirs.find(':', begin);
    std::string_view dir =
        dirs.substr(begin, colon == std::string_view::npos ? colon : colon - begin);
    // An empty entry (leading, trailing or doubled colon) is the working directory.
    std::string path(dir.empty() ? std::string_view(".") : dir);
    if (path.back() != '/') path.push_back('/');
    path.append(name);
    if (checkExecutable(path) == 0) {
      // The agent runs as root: never start a program that only the working
      // directory supplied.
      if (path.front() != '/')
        return failure("cannot run executable found relative to current directory");
      return path;
    }
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  return failure("executable file not found in $PATH");
}

// ---- the child ----

namespace {

struct Pipe {
  UniqueFd read;  // non-blocking
  UniqueFd write;
};

// Moves a descriptor above 0..2, so that the child's file actions, which
// place /dev/null and the pipe on those numbers, can neither close it early
// nor find it already in place (and still marked close-on-exec).
std::expected<UniqueFd, Error> aboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(Error(cat("fcntl: ", errnoText(errno))));
  return UniqueFd(moved);
}

// Both ends are close-on-exec, so children started elsewhere in the process
// never inherit them; only the write end, duplicated onto the child's stdout,
// survives into logread. Only the read end is non-blocking: the loop reads
// what is there, and logread keeps the blocking stdout it expects.
std::expected<Pipe, Error> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error(cat("pipe2: ", errnoText(errno))));
  UniqueFd r(fds[0]), w(fds[1]);
  auto rr = aboveStdio(std::move(r));
  if (!rr) return std::unexpected(rr.error());
  auto ww = aboveStdio(std::move(w));
  if (!ww) return std::unexpected(ww.error());
  const int flags = ::fcntl(rr->get(), F_GETFL);
  if (flags < 0 || ::fcntl(rr->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(Error(cat("fcntl: ", errnoText(errno))));
  return Pipe{std::move(*rr), std::move(*ww)};
}

// How logread is run: `logread -f`; `logread -f -l N`, which first prints the
// last N lines of logd's ring; or the probe `logread -l 1`, which prints at
// most one line and exits as soon as logd has answered.
enum class LogreadRun { kFollow, kReplay, kProbe };

// Starts logread with its stdout on `stdoutFd`, or on /dev/null when that is
// negative.
std::expected<pid_t, Error> spawnLogread(const std::string& path, int stdoutFd, LogreadRun run) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions))
    return std::unexpected(osError("exec", path, rc));
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(osError("exec", path, rc));
  }
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  if (stdoutFd >= 0)
    step(posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1));
  else
    step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
  step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
  // The agent ignores SIGPIPE, takes SIGCHLD (and the shutdown signals) on
  // its loop, and may block signals in a thread; logread must start with
  // every disposition and the mask at their defaults.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  step(posix_spawnattr_setsigdefault(&attr, &all));
  step(posix_spawnattr_setsigmask(&attr, &none));
  step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  pid_t pid = -1;
  std::vector<std::string> args{"logread"};
  if (run != LogreadRun::kProbe) args.emplace_back("-f");
  if (run == LogreadRun::kReplay)
    args.insert(args.end(), {"-l", std::to_string(LogreadPosition::kReplayLines)});
  if (run == LogreadRun::kProbe) args.insert(args.end(), {"-l", "1"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(osError("exec", path, rc));
  return pid;
}

// The names the log gives the signals a logread is likely to end by.
std::string signalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGTERM: return "terminated";
    default: return cat("signal ", sig);
  }
}

std::string exitText(bool signaled, int code) {
  return signaled ? cat("signal: ", signalText(code)) : cat("exit status ", code);
}

// How long the follower waits for a child it has killed after its stop.
// SIGKILL ends it at once; the bound keeps a child stuck in the kernel from
// holding up the return. Such a child is left to the end of the process and
// never signalled again.
constexpr std::chrono::seconds kReapAfterKill{1};

// The child, reaped on the loop. SIGCHLD, turned into an event of the loop by
// asio's signal_set, wakes the follower, which then asks waitpid(pid, WNOHANG)
// about its own child alone. The signal is only a hint (signals of one kind
// coalesce, and any child's end raises it), so the child is also asked about
// before every wait, which covers an end right after the start. A pidfd would
// name the child itself, but pidfd_open needs Linux 5.3 and an emulator that
// knows the call; a signal handler works on every kernel and under qemu-user
// alike. Only the follower reaps its child, and only on the loop, so until
// Reap() has seen it end its pid is no one else's, and Kill() sends nothing
// once it has.
class Child {
 public:
  explicit Child(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Makes SIGCHLD an event of the loop, before the first child is started
  // (a signal that comes earlier would be lost). Fails when asio cannot set
  // up its signal pipe or the handler.
  [[nodiscard]] std::expected<void, Error> Watch();
  void Adopt(pid_t pid) {
    pid_ = pid;
    reaped_ = false;
    status_.clear();
  }
  // SIGKILL, unless the child has been reaped.
  void Kill() const {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  // Reaps the child if it has ended; true once it has been.
  bool Reap();
  // How the child ended, once reaped: "exit status 3", "signal: killed".
  const std::string& Status() const { return status_; }
  // Waits on the loop until the child has ended, and reaps it (true), or
  // until `deadline` (false). A stop during the wait ends it too (false); a
  // wait begun after the stop ends by the child's end or its deadline alone,
  // and lasts kReapAfterKill at most.
  asio::awaitable<bool> WaitExit(Clock::time_point deadline);

 private:
  asio::any_io_executor ex_;
  std::optional<asio::signal_set> exits_;
  pid_t pid_ = -1;
  bool reaped_ = true;
  std::string status_;
};

std::expected<void, Error> Child::Watch() {
  if (exits_) return {};
  try {
    exits_.emplace(ex_);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(Error(cat("signal_set: ", errnoText(e.code().value()))));
  }
  boost::system::error_code ec;
  exits_->add(SIGCHLD, ec);
  if (ec) {
    exits_.reset();
    return std::unexpected(Error(cat("sigaction: ", errnoText(ec.value()))));
  }
  // Asio installs its handler without SA_RESTART (Boost 1.81 takes no flags
  // for it), so a child's end would fail a blocking call elsewhere in the
  // process with EINTR. The handler stays asio's; only the flag is added.
  struct sigaction sa {};
  if (::sigaction(SIGCHLD, nullptr, &sa) == 0 && (sa.sa_flags & SA_RESTART) == 0) {
    sa.sa_flags |= SA_RESTART;
    (void)::sigaction(SIGCHLD, &sa, nullptr);
  }
  return {};
}

bool Child::Reap() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // Also after a failed wait (the child was reaped elsewhere): its pid is no
  // longer ours to signal.
  reaped_ = true;
  if (r < 0)
    status_ = "unknown status";
  else
    status_ = WIFSIGNALED(status) ? exitText(true, WTERMSIG(status))
                                  : exitText(false, WEXITSTATUS(status));
  return true;
}

asio::awaitable<bool> Child::WaitExit(Clock::time_point deadline) {
  const bool stoppedBefore = co_await stopRequested();
  // After the stop the follower's return is due: nothing waits long.
  if (stoppedBefore) deadline = std::min(deadline, Clock::now() + kReapAfterKill);
  // The deadline ends a wait for the signal by cancelling it. A timer
  // cancelled with this coroutine's end completes with an error and touches
  // nothing.
  Timer timer(ex_, deadline);
  timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && exits_) exits_->cancel();
  });
  for (;;) {
    if (Reap()) co_return true;
    if (Clock::now() >= deadline || !exits_) co_return false;
    (void)co_await exits_->async_wait(kAwaitTuple);
    if (stoppedBefore) continue;
    if (co_await stopRequested()) co_return false;
  }
}

// Lines handled in a row before the follower lets the loop's other tasks
// run: a flood of lines that the sink takes without waiting must not keep
// heartbeats and deliveries waiting.
constexpr std::size_t kLinesPerTurn = 256;

// The pipe's read end as the loop waits for it; the descriptor stays the
// UniqueFd's to close, the loop only watches it.
class PipeOutput {
 public:
  PipeOutput(const asio::any_io_executor& ex, UniqueFd fd) : fd_(std::move(fd)), waits_(ex) {}
  ~PipeOutput() {
    if (waits_.is_open()) (void)waits_.release();
  }
  PipeOutput(const PipeOutput&) = delete;
  PipeOutput& operator=(const PipeOutput&) = delete;

  [[nodiscard]] std::expected<void, Error> Register() {
    boost::system::error_code ec;
    waits_.assign(fd_.get(), ec);
    if (ec) return std::unexpected(Error(cat("epoll_ctl: ", errnoText(ec.value()))));
    return {};
  }
  int Fd() const { return fd_.get(); }
  asio::posix::stream_descriptor& Waits() { return waits_; }

 private:
  UniqueFd fd_;
  asio::posix::stream_descriptor waits_;
};

enum class ProbeOutcome { kAnswered, kNoAnswer, kStopped };

constexpr std::string_view kStartHint =
    " (is this running on OpenWRT? logread is part of the base system)";
constexpr std::string_view kAclHint =
    " (does the ubus ACL /usr/share/acl.d/openwrt-agent.json grant this user the log object's "
    "read method? ubusd loads it at start and on SIGHUP); retrying";
constexpr std::string_view kStallHint =
    "; logread ended until it has (logd would keep every line for it)";
constexpr std::string_view kGapMessage =
    "logread: the last line read before the restart is not in logd's buffer; lines logged while "
    "logread was down may be missing";

// The follower's state across its runs, in runLogread's frame on the loop.
class Follower {
 public:
  Follower(asio::any_io_executor ex, OpenWRTConfig cfg, EventSink submit, std::string computer,
           LogreadContext context)
      : ex_(ex),
        cfg_(std::move(cfg)),
        submit_(std::move(submit)),
        computer_(std::move(computer)),
        context_(std::move(context)),
        parse_{.fw4Verdicts = cfg_.LogreadFw4Verdicts},
        child_(ex),
        stallTimer_(std::move(ex), Clock::time_point::max()) {}
  ~Follower() { *alive_ = nullptr; }

  asio::awaitable<void> Run();

 private:
  asio::awaitable<std::expected<ProbeOutcome, Error>> probe(const std::string& path);
  asio::awaitable<bool> follow(PipeOutput& out, bool replay);
  asio::awaitable<bool> readableWithin(PipeOutput& out, std::chrono::milliseconds quiet);
  asio::awaitable<void> endRun(LogreadLineReader& reader);
  asio::awaitable<void> killAndReap();
  std::optional<std::string_view> next(LogreadLineReader& reader);
  asio::awaitable<void> take(std::string_view line);
  asio::awaitable<void> handle(std::string_view line);
  asio::awaitable<void> submit(Event event, std::optional<std::uint64_t> number);
  void watchStall();
  void stallCheck();
  asio::awaitable<void> settle();
  asio::awaitable<bool> pause(std::chrono::seconds wait);
  asio::awaitable<bool> startFailure(const Error& err);

  asio::any_io_executor ex_;
  OpenWRTConfig cfg_;
  EventSink submit_;
  std::string computer_;
  LogreadContext context_;
  LogreadParseOptions parse_;
  LogreadPosition position_;
  Child child_;
  Backoff backoff_{kLongRun};
  bool startFailed_ = false;  // the current series of failed starts is logged
  std::size_t dropped_ = 0;   // over-long lines of this run logged
  std::size_t sinceTurn_ = 0;
  // The stall watch: whether a submit waits, since when, and whether the
  // child was ended for it (then the next run follows at once).
  Timer stallTimer_;
  bool stallWatched_ = false;  // stallTimer_ runs
  bool submitting_ = false;
  Clock::time_point submitSince_{};
  bool stalled_ = false;
  bool running_ = false;  // a child of a run is alive to be ended
  // What the timer's handler finds: this follower, or nothing once it has
  // gone (a handler already due when the follower returns still runs).
  std::shared_ptr<Follower*> alive_ = std::make_shared<Follower*>(this);
};

// Submits one event, watched for a stall.
asio::awaitable<void> Follower::submit(Event event, std::optional<std::uint64_t> number) {
  submitting_ = true;
  submitSince_ = Clock::now();
  watchStall();
  if (number && context_.numbered)
    co_await context_.numbered(std::move(event), *number);
  else
    co_await submit_(std::move(event));
  submitting_ = false;
}

// One timer, armed for the submit under way when none runs: a submit that
// ends before it leaves it to run out, and the next one is looked at then.
// A flood of lines costs one timer per stall limit, not one per line.
void Follower::watchStall() {
  if (stallWatched_ || stalled_ || !running_) return;
  stallWatched_ = true;
  stallTimer_.expires_at(submitSince_ + context_.stallLimit);
  stallTimer_.async_wait([alive = alive_](const boost::system::error_code& ec) {
    Follower* self = *alive;
    if (ec || !self) return;  // cancelled, or the follower has gone
    self->stallWatched_ = false;
    self->stallCheck();
  });
}

void Follower::stallCheck() {
  if (!submitting_ || stalled_ || !running_) return;
  if (Clock::now() < submitSince_ + context_.stallLimit) {
    watchStall();  // a later submit than the one the timer was armed for
    return;
  }
  stalled_ = true;
  agentLog.Print(
      cat("logread: delivery has had no room for ", durationText(context_.stallLimit), kStallHint));
  child_.Kill();
}

asio::awaitable<void> Follower::handle(std::string_view line) {
  const LogreadLineMark mark = position_.Handled(line);
  LogreadCounters* counters = context_.counters;
  LogreadProgress* progress = context_.progress;
  if (counters) ++counters->read;
  const FieldMap fields = parseLogreadLine(line, parse_);
  if (context_.self.Owns(fields)) {
    if (counters) ++counters->droppedOwn;
    if (progress) progress->Add(mark, false);
    co_return;
  }
  if (!shouldShipLogreadEvent(fields, cfg_.SkipFwAccept())) {
    if (counters) ++counters->droppedFiltered;
    if (progress) progress->Add(mark, false);
    co_return;
  }
  std::optional<std::uint64_t> number;
  if (progress) number = progress->Add(mark, true);
  co_await submit(buildLogreadEvent(fields, cfg_.AgentID, computer_), number);
}

// After a search of the replay that ended without the position, the held
// lines are new (or, at worst, shipped a second time).
asio::awaitable<void> Follower::settle() {
  if (position_.Found() || !position_.Holding()) co_return;
  if (!co_await stopRequested()) agentLog.Print(kGapMessage);
  if (context_.counters) ++context_.counters->gaps;
  if (context_.progress) context_.progress->Gap();
  for (const std::string& held : position_.TakeHeld()) co_await handle(held);
}

// A line of the output: searched while the replay is, else handled.
asio::awaitable<void> Follower::take(std::string_view line) {
  if (!position_.Replaying()) {
    co_await handle(line);
    co_return;
  }
  position_.Offer(line);
  if (!position_.Replaying()) co_await settle();
}

// The next non-empty line at hand, logging the lines dropped for their length.
std::optional<std::string_view> Follower::next(LogreadLineReader& reader) {
  for (;;) {
    auto line = reader.Next();
    for (; dropped_ < reader.Dropped(); ++dropped_) {
      agentLog.Print(
          cat("logread: dropped a line longer than ", LogreadLineReader::kMaxSize - 1, " bytes"));
      if (context_.counters) ++context_.counters->droppedOverlong;
    }
    if (!line || !line->empty()) return line;
  }
}

// Waits before a restart or a retry; false when the stop came first.
asio::awaitable<bool> Follower::pause(std::chrono::seconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  if (context_.onWait) context_.onWait(wait);
  co_return co_await sleepUntil(until);
}

asio::awaitable<bool> Follower::startFailure(const Error& err) {
  if (!startFailed_) agentLog.Print(cat("logread: starting: ", err, kStartHint));
  startFailed_ = true;
  co_return co_await pause(backoff_.After(std::chrono::nanoseconds::zero()));
}

// After the stop: the child is killed unless it has been reaped, and reaped
// within kReapAfterKill.
asio::awaitable<void> Follower::killAndReap() {
  child_.Kill();
  (void)co_await child_.WaitExit(Clock::now() + kReapAfterKill);
}

// Runs `logread -l 1` and waits up to probeTimeout for it to exit; one that
// has not is killed and reaped. The stop kills it as it kills any child.
asio::awaitable<std::expected<ProbeOutcome, Error>> Follower::probe(const std::string& path) {
  auto pid = spawnLogread(path, -1, LogreadRun::kProbe);
  if (!pid) co_return std::unexpected(pid.error());
  child_.Adopt(*pid);
  const bool exited = co_await child_.WaitExit(Clock::now() + context_.probeTimeout);
  bool stopped = co_await stopRequested();
  if (!exited && !stopped) {
    child_.Kill();
    (void)co_await child_.WaitExit(Clock::time_point::max());
    stopped = co_await stopRequested();
  }
  if (stopped) {
    co_await killAndReap();
    co_return ProbeOutcome::kStopped;
  }
  co_return exited ? ProbeOutcome::kAnswered : ProbeOutcome::kNoAnswer;
}

// Whether the output becomes readable within `quiet`.
asio::awaitable<bool> Follower::readableWithin(PipeOutput& out, std::chrono::milliseconds quiet) {
  // The timer ends the wait by cancelling it; cancelled with this
  // coroutine's end, it completes with an error and touches nothing.
  Timer timer(ex_, Clock::now() + quiet);
  timer.async_wait([&out](const boost::system::error_code& ec) {
    if (!ec) out.Waits().cancel();
  });
  auto [ec] = co_await out.Waits().async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
  co_return !ec;
}

// The stop during a run. The child is killed and reaped, so that all it has
// written is in the pipe; then what the pipe holds is shipped, and no more:
// nothing waits for the output's end, which a process that inherited the
// write end (or an emulator's fork of the agent) could keep from coming.
asio::awaitable<void> Follower::endRun(LogreadLineReader& reader) {
  co_await killAndReap();
  // What a process that kept the write end goes on writing is not waited
  // for either: the lines are read up to what the pipe held by now.
  int pending = 0;
  if (::ioctl(reader.Fd(), FIONREAD, &pending) != 0) pending = 0;
  const std::int64_t end = reader.BytesRead() + pending;
  while (reader.Buffered() || reader.BytesRead() < end) {
    const auto line = next(reader);
    if (!line) break;
    co_await take(*line);
  }
  position_.EndReplay();
  co_await settle();
}

// Ships the output of one run until it ends (true), or until the stop
// (false; endRun has done the rest).
asio::awaitable<bool> Follower::follow(PipeOutput& out, bool replay) {
  if (replay) position_.BeginReplay();
  LogreadLineReader reader(out.Fd());
  dropped_ = 0;
  for (;;) {
    if (const auto line = next(reader)) {
      co_await take(*line);
      if (++sinceTurn_ == kLinesPerTurn) {
        sinceTurn_ = 0;
        co_await asio::post(ex_, asio::use_awaitable);
      }
      if (co_await stopRequested()) break;
      continue;
    }
    sinceTurn_ = 0;
    if (reader.Ended()) {
      position_.EndReplay();
      co_await settle();
      if (co_await stopRequested()) break;
      co_return true;
    }
    // A replay shorter than asked for ends when the output goes quiet;
    // until its first line nothing is held, so nothing waits.
    if (position_.Replaying() && position_.Holding()) {
      const bool readable = co_await readableWithin(out, context_.replayQuiet);
      if (co_await stopRequested()) break;
      if (!readable) {
        position_.EndReplay();
        co_await settle();
        if (co_await stopRequested()) break;
      }
      continue;
    }
    (void)co_await out.Waits().async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
    if (co_await stopRequested()) break;
  }
  co_await endRun(reader);
  co_return false;
}

asio::awaitable<void> Follower::Run() {
  // A mark that a previous agent left is where the first run ships from.
  if (context_.mark) position_.Restore(*context_.mark);
  bool answered = false;    // a probe has exited: logd answers this user
  bool unanswered = false;  // the current series of unanswered probes is logged
  while (!co_await stopRequested()) {
    auto path = lookPath("logread");
    auto pipe = makePipe();
    if (!pipe) {
      agentLog.Print(cat("logread: ", pipe.error()));
      co_return;
    }
    PipeOutput out(ex_, std::move(pipe->read));
    if (auto waitable = out.Register(); !waitable) {
      agentLog.Print(cat("logread: ", waitable.error()));
      co_return;
    }
    if (auto watched = child_.Watch(); !watched) {
      agentLog.Print(cat("logread: ", watched.error()));
      co_return;
    }
    // A `logread -f` that ubusd does not let see the log object waits for
    // ever, silent, and stays so after the grant; the one-shot run shows that
    // before it is started, and says so in the log.
    if (!answered) {
      std::expected<ProbeOutcome, Error> outcome(std::unexpect, Error());
      if (path)
        outcome = co_await probe(*path);
      else
        outcome = std::unexpected(path.error());
      if (!outcome) {
        if (!co_await startFailure(outcome.error())) co_return;
        continue;
      }
      if (*outcome == ProbeOutcome::kStopped) co_return;
      if (*outcome == ProbeOutcome::kNoAnswer) {
        if (!unanswered)
          agentLog.Print(cat("logread: no answer from logd through ubus within ",
                             durationText(context_.probeTimeout), kAclHint));
        unanswered = true;
        startFailed_ = false;
        if (!co_await pause(backoff_.After(std::chrono::nanoseconds::zero()))) co_return;
        continue;
      }
      if (unanswered) agentLog.Print("logread: logd answers now");
      answered = true;
    }
    // Only a run after lines were read asks for the ring: at the first start
    // (and while nothing has been read) the ring's lines are from before this
    // agent, which an earlier agent may have shipped already.
    const bool replay = position_.Known();
    // The run's length counts from before the spawn: the child may be well
    // under way by the time the spawn returns.
    const Clock::time_point started = Clock::now();
    auto pid = path ? spawnLogread(*path, pipe->write.get(),
                                   replay ? LogreadRun::kReplay : LogreadRun::kFollow)
                    : std::expected<pid_t, Error>(std::unexpect, path.error());
    // Only the child may hold the write end, or the output would never end.
    pipe->write.reset();
    if (!pid) {
      if (!co_await startFailure(pid.error())) co_return;
      continue;
    }
    startFailed_ = false;
    child_.Adopt(*pid);
    running_ = true;
    const bool ended = co_await follow(out, replay);
    running_ = false;
    if (!ended) co_return;
    // The output has ended; the child ends with it, or soon after.
    const bool exited = co_await child_.WaitExit(Clock::time_point::max());
    const bool stopped = co_await stopRequested();
    if (!exited || stopped) {
      co_await killAndReap();
      co_return;
    }
    if (context_.counters) ++context_.counters->restarts;
    if (std::exchange(stalled_, false)) continue;  // room has come: the ring is read at once
    const std::chrono::seconds wait = backoff_.After(Clock::now() - started);
    agentLog.Print(
        cat("logread: exited (", child_.Status(), "); restarting in ", durationText(wait)));
    if (!co_await pause(wait)) co_return;
  }
}

// The follower's run, with its arguments by value in its own frame.
asio::awaitable<void> runFollower(OpenWRTConfig cfg, EventSink submit, std::string computer,
                                  LogreadContext context) {
  Follower follower(co_await asio::this_coro::executor, std::move(cfg), std::move(submit),
                    std::move(computer), std::move(context));
  co_await follower.Run();
}

}  // namespace

asio::awaitable<void> runLogread(OpenWRTConfig cfg, EventSink submit, std::string computer,
                                 LogreadContext context) {
  // The stop is read as state after each wait, never thrown: the follower
  // still has its last steps to take when it comes.
  // (Named first: GCC 12 destroys a temporary of a co_await expression twice.)
  asio::awaitable<void> body =
      runFollower(std::move(cfg), std::move(submit), std::move(computer), std::move(context));
  co_await withStopAsValue(std::move(body));
}

}  // namespace agent
