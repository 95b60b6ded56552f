// Headless Chromium driven through chromedriver's WebDriver HTTP API, and the
// panel program started as a real process, for the web panel's tests.
// Everything runs on loopback; every wait has a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace brox::webtest {

using Json = nlohmann::json;

inline bool ProgramExists(const char* path) { return access(path, X_OK) == 0; }

// A loopback port that was free a moment ago.
inline int FreePort() {
  // The port in the zeroed address stays 0, which makes bind pick a free one; getsockname then
  // reads back which it was.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A child process with its standard output on a pipe; SIGTERM and a wait
// at the end.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& workDir = "") {
    int out[2];
    // Close-on-exec keeps both original pipe ends out of the started program. The copy dup2 makes
    // as standard output does not carry the flag, so it survives execv.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // The forked child leaves with _exit, so it neither runs the test program's exit handlers
      // nor flushes its copied buffers. 126 marks a failed chdir, 127 a failed execv.
      if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
      dup2(out[1], STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      std::vector<char*> args;
      // execv wants non-const pointers but does not write to the strings. They belong to argv,
      // which outlives the call, and the list must end in a null pointer.
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    // While the parent held the write end open, reading would never report end of file after the
    // child had gone.
    close(out[1]);
    out_ = out[0];
    // True means only that fork worked. A program that cannot be executed shows later, as output
    // that ends without a line.
    return pid_ > 0;
  }

  // The first line of standard output, waiting up to `limit`.
  std::string FirstLine(std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Polling in slices of 100 ms lets the loop look at its deadline even when the child prints
      // nothing.
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      // Reading one byte at a time leaves everything after the newline in the pipe. If the output
      // ends first, the part read so far is returned.
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Both ids go back to -1, so a second call does nothing; ~Browser relies on this, as it calls
  // Stop before the destructor of its Child does.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // A child that does not end within 10 s is killed.
      for (int i = 0; i < 200; ++i) {
        // WNOHANG returns 0 while the child still runs, so this looks 200 times, 50 ms apart.
        // Waiting also reaps the child, which would otherwise stay a zombie.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block.
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    // The pipe is closed only after the child has ended, so output it writes while shutting down
    // does not hit a closed pipe.
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Starts the panel (brox-web with the settings file `config`) in `panel`;
// the address it listens on, without the last slash, or "" (with what it
// said first in *said) when it did not start.
inline std::string StartPanel(Child& panel, const std::string& config, std::string* said) {
  if (!panel.Start({BROX_BIN_DIR "/brox-web", "--config", config})) return "";
  *said = panel.FirstLine(std::chrono::seconds(30));
  const std::string prefix = "brox-web: listening on ";
  if (said->compare(0, prefix.size(), prefix) != 0) return "";
  std::string base = said->substr(prefix.size());
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// One browser session of headless Chromium.
class Browser {
 public:
  static constexpr const char* kChromium = "/usr/bin/chromium";
  static constexpr const char* kDriver = "/usr/bin/chromedriver";
  static bool Available() { return ProgramExists(kChromium) && ProgramExists(kDriver); }

  // Starts chromedriver and a session; false with error() on failure.
  bool Start(const std::string& profileDir) {
    port_ = FreePort();
    if (!driver_.Start({kDriver, "--port=" + std::to_string(port_)}))
      return Fail("no chromedriver");
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < end) {
      // The result is false while nothing listens on the port yet, so a refused connection just
      // means another try, for up to 30 seconds.
      auto r = client_->Get("/status");
      if (r && r->status == 200)
        ready = Json::parse(r->body, nullptr, false)["value"]["ready"] == true;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) return Fail("chromedriver did not become ready");
    Json args = {"--headless",
                 "--disable-gpu",
                 "--disable-quic",
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--disable-dev-shm-usage",
                 "--window-size=1100,1300",
                 "--user-data-dir=" + profileDir};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    // In nested braces, nlohmann::json makes an object of a list whose items are all pairs
    // starting with a string, and an array of other lists. That is why args becomes an array and
    // the rest objects.
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"browserName", "chrome"},
                     {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
    Json r = Call("POST", "/session", caps);
    // After a failed request the reply is an empty object; looking up "value" then adds a null,
    // which contains no session id, so this case ends here too.
    if (!r["value"].contains("sessionId")) return Fail("no session: " + r.dump());
    session_ = r["value"]["sessionId"];
    return true;
  }

  ~Browser() {
    // The session is deleted while the driver can still answer, so that it closes Chromium. If
    // Start failed there is no session id and no request is made.
    if (!session_.empty()) Call("DELETE", "/session/" + session_, nullptr);
    driver_.Stop();
  }

  const std::string& error() const { return error_; }

  void Go(const std::string& url) { Call("POST", Path("/url"), {{"url", url}}); }
  std::string Url() { return Value(Call("GET", Path("/url"), nullptr)); }
  std::string Source() { return Value(Call("GET", Path("/source"), nullptr)); }
  // Element ids for a CSS selector (none: empty).
  std::vector<std::string> FindAll(const std::string& css) {
    Json r = Call("POST", Path("/elements"), {{"using", "css selector"}, {"value", css}});
    std::vector<std::string> ids;
    if (r["value"].is_array())
      for (auto& e : r["value"]) ids.push_back(e.begin().value().get<std::string>());
    return ids;
  }
  // The first element for `css`, waiting up to 60 s for it to appear.
  std::string Find(const std::string& css) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      auto ids = FindAll(css);
      if (!ids.empty()) return ids.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }
  std::string Text(const std::string& css) {
    std::string id = Find(css);
    return id.empty() ? "(missing " + css + ")"
                      : Value(Call("GET", Path("/element/" + id + "/text"), nullptr));
  }
  std::vector<std::string> Texts(const std::string& css) {
    std::vector<std::string> texts;
    for (const std::string& id : FindAll(css))
      texts.push_back(Value(Call("GET", Path("/element/" + id + "/text"), nullptr)));
    return texts;
  }
  void Type(const std::string& css, const std::string& text) {
    Call("POST", Path("/element/" + Find(css) + "/value"), {{"text", text}});
  }
  void Click(const std::string& css) {
    Call("POST", Path("/element/" + Find(css) + "/click"), Json::object());
  }
  // Clicks the element for `css` and waits (up to 30 s) until the browser
  // shows a new document, so the old page is never read after a submit.
  bool ClickToNewPage(const std::string& css) {
    Script("window.broxOldPage = true;");
    Click(css);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      Json fresh =
          Script("return window.broxOldPage === undefined && document.readyState === 'complete';");
      if (fresh.is_boolean() && fresh.get<bool>()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  Json Script(const std::string& script) {
    return Call("POST", Path("/execute/sync"),
                {{"script", script}, {"args", Json::array()}})["value"];
  }
  void AddCookie(const std::string& name, const std::string& value) {
    Call("POST", Path("/cookie"), {{"cookie", {{"name", name}, {"value", value}, {"path", "/"}}}});
  }
  void ClearCookies() { Call("DELETE", Path("/cookie"), nullptr); }
  // A PNG of the window into `path`.
  bool Screenshot(const std::filesystem::path& path) {
    std::string b64 = Value(Call("GET", Path("/screenshot"), nullptr));
    std::vector<unsigned char> png(b64.size());
    size_t n = 0;
    if (sodium_base642bin(png.data(), png.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
      return false;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(n));
    return n > 0;
  }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  std::string Path(const std::string& rest) const { return "/session/" + session_ + rest; }
  // Errors carry an object as their value and failed requests none at all; both come out as an
  // empty string.
  static std::string Value(const Json& r) {
    return r.contains("value") && r["value"].is_string() ? r["value"].get<std::string>() : "";
  }
  // The body is sent with POST only. When no HTTP answer arrives, the result is an empty object
  // rather than an exception.
  Json Call(const std::string& method, const std::string& path, const Json& body) {
    httplib::Result r = method == "GET" ? client_->Get(path.c_str())
                        : method == "DELETE"
                            ? client_->Delete(path.c_str())
                            : client_->Post(path.c_str(), body.dump(), "application/json");
    if (!r) return Json::object();
    return Json::parse(r->body, nullptr, false);
  }

  Child driver_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  std::string error_;
};

}  // namespace brox::webtest
