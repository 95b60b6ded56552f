/*
 * Runs the client side of a TLS session with OpenSSL over a socket that the caller connected and
 * still owns. Open() prepares everything without network traffic, Handshake() or HandshakeFor()
 * must then succeed, and only after that do Read() and Write() pass data. The server is checked
 * either by chain and host name during the handshake or by a pinned SHA-256 digest right after it;
 * with verification off and no pin, neither check runs. Status() maps the results of the SSL
 * calls, and Failure() stores the text that Error() returns. The public methods take lock_, and
 * the private helpers expect it to be held.
 */
#include "irc/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace brox {
namespace {

bool Set(const char* text) { return text && text[0]; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAddress(const char* host) {
  unsigned char address[16];
  // Literal addresses are told apart because Open() sends no server name for them and checks them
  // against the certificate's IP entries.
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// "AB:CD:..." for the operator: what the server presented.
void FormatFingerprint(const unsigned char* digest, size_t length, char* out, size_t size) {
  size_t at = 0;
  // Each byte after the first takes three characters, so 32 bytes need 2 + 31 * 3 = 95 and a
  // terminator; CheckPeer() gives 97.
  for (size_t i = 0; i < length && at + 3 < size; ++i)
    at += static_cast<size_t>(std::snprintf(out + at, size - at, i ? ":%02X" : "%02X", digest[i]));
}

// ---- a socket BIO that never raises SIGPIPE --------------------------------
// OpenSSL's own socket BIO writes with write(2): a server that closed its side
// would kill the whole game server with SIGPIPE. This one sends with
// MSG_NOSIGNAL and otherwise behaves like the socket BIO for a non-blocking
// socket.

struct SocketBioState {
  int fd;
  // Answers BIO_CTRL_EOF, by which OpenSSL tells a peer that closed from a read that failed.
  bool eof;
};

int SocketBioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  // A retry flag left from an earlier call would make a real failure look like one worth waiting
  // for.
  BIO_clear_retry_flags(bio);
  ssize_t sent = send(state->fd, data, size, MSG_NOSIGNAL);
  if (sent >= 0) {
    *written = static_cast<size_t>(sent);
    return 1;
  }
  // The flag is what turns into WantWrite in Status(). An interrupted call is treated the same:
  // the caller simply comes back.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int SocketBioRead(BIO* bio, char* buffer, size_t size, size_t* got) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t read = recv(state->fd, buffer, size, 0);
  if (read > 0) {
    *got = static_cast<size_t>(read);
    return 1;
  }
  if (read == 0)
    state->eof = true;
  else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    BIO_set_retry_read(bio);
  return 0;
}

long SocketBioCtrl(BIO* bio, int command, long, void*) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here, but OpenSSL flushes while it handshakes and takes anything but
      // success as a failure.
      return 1;
    case BIO_CTRL_EOF:
      return state && state->eof ? 1 : 0;
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* bio) {
  BIO_set_data(bio, nullptr);
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised, so it stays unusable
  // until NewSocketBio() has attached the state.
  BIO_set_init(bio, 0);
  return 1;
}

int SocketBioDestroy(BIO* bio) {
  // Frees only the state; the descriptor is not closed.
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// The method table, made on first use and freed when the plug-in is unloaded
// (no session outlives the link).
struct SocketBioMethodHolder {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brox socket");
  SocketBioMethodHolder() {
    if (!method) return;
    BIO_meth_set_write_ex(method, SocketBioWrite);
    BIO_meth_set_read_ex(method, SocketBioRead);
    BIO_meth_set_ctrl(method, SocketBioCtrl);
    BIO_meth_set_create(method, SocketBioCreate);
    BIO_meth_set_destroy(method, SocketBioDestroy);
  }
  ~SocketBioMethodHolder() { BIO_meth_free(method); }
};

BIO_METHOD* SocketBioMethod() {
  static SocketBioMethodHolder holder;
  return holder.method;
}

BIO* NewSocketBio(int fd) {
  BIO_METHOD* method = SocketBioMethod();
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  BIO_set_data(bio, new SocketBioState{fd, false});
  BIO_set_init(bio, 1);
  return bio;
}

// The reason of the first queued OpenSSL error, or `fallback`.
const char* OpenSslReason(const char* fallback) {
  // Peeks, so the entry stays queued until Failure() clears it after formatting.
  unsigned long code = ERR_peek_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : fallback;
}

}  // namespace

bool ParseSha256Fingerprint(const char* text, unsigned char out[32]) {
  if (!text) return false;
  size_t count = 0;
  for (const char* p = text; *p;) {
    // A colon is accepted only before a later pair, so "AB:CD" and "ABCD" read alike while a
    // leading, doubled or trailing colon fails.
    if (count > 0 && *p == ':') ++p;
    int high = HexDigit(p[0]);
    // The terminator is no hex digit, so p[1] is read only when p[0] is one, and an odd digit at
    // the end fails.
    int low = high < 0 ? -1 : HexDigit(p[1]);
    // The count is tested before the write, so a 33rd pair cannot run past `out`. On failure `out`
    // may be partly filled.
    if (high < 0 || low < 0 || count == 32) return false;
    out[count++] = static_cast<unsigned char>(high * 16 + low);
    p += 2;
  }
  return count == 32;
}

TlsSession::~TlsSession() {
  MutexLock<Mutex> guard(lock_);
  // Sends no close notice; that is the job of Close(), called earlier.
  if (ssl_) SSL_free(ssl_);  // frees its BIO too
  if (context_) SSL_CTX_free(context_);
  ssl_ = nullptr;
  context_ = nullptr;
}

TlsStatus TlsSession::Failure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(error_, sizeof(error_), format, args);
  va_end(args);
  // Must come after formatting, since arguments may come from the queue. An entry left behind
  // would distort the next SSL_get_error() on this thread.
  ERR_clear_error();
  return TlsStatus::Failed;
}

