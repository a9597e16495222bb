// openwrt-agent: follows the router's system log and Suricata's alerts and
// ships them to the collector. main() parses the options, builds the parts in
// order, waits for SIGINT or SIGTERM and shuts down.
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/batcher.h"
#include "agents/common/client.h"
#include "agents/common/file.h"
#include "agents/common/image_pages.h"
#include "agents/common/log.h"
#include "agents/common/loop.h"
#include "agents/common/stop_signal.h"
#include "agents/common/suricata_eve.h"
#include "agents/openwrt/config.h"
#include "agents/openwrt/logread.h"
#include "agents/openwrt/logread_parser.h"
#include "agents/openwrt/options.h"
#include "agents/openwrt/state.h"

namespace {

using namespace agent;

std::string computerName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.nodename;
}

// SIGINT and SIGTERM. Every thread but main runs with them blocked (threads
// inherit the mask of the thread that starts them), so the process-wide
// signal always reaches main: first with its default effect during start-up,
// then, once taken over, through sigwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A thread that main owns and joins at shutdown. An exception escaping it is
// a bug: it is logged and the process ends with status 1 (procd restarts it).
class Worker {
 public:
  template <class Fn>
  Worker(const char* name, Fn body)
      : thread_([this, name, body = std::move(body)]() mutable {
          try {
            body();
          } catch (...) {
            agentLog.FatalEscaped(name, std::current_exception());
          }
          ended_.Fire();
        }) {}

  // Joins the thread if it ends by `deadline`; true when it has. Shutdown has
  // a time limit, and a thread still stuck then is left to the process's end.
  bool JoinBy(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    if (!ended_.WaitUntil(deadline)) return false;
    thread_.join();
    return true;
  }

 private:
  StopSignal ended_;  // declared first: the thread may fire it until it is joined
  std::jthread thread_;
};

// Waits for one of `signals` (blocked in every thread) until the deadline;
// the signal, or 0 when the deadline came first.
int waitForSignal(const sigset_t& signals,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (!deadline) {
      int signo = 0;
      if (::sigwait(&signals, &signo) == 0) return signo;
      continue;
    }
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    const int signo = ::sigtimedwait(&signals, nullptr, &ts);
    if (signo > 0) return signo;
    // EAGAIN at the deadline, EINTR for another signal: the loop looks again.
  }
}

