#include "agents/common/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "agents/common/client_errors.h"
#include "agents/common/json_writer.h"
#include "agents/common/log.h"
#include "agents/common/request_target.h"
#include "agents/common/trust_store.h"

namespace agent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 15s;
constexpr int kMaxRedirects = 10;
constexpr int kMaxActiveRequests = 4;
// Answer bodies up to this size are read and dropped so the connection can
// carry the next request; anything larger costs less to reconnect than to read.
constexpr std::uint64_t kMaxDrainBytes = 64 * 1024;
constexpr std::size_t kMaxIdlePerKey = 2;
constexpr auto kMaxIdleAge = 90s;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr char kUserAgent[] = "openwrt-agent/0.1";

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------
// Connections

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::span_body<const char>>;
using Parser = http::response_parser<http::buffer_body>;

struct Conn {
  std::string key;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<SecureStream> secure;
  beast::flat_buffer buffer;
  bool reused = false;
  Clock::time_point idleSince;

  PlainStream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
  // Closing the socket without a TLS close_notify: waiting for the peer's
  // answer to it could take as long as the server likes.
  void close() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }
};

template <class F>
auto withStream(Conn& c, F&& f) {
  return c.secure ? f(*c.secure) : f(*c.plain);
}

struct Answer {
  unsigned status = 0;
  std::string reason;
  std::string location;
};

// Returns the reason phrase exactly as sent (the parsed message replaces an
// empty one with the standard text). Beast also insists on the space after
// the status code; servers that send "HTTP/1.1 204" with nothing after it are
// common enough to accept, so the space is added.
std::string takeReasonAndRepair(beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 12 || !data.starts_with("HTTP/1.") || data[8] != ' ')
    return {};
  for (size_t i = 9; i < 12; ++i)
    if (data[i] < '0' || data[i] > '9') return {};
  if (eol > 12) return data[12] == ' ' ? std::string(data.substr(13, eol - 13)) : std::string();
  std::string fixed(data);
  fixed.insert(12, " ");
  buffer.consume(buffer.size());
  auto room = buffer.prepare(fixed.size());
  std::memcpy(room.data(), fixed.data(), fixed.size());
  buffer.commit(fixed.size());
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

struct Client::Impl {
  Impl(const Config& cfg, std::string hostOS, TrustStore roots)
      : cfg_(cfg), hostOS_(std::move(hostOS)) {
    SSL_CTX* ctx = tls_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cert_store(ctx, roots.release());  // takes ownership
    tls_.set_verify_mode(cfg_.InsecureSkipVerify ? ssl::verify_none : ssl::verify_peer);
    thread_ = std::thread([this] {
      ioc_.run();
      // Orphaned by a callback that dropped the last reference: nobody else
      // can join this thread, so it frees what it ran itself.
      if (orphaned_) {
        delete this;
        liveForTesting.fetch_sub(1);
      }
    });
    liveForTesting.fetch_add(1);
  }

  // Requests still running are abandoned: their callbacks never run.
  ~Impl() {
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    idle_.clear();
  }

  // Called on the I/O thread from inside a handler: the thread leaves run()
  // once the handler returns and then deletes the Impl.
  void orphan() {
    work_.reset();
    ioc_.stop();
    thread_.detach();
    orphaned_ = true;
  }

  static inline std::atomic<int> liveForTesting{0};

  void start(std::string path, Body body, Done done) {
    asio::co_spawn(ioc_, limited(std::move(path), std::move(body)),
                   [done = std::move(done)](std::exception_ptr ex, Error err) {
                     if (ex) {
                       const std::optional<std::string> what = exceptionText(ex);
                       err = Error(internalFailure(what ? what->c_str() : nullptr));
                     }
                     done(std::move(err));
                   });
  }

  // At most kMaxActiveRequests requests run at once; the others wait in the
  // order they came, holding only their body. During an outage hundreds of
  // batches may be due together, and a router cannot afford a TLS connection
  // (and a handshake) for each.
  asio::awaitable<Error> limited(std::string path, Body body);
  asio::awaitable<Error> post(std::string path, Body body);
  asio::awaitable<std::expected<Answer, std::string>> exchange(const RequestTarget& t, Request& req,
                                                               Clock::time_point deadline);
  asio::awaitable<std::expected<std::unique_ptr<Conn>, std::string>> dial(
      const RequestTarget& t, Clock::time_point deadline);
  asio::awaitable<void> release(std::unique_ptr<Conn> conn, Parser& parser,
                                Clock::time_point deadline);
  template <class Stream>
  asio::awaitable<beast::error_code> readHead(Stream& s, beast::flat_buffer& buffer, Parser& parser,
                                              std::string& reason);

  std::unique_ptr<Conn> takeIdle(const std::string& key);
  void park(std::unique_ptr<Conn> conn);

