#include "agents/openwrt/logread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/common/backoff.h"
#include "agents/common/file.h"
#include "agents/common/log.h"

extern char** environ;

namespace agent {

// ---- line reader ----

LogreadLineReader::LogreadLineReader(int fd, std::size_t initialSize, std::size_t maxSize)
    : source_(initialSize, maxSize) {
  source_.Start(fd);
}

namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string_view> LogreadLineReader::Next() {
  for (;;) {
    if (!lines_.empty()) {
      const std::size_t at = lines_.find('\n');  // every line of a block has its LF
      const std::string_view line = lines_.substr(0, at);
      lines_.remove_prefix(at + 1);
      return dropCR(line);
    }
    if (done_) return std::nullopt;
    if (auto block = source_.Read()) {
      lines_ = *block;
      continue;
    }
    done_ = true;
    // The output ended: its last line may lack the LF.
    if (const std::string_view rest = source_.Rest(); !rest.empty()) return dropCR(rest);
    return std::nullopt;
  }
}

bool LogreadLineReader::WaitForInput(std::chrono::milliseconds timeout) {
  if (done_ || !lines_.empty()) return true;
  pollfd p{source_.Fd(), POLLIN, 0};
  const int ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30));
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  // Readable, hung up or failed: Next() finds out which, without blocking.
  return rc != 0;
}

// ---- filtering and events ----

bool shouldShipLogreadEvent(const FieldMap& fields, bool skipFwAccept) {
  if (!skipFwAccept) return true;
  return fields.Get(LogreadField::kFwAction) != std::string_view("ACCEPT");
}

Event buildLogreadEvent(const FieldMap& fields, std::string_view agentID,
                        std::string_view computer) {
  Event e = NewEvent("OpenWRTLogread", "logread");
  e.SetAgent(agentID, kHostOS, computer);
  fields.ForEach([&](std::string_view key, std::string_view value) { e.Set(key, value); });
  return e;
}

// ---- restarts ----

namespace {

// A run of `logread` this long worked: the next restart waits 1 s again.
constexpr std::chrono::seconds kLongRun{60};

}  // namespace

// ---- the position in logd's ring ----

LogreadPosition::Mark LogreadPosition::markOf(std::string_view line) {
  // Marks never leave the process, so the library's hash serves: it takes
  // the line a word at a time, where a byte-wise 64-bit hash would cost a
  // 64-bit multiply per byte of every line on the routers' 32-bit CPUs.
  return Mark{std::hash<std::string_view>{}(line), line.size()};
}

void LogreadPosition::Handled(std::string_view line) {
  tail_[tailNext_] = markOf(line);
  tailNext_ = (tailNext_ + 1) % kTailLines;
  tailSize_ = std::min(tailSize_ + 1, kTailLines);
}

void LogreadPosition::BeginReplay(std::size_t lines) {
  replaying_ = true;
  found_ = false;
  replayLines_ = std::max<std::size_t>(lines, 1);
  held_.clear();
  heldMarks_.clear();
  heldBytes_ = 0;
}

// Whether the line just held ends the tail: the whole tail ends there, or the
// lines held so far (at least two) are the tail's last ones.
bool LogreadPosition::tailEndsAtLastHeld() const {
  const std::size_t seen = heldMarks_.size();
  const std::size_t want = std::min(seen, tailSize_);
  if (want == 0 || (want < tailSize_ && (want < 2 || seen != want))) return false;
  const std::size_t oldest = tailSize_ == kTailLines ? tailNext_ : 0;
  const std::size_t from = tailSize_ - want;  // the first tail entry compared
  for (std::size_t i = 0; i < want; ++i) {
    const Mark& t = tail_[(oldest + from + i) % kTailLines];
    if (heldMarks_[seen - want + i] != t) return false;
  }
  return true;
}

void LogreadPosition::Offer(std::string_view line) {
  if (!replaying_) return;
  held_.emplace_back(line);
  heldMarks_.push_back(markOf(line));
  heldBytes_ += line.size();
  if (tailEndsAtLastHeld()) {
    settle(true);
    return;
  }
  if (held_.size() >= replayLines_ || heldBytes_ > kMaxHeldBytes) settle(false);
}

void LogreadPosition::EndReplay() {
  if (!replaying_) return;
  if (held_.empty()) {
    // Nothing came: nothing is known about the ring, and the next run looks
    // for the same place.
    replaying_ = false;
    found_ = false;
    return;
  }
  settle(false);
}

void LogreadPosition::settle(bool found) {
  replaying_ = false;
  found_ = found;
  std::vector<Mark>().swap(heldMarks_);
  if (found) {
    std::vector<std::string>().swap(held_);  // all of them were read before
    heldBytes_ = 0;
    return;
  }
  // The held lines are read again from here on; the old tail, which lay
  // before a gap, would never be found in logd's ring again.
  tailSize_ = 0;
  tailNext_ = 0;
}

std::vector<std::string> LogreadPosition::TakeHeld() {
  heldBytes_ = 0;
  return std::exchange(held_, {});
}

// ---- the agent's own lines ----

