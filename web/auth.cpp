/*
 * Checks staff passwords and keeps the resulting sessions and the recent failures of each address
 * in maps under one mutex. Login first drops old failures and may refuse, then checks the hash
 * unlocked, then takes the lock again to record a failure or create a session under a random
 * token. Find looks that token up on later requests, ends the session if it is too old or idle,
 * and otherwise renews its idle time.
 */
#include "auth.h"

#include <sodium.h>

#include <algorithm>

namespace brox::web {

namespace {
constexpr auto kFailureWindow = std::chrono::minutes(15);
// Sessions kept at most; the oldest go first (a flood of logins cannot grow
// memory without bound).
constexpr size_t kMaxSessions = 1000;
constexpr size_t kMaxTrackedAddresses = 10000;
}  // namespace

std::string HashPassword(const std::string& password) {
  char hash[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0) return "";
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return "";
  return hash;
}

bool HashMatches(const std::string& hash, const std::string& password) {
  // A hash string and its final NUL fit in STRBYTES, so anything longer is no hash. Empty is what
  // HashPassword returns on failure, and it matches no password.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string RandomToken() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool TokensEqual(const std::string& a, const std::string& b) {
  // Two empty tokens do not count as equal, so a missing token cannot match another missing one.
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Auth::Auth(std::vector<Account> accounts, std::chrono::seconds idle, std::chrono::seconds longest,
           int failuresAllowed)
    : accounts_(std::move(accounts)),
      idle_(idle),
      longest_(longest),
      failuresAllowed_(failuresAllowed) {
  if (sodium_init() < 0) return;
  // Login checks unknown names against this hash. It is made with the same limits as real ones, so
  // the check takes as long, and its random password is not kept.
  dummyHash_ = HashPassword(RandomToken());
}

Auth::Clock::time_point Auth::Now() const { return Clock::now() + skew_; }

void Auth::Advance(std::chrono::seconds by) {
  MutexLock<Mutex> lock(mutex_);
  skew_ += by;
}

Auth::LoginResult Auth::Login(const std::string& address, const std::string& name,
                              const std::string& password, std::string* token) {
  {
    MutexLock<Mutex> lock(mutex_);
    auto& times = failures_[address];
    auto now = Now();
    times.erase(std::remove_if(times.begin(), times.end(),
                               [&](Clock::time_point t) { return now - t > kFailureWindow; }),
                times.end());
    // Refused attempts are not recorded, so they do not lengthen the wait. With 2 allowed and
    // failures at minutes 0 and 1, logins are checked again just after minute 15.
    if (static_cast<int>(times.size()) >= failuresAllowed_) return LoginResult::kThrottled;
  }
  const Account* account = nullptr;
  for (const Account& a : accounts_)
    if (a.name == name) account = &a;
  // The hash check runs without the lock: it takes a good part of a second.
  bool good = HashMatches(account ? account->hash : dummyHash_, password) && account;
  MutexLock<Mutex> lock(mutex_);
  // The time is read again because the hash check has taken a while.
  auto now = Now();
  if (!good) {
    if (failures_.size() > kMaxTrackedAddresses) failures_.clear();
    failures_[address].push_back(now);
    return LoginResult::kWrong;
  }
  failures_.erase(address);
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.created < b.second.created;
    });
    sessions_.erase(oldest);
  }
  *token = RandomToken();
  sessions_[*token] = Entry{Session{account->name, account->level, RandomToken()}, now, now};
  return LoginResult::kOk;
}

std::optional<Session> Auth::Find(const std::string& token) {
  if (token.size() != 64) return std::nullopt;
  MutexLock<Mutex> lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  auto now = Now();
  // Either limit ends the session, and it is erased here, when someone next asks for it.
  if (now - it->second.used > idle_ || now - it->second.created > longest_) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Only the idle time restarts; created stays, so constant use cannot outlast longest_.
  it->second.used = now;
  return it->second.session;
}

void Auth::Logout(const std::string& token) {
  MutexLock<Mutex> lock(mutex_);
  sessions_.erase(token);
}

}  // namespace brox::web
