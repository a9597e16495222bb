// The client's requests: the limit on how many run at once and the window
// that sizes it, and the policy of one request from its URL to its outcome
// (the whole-request deadline, the headers, redirects and where the API key
// may go). The connections are conn_pool's, the exchange on one connection
// is exchange's.
#include "agents/common/client/client.h"

#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "agents/common/base/log.h"
#include "agents/common/client/client_errors.h"
#include "agents/common/client/conn_pool.h"
#include "agents/common/client/exchange.h"
#include "agents/common/client/request_target.h"
#include "agents/common/client/trust_store.h"
#include "agents/common/event/json_writer.h"
#include "agents/common/loop/loop.h"

namespace agent {

namespace {

namespace http = boost::beast::http;

constexpr int kMaxRedirects = 10;
constexpr char kUserAgent[] = "openwrt-agent/0.1";
constexpr char kEventsPath[] = "/v1/events";
constexpr char kHeartbeatPath[] = "/v1/heartbeat";

SendOutcome accepted(std::string path, unsigned status) {
  SendOutcome o;
  o.kind = SendOutcome::Kind::kAccepted;
  o.path = std::move(path);
  o.status = status;
  return o;
}

SendOutcome refused(std::string path, unsigned status, std::string reason, std::string note = {}) {
  SendOutcome o;
  o.kind = SendOutcome::Kind::kRefused;
  o.path = std::move(path);
  o.status = status;
  o.reason = std::move(reason);
  o.note = std::move(note);
  return o;
}

SendOutcome transport(std::string path, const std::string& url, std::string cause) {
  SendOutcome o;
  o.kind = SendOutcome::Kind::kTransport;
  o.path = std::move(path);
  o.url = redactedURL(url);
  o.cause = std::move(cause);
  return o;
}

// What net/http lets into a header value: no control character but the tab.
bool validHeaderValue(std::string_view value) {
  for (const char c : value)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The CPU time of the calling thread, the loop's: what the loop has spent on
// its own work. Zero if the system cannot tell, which counts the loop as
// idle.
std::chrono::nanoseconds loopCpuTime() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

SendOutcome timedOut(std::string path, const std::string& url) {
  SendOutcome o;
  o.kind = SendOutcome::Kind::kTimeout;
  o.path = std::move(path);
  o.url = redactedURL(url);
  return o;
}

}  // namespace

std::string SendOutcome::Text() const {
  switch (kind) {
    case Kind::kAccepted: return {};
    case Kind::kRefused: return statusFailure(path, status, reason, note);
    case Kind::kTransport: return url.empty() ? cause : postFailure(url, cause);
    case Kind::kTimeout: return postFailure(url, kTimeoutText);
  }
  return {};
}

// ---------------------------------------------------------------------------

void DeliveryWindow::Recent::add(double value, TimePoint now) {
  Stretch& newest = stretches_[static_cast<std::size_t>(newest_)];
  if (newest.used && now - newest.start < kEstimateWindow / kStretches) {
    if (better(value, newest.best)) newest.best = value;
    return;
  }
  // Stretches start at least a quarter of the window apart, so the one this
  // replaces is older than the window.
  newest_ = (newest_ + 1) % kStretches;
  stretches_[static_cast<std::size_t>(newest_)] = {now, value, true};
}

double DeliveryWindow::Recent::value(TimePoint now) const {
  double best = -1;
  for (const Stretch& s : stretches_)
    if (s.used && now - s.start < kEstimateWindow && (best < 0 || better(s.best, best)))
      best = s.best;
  return best;
}

int DeliveryWindow::sizeClass(std::size_t bytes) {
  int c = 0;
  for (std::size_t limit = 16 * 1024; bytes >= limit && c < kSizeClasses - 1; limit *= 2) ++c;
  return c;
}

void DeliveryWindow::accepted(const Start& start, std::size_t bytes, TimePoint now,
                              double loopBusy) {
  const double answer = std::chrono::duration<double>(now - start.at).count();
  // An answer in no measurable time (or on a clock that went back) shows
  // nothing of the link.
  if (!(answer > 0)) return;
  largestBody_.add(static_cast<double>(bytes), now);
  Recent& shortest = shortestAnswer_[static_cast<std::size_t>(sizeClass(bytes))];
  shortest.add(answer, now);
  // Nearby is what the batches that carry the load show: the largest of
  // late. A small batch (the rest that a tick cuts in the middle of a burst)
  // is answered fast by a collector that takes its time over large ones.
  const double loaded = shortestAnswer_[static_cast<std::size_t>(sizeClass(
                                            static_cast<std::size_t>(largestBody_.value(now))))]
                            .value(now);
  near_ = loaded >= 0 && loaded < std::chrono::duration<double>(kNearAnswer).count();
  const double running = start.running;
  const double queued = running * (1 - shortest.value(now) / answer);
  const double ceiling = near_ ? Client::kBaseActiveRequests : Client::kMaxActiveRequests;
  if (queued < std::max(0.5, running / 8)) {
    // Only a window that was in use shows what more would do: at least half
    // of it ran beside this request (as TCP grows a window only while it is
    // what limits the sender), and one other at least (a request that ran
    // alone shows nothing of what a second would do).
    // (A request that dialled first went out late: below the base limit,
    // where a collector that serves one request at a time shows itself,
    // its flat answer counts for nothing.)
    const bool late = start.dialled && requests_ < Client::kBaseActiveRequests;
    if (running >= 2 && 2 * running >= requests_ && !late)
      requests_ = std::min(requests_ + kGrowth, ceiling);
  } else if (queued > std::max(1.5, running / 4) && start.at > lastShrink_ &&
             loopBusy <= kBusyLoop) {
    // Down to those that were served at once and one waiting behind them,
    // by one at least; once per round trip, as answers of requests that
    // started before a shrink show the window as it was.
    lastShrink_ = now;
    const double served = running - queued;
    requests_ = std::max(std::min(requests_ - 1, served + 1),
                         static_cast<double>(Client::kMinActiveRequests));
  }
  requests_ = std::min(requests_, ceiling);
}

Client::InFlight DeliveryWindow::limits(TimePoint now) const {
  Client::InFlight l;
  l.requests = static_cast<int>(requests_);
  const double largest = largestBody_.value(now);
  const double perRequest = std::max(
      largest, static_cast<double>(Client::kBaseBytesInFlight / Client::kBaseActiveRequests));
  // Two batches more than run, ready for the next slots: while a slow loop
  // (a router's CPU) encrypts one request's body, the next are encoded.
  l.bytes = static_cast<std::size_t>(std::clamp(perRequest * (l.requests + kReadyBatches),
                                                static_cast<double>(Client::kBaseBytesInFlight),
                                                static_cast<double>(Client::kMaxBytesInFlight)));
  return l;
}

// ---------------------------------------------------------------------------

struct Client::Impl {
  Impl(asio::any_io_executor ex, const Config& cfg, std::string hostOS, Limits limits,
       TrustStore roots)
      : ex_(ex),
        cfg_(cfg),
        limits_(limits),
        heartbeat_(std::make_shared<const std::string>(EncodeHeartbeat(cfg.AgentID, hostOS))),
        pool_(ex, cfg.InsecureSkipVerify, std::move(roots), kBaseActiveRequests),
        authorizationValid_(validHeaderValue(cfg.APIKey)) {}