  const Config cfg_;
  const std::string hostOS_;
  bool orphaned_ = false;  // I/O thread only
  std::atomic<std::int64_t> timeoutNs_{std::chrono::nanoseconds(kRequestTimeout).count()};
  ssl::context tls_{ssl::context::tls_client};
  asio::io_context ioc_{1};
  // The request slots (I/O thread only): the channel's buffer holds one
  // message per running request. A request takes a slot by sending, which
  // waits while all are taken, the waiting senders in the order they came; it
  // gives the slot back by receiving, which lets the longest-waiting one in.
  asio::experimental::channel<void(boost::system::error_code)> slots_{ioc_, kMaxActiveRequests};
  // Idle keep-alive connections by scheme, host and port; I/O thread only.
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
  int running_ = 0;  // requests holding a slot; I/O thread only
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      ioc_.get_executor()};
  std::thread thread_;
};

std::unique_ptr<Conn> Client::Impl::takeIdle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& conns = it->second;
  while (!conns.empty()) {
    auto conn = std::move(conns.back());
    conns.pop_back();
    if (Clock::now() - conn->idleSince > kMaxIdleAge) {
      conn->close();
      continue;
    }
    conn->reused = true;
    return conn;
  }
  return nullptr;
}

void Client::Impl::park(std::unique_ptr<Conn> conn) {
  auto& conns = idle_[conn->key];
  if (conns.size() >= kMaxIdlePerKey) {
    conn->close();
    return;
  }
  conn->lowest().expires_never();
  conn->idleSince = Clock::now();
  conns.push_back(std::move(conn));
  // The last running request is ending: nothing is about to reuse the idle
  // connections' record buffers. (A buffer still holding bytes stays.)
  if (running_ <= 1) {
    for (auto& [key, parked] : idle_)
      for (auto& c : parked)
        if (c->secure) (void)SSL_free_buffers(c->secure->native_handle());
  }
}

asio::awaitable<std::expected<std::unique_ptr<Conn>, std::string>> Client::Impl::dial(
    const RequestTarget& t, Clock::time_point deadline) {
  using Result = std::expected<std::unique_ptr<Conn>, std::string>;
  std::vector<tcp::endpoint> endpoints;
  if (t.HostIsIP) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(t.Host, ec);
    if (ec) co_return Result(std::unexpect, invalidAddressFailure(t.Host));
    endpoints.emplace_back(address, t.Port);
  } else {
    // The resolver has no deadline of its own, so it races one. A lookup that
    // has reached getaddrinfo cannot be abandoned; the race ends with it.
    using namespace asio::experimental::awaitable_operators;
    tcp::resolver resolver(ioc_);
    asio::steady_timer timer(ioc_, deadline);
    auto raced = co_await (resolver.async_resolve(t.Host, std::to_string(t.Port), kTuple) ||
                           timer.async_wait(kTuple));
    if (raced.index() == 1) co_return Result(std::unexpect, kTimeoutText);
    auto [ec, results] = std::get<0>(std::move(raced));
    if (ec) {
      if (Clock::now() >= deadline) co_return Result(std::unexpect, kTimeoutText);
      co_return Result(std::unexpect, lookupFailure(t.Host, ec));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  auto conn = std::make_unique<Conn>();
  conn->key = t.poolKey();
  auto stream = std::make_unique<PlainStream>(ioc_);
  stream->expires_at(deadline);
  auto [ec, endpoint] = co_await stream->async_connect(endpoints, kTuple);
  if (ec) {
    if (ec == beast::error::timeout || Clock::now() >= deadline)
      co_return Result(std::unexpect, kTimeoutText);
    co_return Result(std::unexpect, connectFailure(t.dialAddress(), ec));
  }
  boost::system::error_code ignored;
  stream->socket().set_option(tcp::no_delay(true), ignored);
  if (!t.TLS) {
    conn->plain = std::move(stream);
    co_return Result(std::move(conn));
  }

  conn->secure = std::make_unique<SecureStream>(std::move(*stream), tls_);
  SSL* ssl = conn->secure->native_handle();
  // Asio has OpenSSL free a connection's record buffers (16 KiB each way)
  // whenever they empty, so every request would allocate and free them
  // again. They are kept while requests follow each other, and freed by
  // park() once the client goes quiet.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // Server names travel in SNI; addresses do not (RFC 6066).
  if (!t.HostIsIP) SSL_set_tlsext_host_name(ssl, t.Host.c_str());
  if (!cfg_.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (t.HostIsIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, t.Host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, t.Host.c_str());
    }
  }
  conn->lowest().expires_at(deadline);
  auto [hec] = co_await conn->secure->async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    std::string why;
    if (hec == beast::error::timeout || Clock::now() >= deadline)
      why = kTimeoutText;
    else if (!cfg_.InsecureSkipVerify && SSL_get_verify_result(ssl) != X509_V_OK)
      why = verifyFailure(ssl, t);
    else
      why = handshakeFailure(hec);
    conn->close();
    co_return Result(std::unexpect, std::move(why));
  }
  co_return Result(std::move(conn));
}

