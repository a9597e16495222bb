#include "agents/common/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "agents/common/file.h"
#include "agents/common/json_writer.h"

namespace agent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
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
constexpr char kTimeoutText[] =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A library's error text, lower-cased at the front the way the
// agent's other messages read ("no such file or directory").
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// An operating-system error's text in the agent's own words (the same with any
// C library); other libraries' errors in their own.
std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return errnoText(ec.value());
  return lowerFirst(ec.message());
}

// ---------------------------------------------------------------------------
// PEM and trust stores

struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::string bytes;
};

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space between characters is ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t word = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                               (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<char>(word >> 16));
    if (pad < 2) out.push_back(static_cast<char>((word >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(word & 0xff));
  }
  return out;
}

// Splits PEM text into its blocks. A block runs from a "-----BEGIN TYPE-----"
// line to the matching "-----END TYPE-----" line; "Key: value" lines right
// after the BEGIN line are headers. Blocks whose content is not valid base64
// are skipped, as is text between blocks.
std::vector<PemBlock> decodePEM(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (true) {
    const size_t begin = data.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    pos = begin + 1;
    if (begin != 0 && data[begin - 1] != '\n') continue;
    size_t lineEnd = data.find('\n', begin);
    if (lineEnd == std::string_view::npos) break;
    std::string_view typeLine =
        trimRight(data.substr(begin + kBegin.size(), lineEnd - begin - kBegin.size()));
    if (!typeLine.ends_with(kDashes)) continue;
    const std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());

    // The matching END line starts a line of its own.
    const size_t contentStart = lineEnd + 1;
    size_t end = contentStart;
    bool found = false;
    while ((end = data.find(kEnd, end)) != std::string_view::npos) {
      if (end == contentStart || data[end - 1] == '\n') {
        found = true;
        break;
      }
      ++end;
    }
    if (!found) break;
    size_t endLineEnd = data.find('\n', end);
    if (endLineEnd == std::string_view::npos) endLineEnd = data.size();
    const std::string_view endLine =
        trimRight(data.substr(end + kEnd.size(), endLineEnd - end - kEnd.size()));
    if (endLine.substr(0, type.size()) != type || endLine.substr(type.size()) != kDashes) continue;

    PemBlock block;
    block.type = std::string(type);
    std::string_view content = data.substr(contentStart, end - contentStart);
    while (!content.empty()) {
      const size_t nl = content.find('\n');
      const std::string_view line = trimRight(content.substr(0, nl));
      if (line.find(':') == std::string_view::npos) break;
      block.hasHeaders = true;
      content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    }
    auto bytes = decodeBase64(content);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    blocks.push_back(std::move(block));
    pos = endLineEnd;
  }
  return blocks;
}

// Adds every header-less CERTIFICATE block of `pem` that parses as X.509 to
// `store`; returns how many were added.
int addPEMCertificates(X509_STORE* store, std::string_view pem) {
  int added = 0;
  for (const PemBlock& block : decodePEM(pem)) {
    if (block.type != "CERTIFICATE" || block.hasHeaders) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
    const auto* end = p + block.bytes.size();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size()));
    if (cert == nullptr) continue;
    if (p == end && X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  return added;
}

// The trusted roots of the host. A statically linked agent cannot count on the
// paths compiled into its TLS library, so the usual places of every common
// Linux distribution (OpenWrt included) are probed: the first bundle file
// that holds certificates, otherwise every file of the certificate
// directories.
X509_STORE* systemRoots() {
  static constexpr const char* kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, OpenWrt
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
      "/etc/ssl/cert.pem",                                  // Alpine, OpenWrt
  };
  static constexpr const char* kDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

  X509_STORE* store = X509_STORE_new();
  for (const char* path : kBundles) {
    auto data = readFile(path);
    if (data && addPEMCertificates(store, *data) > 0) return store;
  }
  for (const char* dirPath : kDirectories) {
    DIR* dir = ::opendir(dirPath);
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = std::string(dirPath) + "/" + name;
      // Hash links point at files of the same directory, which are read anyway.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 &&
            std::string_view(target, static_cast<size_t>(n)).find('/') == std::string_view::npos)
          continue;
      }
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto data = readFile(path)) addPEMCertificates(store, *data);
    }
    ::closedir(dir);
  }
  return store;
}

// ---------------------------------------------------------------------------
// Request targets

struct Target {
  std::string url;  // as given, for messages
  bool tls = false;
  std::string host;  // without brackets; what is dialled and verified
  bool hostIsIP = false;
  std::uint16_t port = 0;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string requestTarget;