  // Runs one request as a coroutine of its own on the client's executor and
  // awaits it there. Its frame holds `self`, so the client may go meanwhile.
  // Being a thread of its own, it has a cancellation state of its own, which
  // the awaiting coroutine's terminal cancellation reaches; there every
  // operation reports a cancellation as a value rather than an exception.
  // (run is a function, not a lambda: GCC 12 loses the init-captures of a
  // lambda coroutine made inside another coroutine.)
  static asio::awaitable<SendOutcome> request(std::shared_ptr<Impl> self, std::string path,
                                              Body body) {
    if (!body || body->empty()) co_return accepted(std::move(path), 0);
    asio::any_io_executor ex = self->ex_;
    co_return co_await asio::co_spawn(ex, run(std::move(self), std::move(path), std::move(body)),
                                      asio::use_awaitable);
  }
  static asio::awaitable<SendOutcome> run(std::shared_ptr<Impl> self, std::string path, Body body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await self->limited(std::move(path), std::move(body));
  }

  // At most the window's number of requests run at once; the others wait in
  // the order they came, holding only their body. During an outage hundreds
  // of batches may be due together, and a router cannot afford a TLS
  // connection (and a handshake) for each.
  asio::awaitable<SendOutcome> limited(std::string path, Body body);
  // `sent`: when the last request had gone out on its connection, and whether
  // that connection was new.
  asio::awaitable<SendOutcome> post(const std::string& path, const Body& body,
                                    SteadyClock::time_point& sent, bool& dialled);
  // Lets the longest-waiting requests in while the window has room.
  void admitWaiting();

