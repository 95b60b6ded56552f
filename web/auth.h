// Staff logins: password checks against libsodium hashes, sessions held in
// memory (a restart logs everyone out), CSRF tokens, and the limit on failed
// logins per address. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "runtime/thread_annotations.h"

namespace brox::web {

// libsodium's crypto_pwhash_str of `password` (interactive limits); empty
// on failure. HashMatches is the constant-time check.
std::string HashPassword(const std::string& password);
bool HashMatches(const std::string& hash, const std::string& password);
// 32 random bytes as 64 hexadecimal characters.
std::string RandomToken();
// Constant-time equality of two tokens.
bool TokensEqual(const std::string& a, const std::string& b);

struct Session {
  std::string account;
  int level = 0;
  std::string csrf;
};

class Auth {
 public:
  using Clock = std::chrono::steady_clock;

  Auth(std::vector<Account> accounts, std::chrono::seconds idle, std::chrono::seconds longest,
       int failuresAllowed);

  enum class LoginResult { kOk, kWrong, kThrottled };
  // Checks the name and password; on success *token names the new session.
  // A wrong name costs the same hash work as a wrong password. After
  // `failuresAllowed` failures from `address` in 15 minutes, every attempt
  // from it is refused unchecked until the oldest failure ages out.
  LoginResult Login(const std::string& address, const std::string& name,
                    const std::string& password, std::string* token);
  // The session of `token`, when it exists and has not timed out; its idle
  // time starts again.
  std::optional<Session> Find(const std::string& token);
  void Logout(const std::string& token);

  // For tests: moves this object's clock forward.
  void Advance(std::chrono::seconds by);

 private:
  struct Entry {
    Session session;
    Clock::time_point created, used;
  };
  Clock::time_point Now() const REQUIRES(mutex_);

  std::vector<Account> accounts_;
  std::chrono::seconds idle_, longest_;
  int failuresAllowed_;
  std::string dummyHash_;
  brox::Mutex mutex_;
  std::map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<Clock::time_point>> failures_ GUARDED_BY(mutex_);
  Clock::duration skew_ GUARDED_BY(mutex_){};
};

}  // namespace brox::web