LogreadSelf LogreadSelf::ThisProcess() {
  LogreadSelf self;
  self.program = program_invocation_short_name;
  const pid_t parent = ::getppid();
  if (parent != 0) self.pids = {std::to_string(::getpid()), std::to_string(parent)};
  return self;
}

bool LogreadSelf::Owns(const FieldMap& fields) const {
  if (program.empty() || fields.Get(LogreadField::kProgram) != std::string_view(program))
    return false;
  if (pids.empty()) return true;
  const auto pid = fields.Get(LogreadField::kPid);
  return pid && std::find(pids.begin(), pids.end(), *pid) != pids.end();
}

LogreadClock LogreadClock::Real() {
  LogreadClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](StopSignal& stop, std::chrono::seconds wait) {
    return !stop.WaitUntil(std::chrono::steady_clock::now() + wait);
  };
  return c;
}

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
  UniqueFd read;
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

// Both ends are close-on-exec, so children that other threads start never
// inherit them; only the write end, duplicated onto the child's stdout,
// survives into logread.
std::expected<Pipe, Error> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error(cat("pipe2: ", errnoText(errno))));
  UniqueFd r(fds[0]), w(fds[1]);
  auto rr = aboveStdio(std::move(r));
  if (!rr) return std::unexpected(rr.error());
  auto ww = aboveStdio(std::move(w));
  if (!ww) return std::unexpected(ww.error());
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
  // The agent ignores SIGPIPE and its threads block the shutdown signals;
  // logread must start with every disposition and the mask at their defaults.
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

// The current child, shared by the follower, which starts and reaps it, and
// the kill callback, which is registered once for every run. Once `reaped` is
// set under the lock the pid may belong to another process, so the kill,
// taken under the same lock, is skipped. `stopped` is set by the kill, so
// that a child started after it is killed at once.
struct Child {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = true;
  bool stopped = false;
};

void killChild(Child& c) {
  std::lock_guard lock(c.mu);
  c.stopped = true;
  if (!c.reaped) ::kill(c.pid, SIGKILL);
}

void adoptChild(Child& c, pid_t pid) {
  std::lock_guard lock(c.mu);
  c.pid = pid;
  c.reaped = false;
  if (c.stopped) ::kill(pid, SIGKILL);
}

