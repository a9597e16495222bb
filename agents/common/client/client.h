#pragma once
// The collector client: POSTs batches of events to <server_url>/v1/events and
// heartbeats to <server_url>/v1/heartbeat over HTTPS (or plain HTTP), with the
// API key as a bearer token. An awaitable service on the executor it is given
// (the agent's one loop): every request is a coroutine there, so a pending
// request costs its data, not a thread, and the client takes no lock. A few
// requests run at once (kBaseActiveRequests while answers come fast, up to
// kMaxActiveRequests while they take long: see DeliveryWindow); the others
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

  // How much may be under way to the collector at once. While answers come
  // fast (a collector nearby) kBaseActiveRequests requests run at once and
  // the batcher keeps less than kBaseBytesInFlight of cut batches awaiting
  // their first answer. While answers take long and the agent's loop waits
  // for them (a collector far away), both grow with what the link shows
  // (DeliveryWindow), up to kMaxActiveRequests: the one limit on how far
  // they grow, the bytes at the base ratio of 64 KiB per request. Each
  // running request holds its batch and a connection (some 20 KB of TLS
  // state while it waits for the answer), so kMaxActiveRequests is what
  // bounds the agent's memory during a burst to a far collector (about
  // 7.5 MB at 32, batches of 100 alerts; 32 requests of 100 events each
  // answered after 100 ms carry some 29 000 events a second). Requests
  // beyond the limit wait in the client's queue; the batcher's bounds are
  // InFlightLimits().
  static constexpr int kBaseActiveRequests = 4;
  static constexpr int kMaxActiveRequests = 32;
  static constexpr std::size_t kBaseBytesInFlight = 256 * 1024;
  static constexpr std::size_t kMaxBytesInFlight =
      kBaseBytesInFlight / kBaseActiveRequests * kMaxActiveRequests;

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

  // What the answers so far allow to be under way now. On the client's
  // executor only.
  InFlight InFlightLimits() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// How much delivery may have under way, sized from what the accepted events
// requests show of the link: a bandwidth-delay window. Each accepted request
// is a sample of
//  - the delivery rate: the bytes (and requests) the collector accepted
//    during the request's life, from the moment it got its slot to its
//    answer, over that time;
//  - the link's round trip: the request's answer time less the CPU time
//    the agent's loop spent meanwhile on its own work (reading, encoding,
//    TLS). While the loop is busy the answer waits for it, not for the
//    link, and more requests would not bring it sooner.
// The window is kGain x the largest rate x the shortest round trip of the
// last kEstimateWindow, within the client's base and maximum limits. The
// shortest round trip, not a mean: a collector that queues requests answers
// each later the more there are, and rate x mean answer time is then just
// what is in flight, which would grow the window without end. So answers
// that come fast, a collector that serves one request at a time, and a loop
// that is itself the bottleneck (a collector on loopback) all keep the base
// limits; answers that take long while the loop waits (a collector far
// away) grow the window by up to kGain per round trip until the link, the
// loop or the maximum stops it. A failed request shows nothing, so an outage
// neither grows nor shrinks the window; once no sample is younger than
// kEstimateWindow it is back at the base limits. Plain code on the clocks it
// is given (the client passes the steady clock and the loop thread's CPU
// time; tests their own).
class DeliveryWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using CpuTime = std::chrono::nanoseconds;  // the loop's CPU time so far

  // Headroom over the product: a window that the link keeps up with grows
  // by this factor per round trip (from the base to the maximum in two).
  static constexpr double kGain = 3.0;
  static constexpr std::chrono::seconds kEstimateWindow{10};

  // Where a request started: when it got its slot, and what had been
  // accepted by then.
  struct Start {
    TimePoint at;
    CpuTime cpu{};
    std::uint64_t bytes = 0;
    std::uint64_t requests = 0;
  };

  Start started(TimePoint now, CpuTime cpu) const {
    return {now, cpu, acceptedBytes_, acceptedRequests_};
  }
  // An events request of `bytes` that started at `start` was accepted.
  void accepted(const Start& start, std::size_t bytes, TimePoint now, CpuTime cpu);
  Client::InFlight limits(TimePoint now) const;

 private:
  // The best value added during the last kEstimateWindow (the largest, or
  // with `smallest` the smallest), kept as the best of each of a few
  // consecutive stretches of it, so that it ages a stretch at a time rather
  // than all at once.
  class Recent {
   public:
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
    const bool smallest_;
    std::array<Stretch, kStretches> stretches_{};
    int newest_ = 0;
  };

  std::uint64_t acceptedBytes_ = 0, acceptedRequests_ = 0;
  Recent byteRate_{false}, requestRate_{false};  // per second
  Recent roundTrip_{true};                       // seconds
};

}  // namespace agent
