#pragma once
// The collector client: POSTs batches of events to <server_url>/v1/events and
// heartbeats to <server_url>/v1/heartbeat over HTTPS (or plain HTTP), with the
// API key as a bearer token. An awaitable service on the executor it is given
// (the agent's one loop): every request is a coroutine there, so a pending
// request costs its data, not a thread, and the client takes no lock. A few
// requests run at once (kMinActiveRequests at first, as many as answers show
// the collector takes: see DeliveryWindow); the others
// wait their turn in the order they came. The client never retries and never
// logs: each request ends in a SendOutcome, and the caller decides what to do
// and what to say.
//
// The executor must be one thread's (an io_context run by one thread, or a
// strand): the client's state is touched there only. A request may be awaited
// from any executor; its outcome comes back on the awaiting one. A request
// whose caller is stopped (terminal cancellation of the awaiting coroutine's
// chain) ends at once as kTransport with the cause "context canceled".
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/common/base/config.h"
#include "agents/common/base/error.h"

namespace agent {

// What became of one request.
struct SendOutcome {
  enum class Kind {
    kAccepted,   // a final status below 300
    kRefused,    // a final status of 300 or above that is not followed, or a 101
                 // (the server would switch to another protocol)
    kTransport,  // no answer: the URL, name lookup, connection, TLS, I/O, redirects
    kTimeout,    // the whole-request time limit ran out, at whichever step
  };
  Kind kind = Kind::kAccepted;
  std::string path;     // "/v1/events" or "/v1/heartbeat"
  std::string url;      // kTransport, kTimeout: the URL of the last request tried,
                        // its password shown as xxxxx (redactedURL); empty only
                        // for an internal error (a bug)
  unsigned status = 0;  // the final status code, when an answer came
  std::string reason;   // kRefused: the reason phrase exactly as sent (may be empty)
  std::string note;     // kRefused: why a redirect was not followed; empty otherwise
  std::string cause;    // kTransport: why no answer came, in the words of client_errors.h
  // kTransport: the handshake failed because the server's certificate is not
  // valid yet by this machine's clock.
  bool certNotYetValid = false;
  std::int64_t date = 0;  // the final answer's Date, Unix seconds; 0 without one

  bool Accepted() const { return kind == Kind::kAccepted; }
  // The failure as the log shows it: "<path>: server returned <status text>"
  // (kRefused; with " (<note>)" after it for a redirect not followed) or `Post "<url>": <cause>`
  // (kTransport, kTimeout), the cause alone when there is no URL; empty when accepted.
  std::string Text() const;
};

class Client {
 public:
  // An encoded request body, shared by every attempt to send it.
  using Body = std::shared_ptr<const std::string>;

  // How much may be under way to the collector at once: requests that run
  // at once, and bytes of cut batches that await their first answer (the
  // batcher's bound). DeliveryWindow finds them by trying: from
  // kMinActiveRequests it grows while answers stay flat and shrinks while
  // they grow with the requests, up to kBaseActiveRequests with a collector
  // that answers fast and up to kMaxActiveRequests with one slow or far
  // away: the one limit on how far it grows. Each running request holds its
  // batch and a connection (some 20 KB of TLS state while it waits for the
  // answer), so kMaxActiveRequests and kMaxBytesInFlight are what bound the
  // agent's memory during a burst to a far collector (32 requests of 100
  // events each answered after 100 ms carry some 29 000 events a second).
  // Requests beyond the limit wait in the client's queue; the batcher's
  // bounds are InFlightLimits(). The defaults of InFlight are the limits
  // for a collector nearby.
  static constexpr int kMinActiveRequests = 2;
  static constexpr int kBaseActiveRequests = 4;
  static constexpr int kMaxActiveRequests = 32;
  static constexpr std::size_t kBaseBytesInFlight = 256 * 1024;
  static constexpr std::size_t kMaxBytesInFlight = 3 * 1024 * 1024;

  struct InFlight {
    int requests = kBaseActiveRequests;      // requests that may run at once
    std::size_t bytes = kBaseBytesInFlight;  // bytes of events under way
  };

  struct Limits {
    // The whole-request time limit: connecting, the handshake, sending, the
    // redirects and waiting for the answer's status line and headers.
    std::chrono::nanoseconds requestTimeout = std::chrono::seconds(15);
  };

  // Builds the TLS settings; no network contact. Fails with "reading
  // ca_cert_path: <cause>" or "ca_cert_path <path>: no valid PEM certificates
  // found".
  [[nodiscard]] static std::expected<std::unique_ptr<Client>, Error> NewClient(
      boost::asio::any_io_executor ex, const Config& cfg, std::string hostOS, Limits limits);
  // With the default limits. (An overload rather than a default argument,
  // which GCC cannot take from a nested struct's member initialisers.)
  [[nodiscard]] static std::expected<std::unique_ptr<Client>, Error> NewClient(
      boost::asio::any_io_executor ex, const Config& cfg, std::string hostOS);
  // Requests still running hold what they use, so the client may go before
  // they end: they run on to their outcome, or are abandoned with the loop.
  // The client (and its requests) must go before the executor's context.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs an encoded batch (a JSON array, EncodeEvents) to /v1/events. A null
  // or empty body has nothing to send: it is accepted at once, without a
  // request.
  boost::asio::awaitable<SendOutcome> SendEvents(Body body);
  // POSTs {"agent.id":...,"agent.os":...} to /v1/heartbeat.
  boost::asio::awaitable<SendOutcome> SendHeartbeat();
  // POSTs a heartbeat body of the caller's (the same two members and more)
  // to /v1/heartbeat.
  boost::asio::awaitable<SendOutcome> SendHeartbeat(Body body);

