// A small collector server for the demo and the end-to-end tests. It accepts
// POST /v1/events (a JSON array) and POST /v1/heartbeat over HTTPS (or plain
// HTTP with --plain), prints one line per received event or heartbeat, and
// can inject faults: fixed status codes, outages toggled by a file, random
// refusals, delays (fixed, or in proportion to the body as a collector's
// parsing takes), one request answered at a time, and redirect chains. Run
// with --help for the options.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// With this token co_await returns the error code as part of a tuple and does not throw, so a
// client that hangs up is handled by a plain if.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One line for a person from a heartbeat that carries the agent's status
// (heartbeat_status): what it shipped, what waits, when it last delivered and
// its last error. Empty for a plain heartbeat.
std::string statusSummary(const json::object& hb) {
  // The delivery object is what marks a status heartbeat. Keys such as "agent.id" are single flat
  // names with a dot in them, not paths into nested objects.
  const auto* delivery = hb.if_contains("delivery");
  if (delivery == nullptr || !delivery->is_object()) return "";
  // A missing member or one that is not an integer counts as 0, so an incomplete heartbeat still
  // gives a line. Boost.JSON parses an integer as int64 if it fits and as uint64 above that, hence
  // the two cases.
  const auto number = [](const json::value* v) -> std::int64_t {
    if (v == nullptr) return 0;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    return 0;
  };
  const auto text = [](const json::value* v) -> std::string {
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const json::object& d = delivery->as_object();
  // A full line reads: a1: logread shipped 12, suricata shipped 3, pending 0 events, last delivery
  // 5 s ago. A source without an object of its own in the heartbeat is left out.
  std::string out = text(hb.if_contains("agent.id")) + ":";
  for (const char* source : {"logread", "suricata"}) {
    const auto* s = hb.if_contains(source);
    if (s == nullptr || !s->is_object()) continue;
    out += std::string(" ") + source + " shipped " +
           std::to_string(number(s->as_object().if_contains("shipped"))) + ",";
  }
  out += " pending " + std::to_string(number(d.if_contains("pending_events"))) + " events";
  const std::int64_t last = number(d.if_contains("last_accepted"));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // last_accepted is in seconds since the Unix epoch, and 0 or a missing value means no delivery
  // so far. The max turns a negative age, from an agent whose clock runs ahead of this one, into
  // 0.
  out += last == 0 ? ", nothing delivered yet"
                   : ", last delivery " + std::to_string(std::max<std::int64_t>(now - last, 0)) +
                         " s ago";
  if (std::string err = text(d.if_contains("last_error")); !err.empty())
    out += ", last error: " + err;
  return out;
}

// Filled by parseOptions and then left unchanged; Collector keeps its own copy. An empty text, a
// zero or an unset status means that the feature is off.
struct Options {
  std::string listen = "127.0.0.1:8443";
  bool plain = false;
  std::string certFile, keyFile, writeCA;
  std::string apiKey;
  std::string rawFile;
  std::optional<unsigned> status;
  std::string failWhileExists;
  double failRate = 0;
  unsigned delayMs = 0;
  unsigned delayPerMBMs = 0;
  bool serial = false;
  unsigned redirects = 0;
  bool quiet = false;
  bool totals = false;
};

constexpr char kUsage[] =
    "usage: collector [options]\n"
    "  --listen HOST:PORT        address to listen on (default 127.0.0.1:8443; port 0 picks one)\n"
    "  --plain                   speak plain HTTP instead of HTTPS\n"
    "  --cert FILE --key FILE    TLS certificate (chain) and key in PEM; default: a fresh\n"
    "                            self-signed EC certificate for IP:127.0.0.1 and DNS:localhost\n"
    "  --write-ca FILE           write the generated certificate in PEM (for ca_cert_path)\n"
    "  --api-key KEY             require \"Authorization: Bearer KEY\" (401 otherwise)\n"
    "  --raw FILE                append \"<path> <body>\" of each accepted request to FILE\n"
    "  --status CODE             answer every events request with CODE\n"
    "  --fail-while-exists PATH  answer 503 to events and heartbeats while PATH exists\n"
    "  --fail-rate P             answer this fraction (0..1) of events requests with 503\n"
    "  --delay-ms N              wait N milliseconds before each answer\n"
    "  --delay-per-mb-ms N       and N more milliseconds per 1 000 000 bytes of its body\n"
    "                            (as a collector that parses what it gets)\n"
    "  --serial                  answer one request at a time, the others waiting in turn\n"
    "  --redirect N              answer each POST with N chained 307 redirects first\n"
    "  --quiet                   do not print events and heartbeats, only count them\n"
    "  --totals                  print \"total <n> events\" after each accepted events request\n"
    "Prints \"listening on <url>\" at start, \"event <json>\" per event, \"heartbeat <json>\"\n"
    "per heartbeat, and on SIGINT or SIGTERM \"most requests at once: <k>\" (received and\n"
    "not yet answered) and \"received <n> events <m> heartbeats\".\n";

// Exits with 2, where fatal exits with 1, so a script can tell a wrong command line from a failure
// with files, TLS or the socket. Callers rely on neither returning.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "collector: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "collector: %s\n", message.c_str());
  std::exit(1);
}

