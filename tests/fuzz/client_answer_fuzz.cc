// The collector client against a peer that answers anything. The input is a
// list of raw answers separated by "--8<--\n"; a peer on 127.0.0.1 reads each
// request the client sends (the first and every redirect or retry) and
// answers it with the next one, then closes the connection. An odd first
// byte makes the request a heartbeat. An input that starts with "~" (taken
// off) is a flood: the peer writes each answer again and again, up to 1 MiB
// (an endless "100 Continue", say).
// Properties: the client neither crashes nor hangs, every request ends with
// an outcome within its time limit whatever the peer sends, and the
// outcome's fields agree with its kind (a 101 is a refusal).
//
// The client follows Location headers wherever they point, so this program
// lets it reach loopback only: host names are not resolved and connections
// to any other address are refused (see getaddrinfo and connect below).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/client/client.h"
#include "agents/common/event/event.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/client_sync.h"

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  struct addrinfo numeric {};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, res);
}

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  bool loopback = false;
  if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (addr != nullptr && addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  }
  if (!loopback) {
    errno = ENETUNREACH;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_connect, fd, addr, len));
}

namespace {

constexpr std::string_view kSeparator = "--8<--\n";
constexpr size_t kFloodBytes = 1 << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(2);

// Waits up to `ms` for the descriptor to be readable; false on time-out.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

class Peer {
 public:
  Peer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len))
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { run(); }).detach();
  }

  std::uint16_t port() const { return port_; }

  void SetAnswers(std::deque<std::string> answers, bool flood = false) {
    std::lock_guard lock(m_);
    answers_ = std::move(answers);
    flood_ = flood;
  }

 private:
  void run() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  // Reads one request (head, then Content-Length bytes), answers, closes.
  void serve(int c) {
    std::string req;
    size_t headEnd = std::string::npos;
    size_t want = 0;
    char buf[16384];
    for (;;) {
      if (headEnd != std::string::npos && req.size() >= headEnd + want) break;
      if (!readable(c, 2000)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = req.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        const size_t cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd)
          want = std::strtoul(req.c_str() + cl + 16, 0, 10);
      }
    }
    std::string answer;
    bool flood = false;
    {
      std::lock_guard lock(m_);
      if (answers_.empty()) return;
      answer = std::move(answers_.front());
      answers_.pop_front();
      flood = flood_;
    }
    const size_t total =
        flood && !answer.empty() ? std::max(answer.size(), kFloodBytes) : answer.size();
    for (size_t done = 0; done < total;) {
      const size_t at = done % answer.size();
      ssize_t n = ::send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
  }

  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::deque<std::string> answers_;
  bool flood_ = false;
};

struct Setup {
  Peer peer;
  testsupport::ClientLoop loop;
  std::unique_ptr<agent::Client> client;
  std::vector<agent::Event> batch;

  Setup() {
    agent::Config cfg;
    cfg.ServerURL = "http://127.0.0.1:" + std::to_string(peer.port());
    cfg.APIKey = "fuzz-key";
    cfg.AgentID = "fuzz";
    auto c = agent::Client::NewClient(loop.executor(), cfg, "OpenWrt",
                                      {.requestTimeout = kRequestTimeout});
    if (!c) std::abort();
    client = std::move(*c);
    agent::Event e = agent::NewEvent("OpenWRTLogread", "logread");
    e.Set("message", "fuzz");
    batch.push_back(std::move(e));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;  // lives as long as the process
  std::string_view input = agent::fuzz::asText(data, size);
  const bool heartbeat = !input.empty() && (input[0] & 1);
  const bool flood = input.starts_with('~');
  if (flood) input.remove_prefix(1);

  std::deque<std::string> answers;
  for (;;) {
    const size_t sep = input.find(kSeparator);
    answers.emplace_back(input.substr(0, sep));
    if (sep == std::string_view::npos) break;
    input.remove_prefix(sep + kSeparator.size());
  }
  setup->peer.SetAnswers(std::move(answers), flood);

  using Kind = agent::SendOutcome::Kind;
  const auto start = std::chrono::steady_clock::now();
  const agent::SendOutcome out = heartbeat
                                     ? testsupport::sendHeartbeatSync(*setup->client)
                                     : testsupport::sendEventsSync(*setup->client, setup->batch);
  // Far more than a request's own work: only a limit that did not hold
  // takes this long.
  agent::fuzz::require(std::chrono::steady_clock::now() - start < kRequestTimeout * 3,
                       "the time limit did not hold", input);
  const std::string text = out.Text();
  agent::fuzz::require(out.Accepted() == text.empty(), "a failure without a message", input);
  agent::fuzz::require(out.path == (heartbeat ? "/v1/heartbeat" : "/v1/events"), "another path",
                       input);
  switch (out.kind) {
    case Kind::kAccepted:
      agent::fuzz::require(out.status < 300, "accepted at 300 or above", input);
      agent::fuzz::require(out.status < 100 || out.status >= 200, "a 1xx answer accepted", input);
      break;
    case Kind::kRefused:
      agent::fuzz::require(out.status >= 300 || out.status == 101, "refused below 300", input);
      agent::fuzz::require(out.note.empty() || (out.status >= 300 && out.status < 400),
                           "a note on what is no redirect", input);
      break;
    case Kind::kTransport:
      agent::fuzz::require(!out.url.empty() && !out.cause.empty(), "no URL or cause", input);
      agent::fuzz::require(!text.starts_with("Post \"\": "), "an empty URL", input);
      agent::fuzz::require(!out.cause.starts_with("internal error"), "an internal error", input);
      break;
    case Kind::kTimeout:
      agent::fuzz::require(!out.url.empty(), "a time-out without a URL", input);
      break;
  }
  setup->peer.SetAnswers({});
  return 0;
}