  std::string poolKey() const { return cat(tls ? "https://" : "http://", host, "|", port); }
  std::string dialAddress() const {
    const bool v6 = host.find(':') != std::string::npos;
    return cat(v6 ? "[" : "", host, v6 ? "]" : "", ":", port);
  }
};

// Everything the request needs from a URL, or the reason it cannot be used.
std::expected<Target, std::string> parseTarget(std::string url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return std::unexpected(cat("parse error: ", parsed.error().message()));
  const urls::url_view& u = *parsed;
  if (!u.has_scheme()) return std::unexpected(std::string("unsupported protocol scheme \"\""));
  Target t;
  switch (u.scheme_id()) {
    case urls::scheme::http: t.tls = false; break;
    case urls::scheme::https: t.tls = true; break;
    default:
      return std::unexpected(cat("unsupported protocol scheme \"", std::string(u.scheme()), "\""));
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return std::unexpected(std::string("http: no Host in request URL"));
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.hostIsIP = true;
      break;
    case urls::host_type::name: t.host = u.host_name(); break;
    default:
      return std::unexpected(cat("unsupported host \"", std::string(u.encoded_host()), "\""));
  }
  for (char& c : t.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.port = t.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    unsigned long value = 0;
    const std::string_view digits = u.port();
    bool ok = digits.size() <= 5;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (ok) value = std::stoul(std::string(digits));
    if (!ok || value > 65535)
      return std::unexpected(cat("invalid port \":", std::string(digits), "\" after host"));
    t.port = static_cast<std::uint16_t>(value);
  }
  t.hostHeader = std::string(u.encoded_host_and_port());
  t.requestTarget = std::string(u.encoded_path());
  if (t.requestTarget.empty()) t.requestTarget = "/";
  if (u.has_query()) t.requestTarget += cat("?", std::string(u.encoded_query()));
  t.url = std::move(url);
  return t;
}

// The absolute URL that a Location value names, relative to `base`.
std::expected<std::string, std::string> resolveLocation(const std::string& base,
                                                        const std::string& location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref) return std::unexpected(ref.error().message());
  auto baseView = urls::parse_uri(base);
  if (!baseView) return std::unexpected(baseView.error().message());
  urls::url dest;
  auto r = urls::resolve(*baseView, *ref, dest);
  if (!r) return std::unexpected(r.error().message());
  dest.remove_fragment();
  return std::string(dest.buffer());
}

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

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += out.empty() ? n : ", " + n;
  return out;
}

// Why the peer's certificate was not accepted.
std::string verifyFailureText(SSL* ssl, const Target& t) {
  const long code = SSL_get_verify_result(ssl);
  std::string why;
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      why = "certificate signed by unknown authority";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: why = "certificate has expired or is not yet valid"; break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::vector<std::string> dnsNames, ips;
      // A certificate that failed verification is not recorded as the peer's;
      // the chain the server sent starts with it.
      X509* peer = SSL_get0_peer_certificate(ssl);
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
          peer == nullptr && chain && sk_X509_num(chain) > 0)
        peer = sk_X509_value(chain, 0);
      if (peer != nullptr) {
        auto* sans = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
        for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
          const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
          if (name->type == GEN_DNS) {
            const auto* s = name->d.dNSName;
            dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  static_cast<size_t>(ASN1_STRING_length(s)));
          } else if (name->type == GEN_IPADD) {
            const auto* s = name->d.iPAddress;
            const int len = ASN1_STRING_length(s);
            const unsigned char* b = ASN1_STRING_get0_data(s);
            if (len == 4) {
              ips.push_back(asio::ip::make_address_v4(
                                asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]})
                                .to_string());
            } else if (len == 16) {
              asio::ip::address_v6::bytes_type bytes;
              std::memcpy(bytes.data(), b, 16);
              ips.push_back(asio::ip::make_address_v6(bytes).to_string());
            }
          }
        }
        GENERAL_NAMES_free(sans);
      }
      if (t.hostIsIP) {
        why = ips.empty() ? cat("cannot validate certificate for ", t.host,
                                " because it doesn't contain any IP SANs")
                          : cat("certificate is valid for ", joinNames(ips), ", not ", t.host);
      } else {
        why = dnsNames.empty()
                  ? cat("certificate is not valid for any names, but wanted to match ", t.host)
                  : cat("certificate is valid for ", joinNames(dnsNames), ", not ", t.host);
      }
      break;
    }
    default: why = X509_verify_cert_error_string(code);
  }
  return cat("tls: failed to verify certificate: x509: ", why);
}

