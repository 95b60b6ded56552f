// The TLS session and the SASL login against a real InspIRCd with Atheme:
// certificate checks with their reasons, then whole logins over TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "irc/sasl.h"
#include "irc/tls.h"
#include "support/inspircd.h"

namespace brox::test {
namespace {

using Clock = std::chrono::steady_clock;
// The account is registered once for the whole suite and then used by the login cases. The
// password is also what the login test searches for in the received lines.
constexpr const char* kAccount = "BroxBot";
constexpr const char* kPassword = "pw-Secret42";

// Gives a connected non-blocking socket that the caller must close, or -1 after closing it here.
int ConnectNonBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS, which is no failure; the result comes
  // later through poll.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  // A socket also turns writable when the connect was refused, so SO_ERROR has to be read to tell
  // success from failure. A poll that returns 0 after 5 seconds counts as a failure too.
  pollfd waiting{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof(error);
  if (poll(&waiting, 1, 5000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
      error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A line-based IRC client over TlsSession, as the link uses it.
class TlsClient {
 public:
  ~TlsClient() {
    // The session works on this descriptor, so it is closed first, while the descriptor is still
    // open.
    session_.Close();
    if (fd_ >= 0) close(fd_);
  }

  // Connects and shakes hands; the status of the handshake.
  TlsStatus Connect(int port, const TlsSettings& settings, int timeoutMs = 5000) {
    fd_ = ConnectNonBlocking(port);
    if (fd_ < 0) return TlsStatus::Failed;
    // The settings hold plain pointers, so the caller's strings must stay alive during this call.
    // Failed can mean no TCP connection, refused settings or a failed handshake; the session's
    // Error() tells about the last two.
    if (!session_.Open(fd_, settings)) return TlsStatus::Failed;
    return session_.HandshakeFor(timeoutMs, nullptr);
  }

  bool Send(const std::string& line) {
    std::string data = line + "\r\n";
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // A write may take only part of the data, so `done` moves on by what was accepted and the rest
    // is offered again.
    while (done < data.size() && Clock::now() < deadline) {
      size_t written = 0;
      TlsStatus status = session_.Write(data.data() + done, data.size() - done, &written);
      done += written;
      // TLS may need to read before it can write, so the wait follows what the session asks for
      // and not the direction of the call.
      if (status == TlsStatus::WantRead || status == TlsStatus::WantWrite) {
        pollfd waiting{fd_, static_cast<short>(status == TlsStatus::WantRead ? POLLIN : POLLOUT),
                       0};
        // The short wait lets the loop look at its deadline again even when the socket stays
        // quiet.
        poll(&waiting, 1, 100);
      } else if (status != TlsStatus::Done) {
        return false;
      }
    }
    // False here means the time ran out, possibly with part of the line already sent.
    return done == data.size();
  }

  // The next line containing `needle` (within `wait`), or "". An empty
  // needle takes any line.
  std::string WaitFor(const std::string& needle,
                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + wait;
    for (;;) {
      size_t end;
      // Whole lines already received are used up before anything is read. The text after the last
      // newline stays in buffer_ until the rest of its line arrives.
      while ((end = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Every line is kept, also those that do not match, because RunLogin and the WHOIS check
        // look at lines that a wait passed over.
        lines_.push_back(line);
        // Answered in passing, since a server drops a client that leaves its pings open. "PING
        // :abc" becomes "PONG :abc".
        if (line.rfind("PING ", 0) == 0) Send("PONG " + line.substr(5));
        // An empty needle is found at position 0 of any line, so such a wait returns after a
        // single line and leaves the others in buffer_.
        if (line.find(needle) != std::string::npos) return line;
      }
      // Tested only after the buffer is used up, so a line that is already here is returned even
      // when the time is over.
      if (Clock::now() >= deadline) return "";
      char chunk[4096];
      size_t got = 0;
      TlsStatus status = session_.Read(chunk, sizeof(chunk), &got);
      if (status == TlsStatus::Done) {
        buffer_.append(chunk, got);
      } else if (status == TlsStatus::WantRead || status == TlsStatus::WantWrite) {
        pollfd waiting{fd_, static_cast<short>(status == TlsStatus::WantRead ? POLLIN : POLLOUT),
                       0};
        poll(&waiting, 1, 100);
      } else {
        // An orderly close and an error both end here. The flag lets RunLogin tell a dead link
        // from a wait that merely ran out, as both return "".
        closed_ = true;
        return "";
      }
    }
  }

  // Lets the SASL machine see every line until it has finished (bounded).
  void RunLogin(SaslLogin& login) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (login.Pending() && Clock::now() < deadline) {
      // The line count from before the wait marks what is new, so no line is fed to the login
      // twice.
      size_t before = lines_.size();
      WaitFor("", std::chrono::milliseconds(200));
      for (size_t i = before; i < lines_.size(); ++i) login.Feed(lines_[i].c_str());
      // Checked after feeding, so a last line that came before the close still reaches the login.
      if (closed_) return;
    }
  }

  // The shape SaslLogin wants for its output: a plain function with a context pointer, which must
  // be the TlsClient. Send adds the line ending.
  static void SendLine(void* context, const char* line) {
    static_cast<TlsClient*>(context)->Send(line);
  }

  TlsSession& Session() { return session_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  int fd_ = -1;
  TlsSession session_;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

class TlsLinkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { network_.Start({{kAccount, kPassword, true}}); }
  static void TearDownTestSuite() { network_.Stop(); }
  void SetUp() override { BROX_USE_SUITE_NETWORK(network_); }

  // Trusts the test CA; `ca_` keeps the file name alive.
  TlsSettings Trusting(const char* host = "localhost") {
    // The pointer in the returned settings is good until the next call of Trusting or the end of
    // the test.
    ca_ = network_->CaFile();
    // In order: host name, CA file, pinned fingerprint, whether to verify, client certificate,
    // client key. Null means not given.
    return TlsSettings{host, ca_.c_str(), nullptr, true, nullptr, nullptr};
  }

  std::string ca_;

  static SuiteNetwork network_;
};

SuiteNetwork TlsLinkTest::network_;

TEST_F(TlsLinkTest, CertificateChecksAcceptOrSayWhy) {
  // Named strings, because the cases below keep only pointers into them.
  const std::string ca = network_->CaFile();
  const std::string stranger = network_->StrangerCaFile();
  const std::string pin = network_->ServerFingerprint();
  std::string wrongPin = pin;
  // Swaps the first digit for another hex digit. The fingerprint keeps its valid form, so the case
  // fails at the comparison and not at the parsing.
  wrongPin[0] = wrongPin[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    bool otherNamePort;
    TlsSettings settings;
    TlsStatus status;
    const char* check;   // PeerCheck() after success
    const char* reason;  // part of Error() after failure
  };
  // The pin cases show that a pin replaces the CA check in both directions: the right pin passes
  // without a known CA, and a wrong one fails although the CA is the right one. The last case has
  // both a foreign CA and a foreign name, so only the switched-off verification can let it
  // through.
  const Case cases[] = {
      {"the test CA, by name",
       false,
       {"localhost", ca.c_str(), nullptr, true, nullptr, nullptr},
       TlsStatus::Done,
       "verified",
       ""},
      {"the test CA, by address",
       false,
       {"127.0.0.1", ca.c_str(), nullptr, true, nullptr, nullptr},
       TlsStatus::Done,
       "verified",
       ""},
      {"the system store does not know the test CA",
       false,
       {"localhost", nullptr, nullptr, true, nullptr, nullptr},
       TlsStatus::Failed,
       nullptr,
       "certificate is not trusted: unable to get local issuer certificate"},
      {"another CA",
       false,
       {"localhost", stranger.c_str(), nullptr, true, nullptr, nullptr},
       TlsStatus::Failed,
       nullptr,
       "certificate is not trusted"},
      {"a certificate for another name",
       true,
       {"localhost", ca.c_str(), nullptr, true, nullptr, nullptr},
       TlsStatus::Failed,
       nullptr,
       "certificate does not name \"localhost\""},
      {"the pinned fingerprint, without any CA",
       false,
       {"localhost", nullptr, pin.c_str(), true, nullptr, nullptr},
       TlsStatus::Done,
       "pinned",
       ""},
      {"another pinned fingerprint",
       false,
       {"localhost", ca.c_str(), wrongPin.c_str(), true, nullptr, nullptr},
       TlsStatus::Failed,
       nullptr,
       "is not the pinned one"},
      {"verification off takes any certificate",
       true,
       {"localhost", stranger.c_str(), nullptr, false, nullptr, nullptr},
       TlsStatus::Done,
       "not verified",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client;
    TlsStatus status = client.Connect(
        c.otherNamePort ? network_->OtherNamePort() : network_->TlsPort(), c.settings);
    EXPECT_EQ(status, c.status) << client.Session().Error();
    if (c.status == TlsStatus::Done) {
      EXPECT_STREQ(client.Session().PeerCheck(), c.check);
      // The session carries IRC both ways.
      EXPECT_TRUE(client.Send("NICK TlsProbe"));
      EXPECT_TRUE(client.Send("USER TlsProbe 0 * :probe"));
      EXPECT_NE(client.WaitFor(" 001 "), "");
    } else {
      EXPECT_NE(std::string(client.Session().Error()).find(c.reason), std::string::npos)
          << client.Session().Error();
    }
  }
}

// Nothing is remembered between connects: a server that changes its
// certificate is judged by the new one.
TEST_F(TlsLinkTest, EveryConnectChecksTheCertificateItGets) {
  const TlsSettings settings = Trusting();
  // The refusal in the middle must not be masked by the success before it, and the third connect
  // must not suffer from that refusal.
  const bool otherName[] = {false, true, false};
  for (bool other : otherName) {
    SCOPED_TRACE(other ? "other name" : "localhost");
    // The port stays the same and only the certificate behind it changes, so anything remembered
    // by address would show.
    ASSERT_TRUE(network_->PresentCertificate(other)) << network_->Error();
    TlsClient client;
    EXPECT_EQ(client.Connect(network_->TlsPort(), settings),
              other ? TlsStatus::Failed : TlsStatus::Done)
        << client.Session().Error();
  }
}

TEST_F(TlsLinkTest, UnusableSettingsAreRefusedBeforeConnecting) {
  const std::string missingFile = network_->Folder() + "/no-such.pem";
  const std::string cert = network_->ClientCertFile();
  // A real key file that can be loaded, so the case gets as far as comparing the key with the
  // certificate.
  const std::string strangerKey = network_->Folder() + "/stranger-ca.key";
  struct Case {
    const char* name;
    TlsSettings settings;
    const char* reason;
  };
  // The fingerprint starting with ZZ has the full 32 pairs, so its letters and not its length are
  // what is wrong.
  const Case cases[] = {
      {"missing CA file",
       {"localhost", missingFile.c_str(), nullptr, true, nullptr, nullptr},
       "CA file"},
      {"short fingerprint",
       {"localhost", nullptr, "AB:CD", true, nullptr, nullptr},
       "64 hex digits"},
      {"fingerprint with a stray letter",
       {"localhost", nullptr,
        "ZZ:C2:37:F3:01:C2:67:44:0D:56:09:0B:70:CA:68:E0:50:07:C4:8A:9B:A1:2B:0D:6A:01:3A:A2:26:E4:"
        "96:B4",
        true, nullptr, nullptr},
       "64 hex digits"},
      {"missing client certificate",
       {"localhost", nullptr, nullptr, true, missingFile.c_str(), nullptr},
       "client certificate"},
      {"key of another certificate",
       {"localhost", nullptr, nullptr, true, cert.c_str(), strangerKey.c_str()},
       "does not belong to the certificate"},
      {"no host", {"", nullptr, nullptr, true, nullptr, nullptr}, "no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The TCP connection is real and working, which leaves the settings as the only cause for Open
    // to fail. No handshake is started.
    int fd = ConnectNonBlocking(network_->TlsPort());
    ASSERT_GE(fd, 0);
    TlsSession session;
    EXPECT_FALSE(session.Open(fd, c.settings));
    EXPECT_NE(std::string(session.Error()).find(c.reason), std::string::npos) << session.Error();
    close(fd);
  }
}

// A plain IRC port never answers the client's hello: the time limit ends it.
TEST_F(TlsLinkTest, PlainPortEndsAtTheHandshakeTimeLimit) {
  TlsClient client;
  auto start = Clock::now();
  // The TCP connect succeeds and only the handshake hangs. The bound of 5 seconds is loose for
  // slow machines but far above the 500 ms asked for.
  EXPECT_EQ(client.Connect(network_->PlainPort(), Trusting(), 500), TlsStatus::Failed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_STREQ(client.Session().Error(), "the TLS handshake timed out after 500 ms");
}

// Shut-down must not wait for a handshake that hangs.
TEST_F(TlsLinkTest, StopFlagEndsAHangingHandshake) {
  int fd = ConnectNonBlocking(network_->PlainPort());
  ASSERT_GE(fd, 0);
  TlsSession session;
  TlsSettings settings = Trusting();
  ASSERT_TRUE(session.Open(fd, settings));
  std::atomic<bool> stop{false};
  // The flag may be set before the handshake begins or while it waits; both must end it with the
  // same message. The limit of 60 seconds is long enough that a flag nobody looks at is noticed.
  std::thread stopper([&] { stop.store(true); });
  EXPECT_EQ(session.HandshakeFor(60000, &stop), TlsStatus::Failed);
  // The thread writes to `stop` by reference, so it has to finish before that variable goes away.
  stopper.join();
  EXPECT_STREQ(session.Error(), "the TLS handshake was abandoned");
  close(fd);
}

TEST(TlsFingerprint, ParsesWithAndWithoutColons) {
  unsigned char bytes[32];
  // 64 digits make 32 bytes: the first pair "bc" lands in bytes[0] and the last pair "b4" in
  // bytes[31].
  const std::string hex = "bcc237f301c267440d56090b70ca68e05007c48a9ba12b0d6a013aa226e496b4";
  ASSERT_TRUE(ParseSha256Fingerprint(hex.c_str(), bytes));
  EXPECT_EQ(bytes[0], 0xbc);
  EXPECT_EQ(bytes[31], 0xb4);
  std::string colons;
  // Puts a colon before each pair but the first, giving "bc:c2:37" and so on.
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  unsigned char again[32];
  ASSERT_TRUE(ParseSha256Fingerprint(colons.c_str(), again));
  EXPECT_EQ(0, std::memcmp(bytes, again, sizeof(bytes)));
  const std::string tooLong = hex + "00";
  // Nothing at all, a colon at either end, an odd digit, a doubled colon, and 33 bytes where 32
  // fit.
  for (const char* bad : {"", ":bc", "bc:", "bcc", "bc::c2", tooLong.c_str()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSha256Fingerprint(bad, again));
  }
}

// One login attempt. The External cases leave account and password empty, as there the client
// certificate says who logs in.
struct LoginCase {
  const char* name;
  SaslMechanism mechanism;
  const char* account;
  const char* password;
  bool clientCert;
  SaslOutcome outcome;
};

TEST_F(TlsLinkTest, SaslLoginOverTlsRegistersAsTheServerDecides) {
  const LoginCase cases[] = {
      {"plain, right password", SaslMechanism::Plain, kAccount, kPassword, false,
       SaslOutcome::LoggedIn},
      {"plain, wrong password", SaslMechanism::Plain, kAccount, "not-the-password", false,
       SaslOutcome::Failed},
      {"external with the registered certificate", SaslMechanism::External, "", "", true,
       SaslOutcome::LoggedIn},
      {"external without a certificate", SaslMechanism::External, "", "", false,
       SaslOutcome::Failed},
  };
  const std::string cert = network_->ClientCertFile();
  const std::string key = network_->ClientKeyFile();
  const std::string ca = network_->CaFile();
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client;
    TlsSettings settings{"localhost",
                         ca.c_str(),
                         nullptr,
                         true,
                         c.clientCert ? cert.c_str() : nullptr,
                         c.clientCert ? key.c_str() : nullptr};
    ASSERT_EQ(client.Connect(network_->TlsPort(), settings), TlsStatus::Done)
        << client.Session().Error();
    SaslLogin login;
    // Begun before NICK and USER go out, because SASL belongs to the time before registration is
    // complete. The client is declared before the login, so the context pointer outlives it.
    login.Begin(c.mechanism, c.account, c.password, TlsClient::SendLine, &client);
    client.Send("NICK SaslProbe");
    client.Send("USER SaslProbe 0 * :probe");
    // Stops reading once the login is decided, so the 001 line is still to come for the wait
    // below.
    client.RunLogin(login);
    EXPECT_EQ(login.Outcome(), c.outcome) << login.Reason();
    // Registration goes on either way.
    EXPECT_NE(client.WaitFor(" 001 "), "");
    // Asks the server itself who is logged in, and does not rely on the login's own outcome.
    // Numeric 330 names the account and 318 ends the reply, so after the wait any 330 line is in
    // Lines().
    client.Send(std::string("WHOIS SaslProbe"));
    std::string end = client.WaitFor(" 318 ");
    bool loggedIn = false;
    for (const std::string& line : client.Lines())
      if (line.find(" 330 ") != std::string::npos && line.find(kAccount) != std::string::npos)
        loggedIn = true;
    EXPECT_EQ(loggedIn, c.outcome == SaslOutcome::LoggedIn);
    // No line from the server may repeat the password in clear text, whether the login worked or
    // not.
    for (const std::string& line : client.Lines())
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brox::test
