#pragma once
// The collector client's connections (internal to agent_client): dialling one
// (name lookup, connect, the TLS handshake and its checks of the certificate),
// the idle keep-alive connections by scheme, host and port, and taking one
// back after its answer when it can carry another request. Runs on the
// client's executor only; a failed dial is a cause in the words of
// client_errors.h, or the request's time limit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "agents/common/client/request_target.h"
#include "agents/common/client/tls_stream.h"
#include "agents/common/client/trust_store.h"
#include "agents/common/loop/clock.h"

namespace agent {

// The client's deadlines are on the steady clock: they bound network time,
// which the test clock of the agent's loop must not move.
using SteadyClock = std::chrono::steady_clock;

// Why a step got no answer: the time limit ran out, or `cause` says why.
struct StepFailure {
  bool timedOut = false;
  std::string cause;
  // The server's certificate (or one of its chain) is not valid yet by this
  // machine's clock.
  bool notYetValid = false;

  static StepFailure timeout() { return {true, {}}; }
  static StepFailure because(std::string cause) { return {false, std::move(cause)}; }
};

// Answer bodies up to this size are read and dropped so the connection can
// carry the next request; anything larger costs less to reconnect than to read.
inline constexpr std::uint64_t kMaxDrainBytes = 64 * 1024;
inline constexpr std::size_t kMaxIdlePerKey = 2;
inline constexpr auto kMaxIdleAge = std::chrono::seconds(90);
// A kept-alive TLS connection never sees the collector's certificate again:
// after this long since its handshake it is closed between requests, so
// that the next handshake checks an expired or replaced certificate. On
// agent::Clock (a policy, not a network deadline: tests move it).
inline constexpr auto kMaxConnLifetime = std::chrono::hours(1);

using PlainStream = boost::beast::tcp_stream;
using AnswerParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

struct Conn {
  std::string key;  // RequestTarget::poolKey
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> secure;
  boost::beast::flat_buffer buffer;
  bool reused = false;
  SteadyClock::time_point idleSince;
  Clock::time_point dialled;
  // Unix seconds the clock has certainly reached when the handshake began
  // (ConnPool::useFloor); 0 for none.
  std::int64_t floor = 0;

  // Every following operation on the connection fails with a time-out once
  // `deadline` has passed (expiresNever: none does).
  void expiresAt(SteadyClock::time_point deadline) {
    secure ? secure->expires_at(deadline) : plain->expires_at(deadline);
  }
  void expiresNever() { secure ? secure->expires_never() : plain->expires_never(); }
  // Closes the socket without a TLS close_notify: waiting for the peer's
  // answer to it could take as long as the server likes.
  void close();
  // Calls f with the stream that carries HTTP: the TLS one or the plain one.
  template <class F>
  auto withStream(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }
};

// The suites the client offers: OpenSSL's default TLS 1.2 suites that have
// forward secrecy, and TLS 1.3's; with `chachaFirst` (the routers' MIPS
// CPUs, which have no AES instructions and where ChaCha20-Poly1305 costs a
// fraction of AES-GCM per byte) the same suites with ChaCha20-Poly1305 first,
// as Go's TLS orders them on such CPUs. The server still chooses; most follow
// the client's order. False when OpenSSL refuses a list.
bool setClientCiphers(SSL_CTX* ctx, bool chachaFirst);

class ConnPool {
 public:
  // The TLS settings: TLS 1.2 at least, no renegotiation, security level 2
  // at least, setClientCiphers, the certificates of `roots`, and the peer
  // verified unless `insecure`. While more than `keepBuffersUpTo`
  // requests run, connections give their record buffers back whenever they
  // wait for an answer (TlsStream::SetFrugal).
  ConnPool(boost::asio::any_io_executor ex, bool insecure, TrustStore roots, int keepBuffersUpTo);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The most recently parked live connection for `t`, marked reused; null
  // when there is none. Those idle for longer than kMaxIdleAge, or dialled
  // kMaxConnLifetime ago or more, are closed.
  std::unique_ptr<Conn> takeIdle(const RequestTarget& t);

  // A time the clock has certainly reached (Unix seconds; 0 or less for
  // none), asked at each handshake. A certificate of the chain that expired
  // before it is refused as expired whatever the wall clock says: a router's
  // clock that is behind would otherwise take a certificate that expired
  // meanwhile for a valid one.
  void useFloor(std::function<std::int64_t()> floor) { floor_ = std::move(floor); }

  // A new connection to `t`, its handshake done when `t` is https.
  boost::asio::awaitable<std::expected<std::unique_ptr<Conn>, StepFailure>> dial(
      const RequestTarget& t, SteadyClock::time_point deadline);

  // Takes a connection back once its answer's head has been read: parks it
  // when it can carry another request (after reading and dropping a body of
  // at most kMaxDrainBytes) and fewer are idle than requests run or the
  // client's window lets run (keepIdle), closes it otherwise. At least
  // kMaxIdlePerKey may be idle; once the client goes
  // quiet the most recent kMaxIdlePerKey stay.
  boost::asio::awaitable<void> release(std::unique_ptr<Conn> conn, AnswerParser& parser,
                                       SteadyClock::time_point deadline);

  // Brackets each running request: once the client goes quiet, the idle
  // connections' record buffers are freed.
  void requestStarted() { ++running_; }
  void requestEnded() { --running_; }
  bool frugal() const { return running_ > keepBuffersUpTo_; }
  // How many requests the client lets run at once: as many connections
  // may be idle while requests run.
  void keepIdle(int requests) { keepIdle_ = requests; }
  // TLS handshakes completed so far.
  std::uint64_t handshakes() const { return handshakes_; }

 private:
  void park(std::unique_ptr<Conn> conn);

  boost::asio::any_io_executor ex_;
  const bool insecure_;
  // The TLS settings every connection starts from.
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> tls_;
  const int keepBuffersUpTo_;
  int running_ = 0;
  int keepIdle_ = 0;
  std::uint64_t handshakes_ = 0;
  std::function<std::int64_t()> floor_;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
};

}  // namespace agent
