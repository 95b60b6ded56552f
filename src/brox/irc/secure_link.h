// What IRC.ini's TLS and SASL keys mean for one connection: the TLS session
// over the connected socket, reads and writes that work the same with or
// without it, and the SASL login with its report on the console.
//
// Threads: the link thread alone calls these for its connection.
#pragma once

#include <cstddef>

#include "irc/sasl.h"
#include "irc/tls.h"
#include "settings/irc_settings.h"

namespace brox {

// A new TLS session for the connected non-blocking socket `fd` with the TLS
// settings of `settings` (host, CA file, pin, verification, client
// certificate); the handshake is still to be done. Null when `settings` asks
// for plain TCP, or when the settings are unusable: then `why` (when not null)
// holds the reason and `*failed` is set. Owned by the caller (DestroyTls).
TlsSession* CreateTls(int fd, const IrcSettings& settings, char* why, size_t whySize, bool* failed);
void DestroyTls(TlsSession* tls);

// After a handshake: prints, on every connect, that the link is not verified
// when verification is off.
void ReportTlsPeer(TlsSession* tls, const char* host);

// Reads or writes through `tls`, or straight on `fd` when `tls` is null; the
// same statuses either way (Closed when the server closed, Failed with the
// reason in `why`). Never blocks, never raises SIGPIPE.
TlsStatus LinkRead(TlsSession* tls, int fd, char* buffer, size_t size, size_t* got, char* why,
                   size_t whySize);
TlsStatus LinkWrite(TlsSession* tls, int fd, const char* data, size_t size, size_t* written,
                    char* why, size_t whySize);

// Starts the SASL login of `settings` on `login` (when it asks for one):
// "CAP LS 302" goes out through `send` before the caller's NICK and USER.
// False when no login is configured.
bool BeginSaslLogin(SaslLogin* login, const IrcSettings& settings, SaslLogin::Sender send,
                    void* context);

// Feeds one received line to a pending login; when the line ended it, prints
// the outcome for `host`. True when the line needs no other handling.
bool FeedSaslLogin(SaslLogin* login, const char* line, const IrcSettings& settings,
                   const char* host);

}  // namespace brox