  const asio::any_io_executor ex_;
  const Config cfg_;
  const Limits limits_;
  const Body heartbeat_;
  ConnPool pool_;
  // The key never goes on the wire with a byte that would end the header
  // (a CR or LF would let it add headers of its own).
  const bool authorizationValid_;
  DeliveryWindow window_;
  // The request slots: `running_` requests hold one; the others wait in
  // `waiting_`, the oldest first, each until admitWaiting() gives it a slot
  // (and cancels its timer) or its caller stops it.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
    Timer wake;
    bool admitted = false;
  };
  int running_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

void Client::Impl::admitWaiting() {
  const int limit = window_.limits(SteadyClock::now()).requests;
  pool_.keepIdle(limit);
  while (!waiting_.empty() && running_ < limit) {
    std::shared_ptr<Waiter> next = std::move(waiting_.front());
    waiting_.pop_front();
    next->admitted = true;
    ++running_;
    next->wake.cancel();
  }
}

asio::awaitable<SendOutcome> Client::Impl::limited(std::string path, Body body) {
  if (waiting_.empty() && running_ < window_.limits(SteadyClock::now()).requests) {
    ++running_;
  } else {
    auto waiter = std::make_shared<Waiter>(ex_);
    waiting_.push_back(waiter);
    auto [ec] = co_await waiter->wake.async_wait(kAwaitTuple);
    if (!waiter->admitted) {
      // The wait ends without a slot only when the caller stopped the request.
      std::erase(waiting_, waiter);
      const bool stopped = co_await stopRequested();
      co_return transport(
          path, cfg_.ServerURL + path,
          stopped ? std::string(kCanceledText) : internalFailure(ec.message().c_str()));
    }
  }
  // The slot goes back when the request ends, however it ends. A request that
  // never ends because the loop is destroyed keeps it: nothing waits for it
  // any more.
  const int running = running_;
  const auto slotAt = SteadyClock::now();
  const auto cpuAtSlot = loopCpuTime();
  SteadyClock::time_point sent{};
  bool dialled = false;
  std::optional<SendOutcome> outcome;
  std::exception_ptr failure;
  pool_.requestStarted();
  try {
    outcome = co_await post(path, body, sent, dialled);
  } catch (...) {
    failure = std::current_exception();
  }
  // Only accepted batches are samples of the link: a heartbeat is rare and
  // small, and says little of what a batch costs. The answer time counts
  // from when the whole request had gone out: neither a handshake nor the
  // time a body waits behind the others the loop is sending is any part of
  // what the collector takes.
  if (outcome && outcome->Accepted() && path == kEventsPath) {
    const auto end = SteadyClock::now();
    const double busy = std::chrono::duration<double>(loopCpuTime() - cpuAtSlot).count() /
                        std::chrono::duration<double>(end - slotAt).count();
    window_.accepted(window_.started(sent, running, dialled), body->size(), end, busy);
  }
  pool_.requestEnded();
  --running_;
  admitWaiting();
  if (failure) {
    // An exception out of a request is a bug; it is reported as the
    // request's failure rather than taking the loop down.
    const std::optional<std::string> what = exceptionText(failure);
    co_return transport(std::move(path), "", internalFailure(what ? what->c_str() : nullptr));
  }
  co_return std::move(*outcome);
}

asio::awaitable<SendOutcome> Client::Impl::post(const std::string& path, const Body& body,
                                                SteadyClock::time_point& sent, bool& dialled) {
  const std::string url = cfg_.ServerURL + path;
  const auto deadline = SteadyClock::now() + limits_.requestTimeout;

  auto first = parseTarget(url);
  if (!first) co_return transport(path, url, std::move(first.error()));
  if (!authorizationValid_) co_return transport(path, url, kInvalidAuthorizationText);
  const RequestTarget origin = *first;
  RequestTarget current = std::move(*first);

  for (int redirects = 0;; ++redirects) {
    const bool stopped = co_await stopRequested();
    if (stopped) co_return transport(path, current.URL, kCanceledText);
    Request req;
    req.method(http::verb::post);
    req.target(current.PathAndQuery);
    req.version(11);
    req.set(http::field::host, current.HostHeader);
    req.set(http::field::user_agent, kUserAgent);
    req.content_length(body->size());
    if (keepsAuthorization(origin, current))
      req.set(http::field::authorization, cat("Bearer ", cfg_.APIKey));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept_encoding, "gzip");
    req.body() = {body->data(), body->size()};

    auto answer = co_await exchange(pool_, current, req, deadline);
    if (!answer) {
      // A step that the caller's stop cut short failed for that reason only.
      const bool stoppedMeanwhile = co_await stopRequested();
      if (stoppedMeanwhile) co_return transport(path, current.URL, kCanceledText);
      if (answer.error().timedOut) co_return timedOut(path, current.URL);
      SendOutcome failed = transport(path, current.URL, std::move(answer.error().cause));
      failed.certNotYetValid = answer.error().notYetValid;
      co_return failed;
    }

    sent = answer->sent;
    dialled = answer->dialled;

    // A batch counts as accepted only when the collector answered the POST
    // that carried it. So only a 307 or 308, which repeat the POST with its
    // body, are followed; a 301, 302 or 303 would turn it into a GET without
    // the body, whose answer says nothing of the events, and is the refusal.
    // A 101 would switch the connection to another protocol: nothing
    // accepted the batch either.
    const unsigned status = answer->status;
    if (status == 101) co_return refused(path, status, std::move(answer->reason));
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || answer->location.empty()) {
      SendOutcome outcome =
          status < 300 ? accepted(path, status) : refused(path, status, std::move(answer->reason));
      outcome.date = answer->date;
      co_return outcome;
    }
    if (status != 307 && status != 308)
      co_return refused(path, status, std::move(answer->reason), kRedirectDropsBody);

