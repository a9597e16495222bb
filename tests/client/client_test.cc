#include "agents/common/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/client/client_errors.h"
#include "agents/common/client/conn_pool.h"
#include "agents/common/client/tls_stream.h"
#include "agents/common/event/json_writer.h"
#include "tests/support/client_sync.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace agent {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr char kTimeoutCause[] =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr char kUnknownAuthority[] =
    "tls: failed to verify certificate: x509: certificate signed by unknown authority";

// ---------------------------------------------------------------------------
// Files

// A file of `content` in `dir`; returns its path.
std::string writeIn(const testsupport::TempDir& dir, std::string_view name,
                    std::string_view content) {
  const std::string path = dir / name;
  testsupport::writeFileText(path, content);
  return path;
}

// ---------------------------------------------------------------------------
// Certificates

struct Credential {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};

  std::string certPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    return drain(bio);
  }
  std::string keyPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }
  void useIn(ssl::context& ctx) const {
    SSL_CTX_use_certificate(ctx.native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get());
  }

 private:
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
};

// A CA when `issuer` is null (self-signed), otherwise a server certificate
// signed by it with the given subjectAltName list ("IP:127.0.0.1", "DNS:x";
// none when empty). The key is P-256, or RSA of `rsaBits`.
Credential makeCredential(const std::string& commonName, const std::string& sans,
                          const Credential* issuer, unsigned rsaBits = 0) {
  Credential c;
  c.key.reset(rsaBits ? EVP_RSA_gen(rsaBits) : EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, c.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuerCert, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, issuer ? "critical,CA:FALSE" : "critical,CA:TRUE"},
      {NID_key_usage, issuer ? "critical,digitalSignature" : "critical,keyCertSign,cRLSign"},
  };
  if (issuer) extensions.emplace_back(NID_ext_key_usage, "serverAuth");
  if (!sans.empty()) extensions.emplace_back(NID_subject_alt_name, sans);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

// ---------------------------------------------------------------------------
// The collector binary

class CollectorProcess {
 public:
  explicit CollectorProcess(std::vector<std::string> args) {
    args.insert(args.begin(), {COLLECTOR_BINARY, "--listen", "127.0.0.1:0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawn(&pid_, COLLECTOR_BINARY, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        pending.append(chunk, static_cast<size_t>(n));
        std::lock_guard lock(mu_);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          lines_.push_back(pending.substr(0, nl));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
    auto first = WaitForLines("listening on ", 1);
    if (!first.empty()) url_ = first[0].substr(std::string_view("listening on ").size());
  }

  ~CollectorProcess() { Terminate(); }

  const std::string& url() const { return url_; }

  // Waits until `count` lines starting with `prefix` were printed; returns
  // those seen by then.
  std::vector<std::string> WaitForLines(std::string_view prefix, size_t count,
                                        std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::vector<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      found.clear();
      for (const auto& line : lines_)
        if (line.starts_with(prefix)) found.push_back(line);
      return found.size() >= count || closed_;
    });
    return found;
  }

  // Ends the collector with SIGTERM; returns its last line.
  std::string Terminate() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    return lines_.empty() ? "" : lines_.back();
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// A scripted server for exact control over the bytes of each answer. Each
// connection runs on a thread of its own with blocking I/O.

// How a RawServer's TLS differs from OpenSSL's defaults.
struct ServerTLS {
  std::function<void(SSL_CTX*)> context;  // run before the certificate is set
};

class RawServer {
 public:
  struct Request {
    int connection = 0;
    std::string sni;  // server name the TLS client sent, if any
    std::string head, method, target, body;

    std::optional<std::string> header(std::string_view name) const {
      std::istringstream lines(head);
      std::string line;
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < colon; ++i)
          same = same && std::tolower(line[i]) == std::tolower(name[i]);
        if (same) return line.substr(colon + 2);
      }
      return std::nullopt;
    }
  };
  struct Reply {
    std::string bytes;
    bool closeAfter = false;       // close the connection after the answer
    bool silent = false;           // never answer
    std::string repeat;            // written again and again after `bytes`...
    std::uint64_t repeatUpTo = 0;  // ...up to this many bytes or until the peer leaves
    std::string tail;              // written after the repeats
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit RawServer(Handler handler, const Credential* credential = nullptr,
                     const ServerTLS& options = {})
      : handler_(std::move(handler)) {
    if (credential) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      if (options.context) options.context(tls_->native_handle());
      credential->useIn(*tls_);
    }
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    for (auto& s : sockets_) ::shutdown(s.native_handle(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }

  std::string url() const {
    return cat(tls_ ? "https" : "http",
               "://127.0.0.1:", static_cast<int>(acceptor_.local_endpoint().port()));
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(sockets_.size());
  }
  std::uint64_t bytesWritten() const { return written_; }
  // Connections that the client has closed (or the server after an answer).
  int closedConnections() const { return closed_; }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      tcp::socket& s = sockets_.emplace_back(std::move(socket));
      const int id = static_cast<int>(sockets_.size());
      threads_.emplace_back([this, &s, id] {
        if (tls_) {
          ssl::stream<tcp::socket&> stream(s, *tls_);
          boost::system::error_code hec;
          stream.handshake(ssl::stream_base::server, hec);
          const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
          if (!hec) serve(stream, id, sni ? sni : "");
        } else {
          serve(s, id, "");
        }
        ::shutdown(s.native_handle(), SHUT_RDWR);
        ++closed_;
      });
    }
  }

  template <class Stream>
  void serve(Stream& stream, int id, const std::string& sni) {
    std::string buffer;
    auto fill = [&]() {
      char chunk[65536];
      boost::system::error_code ec;
      const size_t n = stream.read_some(asio::buffer(chunk), ec);
      if (ec) return false;
      buffer.append(chunk, n);
      return true;
    };
    for (;;) {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return;
      Request req;
      req.connection = id;
      req.sni = sni;
      req.head = buffer.substr(0, headEnd + 4);
      std::istringstream(req.head) >> req.method >> req.target;
      const size_t length = std::stoul(req.header("Content-Length").value_or("0"));
      while (buffer.size() < headEnd + 4 + length)
        if (!fill()) return;
      req.body = buffer.substr(headEnd + 4, length);
      buffer.erase(0, headEnd + 4 + length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      const Reply reply = handler_(req);
      if (reply.silent) continue;
      boost::system::error_code ec;
      written_ += asio::write(stream, asio::buffer(reply.bytes), ec);
      while (!ec && !reply.repeat.empty() && written_ < reply.repeatUpTo)
        written_ += asio::write(stream, asio::buffer(reply.repeat), ec);
      if (!ec && !reply.tail.empty()) written_ += asio::write(stream, asio::buffer(reply.tail), ec);
      if (ec || reply.closeAfter) return;
    }
  }

  Handler handler_;
  std::unique_ptr<ssl::context> tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mu_;
  std::list<tcp::socket> sockets_;
  std::list<std::thread> threads_;
  std::vector<Request> requests_;
};

RawServer::Reply answer(std::string bytes, bool closeAfter = false) {
  RawServer::Reply r;
  r.bytes = std::move(bytes);
  r.closeAfter = closeAfter;
  return r;
}
RawServer::Reply silence() {
  RawServer::Reply r;
  r.silent = true;
  return r;
}
// `head`, then `repeat` again and again up to `upTo` bytes in all.
RawServer::Reply endless(std::string head, std::string repeat, std::uint64_t upTo) {
  RawServer::Reply r = answer(std::move(head));
  r.repeat = std::move(repeat);
  r.repeatUpTo = upTo;
  return r;
}
const RawServer::Reply kOK = answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

// A server's answers that each come after `delay`, counting the most it was
// answering at once.
struct SlowAnswers {
  explicit SlowAnswers(std::chrono::milliseconds d) : delay(d) {}
  RawServer::Handler Handler() {
    return [this](const RawServer::Request&) {
      const int now = ++active;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(delay);
      --active;
      return kOK;
    };
  }
  const std::chrono::milliseconds delay;
  std::atomic<int> active{0}, most{0};
};

// ---------------------------------------------------------------------------
// Clients

Config configFor(std::string url, std::string caPath = "", bool insecure = false) {
  Config cfg;
  cfg.ServerURL = std::move(url);
  cfg.APIKey = "key-1";
  cfg.AgentID = "agent-7";
  cfg.CACertPath = std::move(caPath);
  cfg.InsecureSkipVerify = insecure;
  cfg.BatchSize = 100;
  cfg.BatchIntervalSecs = 5;
  cfg.HeartbeatIntervalSecs = 30;
  return cfg;
}

// The loop of every client of these tests but those that stop a loop of their
// own: one thread, as the agent's one loop.
testsupport::ClientLoop& clientLoop() {
  // OpenSSL is set up first so that its clean-up at exit runs after the
  // loop's thread has ended and freed its OpenSSL state.
  [[maybe_unused]] static const int openSSL = OPENSSL_init_ssl(0, nullptr);
  static testsupport::ClientLoop loop;
  return loop;
}

std::unique_ptr<Client> newClient(const Config& cfg, Client::Limits limits = {},
                                  testsupport::ClientLoop& loop = clientLoop()) {
  auto client = Client::NewClient(loop.executor(), cfg, "openwrt", limits);
  if (!client) {
    ADD_FAILURE() << "NewClient: " << client.error().message();
    return nullptr;
  }
  return std::move(*client);
}

std::vector<Event> sampleBatch() {
  Event first;
  first.Store("Channel", std::string("test"));
  first.Store("msg", std::string("a<b&c\xff"));
  first.Store("n", std::int64_t{-5});
  first.Store("tags", std::vector<std::string>{"x", "y"});
  Event second;
  second.Store("agent.id", std::string("agent-7"));
  return {first, second};
}

// Sends one events batch; the failure's text, empty on success.
std::string sendEvents(Client& client, const std::vector<Event>& batch = sampleBatch()) {
  return testsupport::sendEventsSync(client, batch).Text();
}

// Sends one heartbeat; the failure's text, empty on success.
std::string sendHeartbeat(Client& client) { return testsupport::sendHeartbeatSync(client).Text(); }

