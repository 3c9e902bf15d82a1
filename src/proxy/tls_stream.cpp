#include "proxy/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "proxy/deferred_verify.h"
#include "proxy/platform_verify.h"
#include "proxy/socket_send.h"

namespace brenvo::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kCloseNotifyLimit{5};

// The BIO under every TLS connection. Writes go straight to the socket
// through SendNow: OpenSSL's own socket BIO writes with write(2), which
// raises SIGPIPE when the gateway has reset the connection.
// Reads come from the connection's read-ahead and never touch the socket:
// an empty read-ahead asks the caller to receive, an end of stream reads as
// one, and a failed receive as a failed read.

template <typename Transport>
Transport& transportOf(BIO* bio) {
  return *static_cast<Transport*>(BIO_get_data(bio));
}

template <typename Transport>
int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  Transport& transport = transportOf<Transport>(bio);
  const SendResult sent = SendNow(transport.socket, {data, static_cast<std::size_t>(size)});
  if (sent.full) {
    BIO_set_retry_write(bio);
    return -1;
  }
  if (sent.error) {
    transport.last_failure = sent.error;
    return -1;
  }
  return static_cast<int>(sent.bytes);
}

template <typename Transport>
int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  Transport& transport = transportOf<Transport>(bio);
  if (!transport.received.Empty()) return static_cast<int>(transport.received.Take(data, static_cast<std::size_t>(size)));
  if (transport.last_failure) return -1;
  if (transport.end_of_stream) return 0;
  BIO_set_retry_read(bio);
  return -1;
}

long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

template <typename Transport>
const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brenvo socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite<Transport>);
      BIO_meth_set_read(m, bioRead<Transport>);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

std::string openSslReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "TLS protocol error";
}

// The platform's words for why a TLS call failed, as specific as OpenSSL
// makes them: the certificate problem for a failed verification, the
// socket's error for a broken connection.
std::string describeFailure(SSL* ssl, int ssl_error, const error_code& io_failure) {
  switch (ssl_error) {
    case SSL_ERROR_SSL: {
      std::string reason = openSslReason(ERR_peek_error());
      // The platform's verifier leaves the nearest OpenSSL code as the
      // verify result, but its own words say more.
      if (std::string refusal = PlatformRefusal(ssl); !refusal.empty()) return reason + ": " + refusal;
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) reason += std::string(": ") + X509_verify_cert_error_string(verify);
      return reason;
    }
    case SSL_ERROR_SYSCALL:
      if (io_failure) return LowerFirst(io_failure.message());
      if (unsigned long code = ERR_peek_error(); code != 0) return openSslReason(code);
      return "connection closed by the gateway";
    case SSL_ERROR_ZERO_RETURN:
      return "connection closed by the gateway";
    default:
      return "TLS error " + std::to_string(ssl_error);
  }
}

error_code errorOf(int ssl_error, const error_code& io_failure) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (ssl_error == SSL_ERROR_SYSCALL && io_failure) return io_failure;
  if (ssl_error == SSL_ERROR_SYSCALL) return asio::error::eof;
  return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

bool wantsIo(int ssl_error) { return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE; }

bool isFatal(int ssl_error) { return ssl_error == SSL_ERROR_SSL || ssl_error == SSL_ERROR_SYSCALL; }

}  // namespace

bool TlsStream::ReadAhead::Empty() const { return begin_ == end_; }

template <std::predicate MoreWaiting>
std::span<char> TlsStream::ReadAhead::Space(MoreWaiting&& more_waiting) {
  begin_ = end_ = 0;
  space_ = buffer_.Space(std::forward<MoreWaiting>(more_waiting));
  return space_;
}

void TlsStream::ReadAhead::Received(std::size_t bytes) {
  buffer_.Used(bytes);
  end_ = bytes;
}

std::size_t TlsStream::ReadAhead::Take(char* out, std::size_t size) {
  const std::size_t n = std::min(size, end_ - begin_);
  if (n > 0) std::memcpy(out, space_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<std::unique_ptr<TlsStream>> TlsStream::Client(asio::ip::tcp::socket socket, SSL_CTX* ctx,
                                                     const std::string& server_name) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return Error("cannot make the socket non-blocking: " + LowerFirst(ec.message()));
  const BIO_METHOD* method = socketBioMethod<Transport>();
  SSL* ssl = method != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr) return Error("cannot create a TLS connection: " + openSslReason(ERR_get_error()));
  BIO* bio = BIO_new(method);
  if (bio == nullptr || SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 ||
      SSL_set1_host(ssl, server_name.c_str()) != 1) {
    std::string reason = openSslReason(ERR_get_error());
    BIO_free(bio);
    SSL_free(ssl);
    return Error("cannot set up the TLS connection: " + reason);
  }
  SSL_set_bio(ssl, bio, bio);  // the SSL owns the BIO from here
  SSL_set_connect_state(ssl);
  auto stream = std::unique_ptr<TlsStream>(new TlsStream(std::move(socket), ssl));
  BIO_set_data(bio, &stream->transport_);
  return stream;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL* ssl)
    : socket_(std::move(socket)), ssl_(ssl), transport_{socket_.native_handle(), {}, false, {}} {}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  Abort();
}

asio::awaitable<error_code> TlsStream::waitFor(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ && !receiving_) co_return co_await receive();
  // The writer can want to read only while the reader already receives
  // (renegotiation is refused, TLS 1.3 never asks): it waits for the same
  // bytes, which the reader's receive then hands to OpenSSL.
  auto what = ssl_error == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
  auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> TlsStream::receive() {
  // Asio receives at once while the last receive filled its buffer, and
  // otherwise waits for the socket first: no receive that can only fail.
  std::span<char> space = transport_.received.Space([this] {
    error_code unknown;
    return socket_.available(unknown) > 0 && !unknown;
  });
  receiving_ = true;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  receiving_ = false;
  transport_.received.Received(n);
  if (ec == asio::error::eof) {
    transport_.end_of_stream = true;  // OpenSSL tells a close-notify from a bare end
    co_return error_code{};
  }
  if (ec) transport_.last_failure = ec;
  co_return ec;
}