// Until main runs the agent's one loop: the logread follower's coroutine on a
// loop of its own, run by the calling thread until the follower returns. The
// sources' stop signal becomes the coroutine's terminal cancellation, emitted
// on that loop; the batcher's blocking Submit is its sink.
void runLogreadLoop(OpenWRTConfig cfg, std::function<void(Event&&)> submit, std::string computer,
                    StopSignal& stop) {
  struct Loop {
    asio::io_context io{1};
    asio::cancellation_signal cancel;  // emitted on the loop's thread only
  };
  auto loop = std::make_shared<Loop>();
  EventSink sink = [submit = std::move(submit)](Event&& e) -> asio::awaitable<void> {
    submit(std::move(e));
    co_return;
  };
  asio::co_spawn(loop->io, runLogread(std::move(cfg), std::move(sink), std::move(computer)),
                 asio::bind_cancellation_slot(loop->cancel.slot(), endsCleanly("logread")));
  stop.OnFire([weak = std::weak_ptr<Loop>(loop)] {
    if (auto l = weak.lock())
      asio::post(l->io, [l] { l->cancel.emit(asio::cancellation_type::terminal); });
  });
  loop->io.run();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view argv0 = argc > 0 ? argv[0] : "openwrt-agent";
  ParsedOptions parsed = parseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::Help: (void)writeAll(2, usageText(argv0)); return 0;
    case ParsedOptions::Outcome::Error:
      (void)writeAll(2, parsed.error + "\n" + usageText(argv0));
      return 2;
    case ParsedOptions::Outcome::Run: break;
  }
  const Options opts = parsed.options;

  // A closed socket or standard output must give an error, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t stop = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  compileLogreadPatterns();

  auto cfg = loadConfig(opts.ConfigPath);
  if (!cfg) agentLog.Fatal(cat("config error: ", cfg.error()));

  auto client = Client::NewClient(*cfg, kHostOS);
  if (!client) agentLog.Fatal(cat("client error: ", client.error()));

  const std::string computer = computerName();

  // The batcher runs on the client's I/O thread; the client lives as long as
  // main, so it outlives everything that runs there.
  auto batcher = Batcher::NewBatcher(**client, *cfg);
  batcher->Run();

  // The one resume-state record; after this point only the EVE follower's
  // thread touches it, through the getter and setter below, and main once
  // more after that thread has been joined.
  auto resume = std::make_shared<state>(loadState(opts.StatePath));
  auto stateFile = std::make_shared<StateWriter>(opts.StatePath, resume->SuricataOffset);
  const auto setOffset = [resume, stateFile](std::int64_t offset) {
    resume->SuricataOffset = offset;
    stateFile->Set(offset);
  };

  auto sourcesStop = std::make_shared<StopSignal>();
  std::function<void(Event &&)> submit = [batcher](Event&& e) { batcher->Submit(std::move(e)); };

  std::optional<Worker> logread, suricataEve;
  if (cfg->EnableLogread) {
    logread.emplace("logread", [cfg = *cfg, submit, computer, sourcesStop] {
      runLogreadLoop(cfg, submit, computer, *sourcesStop);
    });
  }
  const bool suricata = !cfg->SuricataEvePath.empty();
  // The alerts that the collector has not accepted yet hold the saved offset
  // back, so that a restart reads them again.
  auto progress = std::make_shared<EveProgress>();
  if (suricata) {
    auto getOffset = [resume] { return resume->SuricataOffset; };
    auto onAccepted = std::make_shared<const AcceptedFn>(
        [progress](std::uint64_t first, std::uint64_t last) { progress->Accepted(first, last); });
    AlertSink submitAlert = [batcher, onAccepted](Event&& e, std::optional<std::uint64_t> n) {
      batcher->Submit(std::move(e), n ? Ticket{onAccepted, *n} : Ticket{});
    };
    EveFollowerOptions eve;
    eve.EvePath = cfg->SuricataEvePath;
    eve.Identity = {cfg->AgentID, kHostOS, computer};
    eve.Submit = submitAlert;
    eve.GetOffset = getOffset;
    eve.SetOffset = setOffset;
    suricataEve.emplace("suricata", [eve = std::move(eve), sourcesStop, progress]() mutable {
      RunSuricataEve(std::move(eve), *sourcesStop, *progress);
    });
  }
  // Every worker thread exists now; until the start line a signal keeps its
  // default effect (one that came meanwhile is delivered at once).
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);

  if (!cfg->EnableLogread && !suricata)
    agentLog.Fatal("config: enable_logread and/or suricata_eve_path must be set");

  agentLog.Print(cat("openwrt-agent started, agent_id=", cfg->AgentID,
                     " logread=", cfg->EnableLogread, " suricata=", suricata));

  // Taken over: from now on the signal waits for sigwait, and a second one
  // during the shutdown stays pending with no effect.
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Start-up is over a few seconds after the first heartbeat, whose request
  // has set up the connection (with the handshake and the certificate check)
  // that later requests reuse. The executable's pages that only start-up
  // used are then given back; what the agent goes on using is mapped again.
  const auto settled =
      std::chrono::steady_clock::now() +
      std::min<std::chrono::nanoseconds>(cfg->HeartbeatInterval(), std::chrono::minutes(5)) +
      std::chrono::seconds(3);
  int signo = waitForSignal(stop, settled);
  if (signo == 0) {
    releaseImagePages();
    signo = waitForSignal(stop, std::nullopt);
  }

  agentLog.Print("shutting down...");
  sourcesStop->Fire();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The batcher cuts everything queued into batches; a source still blocked
  // in Submit is let go (what it held is not acknowledged, so the EVE
  // follower's offset stays before it).
  batcher->Stop();
  // The last batches get a short window to reach the server, so a clean
  // restart neither loses the newest events nor sends again what arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  if (logread) logread->JoinBy(deadline);
  const bool eveEnded = suricataEve && suricataEve->JoinBy(deadline);
  batcher->WaitDelivered(deadline);
  // Acceptances that came during the window move the saved offset on, so
  // those alerts are not sent again after a restart. Only when the follower
  // itself ended on the stop signal: after a failure it saves nothing.
  if (eveEnded) {
    auto offset = progress->FinalOffset();
    if (offset && *offset != resume->SuricataOffset) setOffset(*offset);
  }
  std::_Exit(0);
}