bool stopped(Child& c) {
  std::lock_guard lock(c.mu);
  return c.stopped;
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

// Waits for the child to exit and reaps it; how it ended, as text. The wait
// itself leaves the child a zombie (WNOWAIT), which keeps its pid from being
// reused while the lock is not held; the reap and the flag then change
// together under the lock.
std::string reapChild(Child& c) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINVAL) {
    // No WNOWAIT here: poll, reaping only under the lock.
    for (;;) {
      {
        std::lock_guard lock(c.mu);
        int status = 0;
        const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r != 0 && !(r < 0 && errno == EINTR)) {
          c.reaped = true;
          if (r < 0) return "unknown status";
          return WIFSIGNALED(status) ? exitText(true, WTERMSIG(status))
                                     : exitText(false, WEXITSTATUS(status));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::lock_guard lock(c.mu);
  // Also after a failed wait (the child was reaped elsewhere): its pid is no
  // longer ours to signal.
  c.reaped = true;
  if (rc != 0) return "unknown status";
  while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return exitText(info.si_code != CLD_EXITED, info.si_status);
}

// Waits up to `timeout` for the child to exit and reaps it if it did; false
// when it is still running. The reap and the flag change together under the
// lock, as in reapChild. Polled: the wait is short, and a logread that
// answers exits within milliseconds, which the first polls catch.
bool reapChildWithin(Child& c, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause{1};
  for (;;) {
    {
      std::lock_guard lock(c.mu);
      const pid_t r = ::waitpid(c.pid, nullptr, WNOHANG);
      if (r != 0 && !(r < 0 && errno == EINTR)) {
        c.reaped = true;
        return true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

enum class ProbeOutcome { kAnswered, kNoAnswer, kStopped };

// Runs `logread -l 1` and waits up to `timeout` for it to exit; one that has
// not is killed and reaped. The stop signal kills it through `c` as it kills
// any child.
std::expected<ProbeOutcome, Error> probeLogd(const std::string& path, Child& c,
                                             std::chrono::milliseconds timeout) {
  auto pid = spawnLogread(path, -1, LogreadRun::kProbe);
  if (!pid) return std::unexpected(pid.error());
  adoptChild(c, *pid);
  const bool exited = reapChildWithin(c, timeout);
  if (!exited) {
    {
      std::lock_guard lock(c.mu);
      if (!c.reaped) ::kill(c.pid, SIGKILL);
    }
    (void)reapChild(c);
  }
  if (stopped(c)) return ProbeOutcome::kStopped;
  return exited ? ProbeOutcome::kAnswered : ProbeOutcome::kNoAnswer;
}

constexpr std::string_view kStartHint =
    " (is this running on OpenWRT? logread is part of the base system)";
constexpr std::string_view kAclHint =
    " (does the ubus ACL /usr/share/acl.d/openwrt-agent.json grant this user the log object's "
    "read method? ubusd loads it at start and on SIGHUP); retrying";
constexpr std::string_view kGapMessage =
    "logread: the last line read before the restart is not in logd's buffer; lines logged while "
    "logread was down may be missing";

}  // namespace

void runLogread(OpenWRTConfig cfg, std::function<void(Event&&)> submit, std::string computer,
                StopSignal& stop, const LogreadContext& context) {
  const LogreadClock& clock = context.clock;
  const LogreadParseOptions parse{.fw4Verdicts = cfg.LogreadFw4Verdicts};
  LogreadPosition position;
  auto handle = [&](std::string_view line) {
    position.Handled(line);
    const FieldMap fields = parseLogreadLine(line, parse);
    if (context.self.Owns(fields)) {
      if (context.stats) context.stats->droppedOwnLines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!shouldShipLogreadEvent(fields, cfg.SkipFwAccept())) return;
    submit(buildLogreadEvent(fields, cfg.AgentID, computer));
  };

  // The kill runs on the thread that fires the stop signal; it takes no time
  // there and needs no thread of its own that would have to be ended. One
  // callback serves every run.
  auto child = std::make_shared<Child>();
  stop.OnFire([child] { killChild(*child); });

  // After a search of the replay that ended without the position, the held
  // lines are new (or, at worst, shipped a second time).
  auto settle = [&] {
    if (position.Found() || !position.Holding()) return;
    if (!stopped(*child)) agentLog.Print(kGapMessage);
    for (const std::string& held : position.TakeHeld()) handle(held);
  };

  Backoff backoff(kLongRun);
  bool startFailed = false;  // the current series of failed starts is logged
  bool answered = false;     // a probe has exited: logd answers this user
  bool unanswered = false;   // the current series of unanswered probes is logged
  auto startFailure = [&](const Error& err) {
    if (!startFailed) agentLog.Print(cat("logread: starting: ", err, kStartHint));
    startFailed = true;
    return clock.sleep(stop, backoff.After(std::chrono::nanoseconds::zero()));
  };
  while (!stopped(*child)) {
    auto path = lookPath("logread");
    auto pipe = makePipe();
    if (!pipe) {
      agentLog.Print(cat("logread: ", pipe.error()));
      return;
    }
    // A `logread -f` that ubusd does not let see the log object waits for
    // ever, silent, and stays so after the grant; the one-shot run shows that
    // before it is started, and says so in the log.
    if (!answered) {
      auto probe = path ? probeLogd(*path, *child, clock.probeTimeout)
                        : std::expected<ProbeOutcome, Error>(std::unexpect, path.error());
      if (!probe) {
        if (!startFailure(probe.error())) return;
        continue;
      }
      if (*probe == ProbeOutcome::kStopped) return;
      if (*probe == ProbeOutcome::kNoAnswer) {
        if (!unanswered)
          agentLog.Print(cat("logread: no answer from logd through ubus within ",
                             durationText(clock.probeTimeout), kAclHint));
        unanswered = true;
        startFailed = false;
        if (!clock.sleep(stop, backoff.After(std::chrono::nanoseconds::zero()))) return;
        continue;
      }
      if (unanswered) agentLog.Print("logread: logd answers now");
      answered = true;
    }
    // Only a run after lines were read asks for the ring: at the first start
    // (and while nothing has been read) the ring's lines are from before this
    // agent, which an earlier agent may have shipped already.
    const bool replay = position.Known();
    auto pid = path ? spawnLogread(*path, pipe->write.get(),
                                   replay ? LogreadRun::kReplay : LogreadRun::kFollow)
                    : std::expected<pid_t, Error>(std::unexpect, path.error());
    // Only the child may hold the write end, or the output would never end.
    pipe->write.reset();
    if (!pid) {
      if (!startFailure(pid.error())) return;
      continue;
    }
    startFailed = false;
    const auto started = clock.now();
    adoptChild(*child, *pid);

    if (replay) position.BeginReplay();
    LogreadLineReader reader(pipe->read.get());
    std::size_t dropped = 0;
    for (;;) {
      // A replay shorter than asked for ends when the output goes quiet;
      // until its first line nothing is held, so nothing waits.
      if (position.Replaying() && position.Holding() && !reader.WaitForInput(clock.replayQuiet)) {
        position.EndReplay();
        settle();
      }
      auto line = reader.Next();
      for (; dropped < reader.Dropped(); ++dropped)
        agentLog.Print(
            cat("logread: dropped a line longer than ", LogreadLineReader::kMaxSize - 1, " bytes"));
      if (!line) break;
      if (line->empty()) continue;
      if (position.Replaying()) {
        position.Offer(*line);
        if (!position.Replaying()) settle();
        continue;
      }
      handle(*line);
    }
    position.EndReplay();
    settle();
    const std::string status = reapChild(*child);
    if (stopped(*child)) return;
    const std::chrono::seconds wait = backoff.After(clock.now() - started);
    agentLog.Print(cat("logread: exited (", status, "); restarting in ", durationText(wait)));
    if (!clock.sleep(stop, wait)) return;
  }
}

}  // namespace agent
