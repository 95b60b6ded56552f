// The web panel's pages and their routes on a cpp-httplib server.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "auth.h"
#include "config.h"
#include "store.h"

namespace brox::web {

class Panel {
 public:
  Panel(WebConfig config, Store* store, Auth* auth);
  // Registers every route and the server's limits on `server`.
  void Mount(httplib::Server& server);

 private:
  std::string Layout(const std::string& title, const std::string& body,
                     const std::optional<Session>& session) const;
  std::optional<Session> SessionOf(const httplib::Request& req) const;
  std::string ClientAddress(const httplib::Request& req) const;
  std::string Cookie(const std::string& name, const std::string& value, int maxAge) const;
  void Send(httplib::Response& res, int status, const std::string& html) const;
  // The note a page shows when the database gave it nothing.
  std::string Unreadable() const;

  void ServerPage(const httplib::Request& req, httplib::Response& res);
  void BansPage(const httplib::Request& req, httplib::Response& res);
  void RanksPage(const httplib::Request& req, httplib::Response& res);
  void PlayerPage(const httplib::Request& req, httplib::Response& res);
  void LoginForm(const httplib::Request& req, httplib::Response& res, const std::string& note,
                 int status);
  void LoginPost(const httplib::Request& req, httplib::Response& res);
  void LogoutPost(const httplib::Request& req, httplib::Response& res);
  // Staff pages: the session with at least `level`, or a refusal sent.
  std::optional<Session> Staff(const httplib::Request& req, httplib::Response& res, int level);
  void LogPage(const httplib::Request& req, httplib::Response& res);
  void NodeBansPage(const httplib::Request& req, httplib::Response& res);
  void BanPage(const httplib::Request& req, httplib::Response& res);
  void UnbanPost(const httplib::Request& req, httplib::Response& res);

  WebConfig config_;
  Store* store_;
  Auth* auth_;
};

}  // namespace brox::web