  // A time the clock has certainly reached (Unix seconds), asked at each
  // handshake: a certificate that expired before it is refused, whatever
  // the wall clock says. On the client's executor only.
  void UseFloor(std::function<std::int64_t()> floor);

  // What the answers so far allow to be under way now. On the client's
  // executor only.
  InFlight InFlightLimits() const;
  // TLS handshakes completed so far (new connections, and those that
  // replaced one past its lifetime). On the client's executor only.
  std::uint64_t Handshakes() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// How much delivery may have under way, found by trying: a delay-based
// window, as TCP's delay-based controls size theirs. Each accepted events
// request is a sample of its answer time, beside the shortest answer time
// that requests of about its size (within a factor of two) have had during
// the last kEstimateWindow, and of how many requests ran when it started.
// From those, the requests that waited at the collector behind others
// rather than being served: running x (1 - shortest / answer).
//  - Answers that stay flat while the window is in use (fewer than one in
//    eight waited, at least half a request, and the request ran beside at
//    least one other and half the window, and below kBaseActiveRequests on
//    a connection it did not have to dial): the collector takes more at
//    once; the window grows by kGrowth requests per such answer (about
//    three times per round trip).
//  - Answers that grow with the requests (more than a quarter waited, at
//    least a request and a half): the collector serves them in turn (or the
//    agent's loop is the limit); the window shrinks to the requests that
//    were served at once and one more (by one at least), never below
//    kMinActiveRequests; once per round trip (the answers to requests that
//    started before it show the window as it was). Not while the agent's
//    loop was busy for more than kBusyLoop of the request's time: then the
//    loop (a slow CPU encrypting the bodies), not the collector, made the
//    answers late, and fewer requests would leave it idle between them.
// So a collector that serves one request at a time keeps two under way (one
// served, one waiting: never an idle gap between them), one that serves many at
// once is given as many as its answer times allow, up to the maximum. A
// collector that answers fast (the shortest answer of the last kEstimateWindow
// to batches of the size of the largest lately under kNearAnswer: one nearby;
// a small batch that a tick cut is answered fast by any collector) gets at
// most kBaseActiveRequests: there the
// agent's loop is the limit, and more connections would only cost memory.
// (Answer times less the loop's own CPU time meanwhile would not do: with many
// requests under way the loop works for all of them during each one's answer
// time.) A failed request shows nothing, so an outage leaves the window where
// the last healthy answers put it, and delivery resumes at that size; the
// shortest answer times age out with kEstimateWindow, and the first answers
// after it measure them again. The bytes under way follow the requests and
// kReadyBatches more, each at the size of the largest batch accepted lately (at
// least kBaseBytesInFlight / kBaseActiveRequests), within kBaseBytesInFlight
// and kMaxBytesInFlight. Plain code on the clock it is given (the client passes
// the steady clock; tests their own).
class DeliveryWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr int kGrowth = 2;
  static constexpr std::chrono::seconds kEstimateWindow{10};
  static constexpr std::chrono::milliseconds kNearAnswer{10};
  // The share of a request's time (from its slot to its answer) that the
  // loop spent on its own work above which a late answer shrinks nothing.
  static constexpr double kBusyLoop = 0.5;
  // Batches under way beyond those that run: ready for the next slots.
  static constexpr int kReadyBatches = 2;

  // Where a request started: when it went out, how many requests ran then,
  // itself included, and whether it dialled a connection first (then it
  // went out late, after the handshake: its flat answer shows nothing of
  // what the collector does with the others).
  struct Start {
    TimePoint at;
    int running = 1;
    bool dialled = false;
  };

  Start started(TimePoint now, int running, bool dialled = false) const {
    return {now, running, dialled};
  }
  // An events request of `bytes` that started at `start` was accepted;
  // `loopBusy` is the share of its time that the loop was busy.
  void accepted(const Start& start, std::size_t bytes, TimePoint now, double loopBusy = 0);
  Client::InFlight limits(TimePoint now) const;

 private:
  // The best value added during the last kEstimateWindow (the largest, or
  // with `smallest` the smallest), kept as the best of each of a few
  // consecutive stretches of it, so that it ages a stretch at a time rather
  // than all at once.
  class Recent {
   public:
    Recent() = default;
    explicit Recent(bool smallest) : smallest_(smallest) {}
    void add(double value, TimePoint now);
    // Negative when nothing was added during the last kEstimateWindow.
    double value(TimePoint now) const;

   private:
    bool better(double a, double b) const { return smallest_ ? a < b : a > b; }

    static constexpr int kStretches = 4;
    struct Stretch {
      TimePoint start;
      double best = 0;
      bool used = false;
    };
    bool smallest_ = true;
    std::array<Stretch, kStretches> stretches_{};
    int newest_ = 0;
  };

  // Request bodies by size, a factor of two apart: below 16 KiB, below
  // 32 KiB ... and 8 MiB or more.
  static constexpr int kSizeClasses = 11;
  static int sizeClass(std::size_t bytes);

  double requests_ = Client::kMinActiveRequests;
  TimePoint lastShrink_{};
  bool near_ = false;  // the last answers came from a collector nearby
  std::array<Recent, kSizeClasses> shortestAnswer_;  // seconds, by size class
  Recent largestBody_{false};                        // bytes
};

}  // namespace agent
