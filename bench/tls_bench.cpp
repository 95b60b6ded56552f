// The TLS session of the IRC link against a local OpenSSL server on loopback
// (a self-signed P-256 certificate made at start, trusted by its pinned
// fingerprint, as an operator would pin a self-signed server):
//   BM_TlsHandshake      connect, handshake and fingerprint check per item.
//                        Target: under 10 ms each (it runs on the link
//                        thread, within the connect time limit).
//   BM_TlsReceiveLines   IRC lines of 100 bytes read through the session.
//                        Target: at least 50,000 lines per second, the plain
//                        receive path's target (irc_bench).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "irc/tls.h"

using namespace brox;

namespace {

constexpr size_t kLineBytes = 100;

// A TLS server on 127.0.0.1 that accepts clients one after another; each gets
// `lines` lines of kLineBytes (0: none) and is then closed.
class LocalTlsServer {
 public:
  LocalTlsServer() {
    // This server uses OpenSSL's own socket BIO: a client that has gone must
    // not end the benchmark.
    signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    for (unsigned int i = 0; i < length; ++i) {
      char pair[4];
      std::snprintf(pair, sizeof(pair), i ? ":%02X" : "%02X", digest[i]);
      fingerprint_ += pair;
    }
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, cert);
    SSL_CTX_use_PrivateKey(context_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listen_, 16);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~LocalTlsServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    SSL_CTX_free(context_);
  }

  void SetLines(int lines) { lines_ = lines; }
  int Port() const { return port_; }
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  void Serve() {
    std::string line(kLineBytes - 2, 'x');
    line = ":Op!o@h PRIVMSG #admin :" + line.substr(24) + "\r\n";
    std::string block;
    for (int i = 0; i < 64; ++i) block += line;
    while (!stop_) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        for (int sent = 0; sent < lines_.load(); sent += 64)
          if (SSL_write(ssl, block.data(), static_cast<int>(block.size())) <= 0) break;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(fd);
    }
  }

  SSL_CTX* context_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::string fingerprint_;
  std::atomic<int> lines_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

LocalTlsServer& Server() {
  static LocalTlsServer server;
  return server;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  pollfd waiting{fd, POLLOUT, 0};
  poll(&waiting, 1, 5000);
  return fd;
}

void BM_TlsHandshake(benchmark::State& state) {
  LocalTlsServer& server = Server();
  server.SetLines(0);
  TlsSettings settings{"localhost", nullptr, server.Fingerprint().c_str(), true, nullptr, nullptr};
  int64_t failed = 0;
  for (auto _ : state) {
    int fd = Connect(server.Port());
    TlsSession session;
    if (!session.Open(fd, settings) || session.HandshakeFor(5000, nullptr) != TlsStatus::Done)
      ++failed;
    session.Close();
    close(fd);
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshake)->Unit(benchmark::kMillisecond);

void BM_TlsReceiveLines(benchmark::State& state) {
  LocalTlsServer& server = Server();
  const int lines = static_cast<int>(state.range(0));
  server.SetLines(lines);
  TlsSettings settings{"localhost", nullptr, server.Fingerprint().c_str(), true, nullptr, nullptr};
  int64_t received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int fd = Connect(server.Port());
    TlsSession session;
    bool ready =
        session.Open(fd, settings) && session.HandshakeFor(5000, nullptr) == TlsStatus::Done;
    state.ResumeTiming();
    char chunk[4096];
    int64_t ends = 0;
    while (ready && ends < lines) {
      size_t got = 0;
      TlsStatus status = session.Read(chunk, sizeof(chunk), &got);
      if (status == TlsStatus::WantRead) {
        pollfd waiting{fd, POLLIN, 0};
        poll(&waiting, 1, 1000);
        continue;
      }
      if (status != TlsStatus::Done) break;
      for (size_t i = 0; i < got; ++i) ends += chunk[i] == '\n';
    }
    received += ends < lines ? ends : lines;  // the server may send a few more
    state.PauseTiming();
    session.Close();
    close(fd);
    state.ResumeTiming();
  }
  state.counters["lost"] = static_cast<double>(state.iterations() * lines - received);
  state.SetItemsProcessed(received);
}
BENCHMARK(BM_TlsReceiveLines)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