// An encoded body for SendEvents.
Client::Body bodyOf(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

int freePort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// ---------------------------------------------------------------------------
// What goes over the wire

TEST(ClientWire, RequestBytes) {
  RawServer server([](const RawServer::Request&) { return kOK; });
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  const std::string eventsBody =
      "[{\"Channel\":\"test\",\"msg\":\"a\\u003cb\\u0026c\xEF\xBF\xBD\",\"n\":-5,"
      "\"tags\":[\"x\",\"y\"]},{\"agent.id\":\"agent-7\"}]";
  const std::string heartbeatBody = R"({"agent.id":"agent-7","agent.os":"openwrt"})";
  const auto head = [&](std::string_view host, std::string_view target, const std::string& body) {
    return cat("POST ", target, " HTTP/1.1\r\nHost: ", host, ":", port,
               "\r\nUser-Agent: openwrt-agent/0.1\r\nContent-Length: ", body.size(),
               "\r\nAuthorization: Bearer key-1\r\nContent-Type: "
               "application/json\r\nAccept-Encoding: gzip\r\n\r\n");
  };
  struct Case {
    std::string name, host, urlSuffix;
    bool heartbeat;
    std::string target, body;
  };
  const Case cases[] = {
      {"events", "127.0.0.1", "", false, "/v1/events", eventsBody},
      {"trailing slash doubles it", "127.0.0.1", "/", false, "//v1/events", eventsBody},
      {"path prefix kept", "127.0.0.1", "/collector", false, "/collector/v1/events", eventsBody},
      {"heartbeat", "127.0.0.1", "", true, "/v1/heartbeat", heartbeatBody},
      // Not an address to the URL parser, so it goes through the resolver,
      // which reads it as 127.0.0.1 without asking any name server.
      {"host name", "127.1", "", false, "/v1/events", eventsBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    auto client = newClient(configFor(cat("http://", c.host, ":", port, c.urlSuffix)));
    ASSERT_TRUE(client);
    EXPECT_EQ(c.heartbeat ? sendHeartbeat(*client) : sendEvents(*client), "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().head, head(c.host, c.target, c.body));
    EXPECT_EQ(requests.back().body, c.body);
  }
}

TEST(ClientWire, EmptyBatchMakesNoRequest) {
  RawServer server([](const RawServer::Request&) { return kOK; });
  auto client = newClient(configFor(server.url()));
  ASSERT_TRUE(client);
  EXPECT_TRUE(testsupport::sendEventsSync(*client, {}).Accepted());
  // A body with nothing in it is not sent either.
  for (const Client::Body& body : {Client::Body(), bodyOf("")}) {
    const SendOutcome outcome = testsupport::awaitSync(client->SendEvents(body));
    EXPECT_TRUE(outcome.Accepted()) << outcome.Text();
    EXPECT_EQ(outcome.path, "/v1/events");
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(ClientStatus, BelowThreeHundredIsSuccess) {
  RawServer server([](const RawServer::Request& req) {
    // The target names the status line to answer with: /<line>/v1/events.
    std::string line = req.target.substr(1, req.target.rfind("/v1/") - 1);
    for (size_t p; (p = line.find("%20")) != std::string::npos;) line.replace(p, 3, " ");
    return answer(cat(line, "\r\nContent-Length: 0\r\n\r\n"));
  });
  struct Case {
    std::string statusLine, want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", ""},
      {"HTTP/1.1 201 Created", ""},
      {"HTTP/1.1 202 Accepted", ""},
      {"HTTP/1.1 204 No Content", ""},
      {"HTTP/1.1 299 ", ""},
      {"HTTP/1.1 299", ""},
      {"HTTP/1.0 200 OK", ""},
      // It would switch the connection to another protocol: nothing took the batch.
      {"HTTP/1.1 101 Switching Protocols", "/v1/events: server returned 101 Switching Protocols"},
      {"HTTP/1.1 300 Multiple Choices", "/v1/events: server returned 300 Multiple Choices"},
      {"HTTP/1.1 302 Found", "/v1/events: server returned 302 Found"},  // no Location
      {"HTTP/1.1 304 Not Modified", "/v1/events: server returned 304 Not Modified"},
      {"HTTP/1.1 400 Bad Request", "/v1/events: server returned 400 Bad Request"},
      {"HTTP/1.1 401 Unauthorized", "/v1/events: server returned 401 Unauthorized"},
      {"HTTP/1.1 404 Nope", "/v1/events: server returned 404 Nope"},
      {"HTTP/1.1 500 Internal Server Error",
       "/v1/events: server returned 500 Internal Server Error"},
      {"HTTP/1.1 503 Service Unavailable", "/v1/events: server returned 503 Service Unavailable"},
      {"HTTP/1.1 503 ", "/v1/events: server returned 503"},
      {"HTTP/1.1 503", "/v1/events: server returned 503"},
      {"HTTP/1.1 599 Odd  spacing ", "/v1/events: server returned 599 Odd  spacing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    std::string encoded = c.statusLine;
    for (size_t p; (p = encoded.find(' ')) != std::string::npos;) encoded.replace(p, 1, "%20");
    auto client = newClient(configFor(cat(server.url(), "/", encoded)));
    ASSERT_TRUE(client);
    const std::string got = sendEvents(*client);
    // The error names the agent's path, not the whole URL.
    EXPECT_EQ(got, c.want);
  }
}

TEST(ClientStatus, HeartbeatRefusalNamesItsPath) {
  RawServer server([](const RawServer::Request&) {
    return answer("HTTP/1.1 500 Boom\r\nContent-Length: 0\r\n\r\n");
  });
  auto client = newClient(configFor(server.url()));
  ASSERT_TRUE(client);
  EXPECT_EQ(sendHeartbeat(*client), "/v1/heartbeat: server returned 500 Boom");
}

// ---------------------------------------------------------------------------
// Failures without an answer

TEST(ClientTransport, FailuresNameMethodURLAndCause) {
  RawServer silent([](const RawServer::Request&) { return silence(); });
  RawServer hangsUp([](const RawServer::Request&) { return answer("", true); });
  RawServer garbage([](const RawServer::Request&) { return answer("hello\r\n\r\n"); });
  const std::string closedPort = cat("127.0.0.1:", freePort());
  struct Case {
    std::string name, serverURL, want;
  };
  const Case cases[] = {
      {"connection refused", cat("http://", closedPort),
       cat("Post \"http://", closedPort, "/v1/events\": dial tcp ", closedPort,
           ": connect: connection refused")},
      {"unsupported scheme", "ftp://127.0.0.1:1",
       "Post \"ftp://127.0.0.1:1/v1/events\": unsupported protocol scheme \"ftp\""},
      {"no scheme", "", "Post \"/v1/events\": unsupported protocol scheme \"\""},
      {"no host", "http://", "Post \"http:///v1/events\": http: no Host in request URL"},
      {"bad port", "http://127.0.0.1:99999",
       "Post \"http://127.0.0.1:99999/v1/events\": invalid port \":99999\" after host"},
      {"no answer in time", silent.url(),
       cat("Post \"", silent.url(), "/v1/events\": ", kTimeoutCause)},
      {"closed without an answer", hangsUp.url(),
       cat("Post \"", hangsUp.url(), "/v1/events\": EOF")},
      {"not HTTP", garbage.url(),
       cat("Post \"", garbage.url(), "/v1/events\": malformed HTTP response: bad version")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(configFor(c.serverURL), {.requestTimeout = 1s});
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendEvents(*client), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// The same failures inside TLS, where OpenSSL drives the socket itself: a
// server that takes the connection but never speaks TLS, one that never
// answers, one that hangs up without a close_notify, and one that resets the
// connection while the client is still writing a large body (OpenSSL's own
// socket writes would raise SIGPIPE and end this test program).
TEST(ClientTransport, FailuresInsideTLS) {
  testsupport::TempDir dir("client_test");
  const Credential root = makeCredential("test root", "", nullptr);
  const Credential leaf = makeCredential("collector", "IP:127.0.0.1", &root);
  const std::string rootFile = writeIn(dir, "root.pem", root.certPEM());
  RawServer noTLS([](const RawServer::Request&) { return silence(); });
  RawServer silent([](const RawServer::Request&) { return silence(); }, &leaf);
  RawServer hangsUp([](const RawServer::Request&) { return answer("", true); }, &leaf);
  RawServer garbage([](const RawServer::Request&) { return answer("hello\r\n\r\n"); }, &leaf);

  // Takes the handshake and a little of the request, then hangs up.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  ssl::context serverTLS(ssl::context::tls_server);
  leaf.useIn(serverTLS);
  std::thread resetter([&] {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    ssl::stream<tcp::socket&> stream(socket, serverTLS);
    stream.handshake(ssl::stream_base::server, ec);
    char chunk[4096];
    if (!ec) (void)stream.read_some(asio::buffer(chunk), ec);
    // A FIN first, then the reset: the client's socket then reports EPIPE,
    // the error that comes with SIGPIPE.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::this_thread::sleep_for(50ms);
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  });
  const std::string resets =
      cat("https://127.0.0.1:", static_cast<int>(acceptor.local_endpoint().port()));

  const std::string noTLSURL = "https" + noTLS.url().substr(4);
  struct Case {
    std::string name, serverURL;
    std::vector<std::string> wants;  // the cause, any of these
    std::size_t bodyBytes = 100;
  };
  const Case cases[] = {
      {"no TLS from the server in time", noTLSURL, {kTimeoutCause}},
      {"no answer in time", silent.url(), {kTimeoutCause}},
      {"closed without an answer", hangsUp.url(), {"EOF"}},
      {"not HTTP", garbage.url(), {"malformed HTTP response: bad version"}},
      {"reset while the body is written",
       resets,
       {"write: connection reset by peer", "write: broken pipe"},
       8 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(configFor(c.serverURL, rootFile), {.requestTimeout = 1s});
    ASSERT_TRUE(client);
    const std::string body = "[" + std::string(c.bodyBytes, ' ') + "]";
    const std::string got = testsupport::awaitSync(client->SendEvents(bodyOf(body))).Text();
    const std::string prefix = cat("Post \"", c.serverURL, "/v1/events\": ");
    bool matched = false;
    for (const std::string& want : c.wants) matched = matched || got == prefix + want;
    EXPECT_TRUE(matched) << got;
  }
  resetter.join();
}

// Interim answers (1xx) before the final one: a few are passed over, as
// net/http does; a server that sends them without end gets a failure at
// once, over HTTP and inside TLS, instead of holding the request (and a
// core) for as long as it likes.
TEST(ClientTransport, InterimAnswersAreBounded) {
  testsupport::TempDir dir("client_test");
  const Credential root = makeCredential("test root", "", nullptr);
  const Credential leaf = makeCredential("collector", "IP:127.0.0.1", &root);
  const std::string rootFile = writeIn(dir, "root.pem", root.certPEM());
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const auto times = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const auto flood = [&] {
    RawServer::Reply r = endless("", cont, 16 << 20);
    r.tail = ok;
    return r;
  };
  struct Case {
    std::string name;
    RawServer::Reply reply;
    bool accepted;
  };
  const Case cases[] = {
      {"one 100 Continue", answer(cont + ok), true},
      {"five interim answers of three kinds",
       answer(times(cont, 3) +
              "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: "
              "</a>\r\n\r\n" +
              ok),
       true},
      {"six", answer(times(cont, 6) + ok), false},
      {"16 MiB of 100 Continue, then 200", flood(), false},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(cat(tls ? "https: " : "http: ", c.name));
      RawServer server([&](const RawServer::Request&) { return c.reply; }, tls ? &leaf : nullptr);
      auto client = newClient(configFor(server.url(), rootFile), {.requestTimeout = 5s});
      ASSERT_TRUE(client);
      EXPECT_EQ(sendEvents(*client),
                c.accepted ? ""
                           : cat("Post \"", server.url(),
                                 "/v1/events\": net/http: too many 1xx informational responses"));
    }
  }
}

// The API key goes into a header line; a byte that would end the line (or
// that no header value may hold) never reaches the wire, whatever built the
// configuration. A tab may.
TEST(ClientWire, KeyThatWouldBreakItsHeaderIsNeverSent) {
  RawServer server([](const RawServer::Request&) { return kOK; });
  struct Case {
    std::string name, key;
    bool sent;
  };
  const Case cases[] = {
      {"CR LF and a header of its own", "key\r\nX-Injected: yes", false},
      {"LF alone", "key\nX-Injected: yes", false},
      {"CR alone", "key\r", false},
      {"NUL", std::string("key\0x", 5), false},
      {"DEL", "key\x7f", false},
      {"another control character", "key\x1b[0m", false},
      {"a tab", "key\twith tab", true},
      {"non-ASCII", "key-\xC3\xBC", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    Config cfg = configFor(server.url());
    cfg.APIKey = c.key;
    auto client = newClient(cfg);
    ASSERT_TRUE(client);
    EXPECT_EQ(sendEvents(*client),
              c.sent ? ""
                     : cat("Post \"", server.url(),
                           "/v1/events\": net/http: invalid header field value for "
                           "\"Authorization\""));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + c.key);
    }
    for (const auto& r : requests) EXPECT_FALSE(r.header("X-Injected").has_value());
  }
}

// A password in the collector's URL is shown as xxxxx in every failure's text
// (the log's and the status file's) and in the outcome's URL.
TEST(ClientTransport, PasswordInTheURLIsNeverShown) {
  RawServer silent([](const RawServer::Request&) { return silence(); });
  RawServer hangsUp([](const RawServer::Request&) { return answer("", true); });
  RawServer redirects([](const RawServer::Request& req) {
    return answer(cat("HTTP/1.1 307 Again\r\nLocation: http://u:hop-secret@", *req.header("Host"),
                      req.target, "x\r\nContent-Length: 0\r\n\r\n"));
  });
  const std::string silentHost = silent.url().substr(7);
  const std::string hangsUpHost = hangsUp.url().substr(7);
  const std::string redirectsHost = redirects.url().substr(7);
  struct Case {
    std::string name, serverURL, want;
  };
  const Case cases[] = {
      {"closed without an answer", cat("http://user:secret@", hangsUpHost),
       cat("Post \"http://user:xxxxx@", hangsUpHost, "/v1/events\": EOF")},
      {"time-out", cat("http://user:secret@", silentHost),
       cat("Post \"http://user:xxxxx@", silentHost, "/v1/events\": ", kTimeoutCause)},
      {"a password with an @ in it", cat("http://user:se@cret@", hangsUpHost),
       cat("Post \"http://user:xxxxx@", hangsUpHost,
           "/v1/events\": parse error: net/url: invalid userinfo")},
      {"a user without a password", cat("http://user@", hangsUpHost),
       cat("Post \"http://user@", hangsUpHost, "/v1/events\": EOF")},
      {"a redirect's URL", cat("http://", redirectsHost),
       cat("Post \"http://u:xxxxx@", redirectsHost,
           "/v1/eventsxxxxxxxxxxx\": stopped after 10 redirects")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(configFor(c.serverURL), {.requestTimeout = 1s});
    ASSERT_TRUE(client);
    const SendOutcome got = testsupport::sendEventsSync(*client, sampleBatch());
    EXPECT_EQ(got.Text(), c.want);
    EXPECT_EQ(got.url.find("secret"), std::string::npos) << got.url;
  }
}

TEST(ClientTransport, TimeoutCoversAllRedirectsTogether) {
  // Each hop answers after 400 ms: three hops are within a 1 s budget each,
  // but not together.
  RawServer slow([](const RawServer::Request& req) {
    std::this_thread::sleep_for(400ms);
    const int hop = req.target[4] - '0';
    if (hop < 5)
      return answer(cat("HTTP/1.1 307 Temporary Redirect\r\nLocation: /hop", hop + 1,
                        "\r\nContent-Length: 0\r\n\r\n"));
    return kOK;
  });
  auto client = newClient(configFor(slow.url() + "/hop0?"), {.requestTimeout = 1s});
  ASSERT_TRUE(client);
  const std::string got = sendEvents(*client);
  EXPECT_TRUE(got.starts_with(cat("Post \"", slow.url(), "/hop"))) << got;
  EXPECT_TRUE(got.ends_with(kTimeoutCause)) << got;
}

// ---------------------------------------------------------------------------
// Redirects

TEST(ClientRedirect, ChainsOfTheCollector) {
  struct Case {
    int redirects;
    bool ok;
  };
  for (const auto& c : {Case{0, true}, Case{1, true}, Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.redirects);
    CollectorProcess collector({"--plain", "--redirect", std::to_string(c.redirects)});
    auto client = newClient(configFor(collector.url()));
    ASSERT_TRUE(client);
    const std::string got = sendEvents(*client);
    if (c.ok) {
      EXPECT_EQ(got, "");
      EXPECT_EQ(collector.WaitForLines("event ", 2).size(), 2u);
    } else {
      EXPECT_EQ(got,
                cat("Post \"", collector.url(), "/v1/events?hop=11\": stopped after 10 redirects"));
    }
  }
}

// Only a 307 or 308 repeats the POST with its body: a 301, 302 or 303 would
// turn it into a GET without the batch, whose answer says nothing of the
// events, so it is not followed and is the refusal.
TEST(ClientRedirect, OnlyThoseThatKeepThePostAndItsBody) {
  const std::string dropsBody =
      " (not followed: it would turn the POST into a GET without the body)";
  struct Case {
    int status;
    std::string location;
    std::string wantTarget;  // of the next request; empty: not followed
  };
  const Case cases[] = {
      {301, "/next", ""},
      {302, "next", ""},
      {303, "../other?x=1", ""},
      {302, "http://127.0.0.1:PORT/v1/events", ""},
      {307, "/next", "/next"},
      {308, "//127.0.0.1:PORT/abs", "/abs"},
      {307, "http://127.0.0.1:PORT/abs#frag", "/abs"},
      {307, "../other?x=1", "/other?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cat(c.status, " ", c.location));
    RawServer server([&](const RawServer::Request& req) {
      if (req.method != "POST" || req.target != "/v1/events") return kOK;
      std::string location = c.location;
      if (auto p = location.find("PORT"); p != std::string::npos)
        location.replace(p, 4, req.header("Host")->substr(10));
      return answer(cat("HTTP/1.1 ", c.status, " Moved\r\nLocation: ", location,
                        "\r\nContent-Length: 0\r\n\r\n"));
    });
    auto client = newClient(configFor(server.url()));
    ASSERT_TRUE(client);
    const std::string got = sendEvents(*client);
    const auto requests = server.requests();
    if (c.wantTarget.empty()) {
      EXPECT_EQ(got, cat("/v1/events: server returned ", c.status, " Moved", dropsBody));
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_EQ(got, "");
    ASSERT_EQ(requests.size(), 2u);
    const auto& next = requests[1];
    EXPECT_EQ(next.method, "POST");
    EXPECT_EQ(next.target, c.wantTarget);
    EXPECT_EQ(next.body, requests[0].body);
    EXPECT_EQ(next.header("Content-Type"), "application/json");
    EXPECT_EQ(next.header("Content-Length"), std::to_string(requests[0].body.size()));
    EXPECT_EQ(next.header("Authorization"), "Bearer key-1");  // same origin
  }
}

TEST(ClientRedirect, AuthorizationStaysWithTheFirstOrigin) {
  testsupport::TempDir dir("client_test");
  const Credential ca = makeCredential("test root", "", nullptr);
  const Credential leaf = makeCredential("127.0.0.1", "IP:127.0.0.1", &ca);
  const std::string caFile = writeIn(dir, "ca.pem", ca.certPEM());
  RawServer other([](const RawServer::Request&) { return kOK; });
  RawServer otherTLS([](const RawServer::Request&) { return kOK; }, &leaf);
  const auto redirectTo = [](std::string target) {
    return [target](const RawServer::Request& req) {
      if (req.target != "/v1/events") return kOK;
      return answer(cat("HTTP/1.1 307 Temporary Redirect\r\nLocation: ", target,
                        "\r\nContent-Length: 0\r\n\r\n"));
    };
  };
  RawServer sameHost(redirectTo("/elsewhere"));
  RawServer otherPort(redirectTo(other.url() + "/from-plain"));
  RawServer otherName(redirectTo("http://127.1:" + other.url().substr(17) + "/by-name"));
  RawServer httpToHttps(redirectTo(otherTLS.url() + "/from-plain"));
  RawServer tlsToTLS(redirectTo(otherTLS.url() + "/from-tls"), &leaf);
  struct Case {
    std::string name;
    RawServer* first;
    RawServer* second;
    bool wantAuth;
  };
  const Case cases[] = {
      {"same host and port", &sameHost, &sameHost, true},
      {"another port", &otherPort, &other, false},
      {"another host name", &otherName, &other, false},
      {"http up to https", &httpToHttps, &otherTLS, false},
      {"https to another https port", &tlsToTLS, &otherTLS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.second->requests().size();
    auto client = newClient(configFor(c.first->url(), caFile));
    ASSERT_TRUE(client);
    EXPECT_EQ(sendEvents(*client), "");
    const auto seen = c.second->requests();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back().header("Authorization").has_value(), c.wantAuth);
    EXPECT_EQ(seen.back().body, EncodeEvents(sampleBatch()));
  }
}

// An https request never continues over plain http, at whichever hop the
// redirect comes: the answer that points there is the refusal, and nothing
// reaches the plain server.
TEST(ClientRedirect, NeverFromHttpsDownToHttp) {
  testsupport::TempDir dir("client_test");
  const Credential ca = makeCredential("test root", "", nullptr);
  const Credential leaf = makeCredential("127.0.0.1", "IP:127.0.0.1", &ca);
  const std::string caFile = writeIn(dir, "ca.pem", ca.certPEM());
  RawServer plain([](const RawServer::Request&) { return kOK; });
  const auto redirectTo = [](int status, std::string target) {
    return [status, target](const RawServer::Request& req) {
      if (req.target != "/v1/events") return kOK;
      return answer(cat("HTTP/1.1 ", status, " Elsewhere\r\nLocation: ", target,
                        "\r\nContent-Length: 0\r\n\r\n"));
    };
  };
  RawServer temporary(redirectTo(307, plain.url() + "/v1/events"), &leaf);
  RawServer permanent(redirectTo(308, plain.url() + "/v1/events"), &leaf);
  RawServer secondHop(redirectTo(307, permanent.url() + "/v1/events"), &leaf);
  const std::string note =
      cat(" Elsewhere (not followed: \"", plain.url(),
          "/v1/events\" is plain http, and an https request never continues over it)");
  struct Case {
    std::string name;
    RawServer* first;
    std::string want;
  };
  const Case cases[] = {
      {"307", &temporary, cat("/v1/events: server returned 307", note)},
      {"308", &permanent, cat("/v1/events: server returned 308", note)},
      {"after an https hop", &secondHop, cat("/v1/events: server returned 308", note)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(configFor(c.first->url(), caFile));
    ASSERT_TRUE(client);
    const SendOutcome got = testsupport::sendEventsSync(*client, sampleBatch());
    EXPECT_EQ(got.kind, SendOutcome::Kind::kRefused);
    EXPECT_EQ(got.Text(), c.want);
  }
  EXPECT_EQ(plain.connections(), 0);
}

// ---------------------------------------------------------------------------
// Trust

TEST(ClientCA, FileProblemsFailConstruction) {
  testsupport::TempDir dir("client_test");
  const Credential ca = makeCredential("test root", "", nullptr);
  std::string withHeaders = ca.certPEM();
  withHeaders.insert(withHeaders.find('\n') + 1,
                     "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n");
  std::string otherType = ca.certPEM();
  for (size_t p = 0; (p = otherType.find(" CERTIFICATE-----", p)) != std::string::npos; p += 20)
    otherType.replace(p, 1, " TRUSTED ");
  const std::string brokenBase64 =
      "-----BEGIN CERTIFICATE-----\nMIIB!!!!\n-----END CERTIFICATE-----\n";
  const std::string notDER = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  const auto noneFound = [](const std::string& path) {
    return cat("ca_cert_path ", path, ": no valid PEM certificates found");
  };
  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {
      {"missing file", (dir / "missing.pem"),
       cat("reading ca_cert_path: open ", (dir / "missing.pem"), ": no such file or directory")},
      {"a directory", (dir / ""),
       cat("reading ca_cert_path: read ", (dir / ""), ": is a directory")},
      {"empty file", writeIn(dir, "empty.pem", ""), noneFound((dir / "empty.pem"))},
      {"only a private key", writeIn(dir, "key.pem", ca.keyPEM()), noneFound((dir / "key.pem"))},
      {"only certificates with headers", writeIn(dir, "headers.pem", withHeaders + withHeaders),
       noneFound((dir / "headers.pem"))},
      {"another block type", writeIn(dir, "type.pem", otherType), noneFound((dir / "type.pem"))},
      {"broken base64", writeIn(dir, "b64.pem", brokenBase64), noneFound((dir / "b64.pem"))},
      {"not a certificate inside", writeIn(dir, "der.pem", notDER), noneFound((dir / "der.pem"))},
      {"one good certificate among junk",
       writeIn(dir, "mixed.pem",
               "junk\n" + ca.keyPEM() + withHeaders + brokenBase64 + "text\n" + ca.certPEM()),
       ""},
      {"CRLF line ends",
       writeIn(dir, "crlf.pem",
               [&] {
                 std::string crlf;
                 for (char ch : ca.certPEM())
                   crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                 return crlf;
               }()),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::NewClient(clientLoop().executor(),
                                    configFor("https://127.0.0.1:1", c.path), "openwrt");
    EXPECT_EQ(client ? "" : client.error().message(), c.want);
  }
  // The read error is kept as the cause.
  auto missing = Client::NewClient(
      clientLoop().executor(), configFor("https://127.0.0.1:1", (dir / "missing.pem")), "openwrt");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(),
            cat("open ", (dir / "missing.pem"), ": no such file or directory"));
}

TEST(ClientTLS, Verification) {
  testsupport::TempDir dir("client_test");
  const Credential root = makeCredential("test root", "", nullptr);
  const Credential otherRoot = makeCredential("other root", "", nullptr);
  const std::string rootFile = writeIn(dir, "root.pem", root.certPEM());
  const std::string otherRootFile = writeIn(dir, "other.pem", otherRoot.certPEM());
  const std::string verifyFailed = "tls: failed to verify certificate: x509: ";
  struct Case {
    std::string name, sans;  // sans empty: the collector's own certificate
    std::string caFile;      // "generated": the collector's --write-ca file
    bool insecure;
    std::string host;  // in the URL; "127.1" is a name that means 127.0.0.1
    std::string want;
  };
  const Case cases[] = {
      {"IP SAN only, trusted root", "IP:127.0.0.1", rootFile, false, "127.0.0.1", ""},
      {"collector's generated certificate", "", "generated", false, "127.0.0.1", ""},
      {"another root in the CA file", "IP:127.0.0.1", otherRootFile, false, "127.0.0.1",
       kUnknownAuthority},
      {"system roots only", "IP:127.0.0.1", "", false, "127.0.0.1", kUnknownAuthority},
      {"insecure accepts an unknown root", "IP:127.0.0.1", otherRootFile, true, "127.0.0.1", ""},
      {"insecure accepts a wrong address", "IP:10.9.8.7", otherRootFile, true, "127.0.0.1", ""},
      {"names only, dialled by address", "DNS:collector.invalid", rootFile, false, "127.0.0.1",
       verifyFailed + "cannot validate certificate for 127.0.0.1 because it doesn't contain any "
                      "IP SANs"},
      {"another address", "IP:10.9.8.7,DNS:collector.invalid", rootFile, false, "127.0.0.1",
       verifyFailed + "certificate is valid for 10.9.8.7, not 127.0.0.1"},
      {"name in the DNS SANs", "DNS:127.1", rootFile, false, "127.1", ""},
      {"name not in the DNS SANs", "DNS:collector.invalid,IP:127.0.0.1", rootFile, false, "127.1",
       verifyFailed + "certificate is valid for collector.invalid, not 127.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    std::string caFile = c.caFile;
    if (c.sans.empty()) {
      caFile = (dir / "generated.pem");
      args = {"--write-ca", caFile};
    } else {
      const Credential leaf = makeCredential("collector", c.sans, &root);
      args = {"--cert", writeIn(dir, "leaf.pem", leaf.certPEM()), "--key",
              writeIn(dir, "leaf.key", leaf.keyPEM())};
    }
    CollectorProcess collector(args);
    ASSERT_TRUE(collector.url().starts_with("https://127.0.0.1:")) << collector.url();
    std::string url = collector.url();
    url.replace(url.find("127.0.0.1"), 9, c.host);
    auto client = newClient(configFor(url, caFile, c.insecure));
    ASSERT_TRUE(client);
    EXPECT_EQ(sendHeartbeat(*client),
              c.want.empty() ? "" : cat("Post \"", url, "/v1/heartbeat\": ", c.want));
  }
}

TEST(ClientTLS, ServerNameSentForNamesOnly) {
  testsupport::TempDir dir("client_test");
  const Credential ca = makeCredential("test root", "", nullptr);
  const Credential leaf = makeCredential("server", "IP:127.0.0.1,DNS:127.1", &ca);
  const std::string caFile = writeIn(dir, "ca.pem", ca.certPEM());
  RawServer server([](const RawServer::Request&) { return kOK; }, &leaf);
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  struct Case {
    std::string host, wantSNI;
  };
  for (const auto& c : {Case{"127.0.0.1", ""}, Case{"127.1", "127.1"}}) {
    SCOPED_TRACE(c.host);
    auto client = newClient(configFor(cat("https://", c.host, ":", port), caFile));
    ASSERT_TRUE(client);
    EXPECT_EQ(sendEvents(*client), "");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().sni, c.wantSNI);
  }
}

// A TLS 1.2 server on 127.0.0.1 that, once it has read a request, asks the
// client to renegotiate and answers 200 only when the renegotiation took
// place. One connection; OpenSSL on a blocking socket.
class RenegotiatingServer {
 public:
  explicit RenegotiatingServer(const Credential& leaf)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_.get(), leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), leaf.key.get());
    thread_ = std::thread([this] { serve(); });
  }
  ~RenegotiatingServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const {
    return cat("https://127.0.0.1:", static_cast<int>(acceptor_.local_endpoint().port()));
  }
  bool renegotiated() const { return renegotiated_; }

 private:
  void serve() {
    tcp::socket socket(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) return;
    const timeval wait{0, 300 * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, socket.native_handle());
    std::string request;
    char chunk[4096];
    if (SSL_accept(ssl) == 1) {
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
    }
    if (request.find("\r\n\r\n") != std::string::npos && SSL_renegotiate(ssl) == 1 &&
        SSL_do_handshake(ssl) == 1) {
      // The client's part of the renegotiation is read with the next
      // records; a read that times out has still taken it in.
      for (int i = 0; i < 20 && SSL_renegotiate_pending(ssl); ++i) {
        ERR_clear_error();
        if (SSL_read(ssl, chunk, sizeof chunk) <= 0 &&
            SSL_get_error(ssl, -1) != SSL_ERROR_WANT_READ && errno != EAGAIN)
          break;
      }
      renegotiated_ = !SSL_renegotiate_pending(ssl) && SSL_get_secure_renegotiation_support(ssl);
      if (renegotiated_) {
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, ok.data(), static_cast<int>(ok.size()));
      }
    }
    SSL_free(ssl);
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> renegotiated_{false};
  std::thread thread_;
};

// Servers and certificates that a careful client refuses although OpenSSL's
// defaults would take them, and their near neighbours that it still takes.
TEST(ClientTLS, HostileServersAndCertificates) {
  testsupport::TempDir dir("client_test");
  const Credential root = makeCredential("test root", "", nullptr);
  const std::string rootFile = writeIn(dir, "root.pem", root.certPEM());
  const std::string verifyFailed = "tls: failed to verify certificate: x509: ";
  const auto tls12With = [](std::string ciphers) {
    return ServerTLS{[ciphers](SSL_CTX* ctx) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx, ciphers.c_str());
    }};
  };
  // A server that takes a weak key of its own.
  const ServerTLS anyKey{[](SSL_CTX* ctx) { SSL_CTX_set_security_level(ctx, 0); }};
  struct Case {
    std::string name;
    std::string commonName, sans;
    unsigned rsaBits;
    ServerTLS server;
    std::string host;  // in the URL, with the server's port after it
    std::string want;  // the cause; empty: accepted
  };
  const std::vector<Case> cases = {
      {"a common name alone, reached by that name",
       "127.1",
       "",
       0,
       {},
       "127.1",
       verifyFailed + "certificate relies on legacy Common Name field, use SANs instead"},
      {"a common name alone, reached by another name",
       "collector",
       "",
       0,
       {},
       "127.1",
       verifyFailed + "certificate is not valid for any names, but wanted to match 127.1"},
      {"the name in the subjectAltName", "collector", "DNS:127.1", 0, {}, "127.1", ""},
      {"an RSA-1024 leaf", "collector", "IP:127.0.0.1", 1024, anyKey, "127.0.0.1",
       verifyFailed + "EE certificate key too weak"},
      {"an RSA-2048 leaf", "collector", "IP:127.0.0.1", 2048, {}, "127.0.0.1", ""},
      {"static RSA key exchange only (AES128-SHA)", "collector", "IP:127.0.0.1", 2048,
       tls12With("AES128-SHA"), "127.0.0.1",
       "tls: handshake failure: sslv3 alert handshake failure (SSL routines)"},
      {"static RSA key exchange only (AES128-GCM-SHA256)", "collector", "IP:127.0.0.1", 2048,
       tls12With("AES128-GCM-SHA256"), "127.0.0.1",
       "tls: handshake failure: sslv3 alert handshake failure (SSL routines)"},
      {"TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256 only", "collector", "IP:127.0.0.1", 2048,
       tls12With("ECDHE-RSA-AES128-GCM-SHA256"), "127.0.0.1", ""},
      {"TLS 1.2 with ECDHE-ECDSA-AES128-GCM-SHA256 only", "collector", "IP:127.0.0.1", 0,
       tls12With("ECDHE-ECDSA-AES128-GCM-SHA256"), "127.0.0.1", ""},
      {"TLS 1.2 with ECDHE-ECDSA-CHACHA20-POLY1305 only", "collector", "IP:127.0.0.1", 0,
       tls12With("ECDHE-ECDSA-CHACHA20-POLY1305"), "127.0.0.1", ""},
      // The name the certificate must hold cannot be set: the check would
      // otherwise be made against "127.1", where the name is cut short.
      {"a NUL in the host name",
       "collector",
       "DNS:127.1",
       0,
       {},
       "127.1%00evil",
       "tls: cannot check the certificate for host \"127.1\\x00evil\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Credential leaf = makeCredential(c.commonName, c.sans, &root, c.rsaBits);
    RawServer server([](const RawServer::Request&) { return kOK; }, &leaf, c.server);
    const std::string url = cat("https://", c.host, server.url().substr(server.url().rfind(':')));
    auto client = newClient(configFor(url, rootFile));
    ASSERT_TRUE(client);
    EXPECT_EQ(sendEvents(*client),
              c.want.empty() ? "" : cat("Post \"", url, "/v1/events\": ", c.want));
    EXPECT_EQ(server.requests().size(), c.want.empty() ? 1u : 0u);
  }
}

// A clock behind the floor (a router's, before NTP) takes no certificate
// that expired before the floor for a valid one; the floor asked at the
// handshake is what counts. The test's certificates run from an hour ago to
// a day from now, so a floor two days ahead stands for a clock two days
// behind.
TEST(ClientTLS, ACertificateThatExpiredBeforeTheFloorIsRefused) {
  testsupport::TempDir dir("client_test");
  const Credential root = makeCredential("test root", "", nullptr);
  const std::string rootFile = writeIn(dir, "root.pem", root.certPEM());
  const Credential leaf = makeCredential("collector", "IP:127.0.0.1", &root);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const struct {
    const char* name;
    std::int64_t floor;
    bool accepted;
  } cases[] = {
      {"no floor", 0, true},
      {"a floor a day back", now - 86400, true},
      {"a floor an hour ahead: valid then too", now + 3600, true},
      {"a floor two days ahead: expired by then", now + 2 * 86400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([](const RawServer::Request&) { return kOK; }, &leaf);
    auto client = newClient(configFor(server.url(), rootFile));
    ASSERT_TRUE(client);
    clientLoop().RunOnLoop([&, floor = c.floor] { client->UseFloor([floor] { return floor; }); });
    const SendOutcome o = testsupport::sendEventsSync(*client, sampleBatch());
    EXPECT_EQ(o.Text(), c.accepted ? ""
                                   : cat("Post \"", server.url(),
                                         "/v1/events\": tls: failed to verify certificate: x509: "
                                         "certificate has expired or is not yet valid"));
    // Expired is no reason to wait for the clock.
    EXPECT_FALSE(o.certNotYetValid);
    EXPECT_EQ(server.requests().size(), c.accepted ? 1u : 0u);
  }
}

// A TLS 1.2 server that asks for a renegotiation before it answers gets
// none: nothing the agent talks to needs one.
TEST(ClientTLS, NoRenegotiation) {
  testsupport::TempDir dir("client_test");
  const Credential root = makeCredential("test root", "", nullptr);
  const Credential leaf = makeCredential("collector", "IP:127.0.0.1", &root);
  RenegotiatingServer server(leaf);
  auto client = newClient(configFor(server.url(), writeIn(dir, "root.pem", root.certPEM())),
                          {.requestTimeout = 5s});
  ASSERT_TRUE(client);
  const SendOutcome got = testsupport::sendEventsSync(*client, sampleBatch());
  EXPECT_FALSE(got.Accepted());
  EXPECT_EQ(got.kind, SendOutcome::Kind::kTransport) << got.Text();
  EXPECT_FALSE(server.renegotiated());
}

// A TLS stream whose deadline has passed fails every operation with the
// time-out, even while the peer's bytes wait to be read and it need not
// wait for the socket: a peer that always has more ready must not keep a
// request past its time.
TEST(ClientTLS, StreamPastItsDeadlineFailsWithBytesWaiting) {
  const Credential root = makeCredential("test root", "", nullptr);
  const Credential leaf = makeCredential("collector", "IP:127.0.0.1", &root);
  RawServer server(
      [](const RawServer::Request&) {
        return answer("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" +
                      std::string(1000000, 'x'));
      },
      &leaf);
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>(std::stoi(server.url().substr(18)))});
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  TlsStream stream(std::move(socket), ctx.get());
  ASSERT_TRUE(stream.valid());
  boost::system::error_code ec;
  std::size_t n = 0;
  const auto done = [&](boost::system::error_code e, std::size_t bytes) {
    ec = e;
    n = bytes;
  };
  const auto run = [&] {
    ioc.restart();
    ioc.run();
  };
  stream.async_handshake(done);
  run();
  ASSERT_FALSE(ec) << ec.message();
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  stream.async_write_some(asio::buffer(request), done);
  run();
  ASSERT_FALSE(ec) << ec.message();
  char chunk[4096];
  stream.async_read_some(asio::buffer(chunk), done);
  run();
  ASSERT_FALSE(ec) << ec.message();
  // The server goes on writing; give its records time to arrive.
  std::this_thread::sleep_for(200ms);
  stream.expires_at(std::chrono::steady_clock::now() - 1s);
  stream.async_read_some(asio::buffer(chunk), done);
  run();
  EXPECT_EQ(ec, boost::beast::error::timeout) << ec.message() << ", " << n << " bytes";
  stream.socket().close();
}

// What the client offers for TLS 1.2: OpenSSL's default suites that have
// forward secrecy; with ChaCha20-Poly1305 first (the MIPS builds) the very
// same suites, only in another order.
TEST(ClientTLS, OfferedSuites) {
  const auto offered = [](bool chachaFirst) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    EXPECT_TRUE(setClientCiphers(ctx.get(), chachaFirst));
    std::vector<const SSL_CIPHER*> out;
    const STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) out.push_back(sk_SSL_CIPHER_value(all, i));
    return out;
  };
  const auto names = [](const std::vector<const SSL_CIPHER*>& suites) {
    std::set<std::string> out;
    for (const SSL_CIPHER* c : suites) out.insert(SSL_CIPHER_get_name(c));
    return out;
  };
  const auto usual = offered(false), chachaFirst = offered(true);
  EXPECT_EQ(names(chachaFirst), names(usual));
  EXPECT_TRUE(names(usual).contains("ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(names(usual).contains("ECDHE-ECDSA-CHACHA20-POLY1305"));
  for (const auto* suites : {&usual, &chachaFirst}) {
    bool tls12Seen = false, otherSeen = false;
    for (const SSL_CIPHER* c : *suites) {
      SCOPED_TRACE(SSL_CIPHER_get_name(c));
      const int kx = SSL_CIPHER_get_kx_nid(c);
      EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_any);
      if (kx == NID_kx_any) continue;  // TLS 1.3
      tls12Seen = true;
      const bool chacha = SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305;
      if (suites == &chachaFirst) {
        EXPECT_FALSE(chacha && otherSeen);
      }
      otherSeen = otherSeen || !chacha;
    }
    EXPECT_TRUE(tls12Seen);
  }
  EXPECT_EQ(SSL_CIPHER_get_cipher_nid(chachaFirst[0]), NID_chacha20_poly1305);
}

TEST(ClientTLS, ProxyEnvironmentIsIgnored) {
  testsupport::TempDir dir("client_test");
  CollectorProcess collector({"--write-ca", (dir / "ca.pem")});
  const std::string deadProxy = cat("http://127.0.0.1:", freePort());
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                         "http_proxy",  "ALL_PROXY",   "all_proxy"};
  for (const char* name : names) ::setenv(name, deadProxy.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto client = newClient(configFor(collector.url(), (dir / "ca.pem")));
  ASSERT_TRUE(client);
  EXPECT_EQ(sendEvents(*client), "");
  EXPECT_EQ(collector.WaitForLines("event ", 2).size(), 2u);
  for (const char* name : names) ::unsetenv(name);
}

// ---------------------------------------------------------------------------
// Answer bodies and connection reuse

TEST(ClientConnections, ReuseDependsOnTheAnswer) {
  testsupport::TempDir dir("client_test");
  const Credential ca = makeCredential("test root", "", nullptr);
  const Credential leaf = makeCredential("127.0.0.1", "IP:127.0.0.1", &ca);
  const std::string caFile = writeIn(dir, "ca.pem", ca.certPEM());
  struct Case {
    std::string name;
    RawServer::Reply reply;
    bool tls;
    int wantConnections;
  };
  const Case cases[] = {
      {"no body", answer("HTTP/1.1 204 No Content\r\n\r\n"), false, 1},
      {"small body", answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), false, 1},
      {"small body over TLS", answer("HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok"), true,
       1},
      {"refusal with a body", answer("HTTP/1.1 503 Busy\r\nContent-Length: 5\r\n\r\nlater"), false,
       1},
      {"Connection: close",
       answer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"), false, 2},
      {"HTTP/1.0", answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), false, 2},
      {"chunked body",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"), false,
       2},
      {"body above the drain limit",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x')),
       false, 2},
      {"server closed the idle connection",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true), false, 2},
      {"server closed the idle TLS connection",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true), true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const RawServer::Request&) { return c.reply; }, c.tls ? &leaf : nullptr);
    auto client = newClient(configFor(server.url(), caFile));
    ASSERT_TRUE(client);
    const std::string want =
        c.reply.bytes.starts_with("HTTP/1.1 503") ? "/v1/events: server returned 503 Busy" : "";
    EXPECT_EQ(sendEvents(*client), want);
    // Give a closing server time to close, so that the second request meets
    // a dead idle connection rather than racing it.
    if (c.reply.closeAfter) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sendHeartbeat(*client),
              want.empty() ? "" : "/v1/heartbeat: server returned 503 Busy");
    EXPECT_EQ(server.connections(), c.wantConnections);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST(ClientConnections, LargeAndEndlessBodiesAreNotRead) {
  const std::string chunk(64 * 1024, 'x');
  const std::uint64_t oneGiB = 1ull << 30;
  struct Case {
    std::string name;
    RawServer::Reply reply;
  };
  const Case cases[] = {
      {"1 GiB Content-Length",
       endless(cat("HTTP/1.1 200 OK\r\nContent-Length: ", oneGiB, "\r\n\r\n"), chunk, oneGiB)},
      {"endless chunked", endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  cat("10000\r\n", chunk, "\r\n"), ~0ull)},
      {"until the connection closes", endless("HTTP/1.1 200 OK\r\n\r\n", chunk, ~0ull)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const RawServer::Request&) { return c.reply; });
    auto client = newClient(configFor(server.url()), {.requestTimeout = 3s});
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendEvents(*client), "");
    EXPECT_EQ(sendEvents(*client), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(server.connections(), 2);
    client.reset();
    // What the server managed to write before the client hung up stays far
    // below the size of the body.
    EXPECT_LT(server.bytesWritten(), 64u << 20);
  }
}

// ---------------------------------------------------------------------------
// Concurrency, ownership and the stop

// A collector of SendOutcomes from requests started on a loop (Start).
class Outcomes {
 public:
  std::function<void(SendOutcome)> add() {
    return [this](SendOutcome outcome) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(outcome));
      threads_.insert(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // Waits (up to 20 s) until `n` have come; the ones come by then.
  std::vector<SendOutcome> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SendOutcome> got_;
  std::set<std::thread::id> threads_;
};

std::vector<std::string> failures(const std::vector<SendOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes)
    if (!o.Accepted()) out.push_back(o.Text());
  return out;
}

// A server whose answers to "[\"hold<n>\"]" wait until holder n is released;
// every other request is answered at once.
class HoldingServer {
 public:
  HoldingServer()
      : server_([this](const RawServer::Request& req) {
          if (req.body.starts_with("[\"hold")) {
            const int holder = req.body[6] - '0';
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return released_ >= holder; });
          }
          return kOK;
        }) {}
  ~HoldingServer() { ReleaseUpTo(9); }

  // Holders 1..n may answer.
  void ReleaseUpTo(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  // Waits until the server has seen `n` requests; false if it did not.
  bool WaitForRequests(size_t n) {
    for (int i = 0; i < 1000 && server_.requests().size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return server_.requests().size() >= n;
  }
  RawServer& server() { return server_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
  RawServer server_;  // last: its threads use the members above
};

// Starts `n` events requests at once on the client's loop and waits for
// them all; none may fail.
void sendAllAtOnce(Client& client, int n) {
  Outcomes outcomes;
  const Client::Body batch = bodyOf(EncodeEvents(sampleBatch()));
  for (int i = 0; i < n; ++i) clientLoop().Start(client.SendEvents(batch), outcomes.add());
  const auto got = outcomes.waitFor(n);
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  EXPECT_EQ(failures(got), std::vector<std::string>{});
}

TEST(ClientAsync, ConcurrentRequestsAllComplete) {
  testsupport::TempDir dir("client_test");
  CollectorProcess collector({"--write-ca", (dir / "ca.pem"), "--quiet"});
  auto client = newClient(configFor(collector.url(), (dir / "ca.pem")));
  ASSERT_TRUE(client);
  constexpr int kRequests = 40;
  Outcomes outcomes;
  const Client::Body batch = bodyOf(EncodeEvents(sampleBatch()));
  for (int i = 0; i < kRequests; ++i)
    clientLoop().Start(i % 4 == 0 ? client->SendHeartbeat() : client->SendEvents(batch),
                       outcomes.add());
  const auto got = outcomes.waitFor(kRequests);
  ASSERT_EQ(got.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(failures(got), std::vector<std::string>{});
  // Each outcome came back on the loop of the coroutine that awaited it.
  EXPECT_EQ(outcomes.threads(), std::set<std::thread::id>{clientLoop().threadId()});
  EXPECT_EQ(collector.Terminate(), "received 60 events 10 heartbeats");
}

// However many batches are due at once, only a few requests (and so
// connections and TLS sessions) run at a time; the rest wait their turn.
TEST(ClientAsync, FewRequestsRunAtOnce) {
  SlowAnswers answers(100ms);
  RawServer server(answers.Handler());
  auto client = newClient(configFor(server.url()));
  ASSERT_TRUE(client);
  constexpr int kRequests = 16;
  ASSERT_NO_FATAL_FAILURE(sendAllAtOnce(*client, kRequests));
  EXPECT_LE(answers.most.load(), Client::kMaxActiveRequests);
  EXPECT_GE(answers.most.load(), 2);
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kRequests));
}

// Requests that wait for a slot get one in the order they were made. One of
// the first window's two slots stays taken, so the waiting requests pass one
// at a time through the other and reach the server in the order in which
// they got it. (Heartbeats share the slots but are no samples of the link:
// the window stays as it is.)
TEST(ClientAsync, WaitingRequestsGoInTheOrderTheyCame) {
  static_assert(Client::kMinActiveRequests == 2);
  HoldingServer holding;
  auto client = newClient(configFor(holding.server().url()));
  ASSERT_TRUE(client);
  Outcomes outcomes;
  const auto send = [&](std::string body) {
    clientLoop().Start(client->SendHeartbeat(bodyOf(std::move(body))), outcomes.add());
  };
  for (int i = 1; i <= 2; ++i) send(cat("[\"hold", i, "\"]"));
  ASSERT_TRUE(holding.WaitForRequests(2));
  std::vector<std::string> want;
  for (int i = 1; i <= 8; ++i) {
    want.push_back(cat("[\"wait", i, "\"]"));
    send(want.back());
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(holding.server().requests().size(), 2u);  // all slots taken

  holding.ReleaseUpTo(1);
  EXPECT_EQ(outcomes.waitFor(9).size(), 9u);
  std::vector<std::string> got;
  for (const auto& req : holding.server().requests())
    if (req.body.starts_with("[\"wait")) got.push_back(req.body);
  EXPECT_EQ(got, want);

  holding.ReleaseUpTo(2);
  const auto all = outcomes.waitFor(10);
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(failures(all), std::vector<std::string>{});
}

// The caller's stop (terminal cancellation, as main emits at shutdown) ends a
// request at once, whether it runs or waits for a slot, and leaves the others
// alone.
TEST(ClientAsync, StoppedRequestsEndAtOnce) {
  HoldingServer holding;
  // Far beyond the test's waits: only the stop can end these requests.
  auto client = newClient(configFor(holding.server().url()), {.requestTimeout = 1h});
  ASSERT_TRUE(client);
  // Heartbeats, which leave the window as it is: kMinActiveRequests slots.
  const auto hold = [&](int i) { return client->SendHeartbeat(bodyOf(cat("[\"hold", i, "\"]"))); };
  Outcomes held, stopped;
  for (int i = 1; i <= 2; ++i) clientLoop().Start(hold(i), held.add());
  ASSERT_TRUE(holding.WaitForRequests(2));
  // Both slots are taken: this one is stopped while it waits for one.
  boost::asio::cancellation_signal stopWaiting;
  clientLoop().Start(client->SendHeartbeat(bodyOf("[\"wait\"]")), stopped.add(),
                     stopWaiting.slot());
  // Time for the request to reach the queue of requests waiting for a slot.
  std::this_thread::sleep_for(100ms);
  clientLoop().RunOnLoop([&] { stopWaiting.emit(boost::asio::cancellation_type::terminal); });
  const auto waiting = stopped.waitFor(1);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].kind, SendOutcome::Kind::kTransport);
  EXPECT_EQ(waiting[0].Text(),
            cat("Post \"", holding.server().url(), "/v1/heartbeat\": context canceled"));
  EXPECT_EQ(held.count(), 0u);
  EXPECT_EQ(holding.server().requests().size(), 2u);

  // This one is stopped while it waits for its answer.
  boost::asio::cancellation_signal stopRunning;
  holding.ReleaseUpTo(1);
  ASSERT_EQ(held.waitFor(1).size(), 1u);
  clientLoop().Start(hold(9), stopped.add(), stopRunning.slot());
  ASSERT_TRUE(holding.WaitForRequests(3));
  clientLoop().RunOnLoop([&] { stopRunning.emit(boost::asio::cancellation_type::terminal); });
  const auto both = stopped.waitFor(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].Text(),
            cat("Post \"", holding.server().url(), "/v1/heartbeat\": context canceled"));
  // The second holder still gets its answer, and the stopped requests took
  // no slot with them: two new ones run at once.
  holding.ReleaseUpTo(2);
  ASSERT_EQ(held.waitFor(2).size(), 2u);
  for (int i = 0; i < Client::kMinActiveRequests; ++i) clientLoop().Start(hold(5), held.add());
  EXPECT_TRUE(holding.WaitForRequests(5));
  holding.ReleaseUpTo(5);
  const auto all = held.waitFor(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(failures(all), std::vector<std::string>{});
}