asio::awaitable<Error> TlsStream::Handshake() {
  for (;;) {
    ERR_clear_error();
    int result = SSL_connect(ssl_);
    if (result == 1) {
      handshake_done_ = true;
      co_return Error{};
    }
    int ssl_error = SSL_get_error(ssl_, result);
    if (ssl_error == SSL_ERROR_WANT_RETRY_VERIFY) {
      // The chain is being judged on a verification thread; the next
      // SSL_connect applies the verdict.
      if (!verdict_wait_) verdict_wait_ = std::make_shared<asio::steady_timer>(socket_.get_executor());
      if (!co_await AwaitDeferredVerdict(ssl_, verdict_wait_)) {
        co_return Error(LowerFirst(make_error_code(asio::error::operation_aborted).message()));
      }
      continue;
    }
    if (!wantsIo(ssl_error)) {
      failed_ = isFatal(ssl_error);
      std::string reason = describeFailure(ssl_, ssl_error, transport_.last_failure);
      ERR_clear_error();
      co_return Error(reason);
    }
    if (error_code ec = co_await waitFor(ssl_error)) co_return Error(LowerFirst(ec.message()));
  }
}

asio::awaitable<IoResult> TlsStream::Read(std::span<char> buffer) {
  std::size_t got = 0;
  for (;;) {
    // With nothing received and nothing left to decrypt, OpenSSL could only
    // ask for more, after taking its 16 KiB record buffer for the wait. An
    // idle connection waits without it: handshake messages after the
    // handshake (session tickets) leave the buffer taken, so it is given
    // back here, which OpenSSL does only when no record is in it.
    if (!somethingToRead()) {
      if (got > 0) co_return IoResult{got, {}};
      SSL_free_buffers(ssl_);
      // Straight to the receive, unless the writer is receiving: one frame
      // fewer for every idle connection.
      error_code ec = receiving_ ? co_await waitFor(SSL_ERROR_WANT_READ) : co_await receive();
      if (ec) co_return IoResult{0, ec};
    }
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buffer.data() + got, buffer.size() - got, &n) == 1) {
      got += n;
      if (got == buffer.size()) co_return IoResult{got, {}};
      continue;
    }
    int ssl_error = SSL_get_error(ssl_, 0);
    if (!wantsIo(ssl_error)) {
      failed_ = failed_ || isFatal(ssl_error);
      ERR_clear_error();
      co_return IoResult{got, errorOf(ssl_error, transport_.last_failure)};
    }
    // Everything already received is decrypted: hand it on before waiting.
    if (got > 0) co_return IoResult{got, {}};
    if (error_code ec = co_await waitFor(ssl_error)) co_return IoResult{0, ec};
  }
}

bool TlsStream::somethingToRead() {
  return !transport_.received.Empty() || SSL_has_pending(ssl_) == 1 || transport_.end_of_stream ||
         transport_.last_failure;
}

bool TlsStream::HasBytesWaiting() {
  if (SSL_has_pending(ssl_) == 1 || !transport_.received.Empty()) return true;
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

asio::awaitable<IoResult> TlsStream::Write(std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) == 1) {
      done += n;
      continue;
    }
    int ssl_error = SSL_get_error(ssl_, 0);
    if (!wantsIo(ssl_error)) {
      failed_ = failed_ || isFatal(ssl_error);
      ERR_clear_error();
      co_return IoResult{done, errorOf(ssl_error, transport_.last_failure)};
    }
    if (error_code ec = co_await waitFor(ssl_error)) co_return IoResult{done, ec};
  }
  co_return IoResult{done, {}};
}

asio::awaitable<error_code> TlsStream::CloseWrite() {
  using asio::experimental::awaitable_operators::operator||;
  if (close_notify_sent_ || failed_ || !handshake_done_) co_return error_code{};
  auto deadline = std::chrono::steady_clock::now() + kCloseNotifyLimit;
  for (;;) {
    ERR_clear_error();
    // The first SSL_shutdown only sends; a second one would wait for the
    // gateway's close-notify and swallow its data, so it is never called.
    int result = SSL_shutdown(ssl_);
    if (result >= 0) {
      close_notify_sent_ = true;
      co_return error_code{};
    }
    int ssl_error = SSL_get_error(ssl_, result);
    if (!wantsIo(ssl_error)) {
      failed_ = failed_ || isFatal(ssl_error);
      ERR_clear_error();
      co_return errorOf(ssl_error, transport_.last_failure);
    }
    asio::steady_timer timer(socket_.get_executor(), deadline);
    auto outcome = co_await (waitFor(ssl_error) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return asio::error::timed_out;
    if (error_code ec = std::get<0>(outcome)) co_return ec;
  }
}

void TlsStream::Close() {
  if (handshake_done_ && !close_notify_sent_ && !failed_ && socket_.is_open()) {
    ERR_clear_error();
    // One attempt: the alert fits an empty socket buffer, and a full one
    // means the peer is not reading anyway.
    if (SSL_shutdown(ssl_) >= 0) close_notify_sent_ = true;
    ERR_clear_error();
  }
  Abort();
}

void TlsStream::CancelWaits() {
  error_code ignored;
  socket_.cancel(ignored);
  if (verdict_wait_) verdict_wait_->cancel();
}

void TlsStream::Abort() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace brenvo::proxy
