/*
 * Runs the client side of a SASL login on an IRC connection, as a state machine fed with the
 * server's lines. Begin copies the credentials and asks for the capability list; Feed then parses
 * each line and moves step_ from ListingCaps through Requesting and Authenticating. Both success
 * and failure end in Finish, which stores the outcome with its reason and drops the secrets.
 * Output goes through the callback given to Begin, so Begin has to come before Feed has any
 * effect. There is no timer here: a login the server leaves unanswered stays pending until Abandon
 * or Reset.
 */
#include "irc/sasl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/heap.h"

namespace brox {
namespace {

constexpr int kMaxParams = 15;
constexpr size_t kLine = 512;

// One server line split into command and parameters (views into the line).
struct Message {
  // These views point into the buffer given to Parse, so a Message must not outlive that line.
  std::string_view command;
  std::string_view params[kMaxParams];
  int count = 0;
};

// Splits ":srv CAP * LS :sasl=PLAIN batch" into command "CAP" and the three parameters "*", "LS"
// and "sasl=PLAIN batch". A line without a word gives an empty command and a count of 0.
Message Parse(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Takes the next word off the front of `line`; the space after it stays and is skipped by the
  // next search.
  auto word = [&line]() {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      line = {};
      return std::string_view();
    }
    line.remove_prefix(start);
    size_t end = line.find(' ');
    std::string_view out = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return out;
  };
  Message message;
  std::string_view first = word();
  if (!first.empty() && first[0] == '@') first = word();  // message tags
  if (!first.empty() && first[0] == ':') first = word();  // source
  message.command = first;
  while (message.count < kMaxParams) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // A leading colon marks the last parameter, which keeps its spaces and may be empty, so it
    // ends the loop.
    if (line[0] == ':') {
      message.params[message.count++] = line.substr(1);
      break;
    }
    message.params[message.count++] = word();
  }
  return message;
}

// Whether the space-separated `list` holds `token`, case-insensitively; a
// token may carry a value ("sasl=PLAIN,EXTERNAL"), returned in `*value`.
bool HasToken(std::string_view list, std::string_view token, std::string_view* value) {
  while (!list.empty()) {
    size_t end = list.find(' ');
    std::string_view item = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    std::string_view name = item.substr(0, item.find('='));
    // Equal lengths are required first, which keeps the index into `token` in range below.
    if (name.size() != token.size()) continue;
    bool same = true;
    // Setting bit 0x20 folds ASCII letters to lower case: 'S' (0x53) becomes 's' (0x73).
    for (size_t i = 0; i < name.size() && same; ++i) same = (name[i] | 0x20) == (token[i] | 0x20);
    if (!same) continue;
    if (value) *value = name.size() < item.size() ? item.substr(name.size() + 1) : "";
    return true;
  }
  return false;
}

// Whether the comma-separated `list` names `mechanism` (exact).
bool ListsMechanism(std::string_view list, std::string_view mechanism) {
  while (!list.empty()) {
    size_t end = list.find(',');
    if (list.substr(0, end) == mechanism) return true;
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  return false;
}

// Overwrites the text up to its terminator. OPENSSL_cleanse is used because a plain memset just
// before a free may be optimised away. A text already wiped has length 0, so wiping it again does
// nothing.
void Wipe(char* text) {
  if (text) OPENSSL_cleanse(text, std::strlen(text));
}

}  // namespace

SaslLogin::~SaslLogin() { ForgetSecrets(); }

// The name serves both as the word sent after AUTHENTICATE and as the one looked up in the
// server's list, where the comparison is case-sensitive.
const char* SaslLogin::MechanismName() const {
  return mechanism_ == SaslMechanism::External ? "EXTERNAL" : "PLAIN";
}

// The password is wiped before its memory is released, and the pointers are cleared so that a
// later call, from the destructor for instance, finds nothing left to free.
void SaslLogin::ForgetSecrets() {
  Wipe(password_);
  BroxFree(password_);
  BroxFree(account_);
  password_ = nullptr;
  account_ = nullptr;
}

// Returns to idle without telling the server anything, unlike Abandon, which sends CAP END.
void SaslLogin::Reset() {
  ForgetSecrets();
  step_ = Step::Idle;
  outcome_ = SaslOutcome::Idle;
  reason_[0] = '\0';
  send_ = nullptr;
  context_ = nullptr;
}