template <class Stream>
asio::awaitable<beast::error_code> Client::Impl::readHead(Stream& s, beast::flat_buffer& buffer,
                                                          Parser& parser, std::string& reason) {
  // Wait for the whole status line so that it can be repaired before the
  // parser sees it.
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (data.find("\r\n") != std::string_view::npos || data.size() > kMaxHeaderBytes) break;
    auto [ec, n] = co_await s.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) co_return ec;
    buffer.commit(n);
  }
  reason = takeReasonAndRepair(buffer);
  auto [ec, n] = co_await http::async_read_header(s, buffer, parser, kTuple);
  co_return ec;
}

// Puts a connection whose answer has been read back into the pool when it can
// carry another request; a small remaining body is read and dropped first.
asio::awaitable<void> Client::Impl::release(std::unique_ptr<Conn> conn, Parser& parser,
                                            Clock::time_point deadline) {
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
  conn->lowest().expires_at(deadline);
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    auto [ec, n] = co_await withStream(
        *conn, [&](auto& s) { return http::async_read(s, conn->buffer, parser, kTuple); });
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

asio::awaitable<std::expected<Answer, std::string>> Client::Impl::exchange(
    const RequestTarget& t, Request& req, Clock::time_point deadline) {
  using Result = std::expected<Answer, std::string>;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? takeIdle(t.poolKey()) : nullptr;
    if (!conn) {
      auto dialed = co_await dial(t, deadline);
      if (!dialed) co_return Result(std::unexpect, std::move(dialed.error()));
      conn = std::move(*dialed);
    }
    conn->buffer.clear();

    conn->lowest().expires_at(deadline);
    auto [wec, written] =
        co_await withStream(*conn, [&](auto& s) { return http::async_write(s, req, kTuple); });
    beast::error_code ec = wec;
    const char* op = "write";
    auto parser = std::make_unique<Parser>();
    std::string reason;
    if (!ec) {
      op = "read";
      for (;;) {
        parser->header_limit(kMaxHeaderBytes);
        parser->body_limit(boost::none);
        ec = co_await withStream(
            *conn, [&](auto& s) { return readHead(s, conn->buffer, *parser, reason); });
        if (ec) break;
        const unsigned status = parser->get().result_int();
        // Interim answers (100 Continue and friends) precede the real one.
        if (status >= 100 && status < 200 && status != 101) {
          parser = std::make_unique<Parser>();
          continue;
        }
        break;
      }
    }
    if (ec) {
      const bool nothingArrived = conn->buffer.size() == 0 && !parser->got_some();
      const bool timedOut = ec == beast::error::timeout || Clock::now() >= deadline;
      conn->close();
      // A kept-alive connection may have been closed by the server while it
      // sat idle; that says nothing about this request, so try once afresh.
      if (conn->reused && nothingArrived && !timedOut && attempt == 0) continue;
      co_return Result(std::unexpect, timedOut ? std::string(kTimeoutText) : ioFailure(op, ec));
    }

    Answer answer;
    const auto& head = parser->get();
    answer.status = head.result_int();
    answer.reason = std::move(reason);
    if (auto it = head.find(http::field::location); it != head.end())
      answer.location = std::string(it->value());
    if (answer.status == 101) {
      conn->close();
    } else {
      co_await release(std::move(conn), *parser, deadline);
    }
    co_return Result(std::move(answer));
  }
}