bool isEOF(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

// The cause text of a failed read or write of an established connection.
std::string ioFailureText(const char* op, const beast::error_code& ec) {
  if (isEOF(ec)) return "EOF";
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return cat("malformed HTTP response: ", ec.message());
  return cat(op, ": ", errorText(ec));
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
  Impl(const Config& cfg, std::string hostOS, X509_STORE* roots)
      : cfg_(cfg), hostOS_(std::move(hostOS)) {
    SSL_CTX* ctx = tls_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cert_store(ctx, roots);  // takes ownership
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
    stopping_ = true;
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    idle_.clear();
  }

  // Called on the I/O thread from inside a handler: the thread leaves run()
  // once the handler returns and then deletes the Impl.
  void orphan() {
    stopping_ = true;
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
                       try {
                         std::rethrow_exception(ex);
                       } catch (const std::exception& e) {
                         err = Error(cat("internal error: ", e.what()));
                       } catch (...) {
                         err = Error("internal error");
                       }
                     }
                     done(std::move(err));
                   });
  }

  // At most kMaxActiveRequests requests run at once; the others wait here in
  // order, holding only their body. During an outage hundreds of batches may
  // be due together, and a router cannot afford a TLS connection (and a
  // handshake) for each.
  asio::awaitable<Error> limited(std::string path, Body body);
  asio::awaitable<Error> post(std::string path, Body body);
  asio::awaitable<std::expected<Answer, std::string>> exchange(const Target& t, Request& req,
                                                               Clock::time_point deadline);
  asio::awaitable<std::expected<std::unique_ptr<Conn>, std::string>> dial(
      const Target& t, Clock::time_point deadline);
  asio::awaitable<void> release(std::unique_ptr<Conn> conn, Parser& parser,
                                Clock::time_point deadline);
  template <class Stream>
  asio::awaitable<beast::error_code> readHead(Stream& s, beast::flat_buffer& buffer, Parser& parser,
                                              std::string& reason);

  std::unique_ptr<Conn> takeIdle(const std::string& key);
  void park(std::unique_ptr<Conn> conn);

  const Config cfg_;
  const std::string hostOS_;
  // Request slots (I/O thread only). Declared before ioc_ so that they outlive
  // the coroutine frames that ioc_ destroys.
  int activeRequests_ = 0;
  std::deque<asio::steady_timer*> waitingForSlot_;
  bool stopping_ = false;
  bool orphaned_ = false;  // I/O thread only
  std::atomic<std::int64_t> timeoutNs_{std::chrono::nanoseconds(kRequestTimeout).count()};
  ssl::context tls_{ssl::context::tls_client};
  asio::io_context ioc_{1};
  // Idle keep-alive connections by scheme, host and port; I/O thread only.
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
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
}

asio::awaitable<std::expected<std::unique_ptr<Conn>, std::string>> Client::Impl::dial(
    const Target& t, Clock::time_point deadline) {
  using Result = std::expected<std::unique_ptr<Conn>, std::string>;
  std::vector<tcp::endpoint> endpoints;
  if (t.hostIsIP) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(t.host, ec);
    if (ec) co_return Result(std::unexpect, cat("dial tcp: invalid address ", t.host));
    endpoints.emplace_back(address, t.port);
  } else {
    // The resolver has no deadline of its own; a timer cancels it.
    auto resolver = std::make_shared<tcp::resolver>(ioc_);
    asio::steady_timer timer(ioc_);
    timer.expires_at(deadline);
    timer.async_wait([resolver](const boost::system::error_code& ec) {
      if (!ec) resolver->cancel();
    });
    auto [ec, results] = co_await resolver->async_resolve(t.host, std::to_string(t.port), kTuple);
    timer.cancel();
    if (ec) {
      if (Clock::now() >= deadline) co_return Result(std::unexpect, kTimeoutText);
      if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
        co_return Result(std::unexpect, cat("dial tcp: lookup ", t.host, ": no such host"));
      co_return Result(std::unexpect, cat("dial tcp: lookup ", t.host, ": ", errorText(ec)));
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
    co_return Result(std::unexpect,
                     cat("dial tcp ", t.dialAddress(), ": connect: ", errorText(ec)));
  }
  boost::system::error_code ignored;
  stream->socket().set_option(tcp::no_delay(true), ignored);
  if (!t.tls) {
    conn->plain = std::move(stream);
    co_return Result(std::move(conn));
  }

  conn->secure = std::make_unique<SecureStream>(std::move(*stream), tls_);
  SSL* ssl = conn->secure->native_handle();
  // Server names travel in SNI; addresses do not (RFC 6066).
  if (!t.hostIsIP) SSL_set_tlsext_host_name(ssl, t.host.c_str());
  if (!cfg_.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (t.hostIsIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, t.host.c_str());
    }
  }
  conn->lowest().expires_at(deadline);
  auto [hec] = co_await conn->secure->async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    std::string why;
    if (hec == beast::error::timeout || Clock::now() >= deadline)
      why = kTimeoutText;
    else if (!cfg_.InsecureSkipVerify && SSL_get_verify_result(ssl) != X509_V_OK)
      why = verifyFailureText(ssl, t);
    else if (isEOF(hec))
      why = "EOF";
    else if (hec.category() == asio::error::get_ssl_category() &&
             ERR_GET_REASON(static_cast<unsigned long>(hec.value())) == SSL_R_WRONG_VERSION_NUMBER)
      why = "tls: first record does not look like a TLS handshake";
    else
      why = cat("tls: handshake failure: ", lowerFirst(hec.message()));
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
  char scratch[8192];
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
    const Target& t, Request& req, Clock::time_point deadline) {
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
      co_return Result(std::unexpect, timedOut ? std::string(kTimeoutText) : ioFailureText(op, ec));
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
  if (activeRequests_ < kMaxActiveRequests) {
    ++activeRequests_;
  } else {
    // Woken by a finishing request, which hands its slot over.
    asio::steady_timer wake(ioc_, asio::steady_timer::time_point::max());
    waitingForSlot_.push_back(&wake);
    co_await wake.async_wait(kTuple);
  }
  struct Slot {
    Impl& impl;
    ~Slot() {
      if (impl.stopping_) return;
      if (impl.waitingForSlot_.empty()) {
        --impl.activeRequests_;
      } else {
        impl.waitingForSlot_.front()->cancel();
        impl.waitingForSlot_.pop_front();
      }
    }
  } slot{*this};
  co_return co_await post(std::move(path), std::move(body));
}

