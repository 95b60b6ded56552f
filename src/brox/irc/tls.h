// TLS for the IRC link: one client session (OpenSSL) over a connected,
// non-blocking TCP socket.
//
// How the server's certificate is checked:
//   - with a pinned SHA-256 fingerprint: the certificate must have exactly that
//     fingerprint; chain and host name are not looked at (the pin is the trust,
//     as for a self-signed server certificate);
//   - with verification on (the default): the chain must lead to a CA of the
//     CA file, or of the system trust store when no CA file is set, and the
//     certificate must name the host (DNS name or IP address) we connected to;
//   - with verification off: anything is accepted. The caller tells the
//     operator at every connect (PeerCheck() says "not verified").
//
// Threads: every call takes the session's own lock, so the receive thread may
// read while another thread writes. No call blocks on the network: each
// returns WantRead/WantWrite and the caller polls the socket (HandshakeFor is
// the one exception: it polls, bounded by its time limit).
#pragma once

#include <atomic>
#include <cstddef>

#include "runtime/thread_annotations.h"

struct ssl_ctx_st;
struct ssl_st;

namespace brox {

struct TlsSettings {
  // The host as configured: sent as SNI when it is a name, and what the
  // certificate must name when verifying. Required.
  const char* Host;
  // PEM file of trusted CAs; null or empty for the system trust store.
  const char* CaFile;
  // SHA-256 of the server's certificate: 64 hex digits, pairs may be separated
  // by colons; null or empty for none.
  const char* Fingerprint;
  // False: accept any certificate.
  bool Verify;
  // PEM client certificate (chain) for SASL EXTERNAL; null or empty for none.
  const char* ClientCert;
  // PEM private key of the client certificate; null or empty when it is in
  // the ClientCert file.
  const char* ClientKey;
};

enum class TlsStatus {
  Done,       // the step finished
  WantRead,   // poll for POLLIN, then call again
  WantWrite,  // poll for POLLOUT, then call again (with the same data)
  Closed,     // the server closed the session
  Failed,     // see Error()
};

class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Prepares a client session over `fd` (connected, non-blocking; not owned,
  // it must outlive the session). False with Error() when the settings cannot
  // be used (an unreadable CA file, certificate or key, a malformed
  // fingerprint). Call once.
  bool Open(int fd, const TlsSettings& settings);

  // One step of the handshake, including the checks of the server's
  // certificate. A failed check is Failed with the reason in Error().
  TlsStatus Handshake();
  // Handshake to its end, polling the socket, for at most `timeoutMs`
  // milliseconds; gives up early (Failed) when `stop` becomes true (checked
  // every 100 ms). BLOCKS: not for the game thread.
  TlsStatus HandshakeFor(int timeoutMs, const std::atomic<bool>* stop);

  // Reads up to `size` bytes into `buffer`; Done with `*got` > 0, or a status.
  // Read until WantRead before polling again: decrypted bytes may be waiting
  // in the session without the socket being readable.
  TlsStatus Read(char* buffer, size_t size, size_t* got);
  // Writes up to `size` bytes; Done with `*written` > 0 (may be fewer than
  // `size`), or a status. After WantRead/WantWrite call again with the rest.
  TlsStatus Write(const char* data, size_t size, size_t* written);
  // Whether decrypted bytes wait in the session (poll would not see them).
  bool Pending() const;
  // Sends the close notice if it can without waiting; the session is unusable
  // afterwards.
  void Close();

  // Why the last call failed: a text for the operator (never a secret).
  const char* Error() const;
  // After the handshake: "verified", "pinned" or "not verified".
  const char* PeerCheck() const;

 private:
  TlsStatus Failure(const char* format, ...) __attribute__((format(printf, 2, 3))) REQUIRES(lock_);
  TlsStatus Status(int result, const char* what) REQUIRES(lock_);
  TlsStatus CheckPeer() REQUIRES(lock_);

  mutable Mutex lock_;
  ssl_ctx_st* context_ GUARDED_BY(lock_) = nullptr;
  ssl_st* ssl_ GUARDED_BY(lock_) = nullptr;
  int fd_ GUARDED_BY(lock_) = -1;
  bool verify_ GUARDED_BY(lock_) = true;
  bool pinned_ GUARDED_BY(lock_) = false;
  unsigned char pin_[32] GUARDED_BY(lock_) = {};
  bool handshakeDone_ GUARDED_BY(lock_) = false;
  char host_[256] GUARDED_BY(lock_) = {};
  char error_[512] GUARDED_BY(lock_) = {};
};

// Parses a SHA-256 fingerprint (64 hex digits, either case, optional colons
// between pairs) into 32 bytes; false when malformed.
bool ParseSha256Fingerprint(const char* text, unsigned char out[32]);

}  // namespace brox