bool TlsSession::Open(int fd, const TlsSettings& settings) {
  MutexLock<Mutex> guard(lock_);
  ERR_clear_error();
  error_[0] = '\0';
  // An Open() that fails after creating the context also leaves it set, so another try needs a new
  // session object.
  if (ssl_ || context_) {
    Failure("the session is already open");
    return false;
  }
  if (!Set(settings.Host)) {
    Failure("no host to connect to");
    return false;
  }
  // Kept because failure texts during the handshake still name the host after Open() has returned.
  std::snprintf(host_, sizeof(host_), "%s", settings.Host);
  fd_ = fd;
  verify_ = settings.Verify;
  pinned_ = Set(settings.Fingerprint);
  if (pinned_ && !ParseSha256Fingerprint(settings.Fingerprint, pin_)) {
    Failure(
        "the certificate fingerprint must be 64 hex digits (SHA-256), pairs optionally "
        "separated by colons");
    return false;
  }

  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) {
    Failure("could not create a TLS context: %s", OpenSslReason("unknown error"));
    return false;
  }
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // A server that closes without a close notice ends the session like one
  // that sends it: IRC servers often just close after ERROR.
  SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write may finish after part of the data, so the caller goes on from `*written`. A write
  // repeated after WantRead or WantWrite may come from another address, but must start with the
  // same bytes.
  SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  // A pin replaces the chain and name checks, so a self-signed certificate can be pinned. It is
  // compared even when Verify is off.
  const bool chainCheck = verify_ && !pinned_;
  if (chainCheck) {
    // A CA file is used instead of the system store, not in addition to it.
    int loaded = Set(settings.CaFile)
                     ? SSL_CTX_load_verify_locations(context_, settings.CaFile, nullptr)
                     : SSL_CTX_set_default_verify_paths(context_);
    if (loaded != 1) {
      if (Set(settings.CaFile))
        Failure("the CA file \"%s\" could not be read: %s", settings.CaFile,
                OpenSslReason("no certificates"));
      else
        Failure("the system trust store could not be read: %s", OpenSslReason("unknown error"));
      return false;
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  }

  if (Set(settings.ClientCert)) {
    // Without a key file, the key is looked for in the certificate's own PEM file.
    const char* keyFile = Set(settings.ClientKey) ? settings.ClientKey : settings.ClientCert;
    if (SSL_CTX_use_certificate_chain_file(context_, settings.ClientCert) != 1) {
      Failure("the client certificate \"%s\" could not be read: %s", settings.ClientCert,
              OpenSslReason("no certificate"));
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(context_, keyFile, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context_) != 1) {
      Failure("the client key \"%s\" could not be read or does not belong to the certificate: %s",
              keyFile, OpenSslReason("no key"));
      return false;
    }
  }

  ssl_ = SSL_new(context_);
  BIO* bio = ssl_ ? NewSocketBio(fd) : nullptr;
  if (!bio) {
    Failure("could not create a TLS session: %s", OpenSslReason("out of memory"));
    return false;
  }
  // The session now owns the BIO. Passing it for both directions uses up a single reference.
  SSL_set_bio(ssl_, bio, bio);
  const bool address = IsAddress(host_);
  // The server name extension carries host names only, not addresses.
  if (!address) SSL_set_tlsext_host_name(ssl_, host_);
  if (chainCheck) {
    int named = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_)
                        : SSL_set1_host(ssl_, host_);
    if (named != 1) {
      Failure("the host \"%s\" cannot be checked against a certificate", host_);
      return false;
    }
  }
  // Only sets the client role; the first bytes go out in Handshake().
  SSL_set_connect_state(ssl_);
  return true;
}