unsigned parseUnsigned(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // Empty text would parse as 0, and strtoul accepts "-1" by wrapping it, so both are refused
  // explicitly. "80x" fails because end stops at the x. errno is cleared beforehand because
  // strtoul sets it on overflow but does not reset it on success. The upper bound keeps the cast
  // lossless where long has 64 bits.
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xffffffffUL || text[0] == '-')
    usageError(option + ": not a number: " + text);
  return static_cast<unsigned>(v);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the value, so the loop's own step then passes over it. Each call consumes an
    // argument, so an option must call it just once.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--listen") {
      o.listen = value();
    } else if (arg == "--plain") {
      o.plain = true;
    } else if (arg == "--cert") {
      o.certFile = value();
    } else if (arg == "--key") {
      o.keyFile = value();
    } else if (arg == "--write-ca") {
      o.writeCA = value();
    } else if (arg == "--api-key") {
      o.apiKey = value();
    } else if (arg == "--raw") {
      o.rawFile = value();
    } else if (arg == "--status") {
      const unsigned code = parseUnsigned(arg, value());
      if (code < 100 || code > 999) usageError("--status: not a status code");
      o.status = code;
    } else if (arg == "--fail-while-exists") {
      o.failWhileExists = value();
    } else if (arg == "--fail-rate") {
      const std::string text = value();
      char* end = nullptr;
      o.failRate = std::strtod(text.c_str(), &end);
      // strtod also reads "nan". Both comparisons are false for it, so the negated form rejects
      // it, where a test for below 0 or above 1 would let it through.
      if (text.empty() || *end != '\0' || !(o.failRate >= 0 && o.failRate <= 1))
        usageError("--fail-rate: not a fraction between 0 and 1: " + text);
    } else if (arg == "--delay-ms") {
      o.delayMs = parseUnsigned(arg, value());
    } else if (arg == "--delay-per-mb-ms") {
      o.delayPerMBMs = parseUnsigned(arg, value());
    } else if (arg == "--serial") {
      o.serial = true;
    } else if (arg == "--redirect") {
      o.redirects = parseUnsigned(arg, value());
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--totals") {
      o.totals = true;
    } else {
      usageError("unknown option " + arg);
    }
  }
  // The two results differ exactly when one of the pair was given without the other.
  if (o.certFile.empty() != o.keyFile.empty()) usageError("--cert and --key go together");
  if (!o.writeCA.empty() && !o.certFile.empty())
    usageError("--write-ca only writes a generated certificate");
  return o;
}

// ---------------------------------------------------------------------------
// TLS set-up

std::string opensslError(const std::string& what) {
  // Takes the oldest entry from the thread's OpenSSL error queue; the text stays "unknown error"
  // if the queue is empty.
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return what + ": " + buf;
}

// A self-signed P-256 certificate for 127.0.0.1 and localhost, valid for a
// year; it is its own root, so an agent trusts it through ca_cert_path.
void generateCertificate(ssl::context& ctx, const std::string& writeCA) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fatal(opensslError("generating key"));
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that permits the
  // extensions added below.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial is encoded in 16 bytes; DER would otherwise put a zero byte
  // in front to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past lets a client whose clock is somewhat slow accept the certificate
  // at once.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_set_pubkey(cert, key);
  // This pointer refers to the name inside cert, so the entries go straight into the certificate
  // and name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("openwrt-agent test collector"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is a copy of the subject, so the entries have to be complete by now. Equal names
  // are what make the certificate its own root.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // cert serves as both issuer and subject. The "hash" extension is computed from its public key,
  // which therefore has to be set before the loop.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let the certificate stand as the root of its own chain. Clients
  // compare the host they connect to with the subject alternative name, so reaching the collector
  // by another address fails that check unless --cert supplies a matching certificate.
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
  };
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) fatal(opensslError("certificate extension"));
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above, so changes to cert belong before
  // this call. It returns the signature's size, and 0 on failure, hence no comparison with 1.
  if (X509_sign(cert, key, EVP_sha256()) == 0) fatal(opensslError("signing certificate"));
  if (SSL_CTX_use_certificate(ctx.native_handle(), cert) != 1)
    fatal(opensslError("using certificate"));
  if (SSL_CTX_use_PrivateKey(ctx.native_handle(), key) != 1) fatal(opensslError("using key"));
  if (!writeCA.empty()) {
    FILE* f = std::fopen(writeCA.c_str(), "w");
    if (f == nullptr) fatal("--write-ca " + writeCA + ": " + std::strerror(errno));
    PEM_write_X509(f, cert);
    // Buffered output may not reach the disk until fclose, so its result can reveal a full disk.
    if (std::fclose(f) != 0) fatal("--write-ca " + writeCA + ": " + std::strerror(errno));
  }
  // The TLS context took its own references to the certificate and the key, so these calls release
  // just the ones created here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