    auto next = resolveLocation(current.URL, answer->location);
    if (!next)
      co_return transport(path, current.URL, locationFailure(answer->location, next.error()));
    auto target = parseTarget(*next);
    if (target && current.TLS && !target->TLS)
      co_return refused(path, status, std::move(answer->reason), plainRedirectNote(*next));
    if (redirects == kMaxRedirects)
      co_return transport(path, *next, tooManyRedirectsFailure(kMaxRedirects));
    if (!target) co_return transport(path, *next, std::move(target.error()));
    current = std::move(*target);
  }
}

// ---------------------------------------------------------------------------

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::expected<std::unique_ptr<Client>, Error> Client::NewClient(asio::any_io_executor ex,
                                                                const Config& cfg,
                                                                std::string hostOS, Limits limits) {
  // Without verification the host's roots would never be consulted: reading
  // them would only cost the start its time and the process its memory. A
  // configured ca_cert_path is still read, so that a wrong one is reported.
  auto roots = cfg.InsecureSkipVerify && cfg.CACertPath.empty()
                   ? std::expected<TrustStore, Error>(TrustStore(X509_STORE_new()))
                   : loadTrustStore(cfg.CACertPath);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto impl =
      std::make_shared<Impl>(std::move(ex), cfg, std::move(hostOS), limits, std::move(*roots));
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

std::expected<std::unique_ptr<Client>, Error> Client::NewClient(asio::any_io_executor ex,
                                                                const Config& cfg,
                                                                std::string hostOS) {
  return NewClient(std::move(ex), cfg, std::move(hostOS), Limits{});
}

// Not coroutines themselves: the request's frame holds its own reference to
// the Impl from the call on, so the client may go before it is awaited.
asio::awaitable<SendOutcome> Client::SendEvents(Body body) {
  return Impl::request(impl_, kEventsPath, std::move(body));
}

asio::awaitable<SendOutcome> Client::SendHeartbeat() {
  return Impl::request(impl_, kHeartbeatPath, impl_->heartbeat_);
}

asio::awaitable<SendOutcome> Client::SendHeartbeat(Body body) {
  return Impl::request(impl_, kHeartbeatPath, std::move(body));
}

void Client::UseFloor(std::function<std::int64_t()> floor) {
  impl_->pool_.useFloor(std::move(floor));
}

Client::InFlight Client::InFlightLimits() const {
  return impl_->window_.limits(SteadyClock::now());
}

std::uint64_t Client::Handshakes() const { return impl_->pool_.handshakes(); }

}  // namespace agent
