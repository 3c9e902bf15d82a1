// brenvo-test-gateway: a TLS gateway for end-to-end tests.
//
// Command line:
//   brenvo-test-gateway [--listen ADDRESS:PORT] [--mode echo|summary]
//                       [--name NAME]... [--out-dir DIR]
//                       [--ca-cert FILE --ca-key FILE] [--cert FILE --key FILE]
//
//   --listen   IPv4 address and port to listen on (default 127.0.0.1:443;
//              port 0 lets the system choose).
//   --mode     echo (default): every byte is echoed; the client's close-notify
//              is answered with the gateway's own, then the connection closes.
//              summary: bytes are read until the client's close-notify, then
//              "received <n> bytes\n" is sent, a close-notify follows, and the
//              connection closes.
//   --name     a name the served certificate is valid for (repeatable; DNS
//              names with wildcards, or IP literals). Default: "*." followed
//              by the build's TCP-challenge suffix.
//   --out-dir  where to write the PEM files: "ca.pem" and "ca-key.pem" (the CA,
//              made fresh unless --ca-cert/--ca-key are given), "cert.pem" and
//              "key.pem" (the served certificate). Point SSL_CERT_FILE at
//              DIR/ca.pem so that clients trust the gateway.
//   --ca-cert, --ca-key  issue the served certificate from this CA instead of
//              a fresh one.
//   --cert, --key  serve this certificate and key as they are (no CA is made).
//
// Once listening it prints "listening on <address>:<port>" and a line feed on
// standard output. It serves until SIGINT or SIGTERM (Ctrl+C on Windows),
// then prints one line per connection it saw on standard error and exits with
// status 0. Bad arguments end it with status 2.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_ca.h"
#include "tls_gateway.h"

#ifndef BRENVO_TCP_SUFFIX
#define BRENVO_TCP_SUFFIX "tcp.brenvo.io"
#endif

namespace {

using brenvo::testsupport::CertifiedKey;
using brenvo::testsupport::GatewayMode;
using brenvo::testsupport::GatewayOptions;
using brenvo::testsupport::ReadFileOrDie;
using brenvo::testsupport::TestCA;
using brenvo::testsupport::TlsGateway;
using brenvo::testsupport::WriteFileOrDie;

struct Arguments {
  std::string listen = "127.0.0.1:443";
  GatewayMode mode = GatewayMode::kEcho;
  std::vector<std::string> names;
  std::optional<std::filesystem::path> out_dir, ca_cert, ca_key, cert, key;
};

int usage(const std::string& problem) {
  std::fprintf(stderr,
               "brenvo-test-gateway: %s\n"
               "usage: brenvo-test-gateway [--listen ADDRESS:PORT] [--mode echo|summary] [--name NAME]...\n"
               "                           [--out-dir DIR] [--ca-cert FILE --ca-key FILE] [--cert FILE --key FILE]\n",
               problem.c_str());
  return 2;
}

std::optional<std::string> parse(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return "missing value for " + flag;
    std::string value = argv[++i];
    if (flag == "--listen") {
      args.listen = value;
    } else if (flag == "--mode") {
      if (value == "echo") {
        args.mode = GatewayMode::kEcho;
      } else if (value == "summary") {
        args.mode = GatewayMode::kRespondAfterCloseNotify;
      } else {
        return "unknown mode " + value;
      }
    } else if (flag == "--name") {
      args.names.push_back(value);
    } else if (flag == "--out-dir") {
      args.out_dir = value;
    } else if (flag == "--ca-cert") {
      args.ca_cert = value;
    } else if (flag == "--ca-key") {
      args.ca_key = value;
    } else if (flag == "--cert") {
      args.cert = value;
    } else if (flag == "--key") {
      args.key = value;
    } else {
      return "unknown flag " + flag;
    }
  }
  if (args.cert.has_value() != args.key.has_value()) return "--cert and --key go together";
  if (args.ca_cert.has_value() != args.ca_key.has_value()) return "--ca-cert and --ca-key go together";
  if (args.listen.rfind(':') == std::string::npos) return "--listen needs ADDRESS:PORT";
  if (args.names.empty()) args.names.push_back(std::string("*.") + BRENVO_TCP_SUFFIX);
  return std::nullopt;
}

CertifiedKey certificateFor(const Arguments& args) {
  if (args.cert) return CertifiedKey{ReadFileOrDie(*args.cert), ReadFileOrDie(*args.key)};
  std::unique_ptr<TestCA> ca = args.ca_cert ? TestCA::FromPem(ReadFileOrDie(*args.ca_cert), ReadFileOrDie(*args.ca_key))
                                            : std::make_unique<TestCA>();
  CertifiedKey issued = ca->Issue(args.names);
  if (args.out_dir) {
    std::filesystem::create_directories(*args.out_dir);
    ca->WriteCertFile(*args.out_dir);
    WriteFileOrDie(*args.out_dir / "ca-key.pem", ca->KeyPem());
    WriteFileOrDie(*args.out_dir / "cert.pem", issued.cert_pem);
    WriteFileOrDie(*args.out_dir / "key.pem", issued.key_pem);
  }
  return issued;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (auto problem = parse(argc, argv, args)) return usage(*problem);

  GatewayOptions options;
  options.mode = args.mode;
  options.names = args.names;
  std::size_t colon = args.listen.rfind(':');
  options.address = args.listen.substr(0, colon);
  options.port = static_cast<std::uint16_t>(std::stoul(args.listen.substr(colon + 1)));

  TlsGateway gateway(certificateFor(args), options);
  // Caught from here on: the line below tells the caller it may stop us.
  boost::asio::io_context signals_context;
  boost::asio::signal_set stop_signals(signals_context, SIGINT, SIGTERM);
  stop_signals.async_wait([](const boost::system::error_code&, int) {});
  std::printf("listening on %s:%u\n", options.address.c_str(), static_cast<unsigned>(gateway.Port()));
  std::fflush(stdout);

  signals_context.run();
  gateway.Stop();
  std::size_t index = 0;
  for (const auto& session : gateway.Sessions()) {
    std::fprintf(stderr, "connection %zu: sni=%s handshake=%s received=%zu close-notify=%s%s%s\n", index++,
                 session.sni.c_str(), session.handshake_ok ? "ok" : "failed", session.received.size(),
                 session.close_notify ? "yes" : "no", session.handshake_error.empty() ? "" : " error=",
                 session.handshake_error.c_str());
  }
  return 0;
}