// Formats one line without a line end, cut to 511 characters. The buffer is wiped after the
// callback returns, since it may hold encoded credentials, so the callback must not keep the
// pointer.
void SaslLogin::Send(const char* format, ...) {
  char line[kLine];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (send_) send_(context_, line);
  OPENSSL_cleanse(line, sizeof(line));
}

void SaslLogin::Begin(SaslMechanism mechanism, const char* account, const char* password,
                      Sender send, void* context) {
  ForgetSecrets();
  mechanism_ = mechanism;
  account_ = HeapStrDup(account);
  // For EXTERNAL the password passed in is not stored at all.
  password_ = HeapStrDup(mechanism == SaslMechanism::Plain ? password : "");
  send_ = send;
  context_ = context;
  saslOffered_ = false;
  // Starts true because only a "sasl" token with a value can rule the mechanism out.
  mechanismOffered_ = true;
  mechanismRefused_ = false;
  reason_[0] = '\0';
  // The state is complete before the first line goes out, so an answer already finds the step it
  // belongs to.
  step_ = Step::ListingCaps;
  outcome_ = SaslOutcome::Pending;
  Send("CAP LS 302");
}

// CAP END lets the server go on with registration, which it holds back during negotiation. It goes
// out first, while the login is still in its old state; the reason is cut to fit reason_.
void SaslLogin::Finish(SaslOutcome outcome, const char* reason, bool sendCapEnd) {
  if (sendCapEnd) Send("CAP END");
  std::snprintf(reason_, sizeof(reason_), "%s", reason ? reason : "");
  outcome_ = outcome;
  step_ = Step::Done;
  ForgetSecrets();
}

void SaslLogin::Abandon(const char* reason) {
  if (!Pending()) return;
  Finish(SaslOutcome::Failed, reason, true);
}

// One "CAP * LS" line; `more` when another one follows. Returns true.
bool SaslLogin::OnCapList(std::string_view caps, bool more) {
  std::string_view value;
  if (HasToken(caps, "sasl", &value)) {
    saslOffered_ = true;
    // A value lists the mechanisms (CAP 302); without one, any may work.
    mechanismOffered_ = value.empty() || ListsMechanism(value, MechanismName());
  }
  // The list may span several lines, so nothing is decided before the last one; saslOffered_
  // carries a find on an earlier line forward.
  if (more) return true;
  if (!saslOffered_) {
    Finish(SaslOutcome::Unavailable, "the server does not offer SASL", true);
  } else if (!mechanismOffered_) {
    char reason[sizeof(reason_)];
    std::snprintf(reason, sizeof(reason), "the server does not offer SASL %s", MechanismName());
    Finish(SaslOutcome::Unavailable, reason, true);
  } else {
    step_ = Step::Requesting;
    Send("CAP REQ :sasl");
  }
  return true;
}

// Sends `data` base64-encoded in AUTHENTICATE lines of at most kChunk
// characters; "AUTHENTICATE +" ends a payload whose last line was full (and
// stands for an empty one).
void SaslLogin::SendPayload(const unsigned char* data, size_t length) {
  // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminator: 10 bytes need 4 * 4 + 1 = 17, of which `size` counts 16.
  size_t room = 4 * ((length + 2) / 3) + 1;
  auto* encoded = static_cast<unsigned char*>(BroxAlloc(room));
  size_t size = static_cast<size_t>(EVP_EncodeBlock(encoded, data, static_cast<int>(length)));
  for (size_t at = 0; at < size; at += kChunk) {
    size_t part = size - at < kChunk ? size - at : kChunk;
    Send("AUTHENTICATE %.*s", static_cast<int>(part), reinterpret_cast<const char*>(encoded) + at);
  }
  if (size % kChunk == 0) Send("AUTHENTICATE +");
  OPENSSL_cleanse(encoded, room);
  BroxFree(encoded);
}

