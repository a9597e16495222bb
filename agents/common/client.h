#pragma once
// The collector client: POSTs batches of events to <server_url>/v1/events and
// heartbeats to <server_url>/v1/heartbeat over HTTPS (or plain HTTP), with the
// API key as a bearer token. An awaitable service on the executor it is given
// (the agent's one loop): every request is a coroutine there, so a pending
// request costs its data, not a thread, and the client takes no lock. At most
// kMaxActiveRequests requests run at once; the others wait their turn in the
// order they came. The client never retries and never logs: each request
// ends in a SendOutcome, and the caller decides what to do and what to say.
//
// The executor must be one thread's (an io_context run by one thread, or a
// strand): the client's state is touched there only. A request may be awaited
// from any executor; its outcome comes back on the awaiting one. A request
// whose caller is stopped (terminal cancellation of the awaiting coroutine's
// chain) ends at once as kTransport with the cause "context canceled".
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/common/config.h"
#include "agents/common/error.h"

namespace agent {

// What became of one request.
struct SendOutcome {
  enum class Kind {
    kAccepted,   // a final status below 300
    kRefused,    // a final status of 300 or above (not a usable redirect)
    kTransport,  // no answer: the URL, name lookup, connection, TLS, I/O, redirects
    kTimeout,    // the whole-request time limit ran out, at whichever step
  };
  Kind kind = Kind::kAccepted;
  std::string path;     // "/v1/events" or "/v1/heartbeat"
  std::string url;      // kTransport, kTimeout: the URL of the last request tried;
                        // empty only for an internal error (a bug)
  unsigned status = 0;  // the final status code, when an answer came
  std::string reason;   // kRefused: the reason phrase exactly as sent (may be empty)
  std::string cause;    // kTransport: why no answer came, in the words of client_errors.h

  bool Accepted() const { return kind == Kind::kAccepted; }
  // The failure as the log shows it: "<path>: server returned <status text>"
  // (kRefused) or `Post "<url>": <cause>` (kTransport, kTimeout), the cause
  // alone when there is no URL; empty when accepted.
  std::string Text() const;
};

class Client {
 public:
  // An encoded request body, shared by every attempt to send it.
  using Body = std::shared_ptr<const std::string>;

  // The most requests that run at once. Cut batches beyond these wait in the
  // client's queue; the batcher's bound on untried batches is a multiple of it.
  static constexpr int kMaxActiveRequests = 4;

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

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent
