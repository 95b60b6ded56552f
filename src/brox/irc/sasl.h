// SASL login during registration: IRCv3 capability negotiation ("CAP LS 302",
// "CAP REQ :sasl"), then AUTHENTICATE with PLAIN (account and password) or
// EXTERNAL (the TLS client certificate), then "CAP END".
//
// A small state machine over lines: Begin() sends the first line, Feed() takes
// every line from the server while the login is pending and sends what
// follows. Lines go out through the sender given to Begin(), without their
// line end. The password only ever leaves in the AUTHENTICATE line; no text
// of this machine carries it.
//
// Not thread-safe: the owner serialises calls (the IRC link calls it under
// IrcLock).
#pragma once

#include <cstddef>
#include <string_view>

namespace brox {

enum class SaslMechanism { Plain, External };

enum class SaslOutcome {
  Idle,         // Begin() not called
  Pending,      // negotiating
  LoggedIn,     // 903 (or 907: already logged in)
  Failed,       // refused or broken off: 902, 904, 905, 906, a NAK
  Unavailable,  // the server offers no SASL or not our mechanism
};

class SaslLogin {
 public:
  // `context` is handed back to `send` with every line.
  using Sender = void (*)(void* context, const char* line);

  SaslLogin() = default;
  ~SaslLogin();
  SaslLogin(const SaslLogin&) = delete;
  SaslLogin& operator=(const SaslLogin&) = delete;

  // Starts over: keeps private-heap copies of `account` and `password` (the
  // password is wiped when no longer needed) and sends "CAP LS 302". The
  // caller sends NICK and USER right after: the server holds registration
  // until "CAP END". For EXTERNAL, `password` is ignored and `account` may be
  // empty (the server takes the account from the certificate).
  void Begin(SaslMechanism mechanism, const char* account, const char* password, Sender send,
             void* context);

  // Takes one line from the server (with or without its line end). True when
  // the line belonged to the negotiation and needs no other handling.
  bool Feed(const char* line);

  // Gives up a pending login (for example at a time limit): sends "CAP END"
  // when the server is waiting for it, and the outcome becomes Failed with
  // `reason`.
  void Abandon(const char* reason);

  // Back to Idle, wiping and freeing the copies (a connection that ends
  // before its login did; the owner calls it before the private heap goes).
  void Reset();

  SaslOutcome Outcome() const { return outcome_; }
  bool Pending() const { return outcome_ == SaslOutcome::Pending; }
  // Why the login did not succeed (a fixed text with the numeric); "" else.
  const char* Reason() const { return reason_; }
  const char* MechanismName() const;

  // Longest AUTHENTICATE payload per line (IRCv3 SASL).
  static constexpr size_t kChunk = 400;

 private:
  enum class Step { Idle, ListingCaps, Requesting, Authenticating, Done };

  void Send(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Finish(SaslOutcome outcome, const char* reason, bool sendCapEnd);
  void SendCredentials();
  void SendPayload(const unsigned char* data, size_t length);
  void ForgetSecrets();
  bool OnCapList(std::string_view caps, bool more);

  Step step_ = Step::Idle;
  SaslOutcome outcome_ = SaslOutcome::Idle;
  SaslMechanism mechanism_ = SaslMechanism::Plain;
  char* account_ = nullptr;   // private heap
  char* password_ = nullptr;  // private heap; wiped and freed after sending
  Sender send_ = nullptr;
  void* context_ = nullptr;
  bool saslOffered_ = false;
  bool mechanismOffered_ = true;   // false when "sasl=<list>" lacks ours
  bool mechanismRefused_ = false;  // a 908 came
  char reason_[160] = {};
};

}  // namespace brox