asio::awaitable<Error> Client::Impl::limited(std::string path, Body body) {
  auto [ec] = co_await slots_.async_send(boost::system::error_code(), kTuple);
  // Only a channel that is being destroyed fails a send, and then nobody
  // hears of this request any more.
  if (ec) co_return Error(internalFailure(ec.message().c_str()));
  // The slot goes back when the request ends, however it ends. A request that
  // never ends because the client is destroyed keeps it: the channel goes
  // first, and the frames that io_context destroys must not touch it.
  std::exception_ptr failure;
  Error err;
  ++running_;
  try {
    err = co_await post(std::move(path), std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  --running_;
  slots_.try_receive([](boost::system::error_code) {});
  if (failure) std::rethrow_exception(failure);
  co_return err;
}

asio::awaitable<Error> Client::Impl::post(std::string path, Body body) {
  std::string url = cfg_.ServerURL + path;
  const auto deadline = Clock::now() + std::chrono::nanoseconds(timeoutNs_.load());
  const auto postError = [](const std::string& u, const std::string& cause) {
    return Error(postFailure(u, cause));
  };

  auto first = parseTarget(url);
  if (!first) co_return postError(url, first.error());
  const RequestTarget origin = *first;
  RequestTarget current = std::move(*first);
  http::verb method = http::verb::post;
  bool withBody = true;

  for (int redirects = 0;; ++redirects) {
    Request req;
    req.method(method);
    req.target(current.PathAndQuery);
    req.version(11);
    req.set(http::field::host, current.HostHeader);
    req.set(http::field::user_agent, kUserAgent);
    if (withBody) req.content_length(body->size());
    if (keepsAuthorization(origin, current))
      req.set(http::field::authorization, cat("Bearer ", cfg_.APIKey));
    if (withBody) req.set(http::field::content_type, "application/json");
    req.set(http::field::accept_encoding, "gzip");
    if (withBody) req.body() = {body->data(), body->size()};

    auto answer = co_await exchange(current, req, deadline);
    if (!answer) co_return postError(current.URL, answer.error());

    const unsigned status = answer->status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || answer->location.empty()) {
      if (status < 300) co_return Error();
      co_return Error(statusFailure(path, status, answer->reason));
    }

    auto next = resolveLocation(current.URL, answer->location);
    if (!next) co_return postError(current.URL, locationFailure(answer->location, next.error()));
    if (redirects == kMaxRedirects)
      co_return postError(*next, tooManyRedirectsFailure(kMaxRedirects));
    auto target = parseTarget(*next);
    if (!target) co_return postError(*next, target.error());
    current = std::move(*target);
    if (status == 301 || status == 302 || status == 303) {
      method = http::verb::get;
      withBody = false;
    }
  }
}

// ---------------------------------------------------------------------------

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() {
  if (!impl_) return;
  if (std::this_thread::get_id() == impl_->thread_.get_id()) {
    // Dropped from one of its own callbacks: the I/O thread cannot join
    // itself; it finishes the handler and then frees the rest on its own.
    impl_.release()->orphan();
    return;
  }
  impl_.reset();
  Impl::liveForTesting.fetch_sub(1);
}

int Client::LiveClientsForTesting() { return Impl::liveForTesting.load(); }

std::expected<std::shared_ptr<Client>, Error> Client::NewClient(const Config& cfg,
                                                                std::string hostOS) {
  // Without verification the host's roots would never be consulted: reading
  // them would only cost the start its time and the process its memory. A
  // configured ca_cert_path is still read, so that a wrong one is reported.
  auto roots = cfg.InsecureSkipVerify && cfg.CACertPath.empty()
                   ? std::expected<TrustStore, Error>(TrustStore(X509_STORE_new()))
                   : loadTrustStore(cfg.CACertPath);
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto impl = std::make_unique<Impl>(cfg, std::move(hostOS), std::move(*roots));
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

void Client::SendEvents(std::shared_ptr<const std::vector<Event>> batch, Done done) {
  if (!batch || batch->empty()) {
    asio::post(impl_->ioc_, [done = std::move(done)] { done(Error()); });
    return;
  }
  SendEncodedEvents(std::make_shared<const std::string>(EncodeEvents(*batch)), std::move(done));
}

void Client::SendEncodedEvents(Body body, Done done) {
  impl_->start("/v1/events", std::move(body), std::move(done));
}

void Client::SendHeartbeat(Done done) {
  impl_->start(
      "/v1/heartbeat",
      std::make_shared<const std::string>(EncodeHeartbeat(impl_->cfg_.AgentID, impl_->hostOS_)),
      std::move(done));
}

asio::io_context& Client::IOContext() { return impl_->ioc_; }

void Client::RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // The handler keeps the context, not `this`: the I/O thread must not read
  // impl_, which the destructor clears on another thread before it joins.
  asio::io_context& ioc = impl_->ioc_;
  asio::post(ioc, [&ioc, delay, fn = std::move(fn)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(ioc, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  });
}

Error Client::SendEventsSync(const std::vector<Event>& batch) {
  if (batch.empty()) return Error();
  std::promise<Error> result;
  auto future = result.get_future();
  impl_->start("/v1/events", std::make_shared<const std::string>(EncodeEvents(batch)),
               [&result](Error err) { result.set_value(std::move(err)); });
  return future.get();
}

Error Client::SendHeartbeatSync() {
  std::promise<Error> result;
  auto future = result.get_future();
  SendHeartbeat([&result](Error err) { result.set_value(std::move(err)); });
  return future.get();
}

void Client::SetRequestTimeoutForTesting(std::chrono::nanoseconds timeout) {
  impl_->timeoutNs_.store(timeout.count());
}

}  // namespace agent