// Maps the result of an SSL call; `what` names the step in a failure text.
TlsStatus TlsSession::Status(int result, const char* what) {
  // Reads this thread's error queue, and the system error case reads errno, so each caller clears
  // both right before its SSL call.
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_NONE:
      return TlsStatus::Done;
    case SSL_ERROR_WANT_READ:
      return TlsStatus::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStatus::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsStatus::Closed;
    case SSL_ERROR_SYSCALL:
      // No queued error and no errno means the connection ended without a failure of its own.
      if (ERR_peek_error() == 0 && errno == 0) return TlsStatus::Closed;
      if (ERR_peek_error() == 0) return Failure("TLS %s failed: %s", what, std::strerror(errno));
      return Failure("TLS %s failed: %s", what, OpenSslReason("system error"));
    default:
      break;
  }
  // Before the handshake is done, the verification result explains a refusal better than OpenSSL's
  // general reason.
  if (!handshakeDone_) {
    long verified = SSL_get_verify_result(ssl_);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return Failure("the server's certificate does not name \"%s\"", host_);
    if (verified != X509_V_OK)
      return Failure("the server's certificate is not trusted: %s",
                     X509_verify_cert_error_string(verified));
  }
  return Failure("TLS %s failed: %s", what, OpenSslReason("protocol error"));
}