void SaslLogin::SendCredentials() {
  size_t account = std::strlen(account_);
  if (mechanism_ == SaslMechanism::External) {
    // The account to act as, or empty: the one the certificate belongs to.
    SendPayload(reinterpret_cast<const unsigned char*>(account_), account);
    return;
  }
  // PLAIN: authzid NUL authcid NUL password, the same account twice.
  size_t password = std::strlen(password_);
  // With a 3-character account and a 4-character password the length is 12: the account is copied
  // to offsets 0 and 4, the password to offset 8.
  size_t length = 2 * account + password + 2;
  auto* message = static_cast<unsigned char*>(BroxAlloc(length));
  std::memcpy(message, account_, account);
  std::memcpy(message + account + 1, account_, account);
  std::memcpy(message + 2 * account + 2, password_, password);
  SendPayload(message, length);
  OPENSSL_cleanse(message, length);
  BroxFree(message);
  // Sent once: the password is not needed again.
  Wipe(password_);
}

// Returns true when the line belonged to the negotiation and false when it is left to the caller,
// as it is whenever no login is pending.
bool SaslLogin::Feed(const char* line) {
  if (!Pending() || !line) return false;
  Message m = Parse(line);
  const std::string_view command = m.command;

  if (command == "CAP" && m.count >= 3) {
    std::string_view sub = m.params[1];
    if (sub == "LS" && step_ == Step::ListingCaps) {
      // A "*" before the list announces another LS line and moves the list one parameter on: "CAP
      // * LS * :sasl" has four parameters, the final "CAP * LS :sasl" three.
      bool more = m.count >= 4 && m.params[2] == "*";
      return OnCapList(more ? m.params[3] : m.params[2], more);
    }
    if (sub == "ACK" && step_ == Step::Requesting && HasToken(m.params[2], "sasl", nullptr)) {
      step_ = Step::Authenticating;
      Send("AUTHENTICATE %s", MechanismName());
      return true;
    }
    if (sub == "NAK" && step_ == Step::Requesting) {
      Finish(SaslOutcome::Failed, "the server refused the sasl capability", true);
      return true;
    }
    return true;  // other CAP lines (NEW, DEL, LIST) change nothing here
  }
  if (command == "AUTHENTICATE") {
    // The bare "+" is the server's request for the payload; an AUTHENTICATE line at another step
    // or with other content is consumed without an answer.
    if (step_ == Step::Authenticating && m.count >= 1 && m.params[0] == "+") SendCredentials();
    return true;
  }
  if (command == "900" || command == "901") return true;  // logged in / out as ...
  if (command == "903") {
    Finish(SaslOutcome::LoggedIn, "", true);
    return true;
  }
  // 907 means the connection has already authenticated, so it counts as a success.
  if (command == "907") {
    Finish(SaslOutcome::LoggedIn, "", true);
    return true;
  }
  if (command == "908") {  // the mechanisms the server offers; 904 follows
    mechanismRefused_ = true;
    return true;
  }
  if (command == "904") {
    // An earlier 908 makes the mechanism the reason; otherwise the text names the credential that
    // was used.
    if (mechanismRefused_) {
      char reason[sizeof(reason_)];
      std::snprintf(reason, sizeof(reason), "the server does not offer SASL %s (908)",
                    MechanismName());
      Finish(SaslOutcome::Failed, reason, true);
    } else {
      Finish(SaslOutcome::Failed,
             mechanism_ == SaslMechanism::External
                 ? "the server did not accept the client certificate (904)"
                 : "the server did not accept the account and password (904)",
             true);
    }
    return true;
  }
  if (command == "905") {
    Finish(SaslOutcome::Failed, "the login message was too long (905)", true);
    return true;
  }
  if (command == "906") {
    Finish(SaslOutcome::Failed, "the login was aborted (906)", true);
    return true;
  }
  if (command == "902") {
    Finish(SaslOutcome::Failed, "the account is locked (902)", true);
    return true;
  }
  if (command == "421" && m.count >= 2 && m.params[1] == "CAP") {
    // No capability negotiation: registration goes on without CAP END.
    Finish(SaslOutcome::Unavailable, "the server does not know CAP", false);
    return true;
  }
  if (command == "410") {
    Finish(SaslOutcome::Unavailable, "the server refused the CAP command (410)", true);
    return true;
  }
  // Returns false although the login ends here, so the caller still gets the welcome line for its
  // own handling.
  if (command == "001") {
    // The server registered us without waiting: nothing more to negotiate.
    Finish(SaslOutcome::Unavailable, "the server completed registration without SASL", false);
    return false;
  }
  return false;
}

}  // namespace brox