void loadCertificate(ssl::context& ctx, const Options& o) {
  // The file must begin with the server's own certificate, followed by any intermediate ones.
  if (SSL_CTX_use_certificate_chain_file(ctx.native_handle(), o.certFile.c_str()) != 1)
    fatal(opensslError("--cert " + o.certFile));
  if (SSL_CTX_use_PrivateKey_file(ctx.native_handle(), o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    fatal(opensslError("--key " + o.keyFile));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    fatal(opensslError("--key does not match --cert"));
}

// ---------------------------------------------------------------------------
// Serving

void printLine(const std::string& line) {
  // stdout is normally fully buffered when it goes to a pipe or a file. The flush lets a script
  // that waits for a line see it at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One instance serves the connections together, and its counters, queue and raw file are their
// shared state. It has no locks because main runs the io_context on a single thread; coroutines
// can interleave just where they suspend at a co_await.
class Collector {
 public:
  Collector(asio::io_context& ioc, Options options)
      : ioc_(ioc), o_(std::move(options)), rng_(std::random_device{}()) {
    if (!o_.rawFile.empty()) {
      // Opened for appending, so a restarted collector adds to the records of earlier runs.
      raw_ = std::fopen(o_.rawFile.c_str(), "a");
      if (raw_ == nullptr) fatal("--raw " + o_.rawFile + ": " + std::strerror(errno));
    }
  }
  ~Collector() {
    if (raw_ != nullptr) std::fclose(raw_);
  }

  std::uint64_t events() const { return events_; }
  std::uint64_t heartbeats() const { return heartbeats_; }
  int mostAtOnce() const { return mostAtOnce_; }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream);

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  asio::awaitable<Response> answer(const Request& req);
  // answer() after the delays, and with --serial after the requests before.
  asio::awaitable<Response> answerInTurn(const Request& req);
  Response reply(const Request& req, unsigned status, std::string body,
                 const char* contentType = "text/plain");

  asio::io_context& ioc_;
  const Options o_;
  std::mt19937_64 rng_;
  std::FILE* raw_ = nullptr;
  std::uint64_t events_ = 0;
  std::uint64_t heartbeats_ = 0;
  int open_ = 0, mostAtOnce_ = 0;  // requests received and not yet answered
  // --serial: whether one is being answered, and the others' turns in order.
  bool answering_ = false;
  // The queue and the waiting coroutine each hold the timer, so popping it does not destroy it
  // before that coroutine has resumed.
  std::deque<std::shared_ptr<asio::steady_timer>> turns_;
};

Collector::Response Collector::reply(const Request& req, unsigned status, std::string body,
                                     const char* contentType) {
  Response res;
  res.version(req.version());
  res.result(status);
  // Beast would send "<unknown-status>" for codes it does not know.
  if (http::int_to_status(status) == http::status::unknown)
    res.reason("status code " + std::to_string(status));
  res.set(http::field::server, "openwrt-agent-collector");
  res.set(http::field::content_type, contentType);
  // Follows version() because the meaning depends on it: HTTP/1.1 keeps a connection open by
  // default and HTTP/1.0 closes it.
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

// Which redirect of a chain a target is: "?hop=N" at the end of the URL.
unsigned hopOf(std::string_view target) {
  // A target without the marker is hop 0, the client's first request; "/v1/events?hop=2" gives 2,
  // and text that is not a number gives 0.
  const auto q = target.find("?hop=");
  if (q == std::string_view::npos) return 0;
  return static_cast<unsigned>(
      std::strtoul(std::string(target.substr(q + 5)).c_str(), nullptr, 10));
}

asio::awaitable<Collector::Response> Collector::answerInTurn(const Request& req) {
  // Counted before any waiting, so requests queued by --serial or held by a delay are part of the
  // peak.
  mostAtOnce_ = std::max(mostAtOnce_, ++open_);
  if (o_.serial && answering_) {
    // A timer set to the latest possible time does not expire by itself; cancel() ends the wait.
    // The resulting error arrives in the tuple and is ignored.
    auto turn = std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max());
    turns_.push_back(turn);
    co_await turn->async_wait(kTuple);  // cancelled when its turn comes
  }
  answering_ = true;
  // Counted in microseconds so that small bodies still get their share. With --delay-ms 50,
  // --delay-per-mb-ms 200 and a body of 500000 bytes it is 50000 + 100000, or 150 ms. The delay
  // falls within the request's turn, so under --serial the delays of waiting requests add up.
  const auto delay = std::chrono::microseconds(std::uint64_t{o_.delayMs} * 1000 +
                                               req.body().size() * o_.delayPerMBMs / 1000);
  if (delay.count() > 0) {
    asio::steady_timer timer(ioc_, delay);
    co_await timer.async_wait(kTuple);
  }
  Response res = co_await answer(req);
  --open_;
  // When someone is waiting, answering_ stays true through the handover. cancel() just schedules
  // the waiter to resume, and a request arriving before that would otherwise find the collector
  // idle and jump the queue.
  if (turns_.empty()) {
    answering_ = false;
  } else {
    turns_.front()->cancel();
    turns_.pop_front();
  }
  co_return res;
}

asio::awaitable<Collector::Response> Collector::answer(const Request& req) {
  // The order of the checks decides which answer wins: 404, 405, 401, the file outage, redirects,
  // and then --status and --fail-rate, which apply to events alone. Nothing is counted, printed or
  // written to the raw file until they have passed.
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool isEvents = path == "/v1/events";
  if (!isEvents && path != "/v1/heartbeat") co_return reply(req, 404, "not found\n");
  if (req.method() != http::verb::post) {
    auto res = reply(req, 405, "method not allowed\n");
    res.set(http::field::allow, "POST");
    co_return res;
  }
  // The header must match exactly, including the word Bearer and its one space; a missing header
  // compares as empty and gets 401.
  if (!o_.apiKey.empty() && req[http::field::authorization] != "Bearer " + o_.apiKey)
    co_return reply(req, 401, "unauthorized\n");
  // Looked up for each request, so creating or deleting the file starts or ends the outage while
  // the collector runs.
  if (!o_.failWhileExists.empty() && std::filesystem::exists(o_.failWhileExists))
    co_return reply(req, 503, "outage\n");
  // With --redirect 2 the first request is sent to ?hop=1, that one to ?hop=2, and there 2 < 2 is
  // false, so it is processed. The key is checked on each hop, since that test comes earlier.
  if (const unsigned hop = hopOf(target); hop < o_.redirects) {
    auto res = reply(req, 307, "");
    res.set(http::field::location, std::string(path) + "?hop=" + std::to_string(hop + 1));
    co_return res;
  }
  unsigned status = 200;
  if (isEvents) {
    if (o_.status) status = *o_.status;
    // The draw lies in [0, 1), so a rate of 1 refuses each request. A hit replaces the code from
    // --status.
    if (o_.failRate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < o_.failRate)
      status = 503;
  }
  // A --status below 300, such as 202, goes on: the body is still parsed and counted, and the code
  // is used in the final reply.
  if (status >= 300) co_return reply(req, status, "refused\n");

  boost::system::error_code ec;
  json::value doc = json::parse(req.body(), ec);
  if (ec) co_return reply(req, 400, "bad JSON: " + ec.message() + "\n");
  if (isEvents ? !doc.is_array() : !doc.is_object())
    co_return reply(req, 400, isEvents ? "expected a JSON array\n" : "expected a JSON object\n");
  // The exact body first, so that whoever sees the printed lines finds it.
  if (raw_ != nullptr) {
    std::string line(path);
    line += ' ';
    line += req.body();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), raw_);
    std::fflush(raw_);
  }
  std::string body;
  if (isEvents) {
    for (const auto& event : doc.as_array()) {
      ++events_;
      if (!o_.quiet) printLine("event " + json::serialize(event));
    }
    // accepted is the number in this request, while the total printed next runs over the life of
    // the process.
    body = "{\"accepted\":" + std::to_string(doc.as_array().size()) + "}";
    if (o_.totals) printLine("total " + std::to_string(events_) + " events");
  } else {
    ++heartbeats_;
    if (!o_.quiet) {
      printLine("heartbeat " + json::serialize(doc));
      if (std::string summary = statusSummary(doc.as_object()); !summary.empty())
        printLine("status " + summary);
    }
    body = "{\"ok\":true}";
  }
  co_return reply(req, status, std::move(body), "application/json");
}