TlsStatus TlsSession::CheckPeer() {
  if (!pinned_) return TlsStatus::Done;
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (!certificate) return Failure("the server presented no certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  int digested = X509_digest(certificate, EVP_sha256(), digest, &length);
  // The get1 call returned a reference of our own; the digest is already copied out.
  X509_free(certificate);
  if (digested != 1 || length != sizeof(pin_))
    return Failure("the server's certificate fingerprint could not be computed");
  if (CRYPTO_memcmp(digest, pin_, sizeof(pin_)) != 0) {
    char presented[3 * 32 + 1] = {};
    FormatFingerprint(digest, length, presented, sizeof(presented));
    return Failure("the server's certificate fingerprint %s is not the pinned one", presented);
  }
  return TlsStatus::Done;
}

TlsStatus TlsSession::Handshake() {
  MutexLock<Mutex> guard(lock_);
  if (!ssl_) return Failure("the session is not open");
  if (handshakeDone_) return TlsStatus::Done;
  ERR_clear_error();
  errno = 0;
  int result = SSL_do_handshake(ssl_);
  if (result != 1) {
    TlsStatus status = Status(result, "handshake");
    // A close is an ordinary end later on, but here no session came about, so it becomes a
    // failure.
    if (status == TlsStatus::Closed)
      return Failure("the server closed the connection during the TLS handshake");
    return status;
  }
  // handshakeDone_ is set only after the pin has matched, so with a wrong certificate Read() and
  // Write() keep refusing and no application data passes.
  if (CheckPeer() != TlsStatus::Done) return TlsStatus::Failed;
  handshakeDone_ = true;
  return TlsStatus::Done;
}

TlsStatus TlsSession::HandshakeFor(int timeoutMs, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  constexpr int kSlice = 100;  // how often `stop` is looked at
  for (;;) {
    // Takes lock_ itself, for one step at a time, so the lock is not held while waiting. One step
    // is tried even with a `timeoutMs` of 0.
    TlsStatus status = Handshake();
    if (status != TlsStatus::WantRead && status != TlsStatus::WantWrite) return status;
    for (;;) {
      if (stop && stop->load()) {
        MutexLock<Mutex> guard(lock_);
        return Failure("the TLS handshake was abandoned");
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        MutexLock<Mutex> guard(lock_);
        return Failure("the TLS handshake timed out after %d ms", timeoutMs);
      }
      int fd;
      {
        MutexLock<Mutex> guard(lock_);
        fd = fd_;
      }
      pollfd waiting{fd, static_cast<short>(status == TlsStatus::WantRead ? POLLIN : POLLOUT), 0};
      // With 250 ms left it waits 100, 100 and 50, so `stop` is noticed within about a tenth of a
      // second.
      int ready = poll(&waiting, 1, static_cast<int>(left < kSlice ? left : kSlice));
      // Also true for an error or hang-up on the socket, which the next Handshake() then reports.
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) {
        MutexLock<Mutex> guard(lock_);
        return Failure("TLS handshake failed: %s", std::strerror(errno));
      }
    }
  }
}

TlsStatus TlsSession::Read(char* buffer, size_t size, size_t* got) {
  MutexLock<Mutex> guard(lock_);
  *got = 0;
  if (!ssl_ || !handshakeDone_) return Failure("the session is not ready");
  ERR_clear_error();
  errno = 0;
  if (SSL_read_ex(ssl_, buffer, size, got) == 1) return TlsStatus::Done;
  // The _ex calls return 0 for every failure, and SSL_get_error() finds the cause from there.
  return Status(0, "read");
}

TlsStatus TlsSession::Write(const char* data, size_t size, size_t* written) {
  MutexLock<Mutex> guard(lock_);
  *written = 0;
  if (!ssl_ || !handshakeDone_) return Failure("the session is not ready");
  if (size == 0) return TlsStatus::Done;
  ERR_clear_error();
  errno = 0;
  if (SSL_write_ex(ssl_, data, size, written) == 1) return TlsStatus::Done;
  return Status(0, "write");
}

bool TlsSession::Pending() const {
  MutexLock<Mutex> guard(lock_);
  // Counts bytes already decrypted inside OpenSSL. Polling the socket does not show them, so they
  // have to be read before waiting again.
  return ssl_ && handshakeDone_ && SSL_pending(ssl_) > 0;
}

void TlsSession::Close() {
  MutexLock<Mutex> guard(lock_);
  if (ssl_ && handshakeDone_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one try; a full socket just loses the notice
    ERR_clear_error();
  }
  // From here on Read() and Write() refuse. The OpenSSL objects stay until the destructor, and the
  // socket stays open.
  handshakeDone_ = false;
}

const char* TlsSession::Error() const {
  MutexLock<Mutex> guard(lock_);
  // Points into the session: the next failure overwrites the text, and it goes with the session.
  return error_;
}

const char* TlsSession::PeerCheck() const {
  MutexLock<Mutex> guard(lock_);
  // A pin takes precedence over the verify setting. The answer reflects the settings, so it says
  // something about the peer only after a successful handshake.
  if (pinned_) return "pinned";
  return verify_ ? "verified" : "not verified";
}

}  // namespace brox
