#include "agents/common/client/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <climits>

namespace agent {

namespace asio = boost::asio;
using boost::system::error_code;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone; this one sends with MSG_NOSIGNAL, and notes the errno of a
// failed call for the error the operation reports. It answers BIO_CTRL_EOF as
// OpenSSL's socket BIO does, so that OpenSSL itself reports a connection that
// ends without a close_notify (SSL_R_UNEXPECTED_EOF_WHILE_READING, read as
// stream_truncated); the errno-0 fallback in attempt() is for what else may
// end that way.
struct TlsStreamBio {
  static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int result(BIO* bio, ssize_t n, bool reading) {
    BIO_clear_retry_flags(bio);
    if (n >= 0) return static_cast<int>(n);
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
      if (reading)
        BIO_set_retry_read(bio);
      else
        BIO_set_retry_write(bio);
    } else {
      stream(bio).lastErrno_ = e;
    }
    return -1;
  }

  static int write(BIO* bio, const char* data, int size) {
    const ssize_t n =
        ::send(stream(bio).socket_.native_handle(), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n > 0) stream(bio).lastSend_ = TlsStream::SteadyClock::now();
    return result(bio, n, false);
  }

  static int read(BIO* bio, char* data, int size) {
    const ssize_t n =
        ::recv(stream(bio).socket_.native_handle(), data, static_cast<size_t>(size), 0);
    if (n == 0 && size > 0) stream(bio).peerClosed_ = true;
    return result(bio, n, true);
  }

  static long ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_EOF: return stream(bio).peerClosed_ ? 1 : 0;
      default: return 0;
    }
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "agent socket");
      if (made == nullptr) return made;
      BIO_meth_set_write(made, write);
      BIO_meth_set_read(made, read);
      BIO_meth_set_ctrl(made, ctrl);
      return made;
    }();
    return m;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      self_(std::make_shared<TlsStream*>(this)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  const BIO_METHOD* method = TlsStreamBio::method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  ssl_ = bio ? SSL_new(ctx) : nullptr;
  if (ssl_ == nullptr) {
    BIO_free(bio);
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the SSL owns the BIO
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Each read takes what the socket has, up to a record buffer's worth,
  // rather than a record's header and then its body: half the system calls.
  // The reads ask OpenSSL first and wait for the socket only when it wants
  // more, so bytes read ahead are never left waiting for readiness.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

TlsStream::Attempt TlsStream::attempt(Step step, void* data, std::size_t size) {
  Attempt a;
  if (ssl_ == nullptr) {
    a.ec = asio::error::no_memory;
    return a;
  }
  if (step != Step::kHandshake && size == 0) return a;
  // OpenSSL takes an int's worth at a time.
  if (size > INT_MAX) size = INT_MAX;
  ERR_clear_error();
  lastErrno_ = 0;
  int r = 0;
  switch (step) {
    case Step::kHandshake: r = SSL_do_handshake(ssl_); break;
    case Step::kRead: r = SSL_read_ex(ssl_, data, size, &a.bytes); break;
    case Step::kWrite: r = SSL_write_ex(ssl_, data, size, &a.bytes); break;
  }
  if (r == 1) return a;
  a.bytes = 0;
  const int why = SSL_get_error(ssl_, r);
  const unsigned long queued = ERR_get_error();
  switch (why) {
    case SSL_ERROR_WANT_READ: a.next = Attempt::kWantRead; break;
    case SSL_ERROR_WANT_WRITE: a.next = Attempt::kWantWrite; break;
    case SSL_ERROR_ZERO_RETURN: a.ec = asio::error::eof; break;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        a.ec = asio::ssl::error::stream_truncated;
      else
        a.ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      break;
    case SSL_ERROR_SYSCALL:
      if (queued != 0)
        a.ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      else if (lastErrno_ != 0)
        a.ec = error_code(lastErrno_, boost::system::system_category());
      else
        a.ec = asio::ssl::error::stream_truncated;
      break;
    default: a.ec = asio::ssl::error::unspecified_system_error; break;
  }
  return a;
}

void TlsStream::arm() {
  timedOut_ = false;
  if (deadline_ == SteadyClock::time_point::max()) return;
  timer_.expires_at(deadline_);
  timer_.async_wait(
      [alive = std::weak_ptr<TlsStream*>(self_), generation = generation_](const error_code& ec) {
        if (ec) return;
        const std::shared_ptr<TlsStream*> s = alive.lock();
        if (!s || (*s)->generation_ != generation) return;
        (*s)->timedOut_ = true;
        error_code ignored;
        (*s)->socket_.cancel(ignored);
      });
}

bool TlsStream::pastDeadline() const {
  return deadline_ != SteadyClock::time_point::max() && SteadyClock::now() >= deadline_;
}

error_code TlsStream::timeout() { return boost::beast::error::timeout; }

}  // namespace agent