template <class Stream>
asio::awaitable<void> Collector::serve(Stream& stream) {
  // Lives outside the loop because a read may already take in bytes of the next request on the
  // connection; a new buffer per round would lose them. The parser handles a single message and so
  // is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Raises Beast's default limit of 1 MB for requests to 64 MiB. A larger body makes reading
    // fail, and the connection then ends without an answer.
    parser.body_limit(64 * 1024 * 1024);
    // The header is read by itself so that "Expect: 100-continue" can be answered before the body
    // is awaited. An error here includes the ordinary case of a client closing an idle connection.
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (hec) co_return;
    // curl asks before sending larger bodies; without an answer it waits a
    // second first.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      auto [cec, cn] = co_await http::async_write(stream, proceed, kTuple);
      if (cec) co_return;
    }
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    Request req = parser.release();
    // answerInTurn keeps a reference to req across its waits, so req has to stay in this frame
    // until the answer is back. The next request on this connection is read after this one's
    // response is sent.
    Response res = co_await answerInTurn(req);
    const bool keepAlive = res.keep_alive();
    auto [wec, written] = co_await http::async_write(stream, res, kTuple);
    if (wec || !keepAlive) co_return;
  }
}

// Takes over the socket and runs until the connection ends; a null tls means plain HTTP. collector
// and tls are borrowed and must outlast the session.
asio::awaitable<void> session(Collector& collector, tcp::socket socket, ssl::context* tls) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (tls == nullptr) {
    beast::tcp_stream stream(std::move(socket));
    co_await collector.serve(stream);
    // Closing the sending side tells the client that no more data follows the last response.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await collector.serve(stream);
  // Limits the TLS closing exchange to two seconds; a client that does not reply to it would
  // otherwise keep this coroutine waiting.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

asio::awaitable<void> acceptLoop(Collector& collector, tcp::acceptor& acceptor, ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // Each connection gets its own coroutine, so a slow client or a long delay does not hold up
    // accepting others. A failed accept is retried above unless the acceptor was closed or
    // cancelled.
    asio::co_spawn(acceptor.get_executor(), session(collector, std::move(socket), tls),
                   asio::detached);
  }
}

