// A real TLS IRC network for tests: InspIRCd 3 (Debian's package, with its
// GnuTLS module, CAP and SASL) linked to Atheme services (NickServ and
// SaslServ), both on free loopback ports, with certificates the test makes
// with the openssl tool. Everything lives in one temporary folder.
//
// The server listens on three client ports:
//   TlsPort()         TLS with a certificate for "localhost" and 127.0.0.1,
//                     signed by the test CA (CaFile());
//   OtherNamePort()   TLS with a certificate for another host name
//                     (kOtherName), signed by the same CA;
//   PlainPort()       plain TCP, for test users and account set-up.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ngircd.h"

namespace brox::test {

class InspircdNetwork {
 public:
  static constexpr const char* kServerName = "irc.brox.test";
  static constexpr const char* kServicesName = "services.brox.test";
  static constexpr const char* kOtherName = "elsewhere.brox.test";
  static constexpr const char* kOperName = "TestOper";
  static constexpr const char* kOperPassword = "OperPass";

  // What the server offers its clients beyond the usual.
  struct Options {
    // account-notify, extended-join and account-tag: the server tells the
    // bot of every login and logout. Without them it only answers WHOX and WHOIS.
    bool accountCapabilities = true;
  };

  explicit InspircdNetwork(Options options);
  InspircdNetwork() : InspircdNetwork(Options{}) {}
  ~InspircdNetwork();
  InspircdNetwork(const InspircdNetwork&) = delete;
  InspircdNetwork& operator=(const InspircdNetwork&) = delete;

  // Empty when inspircd, its TLS/SASL modules, atheme-services and openssl
  // are installed; otherwise what is missing (the reason a test skips).
  static std::string Missing();

  // The client connect class with the flood limits InspIRCd ships (a command
  // a second, ten ahead at most, then fake lag; 10 KiB receive queue) or
  // with none (the default: tests send bursts). Takes effect at the next
  // Start.
  void SetFloodLimits(bool on) { floodLimits_ = on; }

  // Makes the certificates (once), writes both configurations, starts the
  // server and the services and waits until the services have linked and
  // synchronised. False with the reason in Error().
  bool Start();
  // Stops the services (SIGTERM, then SIGKILL after a bounded wait) and the
  // server (SIGKILL: its own exit crashes). Idempotent. Both start in
  // Folder() and cannot dump core.
  void Stop();

  // Registers `account` with NickServ under the nick of the same name, over
  // the plain port; true once NickServ confirms.
  bool RegisterAccount(const std::string& account, const std::string& password);
  // Adds the client certificate's fingerprint to `account` (for SASL
  // EXTERNAL): identifies over the plain port and runs NickServ CERT ADD.
  bool AddClientCertificate(const std::string& account, const std::string& password);

  // Makes TlsPort() present the certificate for kOtherName (true) or the
  // one for "localhost" again (false); connections made later see it.
  bool PresentCertificate(bool otherName);

  // Disconnects `nick` from the server (KILL by an IRC operator).
  bool Kill(const std::string& nick);

  // Process ids of the running server and services, -1 when stopped.
  pid_t ServerPid() const { return server_; }
  pid_t ServicesPid() const { return services_; }

  int TlsPort() const { return tlsPort_; }
  int OtherNamePort() const { return otherNamePort_; }
  int PlainPort() const { return plainPort_; }

  const std::string& Folder() const { return folder_; }
  // PEM files made by the test.
  std::string CaFile() const { return folder_ + "/ca.pem"; }
  // A CA that signed nothing the server presents.
  std::string StrangerCaFile() const { return folder_ + "/stranger-ca.pem"; }
  std::string ClientCertFile() const { return folder_ + "/client.pem"; }
  std::string ClientKeyFile() const { return folder_ + "/client.key"; }
  // SHA-256 fingerprints as "AB:CD:..." (upper case, colons).
  const std::string& ServerFingerprint() const { return serverFingerprint_; }
  const std::string& ClientFingerprint() const { return clientFingerprint_; }

  const std::string& Error() const { return error_; }
  // The server's and the services' logs, for failure messages.
  std::string Logs() const;

 private:
  bool MakeCertificates();
  bool Present(const std::string& name);
  bool StartServer();
  bool StartServices();

  Options options_;
  std::string folder_;
  std::string error_;
  std::string serverFingerprint_;
  std::string clientFingerprint_;
  std::string otherFingerprint_;
  int tlsPort_ = 0;
  int otherNamePort_ = 0;
  int plainPort_ = 0;
  int linkPort_ = 0;
  pid_t server_ = -1;
  pid_t services_ = -1;
  bool floodLimits_ = false;
};

// An account on the network, optionally with the client certificate added.
struct NetworkAccount {
  std::string name;
  std::string password;
  bool certificate = false;
};

// One network for every test of a suite: started in SetUpTestSuite (Start),
// stopped in TearDownTestSuite (Stop); each test's SetUp begins with
// BROX_USE_SUITE_NETWORK, which skips when the packages are missing and fails
// with the reason when the start did.
class SuiteNetwork {
 public:
  // Starts the network (unless the packages are missing) and registers the
  // accounts; a failure is kept for the tests to report.
  void Start(const std::vector<NetworkAccount>& accounts = {}, bool floodLimits = false,
             InspircdNetwork::Options options = {});
  void Stop();

  InspircdNetwork* operator->() const { return network_.get(); }
  InspircdNetwork& operator*() const { return *network_; }
  const std::string& StartError() const { return startError_; }

 private:
  std::unique_ptr<InspircdNetwork> network_;
  std::string startError_;
};

}  // namespace brox::test

// In a gtest body: starts `network`, skipping the test when the packages are
// missing.
#define BROX_START_TLS_NETWORK(network)                                              \
  do {                                                                               \
    std::string missing = ::brox::test::InspircdNetwork::Missing();                  \
    if (!missing.empty()) GTEST_SKIP() << missing << " (scripts/install-deps.sh)";   \
    ASSERT_TRUE((network).Start()) << (network).Error() << "\n" << (network).Logs(); \
  } while (0)

// In a test's SetUp: the suite's network (a SuiteNetwork) is there, or the
// test skips (packages missing) or fails (it did not start).
#define BROX_USE_SUITE_NETWORK(suite)                                              \
  do {                                                                             \
    std::string missing = ::brox::test::InspircdNetwork::Missing();                \
    if (!missing.empty()) GTEST_SKIP() << missing << " (scripts/install-deps.sh)"; \
    ASSERT_TRUE((suite).StartError().empty()) << (suite).StartError();             \
  } while (0)
