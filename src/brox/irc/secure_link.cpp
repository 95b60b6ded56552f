/*
 * Puts one interface over a connection that may or may not use TLS: a null session pointer means
 * plain TCP, and both paths answer with the same TlsStatus values. The SASL half starts the
 * configured login, passes server lines to it while it is pending, and prints the result when a
 * line ends it.
 */
#include "irc/secure_link.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/console.h"
#include "runtime/heap.h"

namespace brox {

TlsSession* CreateTls(int fd, const IrcSettings& settings, char* why, size_t whySize,
                      bool* failed) {
  *failed = false;
  if (!settings.Tls) return nullptr;
  // Positional, so the order here has to follow the fields of TlsSettings.
  TlsSettings tls{settings.Host,      settings.TlsCaFile,     settings.TlsFingerprint,
                  settings.TlsVerify, settings.TlsClientCert, settings.TlsClientKey};
  // Built in memory from BroxAlloc(), so it must end through DestroyTls() and not through delete.
  auto* session = new (BroxAlloc(sizeof(TlsSession))) TlsSession;
  if (session->Open(fd, tls)) return session;
  // Copied before DestroyTls() below, because Error() points into the session itself.
  if (why) std::snprintf(why, whySize, "TLS: %s", session->Error());
  *failed = true;
  DestroyTls(session);
  return nullptr;
}

void DestroyTls(TlsSession* tls) {
  if (!tls) return;
  // Frees the OpenSSL objects but leaves the socket open; closing `fd` stays with the caller.
  tls->~TlsSession();
  BroxFree(tls);
}

void ReportTlsPeer(TlsSession* tls, const char* host) {
  if (tls && std::strcmp(tls->PeerCheck(), "not verified") == 0)
    ConsolePrint(
        "[Brox] TLS link to %s is not verified (TLSVerify = no): anyone on the way could read "
        "or change it.\n",
        host);
}

TlsStatus LinkRead(TlsSession* tls, int fd, char* buffer, size_t size, size_t* got, char* why,
                   size_t whySize) {
  *got = 0;
  if (tls) {
    TlsStatus status = tls->Read(buffer, size, got);
    if (status == TlsStatus::Failed && why) std::snprintf(why, whySize, "%s", tls->Error());
    return status;
  }
  for (;;) {
    ssize_t read = recv(fd, buffer, size, MSG_DONTWAIT);
    if (read > 0) {
      *got = static_cast<size_t>(read);
      return TlsStatus::Done;
    }
    // Zero means the peer closed its side. A `size` of 0 would look the same, so the buffer must
    // have room.
    if (read == 0) return TlsStatus::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TlsStatus::WantRead;
    if (why) std::snprintf(why, whySize, "%s", std::strerror(errno));
    return TlsStatus::Failed;
  }
}

TlsStatus LinkWrite(TlsSession* tls, int fd, const char* data, size_t size, size_t* written,
                    char* why, size_t whySize) {
  *written = 0;
  if (tls) {
    // Can also answer WantRead, which the plain path below never does, so the caller has to wait
    // for what the status names.
    TlsStatus status = tls->Write(data, size, written);
    if (status == TlsStatus::Failed && why) std::snprintf(why, whySize, "%s", tls->Error());
    return status;
  }
  for (;;) {
    // The socket may accept only part of the data; the caller continues from `*written`.
    ssize_t sent = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      *written = static_cast<size_t>(sent);
      return TlsStatus::Done;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TlsStatus::WantWrite;
    if (why) std::snprintf(why, whySize, "%s", std::strerror(errno));
    return TlsStatus::Failed;
  }
}

bool BeginSaslLogin(SaslLogin* login, const IrcSettings& settings, SaslLogin::Sender send,
                    void* context) {
  if (!settings.Sasl) return false;
  login->Begin(settings.SaslExternal ? SaslMechanism::External : SaslMechanism::Plain,
               settings.SaslAccount ? settings.SaslAccount : "", settings.SaslPassword, send,
               context);
  return true;
}

bool FeedSaslLogin(SaslLogin* login, const char* line, const IrcSettings& settings,
                   const char* host) {
  // Once the login has ended, lines go back to the caller unhandled, which also keeps the outcome
  // from being printed twice.
  if (!login->Pending()) return false;
  bool consumed = login->Feed(line);
  const char* account = settings.SaslAccount ? settings.SaslAccount : "the certificate's account";
  switch (login->Outcome()) {
    case SaslOutcome::LoggedIn:
      ConsolePrint("[Brox] Logged in to %s as %s (SASL %s).\n", host, account,
                   login->MechanismName());
      break;
    case SaslOutcome::Failed:
      ConsolePrint("[Brox] SASL login to %s as %s failed: %s.\n", host, account, login->Reason());
      break;
    case SaslOutcome::Unavailable:
      ConsolePrint("[Brox] SASL login to %s not possible: %s.\n", host, login->Reason());
      break;
    default:
      break;  // still pending
  }
  return consumed;
}

}  // namespace brox