// Answers that take long while the loop only waits for them let more
// requests run at once, never more than the maximum; the window that allows
// them is what the client tells the batcher.
TEST(ClientAsync, MoreRequestsRunWhileAnswersTakeLong) {
  SlowAnswers answers(200ms);
  RawServer server(answers.Handler());
  auto client = newClient(configFor(server.url()));
  ASSERT_TRUE(client);
  Client::InFlight before, after;
  clientLoop().RunOnLoop([&] { before = client->InFlightLimits(); });
  EXPECT_EQ(before.requests, Client::kMinActiveRequests);
  EXPECT_EQ(before.bytes, Client::kBaseBytesInFlight);

  constexpr int kRequests = 48;
  ASSERT_NO_FATAL_FAILURE(sendAllAtOnce(*client, kRequests));
  EXPECT_GT(answers.most.load(), Client::kBaseActiveRequests);
  EXPECT_LE(answers.most.load(), Client::kMaxActiveRequests);
  clientLoop().RunOnLoop([&] { after = client->InFlightLimits(); });
  EXPECT_GT(after.requests, Client::kBaseActiveRequests);
  EXPECT_LE(after.requests, Client::kMaxActiveRequests);
}

// A collector that serves one request at a time, however many are due: the
// client keeps two at the collector (one served, one waiting behind it),
// never more, and the others wait their turn in the agent, holding no
// connection. Slow answers too (a collector far away that serves one at a
// time), which the window would otherwise take for a far link. (Answers in
// a few milliseconds would not show it: a slow build of the client sends
// the next request only once the collector has served the one before.)
TEST(ClientAsync, OneRequestAtATimeIsWhatASerialCollectorGets) {
  for (const char* delay : {"30", "100"}) {
    SCOPED_TRACE(delay);
    testsupport::TempDir dir("client_test");
    CollectorProcess collector(
        {"--write-ca", (dir / "ca.pem"), "--quiet", "--serial", "--delay-ms", delay});
    auto client = newClient(configFor(collector.url(), (dir / "ca.pem")));
    ASSERT_TRUE(client);
    // Waves of batches, as a burst that the batcher hands on.
    for (int wave = 0; wave < 3; ++wave) ASSERT_NO_FATAL_FAILURE(sendAllAtOnce(*client, 12));
    Client::InFlight after;
    clientLoop().RunOnLoop([&] { after = client->InFlightLimits(); });
    EXPECT_EQ(after.requests, Client::kMinActiveRequests);
    collector.Terminate();
    const auto most = collector.WaitForLines("most requests at once: ", 1);
    ASSERT_EQ(most.size(), 1u);
    EXPECT_EQ(most[0], "most requests at once: 2");
  }
}

