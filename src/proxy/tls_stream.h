#pragma once
// The client side of a TLS connection: OpenSSL driven directly on the
// non-blocking socket, so that one reader and one writer can run at once and
// the write direction can be closed with a lone close-notify.
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "proxy/on_demand_buffer.h"
#include "proxy/relay.h"

namespace brenvo::proxy {

/// A TLS client connection over a connected TCP socket. Every call must come
/// from the socket's executor, which must run on one thread: the reader and
/// the writer share the SSL object without a lock.
class TlsStream final : public halfCloser {
 public:
  /// Binds `socket` to a new SSL of `ctx` that names `server_name` in SNI and
  /// requires a certificate valid for it. Fails only when OpenSSL or the
  /// socket cannot be set up.
  static Result<std::unique_ptr<TlsStream>> Client(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx,
                                                   const std::string& server_name);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  /// Runs the handshake; the error names OpenSSL's reason ("certificate
  /// verify failed: hostname mismatch") or the socket's. Cancelling the
  /// awaiting coroutine ends it with operation_aborted.
  boost::asio::awaitable<Error> Handshake();

  /// Reads at least one byte, then every further byte that OpenSSL can
  /// decrypt from what was already received, until `buffer` is full: a
  /// burst of records becomes one local write.
  boost::asio::awaitable<IoResult> Read(std::span<char> buffer) override;
  bool HasBytesWaiting() override;
  boost::asio::awaitable<IoResult> Write(std::span<const char> data) override;

  /// Sends one close-notify (retried while the socket is full, for 5 seconds
  /// at most); later writes fail, reads go on. Only the first call sends.
  boost::asio::awaitable<boost::system::error_code> CloseWrite() override;

  /// Closes the connection. After a completed handshake a close-notify is
  /// sent first unless one was sent already or the socket cannot take it now.
  void Close();

  /// Closes the socket at once, with no TLS alert.
  void Abort();

  /// Ends every wait of the running operation at once (the handshake limit):
  /// the socket's and the wait for a verdict on the gateway's chain.
  void CancelWaits();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  TlsStream(boost::asio::ip::tcp::socket socket, SSL* ssl);

  /// Gives OpenSSL what it asked for: received bytes for WANT_READ (an end
  /// of stream is kept for OpenSSL to see), room in the socket for
  /// WANT_WRITE. Fails when the wait or the receive failed.
  boost::asio::awaitable<boost::system::error_code> waitFor(int ssl_error);
  boost::asio::awaitable<boost::system::error_code> receive();

  /// Whether SSL_read has anything to work on: received bytes, a record
  /// begun, decrypted bytes, or the end or failure of the receiving side.
  bool somethingToRead();

  /// Bytes received from the gateway that OpenSSL has not taken yet. One
  /// receive takes everything the socket holds (up to 64 KiB), and OpenSSL
  /// then takes its records from memory: a burst of records costs one system
  /// call instead of two per record, and OpenSSL never reads a socket that
  /// the last receive already left empty.
  class ReadAhead {
   public:
    bool Empty() const;

    /// Where the next receive goes (see OnDemandBuffer::Space). Only while
    /// Empty(): it may drop the buffer.
    template <std::predicate MoreWaiting>
    std::span<char> Space(MoreWaiting&& more_waiting);

    /// The last receive put `bytes` into Space().
    void Received(std::size_t bytes);

    /// Moves up to `size` received bytes to `out`; returns how many.
    std::size_t Take(char* out, std::size_t size);

   private:
    OnDemandBuffer buffer_;
    std::span<char> space_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
  };

  /// What the BIO works on: OpenSSL takes received bytes from memory and
  /// sends straight to the socket.
  struct Transport {
    boost::asio::ip::tcp::socket::native_handle_type socket;
    ReadAhead received;
    bool end_of_stream = false;
    boost::system::error_code last_failure;  // of the last send, or the receive that failed
  };

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_;
  Transport transport_;
  bool receiving_ = false;
  bool handshake_done_ = false;
  bool close_notify_sent_ = false;
  bool failed_ = false;  // a fatal TLS error: OpenSSL forbids a shutdown afterwards
  // The wait for a chain judged off this thread; made only where that happens.
  std::shared_ptr<boost::asio::steady_timer> verdict_wait_;
};

}  // namespace brenvo::proxy