tcp::endpoint parseListen(const std::string& text) {
  // Searches from the right because an IPv6 address has colons of its own: "[::1]:8443" splits
  // into [::1] and 8443, and the brackets are then removed. The host must be a numeric address;
  // "localhost:8443" is refused, as no name lookup is done.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) usageError("--listen: expected HOST:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) usageError("--listen: not an IP address: " + host);
  const unsigned port = parseUnsigned("--listen", text.substr(colon + 1));
  if (port > 65535) usageError("--listen: bad port");
  return {address, static_cast<unsigned short>(port)};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  asio::io_context ioc(1);

  // Stays null with --plain, which is how session tells the two modes apart. The sessions use the
  // bare pointer, so it is declared here to live until run() has returned.
  std::unique_ptr<ssl::context> tls;
  if (!options.plain) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    if (options.certFile.empty())
      generateCertificate(*tls, options.writeCA);
    else
      loadCertificate(*tls, options);
  }

  const tcp::endpoint endpoint = parseListen(options.listen);
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec still holds the first failure when it
  // is reported. reuse_address lets a restarted collector bind while connections of the previous
  // run are still timing out.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fatal("listen " + options.listen + ": " + ec.message());

  Collector collector(ioc, options);
  // Asks the socket for its address because port 0 lets the system choose one. The line is printed
  // after listen() succeeded, so a script that has read it can connect.
  const auto local = acceptor.local_endpoint();
  const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                   : local.address().to_string();
  printLine(std::string("listening on ") + (options.plain ? "http://" : "https://") + host + ":" +
            std::to_string(local.port()));

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Prints the totals and then stops the loop without waiting for open connections; requests still
  // in progress get no answer. The references it captures are valid because main stays in run()
  // until then.
  signals.async_wait([&](const boost::system::error_code& sec, int) {
    if (sec) return;
    printLine("most requests at once: " + std::to_string(collector.mostAtOnce()));
    printLine("received " + std::to_string(collector.events()) + " events " +
              std::to_string(collector.heartbeats()) + " heartbeats");
    ioc.stop();
  });
  asio::co_spawn(ioc, acceptLoop(collector, acceptor, tls.get()), asio::detached);
  ioc.run();
  return 0;
}