// While the window lets many requests run, the connections that answers
// close together free stay for the requests after them, though fewer run
// for a moment: the later waves of a burst to a slow collector dial no new
// connections (each would be a handshake, costly on a router's CPU).
TEST(ClientAsync, LaterWavesOfABurstDialNoNewConnections) {
  testsupport::TempDir dir("client_test");
  CollectorProcess collector({"--write-ca", (dir / "ca.pem"), "--quiet", "--delay-ms", "100",
                              "--delay-per-mb-ms", "3000"});
  auto client = newClient(configFor(collector.url(), (dir / "ca.pem")));
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(sendAllAtOnce(*client, 48));  // the window grows
  Client::InFlight grown;
  clientLoop().RunOnLoop([&] { grown = client->InFlightLimits(); });
  ASSERT_GT(grown.requests, 10);
  // Two large batches (answered after some 3 s) run beside the waves, so
  // the client never goes quiet.
  std::string large = "[";
  for (int i = 0; i < 10000; ++i)
    large += (i ? ",{\"n\":\"" : "{\"n\":\"") + std::string(90, 'x') + "\"}";
  large += "]";
  const Client::Body largeBody = bodyOf(large);
  Outcomes slow;
  for (int i = 0; i < 2; ++i) clientLoop().Start(client->SendEvents(largeBody), slow.add());
  const auto handshakes = [&] {
    std::uint64_t n = 0;
    clientLoop().RunOnLoop([&] { n = client->Handshakes(); });
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(sendAllAtOnce(*client, 8));
  const std::uint64_t afterFirstWave = handshakes();
  for (int wave = 0; wave < 4; ++wave) ASSERT_NO_FATAL_FAILURE(sendAllAtOnce(*client, 8));
  EXPECT_EQ(handshakes(), afterFirstWave);
  const auto both = slow.waitFor(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(failures(both), std::vector<std::string>{});
}

// A kept-alive connection is closed between requests once it is
// kMaxConnLifetime old, so that the next request's handshake checks the
// collector's certificate again; each handshake is counted.
TEST(ClientAsync, ConnectionsAreCheckedAgainAfterTheirLifetime) {
  testsupport::TempDir dir("client_test");
  CollectorProcess collector({"--write-ca", (dir / "ca.pem"), "--quiet"});
  auto client = newClient(configFor(collector.url(), (dir / "ca.pem")));
  ASSERT_TRUE(client);
  // The pool reads the lifetime on the agent's clock, and has no timer on it.
  boost::asio::io_context noTimers;
  testsupport::TestClock clock(noTimers);
  const auto handshakesAfterOne = [&] {
    sendAllAtOnce(*client, 1);
    std::uint64_t n = 0;
    clientLoop().RunOnLoop([&] { n = client->Handshakes(); });
    return n;
  };
  EXPECT_EQ(handshakesAfterOne(), 1u);
  EXPECT_EQ(handshakesAfterOne(), 1u);  // kept alive
  clock.Advance(kMaxConnLifetime - 1min);
  EXPECT_EQ(handshakesAfterOne(), 1u);
  clock.Advance(1min);
  EXPECT_EQ(handshakesAfterOne(), 2u);  // closed before this request, dialled anew
  EXPECT_EQ(handshakesAfterOne(), 2u);
}

// Requests hold what they use: the client may go while they run or wait, on
// the loop or on another thread, and they still end with their outcomes.
TEST(ClientAsync, RequestsOutliveTheClient) {
  for (const bool onLoop : {false, true}) {
    SCOPED_TRACE(onLoop ? "dropped on the loop by a request's caller"
                        : "dropped on another thread");
    HoldingServer holding;
    auto client = newClient(configFor(holding.server().url()));
    ASSERT_TRUE(client);
    Client& c = *client;
    Outcomes outcomes;
    if (onLoop) {
      // The first request's caller owns the client and lets it go once its
      // outcome has come, on the loop's thread, while the others still run
      // or wait.
      const auto owner = [](std::unique_ptr<Client> owned) -> boost::asio::awaitable<SendOutcome> {
        SendOutcome first = co_await owned->SendEvents(bodyOf("[\"hold1\"]"));
        owned.reset();
        co_return first;
      };
      clientLoop().Start(owner(std::move(client)), outcomes.add());
    } else {
      clientLoop().Start(c.SendEvents(bodyOf("[\"hold1\"]")), outcomes.add());
    }
    ASSERT_TRUE(holding.WaitForRequests(1));
    // The first window's second slot.
    clientLoop().Start(c.SendEvents(bodyOf("[\"hold2\"]")), outcomes.add());
    ASSERT_TRUE(holding.WaitForRequests(2));
    for (int i = 0; i < 6; ++i) clientLoop().Start(c.SendHeartbeat(), outcomes.add());
    if (!onLoop) client.reset();
    holding.ReleaseUpTo(1);
    // The first request and the six heartbeats through its slot.
    EXPECT_EQ(outcomes.waitFor(7).size(), 7u);
    holding.ReleaseUpTo(2);
    const auto got = outcomes.waitFor(8);
    EXPECT_EQ(got.size(), 8u);
    EXPECT_EQ(failures(got), std::vector<std::string>{});
    EXPECT_EQ(holding.server().requests().size(), 8u);
  }
}

// Requests still pending when their loop ends are abandoned with it: their
// callers hear nothing, and what they held (connections included) is freed.
// Under ASan this also checks that nothing is used after it has gone.
TEST(ClientAsync, EndingTheLoopAbandonsPendingRequests) {
  for (const bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client dropped before the loop ends" : "loop stopped first");
    RawServer silent([](const RawServer::Request&) { return silence(); });
    std::atomic<int> called{0};
    {
      auto loop = std::make_unique<testsupport::ClientLoop>();
      auto client = newClient(configFor(silent.url()), {}, *loop);
      ASSERT_TRUE(client);
      for (int i = 0; i < 10; ++i)
        loop->Start(client->SendHeartbeat(), [&](SendOutcome) { ++called; });
      const auto slots = static_cast<size_t>(Client::kMinActiveRequests);
      for (int i = 0; i < 500 && silent.requests().size() < slots; ++i)
        std::this_thread::sleep_for(10ms);
      ASSERT_EQ(silent.requests().size(), slots);
      if (clientFirst) {
        client.reset();
        loop.reset();
      } else {
        loop->Stop();
        client.reset();
        loop.reset();
      }
    }
    EXPECT_EQ(called, 0);
    for (int i = 0; i < 1000 && silent.closedConnections() < Client::kMinActiveRequests; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(silent.closedConnections(), Client::kMinActiveRequests);
  }
}

// ---------------------------------------------------------------------------
// The delivery window, as plain code on the test's clock

using WindowTime = DeliveryWindow::TimePoint;
constexpr std::size_t kWindowBatch = 64 * 1024;

// A link as the window sees it. A collector that serves many requests at
// once: each round, as many batches as the window allows (its requests, and
// its bytes: the batch that passes them is the last) or as the source
// offers start one after the other, and each is answered `answer` after its
// start, `perExtra` later for each request that started before it in the
// round (an agent's loop or a collector that slows with the load). One that
// serves one request at a time: each round, it answers the oldest request,
// `answer` after the one before, and the window is topped up at once (a
// request gets the slot that an answer frees), so the requests under way
// queue there.
struct Link {
  std::chrono::milliseconds answer;
  bool oneAtATime = false;
  bool accepts = true;
  int offered = 1000;  // batches the source has for each round
  std::size_t batch = kWindowBatch;
  std::chrono::milliseconds perExtra{0};
  double loopBusy = 0;  // the share of each request's time the agent's loop was busy
};

struct Driven {
  DeliveryWindow window;
  WindowTime now{std::chrono::hours(1)};
  std::deque<DeliveryWindow::Start> queued;  // at a collector that serves one at a time

  int room(const Link& link) const {
    const Client::InFlight l = window.limits(now);
    const int byBytes = static_cast<int>((l.bytes + link.batch - 1) / link.batch);
    return std::min({l.requests, byBytes, link.offered});
  }
  Client::InFlight run(const Link& link, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      if (link.oneAtATime) {
        while (static_cast<int>(queued.size()) < room(link))
          queued.push_back(window.started(now, static_cast<int>(queued.size()) + 1));
        now += link.answer;
        if (link.accepts) window.accepted(queued.front(), link.batch, now, link.loopBusy);
        queued.pop_front();
        continue;
      }
      const int n = room(link);
      std::vector<DeliveryWindow::Start> starts;
      for (int i = 0; i < n; ++i) starts.push_back(window.started(now, i + 1));
      const WindowTime begin = now;
      for (int i = 0; i < n; ++i) {
        now = begin + link.answer + link.perExtra * i;
        if (link.accepts)
          window.accepted(starts[static_cast<std::size_t>(i)], link.batch, now, link.loopBusy);
      }
    }
    return window.limits(now);
  }
};

// The bytes: the batches of the requests that run and kReadyBatches more.
constexpr std::size_t bytesFor(int requests, std::size_t batch = kWindowBatch) {
  return (static_cast<std::size_t>(requests) + DeliveryWindow::kReadyBatches) * batch;
}
constexpr Client::InFlight kFirst{Client::kMinActiveRequests, bytesFor(Client::kMinActiveRequests)};
constexpr Client::InFlight kNear{Client::kBaseActiveRequests,
                                 bytesFor(Client::kBaseActiveRequests)};
constexpr Client::InFlight kMost{Client::kMaxActiveRequests, bytesFor(Client::kMaxActiveRequests)};

TEST(DeliveryWindow, SizedByTrying) {
  struct Case {
    const char* name;
    Link link;
    int rounds;
    Client::InFlight want;
  };
  const Case cases[] = {
      {"nothing answered yet", {100ms}, 0, kFirst},
      {"fast answers (a collector nearby): the base limit", {2ms}, 50, kNear},
      {"fast answers from a collector that serves one request at a time", {1ms, true}, 50, kFirst},
      {"slow answers from a collector that serves one request at a time",
       {100ms, true},
       50,
       kFirst},
      {"a source that offers one batch at a time", {100ms, false, true, 1}, 50, kFirst},
      {"an outage: no answer accepted", {15000ms, false, false}, 20, kFirst},
      // From 2: the second ran beside the first, +2.
      {"100 ms answers, after one round trip", {100ms}, 1, {4, bytesFor(4)}},
      // The second to the fourth ran beside at least half of the window.
      {"100 ms answers, after two", {100ms}, 2, {10, bytesFor(10)}},
      {"100 ms answers: up to the maximum", {100ms}, 4, kMost},
      {"100 ms answers: the maximum holds", {100ms}, 50, kMost},
      {"100 ms answers to a source that offers 6 batches a round trip",
       {100ms, false, true, 6},
       20,
       {14, bytesFor(14)}},  // within twice what is in use, and two more
      // 300 KB batches: the bytes follow the batches, within the maximum.
      // The bytes let 11 start together: twice that, and two more.
      {"slow answers to large batches: the bytes reach their maximum",
       {50ms, false, true, 1000, 300000},
       20,
       {24, Client::kMaxBytesInFlight}},
      {"large batches, one at a time: two of them under way",
       {50ms, true, true, 1000, 300000},
       20,
       {2, bytesFor(2, 300000)}},
      // Answers 10 ms later per request beside them: the growth stops at
      // seven.
      {"answers that grow with the requests stop the growth",
       {100ms, false, true, 1000, kWindowBatch, 10ms},
       50,
       {7, bytesFor(7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driven d;
    const Client::InFlight got = d.run(c.link, c.rounds);
    EXPECT_EQ(got.requests, c.want.requests);
    EXPECT_EQ(got.bytes, c.want.bytes);
  }
}

// An outage neither grows the window nor shrinks it, however long: once the
// collector answers again delivery resumes at the size the last healthy
// answers found, and the answers after it size it anew.
TEST(DeliveryWindow, ResumesAtTheSizeOfTheLastHealthyPeriod) {
  Driven d;
  const Link far{100ms};
  ASSERT_EQ(d.run(far, 4).requests, kMost.requests);
  Link outage = far;
  outage.accepts = false;
  outage.answer = 15000ms;
  for (int i = 0; i < 5; ++i) {
    const Client::InFlight got = d.run(outage, 1);
    EXPECT_EQ(got.requests, kMost.requests);
    EXPECT_EQ(got.bytes, kMost.bytes);
  }
  d.now += std::chrono::hours(2);
  EXPECT_EQ(d.window.limits(d.now).requests, kMost.requests);
  // The collector now serves one request at a time: the third answer is the
  // first to have waited for two before it, and brings the window down to
  // two.
  EXPECT_EQ(d.run({100ms, true}, 2).requests, kMost.requests);
  EXPECT_EQ(d.run({100ms, true}, 1).requests, kFirst.requests);
  EXPECT_EQ(d.run({100ms, true}, 20).requests, kFirst.requests);
}

// Answers that grow while the agent's loop was busy for most of their time
// were made late by the loop (a slow CPU), not by the collector: they
// shrink nothing, and the requests under way keep the loop at work. With a
// loop that mostly waited, the same answers shrink the window.
TEST(DeliveryWindow, ALoopThatIsTheLimitShrinksNothing) {
  struct Case {
    const char* name;
    double loopBusy;
    bool shrinks;
  };
  const Case cases[] = {
      {"a loop that mostly waits", 0.2, true},
      {"a loop busy for half the time", DeliveryWindow::kBusyLoop, true},
      {"a loop busy for most of the time", 0.8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driven d;
    ASSERT_EQ(d.run({100ms}, 4).requests, kMost.requests);
    Link late{100ms};
    late.perExtra = 10ms;
    late.loopBusy = c.loopBusy;
    const int got = d.run(late, 20).requests;
    if (c.shrinks)
      EXPECT_LT(got, kMost.requests);
    else
      EXPECT_EQ(got, kMost.requests);
  }
}

// A collector is nearby when the batches that carry the load are answered
// fast: a small batch (the rest of a burst that a tick cut) answered in a
// few milliseconds by a collector that takes 50 ms over the large ones
// leaves the window where those put it.
TEST(DeliveryWindow, ASmallBatchAnsweredFastMakesNoCollectorNear) {
  Driven d;
  const Link large{50ms, false, true, 1000, 300000};
  const int before = d.run(large, 20).requests;
  ASSERT_GT(before, Client::kBaseActiveRequests);
  d.window.accepted(d.window.started(d.now, 2), 20000, d.now + 3ms);
  d.now += 3ms;
  EXPECT_EQ(d.window.limits(d.now).requests, before);
  EXPECT_EQ(d.run(large, 5).requests, before);
  // Large batches answered fast are a collector nearby.
  EXPECT_EQ(d.run({3ms, false, true, 1000, 300000}, 5).requests, Client::kBaseActiveRequests);
}

// A collector far away that comes near (or the other way) moves the window
// within a few answers.
TEST(DeliveryWindow, FollowsACollectorThatMoves) {
  Driven d;
  ASSERT_EQ(d.run({100ms}, 4).requests, kMost.requests);
  // Fast answers for the next kEstimateWindow: the shortest answer is near.
  EXPECT_EQ(d.run({2ms}, 1).requests, kNear.requests);
  d.now += DeliveryWindow::kEstimateWindow;
  EXPECT_EQ(d.run({100ms}, 4).requests, kMost.requests);
}

// ---------------------------------------------------------------------------
// The outcome

TEST(ClientOutcome, TextOfEachKind) {
  using Kind = SendOutcome::Kind;
  const auto outcome = [](Kind kind, unsigned status, std::string reason, std::string url,
                          std::string cause) {
    SendOutcome o;
    o.kind = kind;
    o.path = "/v1/events";
    o.status = status;
    o.reason = std::move(reason);
    o.url = std::move(url);
    o.cause = std::move(cause);
    return o;
  };
  struct Case {
    std::string name;
    SendOutcome outcome;
    std::string want;
  };
  const Case cases[] = {
      {"accepted", outcome(Kind::kAccepted, 202, "", "", ""), ""},
      {"refused", outcome(Kind::kRefused, 503, "Busy", "", ""),
       "/v1/events: server returned 503 Busy"},
      {"refused without a reason", outcome(Kind::kRefused, 503, "", "", ""),
       "/v1/events: server returned 503"},
      {"transport", outcome(Kind::kTransport, 0, "", "http://h/v1/events", "EOF"),
       "Post \"http://h/v1/events\": EOF"},
      {"time-out", outcome(Kind::kTimeout, 0, "", "http://h/v1/events", ""),
       cat("Post \"http://h/v1/events\": ", kTimeoutCause)},
      {"internal error", outcome(Kind::kTransport, 0, "", "", "internal error: boom"),
       "internal error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.Text(), c.want);
    EXPECT_EQ(c.outcome.Accepted(), c.want.empty());
  }
}

TEST(ClientOutcome, FieldsOfEachKind) {
  using Kind = SendOutcome::Kind;
  RawServer accepting([](const RawServer::Request&) {
    return answer("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
  });
  RawServer busy([](const RawServer::Request&) {
    return answer("HTTP/1.1 503 Busy  now\r\nContent-Length: 0\r\n\r\n");
  });
  RawServer terse([](const RawServer::Request&) {
    return answer("HTTP/1.1 429\r\nContent-Length: 0\r\n\r\n");
  });
  RawServer silent([](const RawServer::Request&) { return silence(); });
  RawServer hangsUp([](const RawServer::Request&) { return answer("", true); });
  struct Case {
    std::string name, serverURL;
    bool heartbeat;
    Kind kind;
    unsigned status;
    std::string reason, url, cause;
  };
  const Case cases[] = {
      {"accepted", accepting.url(), false, Kind::kAccepted, 202, "", "", ""},
      {"refused, reason as sent", busy.url(), true, Kind::kRefused, 503, "Busy  now", "", ""},
      {"refused without a reason", terse.url(), false, Kind::kRefused, 429, "", "", ""},
      {"no answer", hangsUp.url(), false, Kind::kTransport, 0, "", hangsUp.url() + "/v1/events",
       "EOF"},
      {"bad URL", "ftp://127.0.0.1:1", true, Kind::kTransport, 0, "",
       "ftp://127.0.0.1:1/v1/heartbeat", "unsupported protocol scheme \"ftp\""},
      {"time-out", silent.url(), false, Kind::kTimeout, 0, "", silent.url() + "/v1/events", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(configFor(c.serverURL), {.requestTimeout = 1s});
    ASSERT_TRUE(client);
    const SendOutcome got = c.heartbeat ? testsupport::sendHeartbeatSync(*client)
                                        : testsupport::sendEventsSync(*client, sampleBatch());
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.path, c.heartbeat ? "/v1/heartbeat" : "/v1/events");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.cause, c.cause);
  }
}

// ---------------------------------------------------------------------------
// The collector's own behaviour, which the demo and other tests rely on

TEST(Collector, PrintsEventsHeartbeatsAndRawBodies) {
  testsupport::TempDir dir("client_test");
  CollectorProcess collector(
      {"--write-ca", (dir / "ca.pem"), "--api-key", "key-1", "--raw", (dir / "raw.log")});
  auto client = newClient(configFor(collector.url(), (dir / "ca.pem")));
  ASSERT_TRUE(client);
  EXPECT_EQ(sendEvents(*client), "");
  EXPECT_EQ(sendHeartbeat(*client), "");
  // Lines are re-serialised: the escapes of the wire form are decoded.
  EXPECT_EQ(
      collector.WaitForLines("event ", 2),
      (std::vector<std::string>{
          "event "
          "{\"Channel\":\"test\",\"msg\":\"a<b&c\xEF\xBF\xBD\",\"n\":-5,\"tags\":[\"x\",\"y\"]}",
          "event {\"agent.id\":\"agent-7\"}"}));
  EXPECT_EQ(collector.WaitForLines("heartbeat ", 1),
            (std::vector<std::string>{R"(heartbeat {"agent.id":"agent-7","agent.os":"openwrt"})"}));
  EXPECT_EQ(collector.Terminate(), "received 2 events 1 heartbeats");
  EXPECT_EQ(testsupport::readFileText(dir / "raw.log"),
            cat("/v1/events ", EncodeEvents(sampleBatch()), "\n/v1/heartbeat ",
                EncodeHeartbeat("agent-7", "openwrt"), "\n"));
}

TEST(Collector, FaultInjection) {
  testsupport::TempDir dir("client_test");
  const std::string outage = (dir / "outage");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string apiKey;
    bool outageFile;
    std::string wantEvents, wantHeartbeat;
  };
  const Case cases[] = {
      {"wrong API key",
       {"--api-key", "right"},
       "key-1",
       false,
       "/v1/events: server returned 401 Unauthorized",
       "/v1/heartbeat: server returned 401 Unauthorized"},
      {"--status 500",
       {"--status", "500"},
       "",
       false,
       "/v1/events: server returned 500 Internal Server Error",
       ""},
      {"--status 299", {"--status", "299"}, "", false, "", ""},
      {"--fail-rate 1",
       {"--fail-rate", "1"},
       "",
       false,
       "/v1/events: server returned 503 Service Unavailable",
       ""},
      {"--fail-while-exists, file present",
       {"--fail-while-exists", outage},
       "",
       true,
       "/v1/events: server returned 503 Service Unavailable",
       "/v1/heartbeat: server returned 503 Service Unavailable"},
      {"--fail-while-exists, file absent", {"--fail-while-exists", outage}, "", false, "", ""},
      {"--delay-ms beyond the time-out",
       {"--delay-ms", "3000"},
       "",
       false,
       cat("Post \"URL/v1/events\": ", kTimeoutCause),
       cat("Post \"URL/v1/heartbeat\": ", kTimeoutCause)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(outage);
    if (c.outageFile) writeIn(dir, "outage", "");
    auto args = c.args;
    args.push_back("--plain");
    CollectorProcess collector(args);
    Config cfg = configFor(collector.url());
    if (!c.apiKey.empty()) cfg.APIKey = c.apiKey;
    auto client = newClient(cfg, {.requestTimeout = 1s});
    ASSERT_TRUE(client);
    const auto expand = [&](std::string text) {
      if (auto p = text.find("URL"); p != std::string::npos) text.replace(p, 3, collector.url());
      return text;
    };
    EXPECT_EQ(sendEvents(*client), expand(c.wantEvents));
    EXPECT_EQ(sendHeartbeat(*client), expand(c.wantHeartbeat));
  }
}

}  // namespace
}  // namespace agent