asio::awaitable<Error> Client::Impl::post(std::string path, Body body) {
  std::string url = cfg_.ServerURL + path;
  const auto deadline = Clock::now() + std::chrono::nanoseconds(timeoutNs_.load());
  const auto postError = [](const std::string& u, const std::string& cause) {
    return Error(cat("Post \"", u, "\": ", cause));
  };

  auto first = parseTarget(url);
  if (!first) co_return postError(url, first.error());
  const Target origin = *first;
  Target current = std::move(*first);
  http::verb method = http::verb::post;
  bool withBody = true;

  for (int redirects = 0;; ++redirects) {
    Request req;
    req.method(method);
    req.target(current.requestTarget);
    req.version(11);
    req.set(http::field::host, current.hostHeader);
    req.set(http::field::user_agent, kUserAgent);
    if (withBody) req.content_length(body->size());
    // The key goes only where the first request went, and never from https
    // down to plain http.
    const bool keepAuth =
        current.host == origin.host && current.port == origin.port && (current.tls || !origin.tls);
    if (keepAuth) req.set(http::field::authorization, cat("Bearer ", cfg_.APIKey));
    if (withBody) req.set(http::field::content_type, "application/json");
    req.set(http::field::accept_encoding, "gzip");
    if (withBody) req.body() = {body->data(), body->size()};

    auto answer = co_await exchange(current, req, deadline);
    if (!answer) co_return postError(current.url, answer.error());

    const unsigned status = answer->status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || answer->location.empty()) {
      if (status < 300) co_return Error();
      co_return Error(cat(path, ": server returned ", std::to_string(status),
                          answer->reason.empty() ? "" : " ", answer->reason));
    }

    auto next = resolveLocation(current.url, answer->location);
    if (!next)
      co_return postError(current.url, cat("failed to parse Location header \"", answer->location,
                                           "\": ", next.error()));
    if (redirects == kMaxRedirects)
      co_return postError(*next, cat("stopped after ", kMaxRedirects, " redirects"));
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
  X509_STORE* roots = nullptr;
  if (!cfg.CACertPath.empty()) {
    auto data = readFile(cfg.CACertPath);
    if (!data) return std::unexpected(Error::Wrap("reading ca_cert_path: ", data.error()));
    roots = X509_STORE_new();
    if (addPEMCertificates(roots, *data) == 0) {
      X509_STORE_free(roots);
      return std::unexpected(
          Error(cat("ca_cert_path ", cfg.CACertPath, ": no valid PEM certificates found")));
    }
  } else {
    roots = systemRoots();
  }
  auto impl = std::make_unique<Impl>(cfg, std::move(hostOS), roots);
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
  asio::post(impl_->ioc_, [this, delay, fn = std::move(fn)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(impl_->ioc_, delay);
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
