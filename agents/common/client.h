#pragma once
// The collector client: POSTs batches of events to <server_url>/v1/events and
// heartbeats to <server_url>/v1/heartbeat over HTTPS (or plain HTTP), with the
// API key as a bearer token. All requests run on the client's one I/O thread,
// which also runs the timers that callers schedule with RunAfter, so a pending
// request costs its data, not a thread. The client never retries and never
// logs; callers decide. A status below 300 is success; anything else is an
// Error whose text is "<path>: server returned <status text>" or, when no
// answer came, `Post "<url>": <cause>`.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/config.h"
#include "agents/common/error.h"
#include "agents/common/event.h"

namespace boost::asio {
class io_context;
}

namespace agent {

class Client {
 public:
  using Done = std::function<void(Error)>;
  // An encoded request body, shared by every attempt to send it.
  using Body = std::shared_ptr<const std::string>;

  // Builds the TLS settings and the I/O thread; no network contact. Fails with
  // "reading ca_cert_path: <cause>" or "ca_cert_path <path>: no valid PEM
  // certificates found".
  [[nodiscard]] static std::expected<std::shared_ptr<Client>, Error> NewClient(const Config& cfg,
                                                                               std::string hostOS);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts one request on the I/O thread; `done` runs there with the result.
  // An empty batch succeeds at once without a request.
  void SendEvents(std::shared_ptr<const std::vector<Event>> batch, Done done);
  // The same for a batch already encoded as a JSON array (EncodeEvents).
  void SendEncodedEvents(Body body, Done done);
  void SendHeartbeat(Done done);
  // Runs `fn` on the I/O thread after `delay`.
  void RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn);
  // The I/O thread's context, for work that runs beside the requests (the
  // batcher). That work must not drop the last reference to the client.
  boost::asio::io_context& IOContext();

  // Blocking forms, for tools and tests; never call them on the I/O thread.
  [[nodiscard]] Error SendEventsSync(const std::vector<Event>& batch);
  [[nodiscard]] Error SendHeartbeatSync();

  // Test hook: replaces the 15-second whole-request time-out for requests
  // started after the call.
  void SetRequestTimeoutForTesting(std::chrono::nanoseconds timeout);
  // Test hook: how many clients still have their I/O thread and resources (a
  // client dropped on its own I/O thread frees them a moment later, there).
  static int LiveClientsForTesting();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
