#include "agents/common/client/conn_pool.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents/common/client/client_errors.h"
#include "agents/common/loop/loop.h"

namespace agent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace

bool setClientCiphers(SSL_CTX* ctx, bool chachaFirst) {
  // Static-RSA key exchange has no forward secrecy: whoever gets the
  // server's key later reads every recorded session. (DEFAULT is a keyword
  // only at the front of a list.)
  if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:!kRSA:!PSK:!SRP") != 1) return false;
  if (!chachaFirst) return true;
  // The same suites with ChaCha20-Poly1305 moved to the front, each named:
  // the list that the line above made, reordered, so that nothing is lost.
  std::string first, rest;
  const STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    // TLS 1.3's suites are in the list too; they have their own setting.
    if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) continue;
    std::string& into = SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305 ? first : rest;
    if (!into.empty()) into += ':';
    into += SSL_CIPHER_get_name(c);
  }
  const std::string list = first.empty() || rest.empty() ? first + rest : first + ":" + rest;
  return SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1 &&
         SSL_CTX_set_ciphersuites(
             ctx, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384") ==
             1;
}

void Conn::close() {
  beast::error_code ignored;
  tcp::socket& socket = secure ? secure->socket() : plain->socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

namespace {

// The slot of an SSL that points to its Conn's floor.
int floorSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// OpenSSL's verdict on each certificate of the chain, and then: one whose
// notAfter lies before the floor has certainly expired, whatever time the
// clock gives (a clock behind the floor is wrong).
int verifyAgainstFloor(int ok, X509_STORE_CTX* store) {
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* floor = ssl == nullptr
                          ? nullptr
                          : static_cast<const std::int64_t*>(SSL_get_ex_data(ssl, floorSlot()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (floor != nullptr && *floor > 0 && cert != nullptr) {
    time_t at = static_cast<time_t>(*floor);
    if (X509_cmp_time(X509_get0_notAfter(cert), &at) < 0) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
      return 0;
    }
  }
  return ok;
}

}  // namespace

ConnPool::ConnPool(asio::any_io_executor ex, bool insecure, TrustStore roots, int keepBuffersUpTo)
    : ex_(std::move(ex)),
      insecure_(insecure),
      tls_(SSL_CTX_new(TLS_client_method())),
      keepBuffersUpTo_(keepBuffersUpTo) {
  SSL_CTX* ctx = tls_.get();
  if (ctx == nullptr) return;  // no memory: every dial fails
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Nothing the agent talks to needs a renegotiation, and it has been the
  // door to more than one attack on TLS 1.2.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Keys of 112 bits' strength at least (RSA and DH of 2048 bits, ECC of
  // 224), whatever the library was built or configured with.
  if (SSL_CTX_get_security_level(ctx) < 2) SSL_CTX_set_security_level(ctx, 2);
#if defined(__mips__)
  constexpr bool kChaChaFirst = true;
#else
  constexpr bool kChaChaFirst = false;
#endif
  if (!setClientCiphers(ctx, kChaChaFirst)) {
    tls_.reset();  // every dial fails rather than offer what was not meant
    return;
  }
  SSL_CTX_set_cert_store(ctx, roots.release());  // takes ownership
  SSL_CTX_set_verify(ctx, insecure_ ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     insecure_ ? nullptr : verifyAgainstFloor);
}

ConnPool::~ConnPool() = default;

std::unique_ptr<Conn> ConnPool::takeIdle(const RequestTarget& t) {
  auto it = idle_.find(t.poolKey());
  if (it == idle_.end()) return nullptr;
  auto& conns = it->second;
  while (!conns.empty()) {
    auto conn = std::move(conns.back());
    conns.pop_back();
    if (SteadyClock::now() - conn->idleSince > kMaxIdleAge ||
        Clock::now() - conn->dialled >= kMaxConnLifetime) {
      conn->close();
      continue;
    }
    conn->reused = true;
    return conn;
  }
  return nullptr;
}

void ConnPool::park(std::unique_ptr<Conn> conn) {
  auto& conns = idle_[conn->key];
  // While many requests run, as many connections may wait for the next ones
  // (a window that grew needs them all again at once; a new connection costs
  // a handshake, and a round trip or two to a far collector).
  // So may as many as the client's window lets run: answers that come
  // close together leave few running for a moment, and the next requests
  // would dial again what was just closed (a handshake is costly on a slow
  // CPU).
  if (conns.size() >= std::max({kMaxIdlePerKey, static_cast<std::size_t>(running_),
                                static_cast<std::size_t>(keepIdle_)})) {
    conn->close();
    return;
  }
  conn->expiresNever();
  conn->idleSince = SteadyClock::now();
  // While many run, a connection that waits for its next request holds no
  // record buffers, as one that waits for its answer does not.
  if (frugal() && conn->secure) (void)SSL_free_buffers(conn->secure->native_handle());
  conns.push_back(std::move(conn));
  // The last running request is ending: the client keeps kMaxIdlePerKey
  // connections (the most recently used), and nothing is about to reuse
  // their record buffers. (A buffer still holding bytes stays.)
  if (running_ <= 1) {
    for (auto& [key, parked] : idle_) {
      while (parked.size() > kMaxIdlePerKey) {
        parked.front()->close();
        parked.pop_front();
      }
      for (auto& c : parked)
        if (c->secure) (void)SSL_free_buffers(c->secure->native_handle());
    }
  }
}

asio::awaitable<std::expected<std::unique_ptr<Conn>, StepFailure>> ConnPool::dial(
    const RequestTarget& t, SteadyClock::time_point deadline) {
  using Result = std::expected<std::unique_ptr<Conn>, StepFailure>;
  const auto failed = [](std::string cause) {
    return Result(std::unexpect, StepFailure::because(std::move(cause)));
  };
  const auto timedOut = [] { return Result(std::unexpect, StepFailure::timeout()); };

  std::vector<tcp::endpoint> endpoints;
  if (t.HostIsIP) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(t.Host, ec);
    if (ec) co_return failed(invalidAddressFailure(t.Host));
    endpoints.emplace_back(address, t.Port);
  } else {
    // The resolver has no deadline of its own, so it races one. A lookup that
    // has reached getaddrinfo cannot be abandoned; the race ends with it.
    using namespace asio::experimental::awaitable_operators;
    tcp::resolver resolver(ex_);
    asio::steady_timer timer(ex_, deadline);
    auto raced = co_await (resolver.async_resolve(t.Host, std::to_string(t.Port), kAwaitTuple) ||
                           timer.async_wait(kAwaitTuple));
    if (raced.index() == 1) co_return timedOut();
    auto [ec, results] = std::get<0>(std::move(raced));
    if (ec) {
      if (SteadyClock::now() >= deadline) co_return timedOut();
      co_return failed(lookupFailure(t.Host, ec));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  auto conn = std::make_unique<Conn>();
  conn->key = t.poolKey();
  conn->dialled = Clock::now();
  auto stream = std::make_unique<PlainStream>(ex_);
  stream->expires_at(deadline);
  auto [ec, endpoint] = co_await stream->async_connect(endpoints, kAwaitTuple);
  if (ec) {
    if (ec == beast::error::timeout || SteadyClock::now() >= deadline) co_return timedOut();
    co_return failed(connectFailure(t.dialAddress(), ec));
  }
  boost::system::error_code ignored;
  stream->socket().set_option(tcp::no_delay(true), ignored);
  if (!t.TLS) {
    conn->plain = std::move(stream);
    co_return Result(std::move(conn));
  }

  // Without a context (no memory at start) SSL_new fails too.
  conn->secure = std::make_unique<TlsStream>(stream->release_socket(), tls_.get());
  if (!conn->secure->valid()) co_return failed(handshakeFailure(asio::error::no_memory));
  SSL* ssl = conn->secure->native_handle();
  // Server names travel in SNI; addresses do not (RFC 6066). The name the
  // certificate must hold is set with its length, so that a name with a NUL
  // in it (a %00 in the URL) is refused rather than cut short; a setting that
  // does not take would leave the name unchecked, so the dial fails.
  bool named = t.HostIsIP || SSL_set_tlsext_host_name(ssl, t.Host.c_str()) == 1;
  if (named && !insecure_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (t.HostIsIP) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, t.Host.c_str()) == 1;
    } else {
      // Only the subjectAltName counts, never a lone common name: as
      // browsers and Go's crypto/x509 have done since 2020.
      constexpr unsigned kFlags =
          X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
      X509_VERIFY_PARAM_set_hostflags(param, kFlags);
      named = X509_VERIFY_PARAM_get_hostflags(param) == kFlags &&
              X509_VERIFY_PARAM_set1_host(param, t.Host.data(), t.Host.size()) == 1;
    }
  }
  if (!named) {
    conn->close();
    co_return failed(nameCheckFailure(t.Host));
  }
  conn->floor = floor_ ? floor_() : 0;
  if (SSL_set_ex_data(ssl, floorSlot(), &conn->floor) != 1) {
    conn->close();
    co_return failed(handshakeFailure(asio::error::no_memory));
  }
  conn->expiresAt(deadline);
  auto [hec, unused] = co_await conn->secure->async_handshake(kAwaitTuple);
  if (hec) {
    StepFailure why;
    if (hec == beast::error::timeout || SteadyClock::now() >= deadline)
      why = StepFailure::timeout();
    else if (!insecure_ && SSL_get_verify_result(ssl) != X509_V_OK) {
      why = StepFailure::because(verifyFailure(ssl, t));
      why.notYetValid = SSL_get_verify_result(ssl) == X509_V_ERR_CERT_NOT_YET_VALID;
    } else
      why = StepFailure::because(handshakeFailure(hec));
    conn->close();
    co_return Result(std::unexpect, std::move(why));
  }
  ++handshakes_;
  co_return Result(std::move(conn));
}

asio::awaitable<void> ConnPool::release(std::unique_ptr<Conn> conn, AnswerParser& parser,
                                        SteadyClock::time_point deadline) {
  const auto length = parser.content_length();
  const bool reusable =
      parser.keep_alive() && !parser.need_eof() &&
      (parser.is_done() || (!parser.chunked() && length && *length <= kMaxDrainBytes));
  if (!reusable) {
    conn->close();
    co_return;
  }
  // Small: it lives in this coroutine's frame, which every request allocates.
  char scratch[1024];
  conn->expiresAt(deadline);
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    auto [ec, n] = co_await conn->withStream(
        [&](auto& s) { return http::async_read(s, conn->buffer, parser, kAwaitTuple); });
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      conn->close();
      co_return;
    }
  }
  // Bytes past the end of the answer mean the server and the client no
  // longer agree on where a message starts.
  if (conn->buffer.size() != 0) {
    conn->close();
    co_return;
  }
  park(std::move(conn));
}

}  // namespace agent
