#pragma once
// A client TLS connection that OpenSSL runs straight on its non-blocking
// socket (internal to agent_client). The loop only waits for the socket to be
// ready, so the connection holds no buffers of its own and no record is
// copied between OpenSSL and the socket. OpenSSL's own record buffers (some
// 17 KiB each way) stay while requests follow each other; with
// SetFrugal(true) they are given back whenever the connection waits to read,
// so that a connection waiting for a far collector's answer costs little
// more than OpenSSL's session state. (Giving them back every time costs an
// allocation and a free per record, which musl's allocator answers with
// madvise calls.)
//
// An AsyncStream for Beast: one read and one write may not run at once (the
// client writes a request, then reads its answer). Every operation fails with
// beast::error::timeout once the time set by expires_at has passed, whether
// or not it has to wait for the socket; errors
// are those of Asio's TLS stream (the SSL category, asio::error::eof for a
// close_notify, asio::ssl::error::stream_truncated for an end without one,
// the system category for the socket). Runs on the socket's executor only.
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

// SSL_free_buffers, which the stream and the pool call whenever a connection
// waits, frees memory that OpenSSL may still use before 3.0.14
// (CVE-2024-4741).
#if OPENSSL_VERSION_NUMBER < 0x300000e0L
#error "the agent needs OpenSSL 3.0.14 or later (SSL_free_buffers, CVE-2024-4741)"
#endif

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace agent {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using SteadyClock = std::chrono::steady_clock;

  // Takes over a connected socket. The connection has no TLS state when
  // OpenSSL could not make it (no memory): see valid().
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool valid() const { return ssl_ != nullptr; }
  SSL* native_handle() const { return ssl_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  void SetFrugal(bool on) { frugal_ = on; }
  // When the socket last took bytes: read where it happens, so that a
  // completion the loop runs late does not move it.
  SteadyClock::time_point LastSend() const { return lastSend_; }

  void expires_at(SteadyClock::time_point t) { deadline_ = t; }
  void expires_never() { deadline_ = SteadyClock::time_point::max(); }

  // Completes with (error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op{self_, Step::kHandshake, nullptr, 0}, token, socket_);
  }
  // Read and write at most the first non-empty buffer of the sequence: a
  // partial transfer, as async_read_some and async_write_some may make.
  // Complete with (error_code, bytes).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = firstNonEmpty<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op{self_, Step::kRead, b.data(), b.size()}, token, socket_);
  }
  // A write that starts with small buffers (Beast hands over a request's
  // head in several pieces) sends them together, as one record: every
  // record costs a system call and its own encryption on both sides.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer b = firstNonEmpty<boost::asio::const_buffer>(buffers);
    if (b.size() < gather_.size()) {
      const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(gather_), buffers);
      b = boost::asio::buffer(gather_.data(), n);
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op{self_, Step::kWrite, const_cast<void*>(b.data()), b.size()}, token, socket_);
  }

 private:
  enum class Step { kHandshake, kRead, kWrite };

  // One call into OpenSSL: done (with bytes or an error), or the socket must
  // first become readable or writable.
  struct Attempt {
    enum { kDone, kWantRead, kWantWrite } next = kDone;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };
  Attempt attempt(Step step, void* data, std::size_t size);

  // The deadline is watched by the timer during each wait for the socket;
  // when it passes, the wait is cancelled and reports a time-out. A timer
  // handler that runs after its wait has ended, or after the stream is gone,
  // does nothing (the generation and the weak pointer).
  void arm();
  void disarm() {
    ++generation_;
    timer_.cancel();
  }
  bool pastDeadline() const;
  static boost::system::error_code timeout();
  // Why a wait for the socket failed with `waited`: the time-out when the
  // deadline cancelled it.
  boost::system::error_code waitFailure(const boost::system::error_code& waited) const {
    return timedOut_ ? timeout() : waited;
  }
  // Frees the record buffers unless they hold bytes.
  void releaseBuffers() { (void)SSL_free_buffers(ssl_); }

  // One operation. It reaches its stream through the stream's weak self
  // pointer, never a plain reference: a stream destroyed while the operation
  // waits (its socket's wait then ends as aborted) is not touched again.
  struct Op {
    Op(const std::shared_ptr<TlsStream*>& stream, Step what, void* buffer, std::size_t length)
        : alive(stream), step(what), data(buffer), size(length) {}

    std::weak_ptr<TlsStream*> alive;
    Step step;
    void* data;
    std::size_t size;
    enum { kStart, kWaiting, kFinished } state = kStart;
    boost::system::error_code ec;
    std::size_t bytes = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      if (state == kFinished) return self.complete(ec, bytes);
      const std::shared_ptr<TlsStream*> held = alive.lock();
      if (!held) return self.complete(boost::asio::error::operation_aborted, 0);
      TlsStream& s = **held;
      if (state == kWaiting) {
        s.disarm();
        if (waited) return self.complete(s.waitFailure(waited), 0);
      }
      // A peer that always has the next bytes ready never lets the stream
      // wait, where the timer would stop it.
      if (state == kStart && s.pastDeadline()) return finish(s, self, timeout(), 0);
      const Attempt a = s.attempt(step, data, size);
      if (a.next != Attempt::kDone) {
        if (s.pastDeadline()) return finish(s, self, timeout(), 0);
        state = kWaiting;
        if (a.next == Attempt::kWantRead && s.frugal_) s.releaseBuffers();
        s.arm();
        s.socket_.async_wait(a.next == Attempt::kWantRead ? boost::asio::socket_base::wait_read
                                                          : boost::asio::socket_base::wait_write,
                             std::move(self));
        return;
      }
      finish(s, self, a.ec, a.bytes);
    }

    // A result found at once is handed over through the executor, as an
    // operation that had to wait would be: Beast's loops would otherwise
    // recurse once per buffered record.
    template <class Self>
    void finish(TlsStream& s, Self& self, boost::system::error_code e, std::size_t n) {
      if (state == kWaiting) return self.complete(e, n);
      state = kFinished;
      ec = e;
      bytes = n;
      boost::asio::post(s.socket_.get_executor(), std::move(self));
    }
  };

  template <class Buffer, class Buffers>
  static Buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  friend struct TlsStreamBio;

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  int lastErrno_ = 0;        // of the socket call that failed last
  bool peerClosed_ = false;  // a read found the end of the stream (BIO_CTRL_EOF)
  SteadyClock::time_point lastSend_{};
  boost::asio::steady_timer timer_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  std::uint64_t generation_ = 0;
  bool timedOut_ = false;
  bool frugal_ = false;
  std::shared_ptr<TlsStream*> self_;
  std::array<char, 1024> gather_;
};

}  // namespace agent
