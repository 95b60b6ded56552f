#include "support/inspircd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "irc/tls.h"

// The tests' own environment, handed on unchanged to each child.
extern char** environ;

namespace brox::test {
namespace {

using Clock = std::chrono::steady_clock;

// Fixed installation paths; Missing checks them first, so that a machine without these packages
// gets a readable reason.
constexpr const char* kInspircd = "/usr/sbin/inspircd";
constexpr const char* kInspircdModules = "/usr/lib/inspircd/modules";
constexpr const char* kAtheme = "/usr/bin/atheme-services";
constexpr const char* kAthemeModules = "/usr/lib/x86_64-linux-gnu/atheme/modules";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// Written into both configurations as the sending and the receiving password; the link comes up
// only when the two sides agree.
constexpr const char* kLinkPassword = "brox-link-secret";

// A file that does not exist gives an empty text, so a log can be polled before its process has
// created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Why the servers must not dump core: inspircd 3.15 crashes (SIGSEGV) in its
// own exit path, InspIRCd::Exit, whenever SIGTERM stops it, and at start-up
// it raises its core limit to the hard limit. Started in the test's working
// folder, it left a 1.4 MB core file there (once committed at the repository
// root). So the server is stopped with SIGKILL (nothing of its state matters
// after a test), every child starts in the network's temporary folder, and
// the running server and services get a core limit of 0 that they cannot
// raise again.

// Sets both core limits of `pid` to 0.
void ForbidCoreDumps(pid_t pid) {
  // Value-initialised, so the soft and the hard limit are both 0. prlimit is used because
  // setrlimit can change only the calling process, not a running child.
  struct rlimit none {};
  prlimit(pid, RLIMIT_CORE, &none, nullptr);
}

// Starts `argv` in `folder` with standard input from /dev/null and both
// outputs appended to `log`. Returns the child's id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::string& folder) {
  std::vector<char*> args;
  // posix_spawn takes pointers to non-const char; they point into argv, which outlives the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added, so a relative log path would be
  // resolved in the new folder; callers pass absolute paths.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Comes after standard output is opened, so both streams share one file description and their
  // lines land in the same log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child starts with no core limit of its own (a short tool keeps it;
  // a server may raise it, see ForbidCoreDumps). Lowered for the spawn only:
  // a soft limit goes back up to the hard one.
  struct rlimit core {};
  // The old limit is put back only if it could be read; otherwise neither call to setrlimit
  // happens.
  const bool limited = getrlimit(RLIMIT_CORE, &core) == 0;
  if (limited) {
    // Starts from a copy to keep the hard limit; an ordinary user who lowered that could not raise
    // it again for the tests.
    struct rlimit none = core;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] has to be a full path. It returns the error
  // number instead of setting errno.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  if (limited) setrlimit(RLIMIT_CORE, &core);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a short tool to its end (at most 30 s); true on exit status 0.
bool Run(const std::vector<std::string>& argv, const std::string& log, const std::string& folder) {
  // The output goes to the log, where the caller can read why a tool failed.
  pid_t pid = Spawn(argv, log, folder);
  if (pid < 0) return false;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (Clock::now() < deadline) {
    // WNOHANG makes waitpid return 0 while the tool is still running. A tool ended by a signal has
    // no exit status and counts as failed.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // After the kill a blocking waitpid is enough: the process ends promptly and is reaped, so no
  // zombie remains.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// `signal`, then SIGKILL after a bounded wait; reaps the process.
void StopProcess(pid_t* pid, int signal) {
  // This guard matters beyond saving work: kill with 0 signals the caller's whole process group,
  // and with -1 every process it may signal.
  if (*pid <= 0) return;
  kill(*pid, signal);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    // The id is cleared as soon as the child is reaped, since the system may give the same number
    // to another process later.
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  kill(*pid, SIGKILL);
  waitpid(*pid, &status, 0);
  *pid = -1;
}

// Asking also reaps: when the child has ended, its id becomes -1 and a later StopProcess does
// nothing. An id that was never set counts as exited.
bool Exited(pid_t* pid) {
  int status = 0;
  if (*pid > 0 && waitpid(*pid, &status, WNOHANG) == *pid) *pid = -1;
  return *pid <= 0;
}

// "sha256 Fingerprint=AB:CD:..." as the openssl tool prints it.
std::string Fingerprint(const std::string& folder, const std::string& cert) {
  // Spawn appends to its log, so an old file is removed first; otherwise the text of an earlier
  // certificate would come first and be the one parsed.
  std::string out = folder + "/fingerprint.txt";
  std::filesystem::remove(out);
  if (!Run({kOpenssl, "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}, out, folder))
    return "";
  std::string text = ReadFile(out);
  // From "sha256 Fingerprint=AB:CD" and a line end this takes "AB:CD"; the loop below strips the
  // trailing white space.
  size_t equals = text.find('=');
  if (equals == std::string::npos) return "";
  std::string value = text.substr(equals + 1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  return value;
}

// NickServ wants the fingerprint as the server reports it: lower case, no colons.
std::string ServerStyle(const std::string& fingerprint) {
  // "AB:CD" becomes "abcd".
  std::string out;
  for (char c : fingerprint)
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The client connect class. Off, no flood limits (tests send bursts). On, the
// limits InspIRCd ships in its example configuration: a command penalty of 1
// per line, worked off at one line a second (commandrate), at most 10 ahead
// (threshold) before the client's lines are held back (fakelag), and queues of
// 10 KiB in and a megabyte out.
std::string ConnectClass(bool floodLimits) {
  if (floodLimits)
    return "<connect allow=\"*\" timeout=\"60\" pingfreq=\"120\" hardsendq=\"1048576\""
           " softsendq=\"10240\" recvq=\"10240\" threshold=\"10\" commandrate=\"1000\""
           " fakelag=\"yes\" localmax=\"1000\" globalmax=\"1000\" resolvehostnames=\"no\""
           " useident=\"no\">\n";
  return "<connect allow=\"*\" timeout=\"60\" pingfreq=\"120\" hardsendq=\"1048576\""
         " softsendq=\"65536\" recvq=\"65536\" threshold=\"1000\" commandrate=\"1000000\""
         " fakelag=\"no\" localmax=\"1000\" globalmax=\"1000\" resolvehostnames=\"no\""
         " useident=\"no\">\n";
}

std::string ServerConfiguration(const InspircdNetwork::Options& options, const std::string& folder,
                                int tlsPort, int otherNamePort, int plainPort, int linkPort,
                                bool floodLimits) {
  std::ostringstream conf;
  conf << "<config format=\"xml\">\n"
       << "<server name=\"" << InspircdNetwork::kServerName
       << "\" description=\"Brox TLS test server\" id=\"0BX\" network=\"BroxTest\">\n"
       << "<admin name=\"Brox tests\" nick=\"BroxAdmin\" email=\"tests@brox.test\">\n"
       << "<module name=\"ssl_gnutls\">\n"
       << "<module name=\"cap\">\n"
       << "<module name=\"sasl\">\n"
       << "<module name=\"services_account\">\n"
       // Accounts told to clients: account-notify, extended-join, account-tag
       // (or, without them, only asked for with WHOX and WHOIS).
       << "<module name=\"ircv3\">\n"
       << (options.accountCapabilities
               ? "<module name=\"ircv3_accounttag\">\n"
               : "<ircv3 accountnotify=\"no\" extendedjoin=\"no\" awaynotify=\"yes\">\n")
       << "<module name=\"sslinfo\">\n"
       << "<module name=\"spanningtree\">\n"
       << "<module name=\"sslrehashsignal\">\n"
       << "<sslprofile name=\"Clients\" provider=\"gnutls\" certfile=\"" << folder
       << "/presented.pem\" keyfile=\"" << folder << "/presented.key\" cafile=\"" << folder
       << "/ca.pem\" requestclientcert=\"yes\" hash=\"sha256\">\n"
       << "<sslprofile name=\"OtherName\" provider=\"gnutls\" certfile=\"" << folder
       << "/other.pem\" keyfile=\"" << folder << "/other.key\" hash=\"sha256\">\n"
       << "<bind address=\"127.0.0.1\" port=\"" << tlsPort
       << "\" type=\"clients\" sslprofile=\"Clients\">\n"
       << "<bind address=\"127.0.0.1\" port=\"" << otherNamePort
       << "\" type=\"clients\" sslprofile=\"OtherName\">\n"
       << "<bind address=\"127.0.0.1\" port=\"" << plainPort << "\" type=\"clients\">\n"
       << "<bind address=\"127.0.0.1\" port=\"" << linkPort << "\" type=\"servers\">\n"
       << "<link name=\"" << InspircdNetwork::kServicesName << "\" ipaddr=\"127.0.0.1\" port=\""
       << linkPort << "\" allowmask=\"127.0.0.0/8\" timeout=\"300\" sendpass=\"" << kLinkPassword
       << "\" recvpass=\"" << kLinkPassword << "\">\n"
       << "<uline server=\"" << InspircdNetwork::kServicesName << "\" silent=\"yes\">\n"
       << "<sasl target=\"" << InspircdNetwork::kServicesName
       << "\" requiressl=\"no\">\n"
       // No DNS or ident look-ups.
       << ConnectClass(floodLimits) << "<class name=\"Kill\" commands=\"KILL\">\n"
       << "<type name=\"Tester\" classes=\"Kill\">\n"
       << "<oper name=\"" << InspircdNetwork::kOperName << "\" password=\""
       << InspircdNetwork::kOperPassword << "\" host=\"*@*\" type=\"Tester\">\n"
       << "<dns server=\"127.0.0.1\" timeout=\"1\">\n"
       << "<pid file=\"" << folder << "/inspircd.pid\">\n"
       << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\""
       << folder << "/inspircd.log\">\n"
       << "<performance quietbursts=\"yes\">\n";
  return conf.str();
}

// The counterpart of the server's configuration: it connects to linkPort, and its own name, the
// uplink's name and the passwords must match the server's link entry. The modules cover
// registering, identifying, certificate fingerprints and the two SASL methods, plain and external.
std::string ServicesConfiguration(int linkPort) {
  std::ostringstream conf;
  for (const char* module :
       {"protocol/inspircd", "backend/opensex", "crypto/pbkdf2v2", "nickserv/main",
        "nickserv/register", "nickserv/identify", "nickserv/logout", "nickserv/cert",
        "saslserv/main", "saslserv/plain", "saslserv/external"})
    conf << "loadmodule \"modules/" << module << "\";\n";
  conf << "serverinfo {\n"
       << "  name = \"" << InspircdNetwork::kServicesName << "\";\n"
       << "  desc = \"Brox test services\";\n"
       << "  numeric = \"0BS\";\n"
       << "  recontime = 2;\n"
       << "  netname = \"BroxTest\";\n"
       << "  hidehostsuffix = \"users.brox.test\";\n"
       << "  adminname = \"Brox tests\";\n"
       << "  adminemail = \"tests@brox.test\";\n"
       << "  registeremail = \"noreply@brox.test\";\n"
       << "  auth = none;\n"
       << "  casemapping = rfc1459;\n"
       << "  maxlogins = 5;\n"
       << "  maxusers = 5;\n"
       << "  mdlimit = 30;\n"
       << "  emaillimit = 10;\n"
       << "  emailtime = 300;\n"
       << "  loglevel = { error; info; admin; network; };\n"
       << "};\n"
       << "uplink \"" << InspircdNetwork::kServerName << "\" {\n"
       << "  host = \"127.0.0.1\";\n"
       << "  port = " << linkPort << ";\n"
       << "  send_password = \"" << kLinkPassword << "\";\n"
       << "  receive_password = \"" << kLinkPassword << "\";\n"
       << "};\n"
       << "nickserv {\n"
       << "  nick = \"NickServ\";\n"
       << "  user = \"NickServ\";\n"
       << "  host = \"" << InspircdNetwork::kServicesName << "\";\n"
       << "  real = \"Nickname Services\";\n"
       << "  maxnicks = 5;\n"
       << "  expire = 0;\n"
       << "};\n"
       << "saslserv {\n"
       << "  nick = \"SaslServ\";\n"
       << "  user = \"SaslServ\";\n"
       << "  host = \"" << InspircdNetwork::kServicesName << "\";\n"
       << "  real = \"SASL Authentication Agent\";\n"
       << "};\n"
       // Registrations in quick succession are the tests' normal case.
       << "general {\n"
       << "  ratelimit_uses = 1000;\n"
       << "  ratelimit_period = 1;\n"
       << "  commit_interval = 5;\n"
       << "  flood_msgs = 0;\n"
       << "  flood_time = 10;\n"
       << "  kline_time = 7;\n"
       << "  language = \"en\";\n"
       << "  uplink_sendq_limit = 1048576;\n"
       << "};\n";
  return conf.str();
}

// Waits (bounded) until `port` on loopback accepts, or the process ends.
bool WaitForPort(int port, pid_t* pid) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (Exited(pid)) return false;
    IrcTestClient probe;
    if (probe.ConnectRaw(port)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Whether the TLS port presents the certificate with `fingerprint`.
bool Presents(int port, const std::string& fingerprint) {
  // Non-blocking, so connect usually returns at once with EINPROGRESS; that counts as under way,
  // and the handshake then shows whether the connection succeeded.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool presents = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ||
      errno == EINPROGRESS) {
    brox::TlsSession probe;
    // The expected fingerprint is part of the session's settings, so a completed handshake is
    // taken as proof that the port presents that certificate.
    brox::TlsSettings pinned{"localhost", nullptr, fingerprint.c_str(), true, nullptr, nullptr};
    presents = probe.Open(fd, pinned) && probe.HandshakeFor(2000, nullptr) == brox::TlsStatus::Done;
    // The session is closed before its socket, and the socket is closed below on both paths.
    probe.Close();
  }
  close(fd);
  return presents;
}

}  // namespace

InspircdNetwork::InspircdNetwork(Options options) : options_(options) {
  char pattern[] = "/tmp/brox-inspircd-XXXXXX";
  if (char* made = mkdtemp(pattern)) {
    folder_ = made;
    std::filesystem::create_directories(folder_ + "/services");
  }
}

// The processes are stopped first, as they still write logs and data into the folder.
InspircdNetwork::~InspircdNetwork() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// Returns an empty text when everything is there, otherwise one line such as "missing: inspircd,
// openssl". It needs no network object, so a test can ask before it creates one.
std::string InspircdNetwork::Missing() {
  std::string missing;
  // Collects every absent item instead of stopping at the first, with a comma before all but the
  // first.
  auto need = [&](const std::string& path, const char* what) {
    if (access(path.c_str(), R_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + what;
  };
  need(kInspircd, "inspircd");
  for (const char* module :
       {"m_ssl_gnutls.so", "m_sasl.so", "m_cap.so", "m_spanningtree.so", "m_services_account.so"})
    need(std::string(kInspircdModules) + "/" + module, module);
  need(kAtheme, "atheme-services");
  need(std::string(kAthemeModules) + "/protocol/inspircd.so", "atheme's inspircd protocol");
  need(kOpenssl, "openssl");
  return missing.empty() ? "" : "missing: " + missing;
}

// Makes two certificate authorities and three certificates signed by the first, all valid for two
// days. A stored server fingerprint marks the work as done: a later call returns at once and
// leaves the presented files alone, so a certificate chosen with PresentCertificate survives a
// Stop and a new Start.
bool InspircdNetwork::MakeCertificates() {
  if (!serverFingerprint_.empty()) return true;
  const std::string& f = folder_;
  const std::string log = f + "/openssl.log";
  // Each certificate has its own P-256 key in <name>.key, which the steps below expect to find.
  auto key = [&](const std::string& name) {
    return Run({kOpenssl, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", f + "/" + name + ".key"},
               log, f);
  };
  auto selfSignedCa = [&](const std::string& name, const std::string& subject) {
    return key(name) && Run({kOpenssl, "req", "-x509", "-new", "-key", f + "/" + name + ".key",
                             "-out", f + "/" + name + ".pem", "-days", "2", "-subj", subject,
                             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"},
                            log, f);
  };
  // A leaf certificate signed by the test CA with the given extensions.
  auto leaf = [&](const std::string& name, const std::string& subject,
                  const std::string& extensions) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(f + "/" + name + ".ext") << extensions;
    // Three steps, each needing the file of the one before: the key, a signing request, and the
    // certificate signed with the CA's key.
    return key(name) &&
           Run({kOpenssl, "req", "-new", "-key", f + "/" + name + ".key", "-out",
                f + "/" + name + ".csr", "-subj", subject},
               log, f) &&
           Run({kOpenssl, "x509", "-req", "-in", f + "/" + name + ".csr", "-CA", f + "/ca.pem",
                "-CAkey", f + "/ca.key", "-CAcreateserial", "-out", f + "/" + name + ".pem",
                "-days", "2", "-extfile", f + "/" + name + ".ext"},
               log, f);
  };
  // The order counts, since the leaves are signed with the files of "ca". The stranger CA signs
  // none of them, so a client that trusts it alone has no chain to the server's certificate. The
  // chain stops at the first tool that fails.
  bool made =
      selfSignedCa("ca", "/CN=Brox Test CA") &&
      selfSignedCa("stranger-ca", "/CN=Brox Stranger CA") &&
      leaf("server", "/CN=localhost",
           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
           "subjectAltName=DNS:localhost,IP:127.0.0.1\n") &&
      leaf("other", std::string("/CN=") + kOtherName,
           std::string("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                       "subjectAltName=DNS:") +
               kOtherName + "\n") &&
      leaf("client", "/CN=BroxBot", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  if (made) {
    serverFingerprint_ = Fingerprint(f, f + "/server.pem");
    otherFingerprint_ = Fingerprint(f, f + "/other.pem");
    clientFingerprint_ = Fingerprint(f, f + "/client.pem");
  }
  if (!made || serverFingerprint_.empty() || clientFingerprint_.empty()) {
    // Cleared so that the next call tries again instead of taking the half-made set as finished.
    serverFingerprint_.clear();
    error_ = "openssl could not make the test certificates:\n" + ReadFile(log);
    return false;
  }
  // The server may drop root; it must still read its files.
  for (const char* name : {"server.key", "other.key"})
    std::filesystem::permissions(f + "/" + name, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
  // The server's configuration names the presented files, so they must exist before its first
  // start.
  return Present("server");
}

// Copies <name>.pem and .key to the files the TLS port presents.
bool InspircdNetwork::Present(const std::string& name) {
  for (const char* type : {".pem", ".key"}) {
    const std::string target = folder_ + "/presented" + type;
    std::error_code failed;
    // copy_file without options refuses to overwrite, so the old copy goes first. A failure to
    // remove it is not looked at here: the copy then fails and sets the same error_code, which is
    // what gets tested.
    std::filesystem::remove(target, failed);
    std::filesystem::copy_file(folder_ + "/" + name + type, target, failed);
    if (failed) {
      error_ = "could not copy the " + name + " certificate: " + failed.message();
      return false;
    }
    std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
  }
  return true;
}

bool InspircdNetwork::StartServer() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    tlsPort_ = FreeLoopbackPort();
    otherNamePort_ = FreeLoopbackPort();
    plainPort_ = FreeLoopbackPort();
    linkPort_ = FreeLoopbackPort();
    std::string conf = folder_ + "/inspircd.conf";
    std::ofstream(conf) << ServerConfiguration(options_, folder_, tlsPort_, otherNamePort_,
                                               plainPort_, linkPort_, floodLimits_);
    std::vector<std::string> argv = {kInspircd, "--config", conf, "--nofork", "--nopid"};
    if (geteuid() == 0) argv.push_back("--runasroot");
    server_ = Spawn(argv, folder_ + "/inspircd.out", folder_);
    if (server_ < 0) {
      error_ = "could not start inspircd";
      return false;
    }
    if (WaitForPort(tlsPort_, &server_) && WaitForPort(otherNamePort_, &server_) &&
        WaitForPort(plainPort_, &server_)) {
      ForbidCoreDumps(server_);  // listening: its start-up, which raises the limit, is over
      return true;
    }
    StopProcess(&server_, SIGKILL);  // a port was taken meanwhile: try others
  }
  error_ = "inspircd did not start";
  return false;
}

bool InspircdNetwork::StartServices() {
  std::string conf = folder_ + "/atheme.conf";
  std::ofstream(conf) << ServicesConfiguration(linkPort_);
  std::string out = folder_ + "/atheme.out";
  services_ = Spawn({kAtheme, "-n", "-c", conf, "-D", folder_ + "/services", "-l",
                     folder_ + "/atheme.log", "-p", folder_ + "/atheme.pid"},
                    out, folder_);
  if (services_ < 0) {
    error_ = "could not start atheme-services";
    return false;
  }
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    if (ReadFile(out).find("finished synching with uplink") != std::string::npos) {
      ForbidCoreDumps(services_);
      return true;
    }
    if (Exited(&services_)) break;
    if (ReadFile(folder_ + "/inspircd.out").find("failed to bind") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  error_ = "atheme-services did not link to inspircd";
  return false;
}

bool InspircdNetwork::Start() {
  error_.clear();
  if (server_ > 0 && services_ > 0) return true;
  if (folder_.empty()) {
    error_ = "no temporary folder";
    return false;
  }
  std::string missing = Missing();
  if (!missing.empty()) {
    error_ = missing;
    return false;
  }
  if (!MakeCertificates()) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (server_ <= 0 && !StartServer()) return false;
    if (StartServices()) return true;
    // inspircd starts without a listener it could not bind: the servers'
    // port may have been taken after it was chosen. Start again on others.
    Stop();
  }
  return false;
}

// Switches the main TLS port between the certificate for localhost and the one for another name.
// It needs the certificates, and so an earlier Start.
bool InspircdNetwork::PresentCertificate(bool otherName) {
  if (!Present(otherName ? "other" : "server")) return false;
  // With no server running the files are enough, as the next start reads them.
  if (server_ <= 0) return true;
  // The TLS module reloads its certificates on SIGUSR1 (within a few
  // seconds) and says nothing; a probe pinned to the new certificate tells
  // when it is in place.
  kill(server_, SIGUSR1);
  const std::string& expected = otherName ? otherFingerprint_ : serverFingerprint_;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    // Until the reload has happened the probe meets the old certificate, its handshake fails
    // against the new fingerprint, and the loop tries again.
    if (Presents(tlsPort_, expected)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  error_ = "inspircd did not reload its TLS certificates";
  return false;
}

void InspircdNetwork::Stop() {
  // Services go first, while the server they are linked to still runs. StopProcess ignores an id
  // of -1, so calling Stop twice, or again from the destructor, is harmless.
  StopProcess(&services_, SIGTERM);
  StopProcess(&server_, SIGKILL);  // its own exit path crashes
}

// Meant for the message of a failed test; a log that was never written adds nothing but its
// heading.
std::string InspircdNetwork::Logs() const {
  return "--- inspircd ---\n" + ReadFile(folder_ + "/inspircd.out") +
         ReadFile(folder_ + "/inspircd.log") + "--- atheme ---\n" +
         ReadFile(folder_ + "/atheme.out");
}

// NickServ registers the nick of whoever asks, so the client connects under the account's own
// name.
bool InspircdNetwork::RegisterAccount(const std::string& account, const std::string& password) {
  IrcTestClient client;
  if (!client.Connect(plainPort_, account)) {
    error_ = "could not connect to register " + account;
    return false;
  }
  client.Send("PRIVMSG NickServ :REGISTER " + password + " " + account + "@brox.test");
  bool timedOut = false;
  // The answer is recognised by its text, and both parts must be in one line, so other notices on
  // the way do not end the wait.
  client.WaitFor(
      [](const std::string& line) {
        return line.find("NOTICE") != std::string::npos &&
               line.find("is now registered") != std::string::npos;
      },
      kIrcWait, &timedOut);
  client.Send("QUIT");
  // The server answers QUIT with an ERROR line before it closes the connection. Waiting for it
  // makes it likely that the nick is free again when the bot under test wants it.
  client.WaitFor([](const std::string& line) { return line.rfind("ERROR", 0) == 0; });
  // The time-out is noted before the QUIT and reported after it, so the client leaves properly in
  // both cases.
  if (timedOut) error_ = "NickServ did not register " + account;
  return !timedOut;
}

// Logs in as an IRC operator and removes the nick from the network. True means that the command
// was sent with operator rights, not that the nick existed.
bool InspircdNetwork::Kill(const std::string& nick) {
  IrcTestClient oper;
  if (!oper.Connect(plainPort_, "TestKiller")) return false;
  oper.Send(std::string("OPER ") + kOperName + " " + kOperPassword);
  bool timedOut = false;
  // 381 is the numeric reply that confirms operator status; without it the server would turn the
  // KILL down.
  oper.WaitForText(" 381 ", kIrcWait, &timedOut);
  if (timedOut) return false;
  oper.Send("KILL " + nick + " :test");
  // Ends on either outcome, the kill or numeric 401, and its result is not used; the point is that
  // the server has dealt with the command before this client quits.
  oper.WaitFor(
      [&](const std::string& line) {
        return line.find(" 401 ") != std::string::npos ||  // no such nick
               line.find("Killed") != std::string::npos || line.find("KILL") != std::string::npos;
      },
      milliseconds(2000));
  oper.Send("QUIT");
  oper.WaitFor([](const std::string& line) { return line.rfind("ERROR", 0) == 0; });
  return true;
}

// Adds the client certificate's fingerprint to an account that RegisterAccount has made, so that a
// client showing this certificate can log in to it with SASL EXTERNAL.
bool InspircdNetwork::AddClientCertificate(const std::string& account,
                                           const std::string& password) {
  IrcTestClient client;
  // A nick of its own, such as Brox_cert for the account Brox, so it does not clash with a client
  // using the account's name; IDENTIFY therefore names the account as well.
  if (!client.Connect(plainPort_, account + "_cert")) {
    error_ = "could not connect to add the certificate";
    return false;
  }
  client.Send("PRIVMSG NickServ :IDENTIFY " + account + " " + password);
  bool timedOut = false;
  client.WaitForText("You are now identified", kIrcWait, &timedOut);
  // CERT ADD works on the account one is logged in to, so it is sent only after the login is
  // confirmed. The same flag then takes the result of the second wait, and one check at the end
  // covers both.
  if (!timedOut) {
    client.Send("PRIVMSG NickServ :CERT ADD " + ServerStyle(clientFingerprint_));
    client.WaitForText("to your fingerprint list", kIrcWait, &timedOut);
  }
  client.Send("QUIT");
  client.WaitFor([](const std::string& line) { return line.rfind("ERROR", 0) == 0; });
  if (timedOut) error_ = "NickServ did not take the client certificate for " + account;
  return !timedOut;
}

void SuiteNetwork::Start(const std::vector<NetworkAccount>& accounts, bool floodLimits,
                         InspircdNetwork::Options options) {
  startError_.clear();
  if (!InspircdNetwork::Missing().empty()) return;
  network_ = std::make_unique<InspircdNetwork>(options);
  network_->SetFloodLimits(floodLimits);
  bool started = network_->Start();
  for (const NetworkAccount& account : accounts) {
    if (!started) break;
    started =
        network_->RegisterAccount(account.name, account.password) &&
        (!account.certificate || network_->AddClientCertificate(account.name, account.password));
  }
  if (!started) startError_ = network_->Error() + "\n" + network_->Logs();
}

void SuiteNetwork::Stop() { network_.reset(); }

}  // namespace brox::test
