#include "panel.h"

#include <ctime>

#include "charts.h"
#include "html_text.h"
#include "state_file.h"

namespace brox::web {

namespace {

// The first cookie carries the token of a logged-in session. The second exists only for the login
// form, where there is no session yet to hold a form token.
const char kSessionCookie[] = "brox_session";
const char kLoginCookie[] = "brox_login";

// Served as /style.css and not placed in the pages, because the policy set in Send accepts style
// sheets only from the panel's own address.
const char kStyle[] = R"(body{font-family:sans-serif;margin:0;color:#222;background:#fff}
header{background:#1f2d3d;color:#fff;padding:8px 16px}header a{color:#fff;margin-right:14px;text-decoration:none}
header .who{float:right}main{padding:12px 16px;max-width:1000px}
table{border-collapse:collapse;width:100%;margin:8px 0}th,td{border-bottom:1px solid #ddd;padding:4px 6px;text-align:left;font-size:14px}
th{background:#f0f0f0}td.n{text-align:right}.pager a,.pager span{margin-right:10px}
.note{padding:6px 10px;background:#fff3cd;border:1px solid #e0c060;margin:8px 0}
.error{padding:6px 10px;background:#f8d7da;border:1px solid #d08080;margin:8px 0}
form.inline{display:inline}input[type=text],input[type=password]{padding:3px}
.teams{display:flex;gap:16px}.team{border:1px solid #ddd;padding:8px;flex:1}
.chart{max-width:100%;height:auto;border:1px solid #eee})";

// A missing parameter and an empty one look the same to the handlers.
std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// A cookie's value from the request's Cookie header; empty when absent.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  std::string header = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    // The '=' is part of the comparison, so a cookie whose name merely begins with this one does
    // not match. In "a=1; brox_session=T" the second part loses its leading blank and gives "T".
    // The first match wins.
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// `base` must be finished HTML ending in "?" or "&amp;", with its values already URL-encoded.
// Pages count from 0 in links and from 1 in the text. The page count rounds up: 101 rows at 50 a
// page give (101 + 49) / 50 = 3. An empty result still reads "Page 1 of 1".
std::string Pager(const std::string& base, int64_t page, int64_t total, int pageSize) {
  int64_t pages = total == 0 ? 1 : (total + pageSize - 1) / pageSize;
  std::string s = "<p class=\"pager\">";
  if (page > 0)
    s += "<a rel=\"prev\" href=\"" + base + "page=" + std::to_string(page - 1) + "\">Previous</a>";
  s += "<span class=\"where\">Page " + std::to_string(page + 1) + " of " + std::to_string(pages) +
       " (" + std::to_string(total) + " rows)</span>";
  if (page + 1 < pages)
    s += "<a rel=\"next\" href=\"" + base + "page=" + std::to_string(page + 1) + "\">Next</a>";
  return s + "</p>";
}

// Only `q` is escaped here; `action` and `extra` go in as HTML, so callers must not put request
// text into them unescaped.
std::string SearchForm(const std::string& action, const std::string& q,
                       const std::string& extra = "") {
  return "<form method=\"get\" id=\"search\" action=\"" + action +
         "\"><input type=\"text\" name=\"q\" value=\"" + Html(q) + "\" placeholder=\"Search\"> " +
         extra + "<button type=\"submit\">Search</button></form>";
}

// An expiry of zero or below means the ban has no end.
std::string Until(int64_t expires) { return expires > 0 ? FormatTime(expires) : "permanent"; }

// `team` indexes the array directly and must be 0 or 1. The name comes back unescaped, so the
// caller has to pass it through Html.
std::string TeamName(const ServerState& state, int team) {
  if (!state.teams[team].name.empty()) return state.teams[team].name;
  return team ? "GDI" : "Nod";
}

}  // namespace

// The store and auth objects are not owned and must outlive the panel.
Panel::Panel(WebConfig config, Store* store, Auth* auth)
    : config_(std::move(config)), store_(store), auth_(auth) {}

std::string Panel::Unreadable() const {
  // Not there yet: the panel was started before the game server made it.
  if (!store_->Ready()) return "<p class=\"error\">The database cannot be read yet.</p>";
  return "<p class=\"error\">The database cannot be read just now.</p>";
}

// A negative maxAge leaves the attribute out, so the cookie lasts until the browser ends its
// session; 0 makes the browser delete it at once. The value is inserted as it is, so it must not
// contain ';'.
std::string Panel::Cookie(const std::string& name, const std::string& value, int maxAge) const {
  std::string c = name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  if (maxAge >= 0) c += "; Max-Age=" + std::to_string(maxAge);
  if (config_.secureCookies) c += "; Secure";
  return c;
}

void Panel::Send(httplib::Response& res, int status, const std::string& html) const {
  res.status = status;
  // Everything not listed is refused, scripts included, so a feature that needs a script or an
  // outside source must extend this policy first. Forms may post only to the panel itself, and no
  // page may be shown in a frame.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  // Pages can contain form tokens and staff data, so neither the browser nor a proxy may keep a
  // copy.
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

// `title` is plain text and is escaped here, twice; `body` is inserted unchanged, so each handler
// must have escaped its own data. Without a session the staff links and the logout form are left
// out, but that is only display: access is decided in Staff.
std::string Panel::Layout(const std::string& title, const std::string& body,
                          const std::optional<Session>& session) const {
  std::string nav =
      "<a href=\"/\">Server</a><a href=\"/bans\">Bans</a><a href=\"/ranks\">Ranks</a>";
  std::string who;
  if (session) {
    nav += "<a href=\"/staff/log\">Log</a><a href=\"/staff/nodebans\">Node bans</a>";
    who = "<span class=\"who\">" + Html(session->account) + " (" + AccessChar(session->level) +
          ") <form class=\"inline\" method=\"post\" action=\"/logout\"><input type=\"hidden\" "
          "name=\"csrf\" value=\"" +
          session->csrf + "\"><button type=\"submit\">Log out</button></form></span>";
  } else {
    who = "<span class=\"who\"><a href=\"/login\">Staff login</a></span>";
  }
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width\"><title>" +
         Html(title) +
         " - Brox</title><link rel=\"stylesheet\" href=\"/style.css\"></head><body><header>" + who +
         nav + "</header><main><h1>" + Html(title) + "</h1>" + body + "</main></body></html>";
}

std::optional<Session> Panel::SessionOf(const httplib::Request& req) const {
  std::string token = CookieValue(req, kSessionCookie);
  if (token.empty()) return std::nullopt;
  return auth_->Find(token);
}

std::string Panel::ClientAddress(const httplib::Request& req) const {
  const std::string& peer = req.remote_addr;
  // Any client can send this header, so it counts only when the connection comes from this
  // machine, where the proxy runs. A wrong address here would let failed logins be counted against
  // somebody else.
  if (config_.trustProxy && (peer == "127.0.0.1" || peer == "::1")) {
    std::string forwarded = req.get_header_value("X-Forwarded-For");
    // The proxy appends the address it saw last.
    size_t comma = forwarded.rfind(',');
    // For "a, b" this gives "b": earlier entries may have been supplied by the client. A missing
    // or blank header falls back to the peer address.
    std::string last = comma == std::string::npos ? forwarded : forwarded.substr(comma + 1);
    size_t b = last.find_first_not_of(' ');
    if (b != std::string::npos) return last.substr(b);
  }
  return peer;
}

// Reads the state file anew for each request and does not touch the database, so this page works
// before the database exists. The charts are drawn even when no state is present.
void Panel::ServerPage(const httplib::Request& req, httplib::Response& res) {
  ServerState state = ReadServerState(config_.state);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string body;
  if (!state.present) {
    body += "<p class=\"note\">The game server has not reported its state.</p>";
  } else {
    // A report exactly 60 seconds old is still shown without the note; from 61 on, the page says
    // how old its figures are.
    if (now - state.written > 60)
      body += "<p class=\"note\">The game server last reported at " + FormatTime(state.written) +
              ".</p>";
    body += "<table class=\"state\"><tr><th>Map</th><td id=\"map\">" + Html(state.map) +
            "</td></tr><tr><th>Time</th><td id=\"gametime\">" + FormatDuration(state.gameSeconds) +
            "</td></tr><tr><th>Players</th><td id=\"players\">" +
            std::to_string(state.players.size()) + " / " + std::to_string(state.maxPlayers) +
            "</td></tr><tr><th>Reported</th><td>" + FormatTime(state.written) +
            "</td></tr></table><div class=\"teams\">";
    // Team 1 is listed first. A player whose team is neither 1 nor 0 appears in no table but still
    // counts in the total above.
    for (int team : {1, 0}) {
      body += "<div class=\"team\" id=\"team" + std::to_string(team) + "\"><h2>" +
              Html(TeamName(state, team)) +
              "</h2><p>Players: " + std::to_string(state.teams[team].players) +
              " &middot; Score: " + std::to_string(state.teams[team].score) +
              "</p><table><tr><th>Name</th><th>Kills</th><th>Deaths</th><th>Points</th><th>Ping</"
              "th></tr>";
      for (const auto& p : state.players) {
        if (p.team != team) continue;
        // The same name is written twice with different encodings: UrlEncode for the query value
        // and Html for the visible text.
        body += "<tr><td><a href=\"/player?nick=" + UrlEncode(p.name) + "\">" + Html(p.name) +
                "</a></td><td class=\"n\">" + std::to_string(p.kills) + "</td><td class=\"n\">" +
                std::to_string(p.deaths) + "</td><td class=\"n\">" + std::to_string(p.points) +
                "</td><td class=\"n\">" + std::to_string(p.ping) + "</td></tr>";
      }
      body += "</table></div>";
    }
    body += "</div>";
  }
  body += "<h2>Players in the game, last 24 hours</h2>" + PlayersChart(state, now);
  body += "<h2>Kills per map</h2>" + KillsPerMapChart(state);
  Send(res, 200, Layout("Server", body, SessionOf(req)));
}

void Panel::BansPage(const httplib::Request& req, httplib::Response& res) {
  std::string q = Param(req, "q");
  int64_t page = ParseInt(Param(req, "page"), 0, 0, 1000000000);
  auto session = SessionOf(req);
  // The staff who may open a ban (and see its address) may search by
  // address; the public finds nicks, banners and reasons only.
  const bool details = session && session->level >= config_.banLevel;
  Page<BanRow> bans = store_->Bans(q, page, config_.pageSize, details);
  std::string body = SearchForm("/bans", q);
  if (!bans.ok) body += Unreadable();
  body +=
      "<table id=\"bans\"><tr><th>Nick</th><th>Date</th><th>Reason</th><th>Until</th><th>By</"
      "th></tr>";
  for (const BanRow& b : bans.rows) {
    std::string nick =
        details ? "<a href=\"/staff/ban?id=" + std::to_string(b.id) + "\">" + Html(b.nick) + "</a>"
                : Html(b.nick);
    body += "<tr><td class=\"nick\">" + nick + "</td><td>" + FormatTime(b.time) +
            "</td><td class=\"reason\">" + Html(b.reason) + "</td><td>" + Until(b.expires) +
            "</td><td>" + Html(b.whoBy) + "</td></tr>";
  }
  body += "</table>";
  if (bans.rows.empty()) body += "<p class=\"empty\">No bans found.</p>";
  body += Pager("/bans?q=" + UrlEncode(q) + "&amp;", page, bans.total, config_.pageSize);
  Send(res, 200, Layout("Bans", body, session));
}

void Panel::RanksPage(const httplib::Request& req, httplib::Response& res) {
  std::string sortName = Param(req, "sort");
  RankSort sort = sortName == "kills"   ? RankSort::kKills
                  : sortName == "ratio" ? RankSort::kRatio
                                        : RankSort::kPoints;
  // Unknown values are replaced, so from here on sortName is one of "points", "kills" and "ratio".
  // The pager link below relies on that, because it inserts the name without encoding.
  if (sort == RankSort::kPoints) sortName = "points";
  int64_t page = ParseInt(Param(req, "page"), 0, 0, 1000000000);
  Page<RankRow> ranks = store_->Ranks(sort, page, config_.pageSize);
  std::string body;
  if (!ranks.ok) body += Unreadable();
  // Builds a column heading: the current sort column is plain text with an arrow, the others are
  // links. The links carry no page, so a new order starts from the first one.
  auto head = [&](const char* key, const char* label) {
    return sortName == key
               ? std::string("<th class=\"sorted\">") + label + " &#9660;</th>"
               : std::string("<th><a href=\"/ranks?sort=") + key + "\">" + label + "</a></th>";
  };
  body += "<table id=\"ranks\"><tr><th>#</th><th>Nick</th>" + head("points", "Points") +
          head("kills", "Kills") + "<th>Deaths</th>" + head("ratio", "Ratio") +
          "<th>Vehicles</th><th>Buildings</th></tr>";
  // Places continue across pages: with 50 rows a page, page 2 starts from 100 and its first row
  // shows 101.
  int64_t position = page * config_.pageSize;
  char ratio[32];
  for (const RankRow& r : ranks.rows) {
    std::snprintf(ratio, sizeof ratio, "%.2f", r.ratio);
    body += "<tr><td class=\"n\">" + std::to_string(++position) +
            "</td><td class=\"nick\"><a href=\"/player?nick=" + UrlEncode(r.nick) + "\">" +
            Html(r.nick) + "</a></td><td class=\"n\">" + std::to_string(r.points) +
            "</td><td class=\"n\">" + std::to_string(r.kills) + "</td><td class=\"n\">" +
            std::to_string(r.deaths) + "</td><td class=\"n\">" + ratio + "</td><td class=\"n\">" +
            std::to_string(r.vehicleKills) + "</td><td class=\"n\">" +
            std::to_string(r.buildingKills) + "</td></tr>";
  }
  body += "</table>";
  body += Pager("/ranks?sort=" + sortName + "&amp;", page, ranks.total, config_.pageSize);
  Send(res, 200, Layout("Ranks", body, SessionOf(req)));
}

void Panel::PlayerPage(const httplib::Request& req, httplib::Response& res) {
  std::string nick = Param(req, "nick");
  auto session = SessionOf(req);
  bool failed = false;
  auto info = nick.empty() ? std::nullopt : store_->Player(nick, &failed);
  if (!info && failed) {
    Send(res, 503, Layout("Player", Unreadable(), session));
    return;
  }
  if (!info) {
    Send(res, 404, Layout("Player", "<p>No player of that name.</p>", session));
    return;
  }
  std::string body;
  if (info->ranked) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", info->rank.ratio);
    body += "<table id=\"player\"><tr><th>Place by points</th><td>" +
            std::to_string(info->position) + "</td></tr><tr><th>Points</th><td>" +
            std::to_string(info->rank.points) + "</td></tr><tr><th>Kills</th><td>" +
            std::to_string(info->rank.kills) + "</td></tr><tr><th>Deaths</th><td>" +
            std::to_string(info->rank.deaths) + "</td></tr><tr><th>Ratio</th><td>" + ratio +
            "</td></tr><tr><th>Vehicle kills</th><td>" + std::to_string(info->rank.vehicleKills) +
            "</td></tr><tr><th>Building kills</th><td>" + std::to_string(info->rank.buildingKills) +
            "</td></tr></table>";
  } else {
    body += "<p>No ranks yet.</p>";
  }
  if (!info->lastServer.empty())
    body += "<p>Last seen on <span class=\"server\">" + Html(info->lastServer) + "</span>.</p>";
  if (info->hasProfile && !info->joinMessage.empty())
    body += "<p>Join message: <q class=\"joinmsg\">" + Html(info->joinMessage) + "</q></p>";
  if (!info->bans.empty()) {
    body += "<h2>Bans</h2><table><tr><th>Date</th><th>Reason</th><th>Until</th></tr>";
    for (const BanRow& b : info->bans)
      body += "<tr><td>" + FormatTime(b.time) + "</td><td>" + Html(b.reason) + "</td><td>" +
              Until(b.expires) + "</td></tr>";
    body += "</table>";
  }
  Send(res, 200, Layout(nick, body, session));
}

void Panel::LoginForm(const httplib::Request& req, httplib::Response& res, const std::string& note,
                      int status) {
  // The form's token is also set as a cookie: a login posted from another
  // site carries neither the same pair nor the cookie.
  std::string token = RandomToken();
  // The cookie lives 1800 seconds, half an hour. Each display of the form makes a new token and
  // replaces the cookie, so a form opened earlier in another tab is then answered with "expired"
  // and a fresh form.
  res.set_header("Set-Cookie", Cookie(kLoginCookie, token, 1800));
  std::string body = note.empty() ? "" : "<p class=\"error\" id=\"refused\">" + Html(note) + "</p>";
  body +=
      "<form method=\"post\" action=\"/login\" id=\"login\"><input type=\"hidden\" name=\"csrf\" "
      "value=\"" +
      token +
      "\"><p><label>Name <input type=\"text\" name=\"name\" autocomplete=\"username\"></label></"
      "p><p><label>Password <input type=\"password\" name=\"password\" "
      "autocomplete=\"current-password\"></label></p><p><button type=\"submit\">Log "
      "in</button></p></form>";
  Send(res, status, Layout("Staff login", body, SessionOf(req)));
}

void Panel::LoginPost(const httplib::Request& req, httplib::Response& res) {
  // Compared before Login is called, so a post that did not come from the panel's form does not
  // reach the password check or its count of failures.
  if (!TokensEqual(Param(req, "csrf"), CookieValue(req, kLoginCookie))) {
    LoginForm(req, res, "The form had expired. Please try again.", 403);
    return;
  }
  std::string token;
  auto result =
      auth_->Login(ClientAddress(req), Param(req, "name"), Param(req, "password"), &token);
  if (result == Auth::LoginResult::kThrottled) {
    LoginForm(req, res, "Too many failed logins from your address. Try again later.", 429);
    return;
  }
  if (result == Auth::LoginResult::kWrong) {
    // One text for both cases, so the answer does not tell whether the name exists.
    LoginForm(req, res, "Wrong name or password.", 403);
    return;
  }
  // No Max-Age is sent, since the time limits were given to Auth. Status 303 makes the browser
  // fetch the next page with GET, so a reload does not send the password again.
  res.set_header("Set-Cookie", Cookie(kSessionCookie, token, -1));
  res.set_redirect("/staff/log", 303);
}

void Panel::LogoutPost(const httplib::Request& req, httplib::Response& res) {
  std::string token = CookieValue(req, kSessionCookie);
  auto session = auth_->Find(token);
  // The session ends only if the form's token matches, so another site cannot log somebody out by
  // posting here. The browser's cookie is cleared in either case.
  if (session && TokensEqual(Param(req, "csrf"), session->csrf)) auth_->Logout(token);
  res.set_header("Set-Cookie", Cookie(kSessionCookie, "", 0));
  res.set_redirect("/", 303);
}

// Gate for the staff handlers. An empty result means that the response is already written, so the
// caller must return without touching it. Levels are ordered: a session of level 3 passes a check
// for 2.
std::optional<Session> Panel::Staff(const httplib::Request& req, httplib::Response& res,
                                    int level) {
  auto session = SessionOf(req);
  if (!session) {
    // A page request can simply go to the login form. A redirected POST would lose its form data
    // without a word, so it gets a visible refusal instead.
    if (req.method == "GET") {
      res.set_redirect("/login", 303);
    } else {
      Send(res, 403,
           Layout("Refused", "<p class=\"error\" id=\"refused\">Please log in again.</p>",
                  std::nullopt));
    }
    return std::nullopt;
  }
  if (session->level < level) {
    Send(res, 403,
         Layout("Refused",
                std::string("<p class=\"error\" id=\"refused\">This needs the access level ") +
                    AccessChar(level) + ".</p>",
                session));
    return std::nullopt;
  }
  return session;
}

void Panel::LogPage(const httplib::Request& req, httplib::Response& res) {
  auto session = Staff(req, res, config_.logLevel);
  if (!session) return;
  std::string q = Param(req, "q"), type = Param(req, "type");
  int64_t page = ParseInt(Param(req, "page"), 0, 0, 1000000000);
  Page<LogRow> log = store_->Log(q, type, page, config_.pageSize);
  std::string types = "<select name=\"type\"><option value=\"\">any type</option>";
  for (const char* t : {"BAN", "KICK", "UNBAN", "NODEBAN"})
    types += std::string("<option") + (type == t ? " selected" : "") + ">" + t + "</option>";
  types += "</select> ";
  std::string body = SearchForm("/staff/log", q, types);
  if (!log.ok) body += Unreadable();
  // A fleet's log says which server each row came from.
  const bool servers = store_->Shared();
  body += std::string("<table id=\"log\"><tr><th>Time</th>") + (servers ? "<th>Server</th>" : "") +
          "<th>Type</th><th>Action</th></tr>";
  for (const LogRow& l : log.rows) {
    int64_t t = ParseInt(l.time, -1, 0, INT64_C(1) << 40);
    body += "<tr><td>" + (t >= 0 ? FormatTime(t) : Html(l.time)) + "</td>" +
            (servers ? "<td class=\"server\">" + Html(l.server) + "</td>" : "") + "<td>" +
            Html(l.type) + "</td><td class=\"action\">" + Html(l.action) + "</td></tr>";
  }
  body += "</table>";
  body += Pager("/staff/log?q=" + UrlEncode(q) + "&amp;type=" + UrlEncode(type) + "&amp;", page,
                log.total, config_.pageSize);
  Send(res, 200, Layout("Log", body, session));
}

void Panel::NodeBansPage(const httplib::Request& req, httplib::Response& res) {
  auto session = Staff(req, res, config_.nodeBanLevel);
  if (!session) return;
  std::string q = Param(req, "q");
  int64_t page = ParseInt(Param(req, "page"), 0, 0, 1000000000);
  Page<NodeBanRow> bans = store_->NodeBans(q, page, config_.pageSize);
  std::string body = SearchForm("/staff/nodebans", q);
  if (!bans.ok) body += Unreadable();
  body +=
      "<table id=\"nodebans\"><tr><th>ID</th><th>Nick</th><th>Node</th><th>Reason</th><th>By</"
      "th><th>Date</th></tr>";
  // Unlike the times of ordinary bans, the date here is text and is printed as stored.
  for (const NodeBanRow& b : bans.rows)
    body += "<tr><td class=\"n\">" + std::to_string(b.id) + "</td><td>" + Html(b.nick) +
            "</td><td>" + Html(b.node) + "</td><td>" + Html(b.reason) + "</td><td>" +
            Html(b.banner) + "</td><td>" + Html(b.date) + "</td></tr>";
  body += "</table>";
  body += Pager("/staff/nodebans?q=" + UrlEncode(q) + "&amp;", page, bans.total, config_.pageSize);
  Send(res, 200, Layout("Node bans", body, session));
}

void Panel::BanPage(const httplib::Request& req, httplib::Response& res) {
  auto session = Staff(req, res, config_.banLevel);
  if (!session) return;
  bool failed = false;
  auto ban = store_->Ban(ParseInt(Param(req, "id"), -1, 0, INT64_MAX), &failed);
  if (!ban && failed) {
    Send(res, 503, Layout("Ban", Unreadable(), session));
    return;
  }
  if (!ban) {
    Send(res, 404, Layout("Ban", "<p>No such ban (it may have been lifted).</p>", session));
    return;
  }
  std::string body =
      "<table id=\"ban\"><tr><th>Nick</th><td>" + Html(ban->nick) +
      "</td></tr><tr><th>Address</th><td>" + Html(ban->ip) + "</td></tr><tr><th>By</th><td>" +
      Html(ban->whoBy) + "</td></tr><tr><th>Reason</th><td>" + Html(ban->reason) +
      "</td></tr><tr><th>Date</th><td>" + FormatTime(ban->time) +
      "</td></tr><tr><th>Until</th><td>" + Until(ban->expires) + "</td></tr></table>";
  if (session->level >= config_.unbanLevel) {
    body += "<h2>Lift</h2><p>Lifts every ban of this nick, as <code>!unban " + Html(ban->nick) +
            "</code> would.</p><form method=\"post\" action=\"/staff/unban\" "
            "id=\"unban\"><input type=\"hidden\" name=\"csrf\" value=\"" +
            session->csrf + "\"><input type=\"hidden\" name=\"id\" value=\"" +
            std::to_string(ban->id) +
            "\"><p><label>Reason <input type=\"text\" name=\"reason\" "
            "maxlength=\"200\"></label></p><p><button type=\"submit\">Lift the "
            "ban</button></p></form>";
  }
  Send(res, 200, Layout("Ban of " + ban->nick, body, session));
}

void Panel::UnbanPost(const httplib::Request& req, httplib::Response& res) {
  auto session = Staff(req, res, config_.unbanLevel);
  if (!session) return;
  if (!TokensEqual(Param(req, "csrf"), session->csrf)) {
    Send(res, 403,
         Layout("Refused",
                "<p class=\"error\" id=\"refused\">The form had expired: nothing was lifted.</p>",
                session));
    return;
  }
  bool failed = false;
  auto ban = store_->Ban(ParseInt(Param(req, "id"), -1, 0, INT64_MAX), &failed);
  if (!ban && failed) {
    Send(res, 503, Layout("Ban", Unreadable(), session));
    return;
  }
  if (!ban) {
    Send(res, 404, Layout("Ban", "<p>No such ban (it may have been lifted).</p>", session));
    return;
  }
  std::string reason = Param(req, "reason").substr(0, 200);
  std::string error;
  int lifted = store_->Unban(ban->nick, session->account + "@Web", reason, &error);
  if (lifted < 0) {
    Send(res, 503,
         Layout("Ban", "<p class=\"error\">The ban could not be lifted: " + Html(error) + "</p>",
                session));
    return;
  }
  Send(res, 200,
       Layout("Ban lifted",
              "<p id=\"lifted\">Lifted " + std::to_string(lifted) + " ban(s) of " +
                  Html(ban->nick) + ".</p><p><a href=\"/bans\">Back to the bans</a></p>",
              session));
}

// Called once, before the server listens. The handlers capture `this`, so the panel must stay
// alive and in place as long as the server runs.
void Panel::Mount(httplib::Server& server) {
  // Small answers go out at once, not after a delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // The forms send a few short fields, so 64 KiB is ample. The timeouts and the keep-alive limits
  // below stop slow or idle connections from holding a worker thread for long.
  server.set_payload_max_length(64 * 1024);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  using R = const httplib::Request&;
  using S = httplib::Response&;
  server.Get("/", [this](R q, S s) { ServerPage(q, s); });
  server.Get("/bans", [this](R q, S s) { BansPage(q, s); });
  server.Get("/ranks", [this](R q, S s) { RanksPage(q, s); });
  server.Get("/player", [this](R q, S s) { PlayerPage(q, s); });
  server.Get("/style.css", [](R, S s) {
    s.set_header("X-Content-Type-Options", "nosniff");
    // The one answer that does not go through Send and may be cached. A changed style can take up
    // to an hour to reach a browser that has the old one.
    s.set_header("Cache-Control", "max-age=3600");
    s.set_content(kStyle, "text/css; charset=utf-8");
  });
  server.Get("/login", [this](R q, S s) { LoginForm(q, s, "", 200); });
  server.Post("/login", [this](R q, S s) { LoginPost(q, s); });
  server.Post("/logout", [this](R q, S s) { LogoutPost(q, s); });
  // Needs no check of its own, because /staff/log makes it.
  server.Get("/staff", [](R, S s) { s.set_redirect("/staff/log", 303); });
  server.Get("/staff/log", [this](R q, S s) { LogPage(q, s); });
  server.Get("/staff/nodebans", [this](R q, S s) { NodeBansPage(q, s); });
  server.Get("/staff/ban", [this](R q, S s) { BanPage(q, s); });
  server.Post("/staff/unban", [this](R q, S s) { UnbanPost(q, s); });
  server.set_error_handler([this](R q, S s) {
    // The server also calls this for error answers written by the handlers. The test for an empty
    // body keeps their own texts, such as "No such ban", from being replaced.
    if (s.status == 404 && s.body.empty())
      Send(s, 404, Layout("Not found", "<p>No such page.</p>", SessionOf(q)));
  });
  server.set_exception_handler([this](R, S s, std::exception_ptr) {
    // Passes no session, so the error page does not call the auth object, and it shows none of the
    // exception's text.
    Send(s, 500, Layout("Error", "<p class=\"error\">Something went wrong.</p>", std::nullopt));
  });
}

}  // namespace brox::web
