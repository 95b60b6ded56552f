#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts a local IRC server
# (ngircd) and an IRC moderator (irc_watch), and runs hostsim with the plug-in
# and the sample configuration through a short scripted match in real time
# (scripts/demo.scenario for the game, scripts/demo.irc for what the moderator
# types). Prints one timeline of the server console and the channels.
#
# Usage: scripts/run-demo.sh [--stay] [--bin DIR]
#   --stay     after the scripted part the match goes on until Ctrl-C (or
#              Ctrl-D), and the way to join it with any IRC client is printed;
#              console and sim commands typed then go to the server.
#   --bin DIR  use the programs already built in DIR (no install, no build).
# BROX_JOBS sets the number of build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
stay=0
bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --stay) stay=1 ;;
    --bin) bin="$(cd "$2" && pwd)"; shift ;;
    *) echo "usage: scripts/run-demo.sh [--stay] [--bin DIR]" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$bin" ]; then
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j"${BROX_JOBS:-$(nproc)}"
  bin="$root/build/release/bin"
fi
for program in hostsim irc_watch Brox.so BroxTrace.so bhs.so; do
  [ -e "$bin/$program" ] || { echo "run-demo: $bin/$program is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
ngircd_pid=""
web_pid=""
cleanup() {
  for pid in "$ngircd_pid" "$web_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The local IRC server. The demo moderator logs in as an IRC operator, and
# IRC operators get channel operator status (@) when they join the two
# persistent channels: that status is what Brox reads from the member list.
port="$("$bin/irc_watch" --free-port)"
oper_name=demo-mod
oper_password="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$work/ircd"
cat >"$work/ircd/ngircd.conf" <<CONF
[Global]
  Name = irc.brox.demo
  Info = Brox demo server
  Listen = 127.0.0.1
  Ports = $port
[Limits]
  MaxNickLength = 30
[Options]
  DNS = no
  Ident = no
  PAM = no
  OperChanPAutoOp = yes
[Operator]
  Name = $oper_name
  Password = $oper_password
[Channel]
  Name = #brox-admin
  Topic = Brox demo: administrators' channel (class a)
  Modes = +tn
[Channel]
  Name = #brox
  Topic = Brox demo: public channel (class p)
  Modes = +tn
CONF
chmod 600 "$work/ircd/ngircd.conf"
/usr/sbin/ngircd -n -f "$work/ircd/ngircd.conf" >"$work/ircd/log" 2>&1 &
ngircd_pid=$!

# The server directory: the sample configuration, pointed at the local server.
server="$work/server"
mkdir -p "$server"
cp -r "$root/config" "$server/config"
sed -i "s/^Port = .*/Port = $port/; s/^Host = .*/Host = 127.0.0.1/" "$server/config/IRC.ini"
# The local server (its own flood limit on) takes about three lines a second:
# the demo paces to that rather than to the large networks' defaults, so the
# short match is on IRC before hostsim quits.
sed -i "s/^FloodLineTime = .*/FloodLineTime = 300/; s/^FloodBytesPerSecond = .*/FloodBytesPerSecond = 0/; s/^FloodBurstTime = .*/FloodBurstTime = 3000/" "$server/config/IRC.ini"
# The moderators the demo uses: SomeMod (game) is SomeMod_irc on IRC, a full
# moderator; HeadAdmin is left for a visitor of --stay.
awk '
  /^\[/ { in_mods = (tolower($0) == "[moderators]") }
  in_mods && /^[0-9]+ *=/ { next }
  { print }
  in_mods && /^\[/ { print "01=SomeMod SomeMod_irc @"; print "02=HeadAdmin HeadAdmin &" }
' "$root/config/Brox.ini" >"$server/config/Brox.ini"

# The web panel over the demo's database, with one staff account whose
# password is drawn for each run.
web_note=""
if [ -x "$bin/brox-web" ]; then
  web_port="$("$bin/irc_watch" --free-port)"
  web_password="$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')"
  mkdir -p "$work/web"
  cat >"$work/web/web.ini" <<WEB
[Web]
Listen = 127.0.0.1
Port = $web_port
Database = $server/Brox.db
State = $server/Brox.state
Accounts = $work/web/accounts.txt
CommandSettings = $server/config/Brox.ini
CreateIndexes = false
WEB
  printf '%s\n' "$web_password" | "$bin/brox-web" --config "$work/web/web.ini" --set-password demo-admin '~' >/dev/null
  # The panel starts once the plug-in has made Brox.db (within 30 s).
  (
    for _ in $(seq 300); do [ -s "$server/Brox.db" ] && break; sleep 0.1; done
    exec "$bin/brox-web" --config "$work/web/web.ini"
  ) >"$work/web/log" 2>&1 &
  web_pid=$!
  web_note="web panel: http://127.0.0.1:$web_port/ (staff login demo-admin, password $web_password)"
  echo "=== $web_note ==="
fi

scenario="$root/scripts/demo.scenario"
note="$work/note"
if [ "$stay" = 1 ]; then
  # The same match without its last line: hostsim then reads the terminal.
  sed '/^sim quit/d' "$scenario" >"$work/stay.scenario"
  cat >"$note" <<NOTE
The match goes on in real time. Connect any IRC client to it:
  server 127.0.0.1, port $port, no TLS, no password
  channels #brox-admin (class a: everything) and #brox (class p: public events)
  moderator: take the nick HeadAdmin ([Moderators] 02=HeadAdmin HeadAdmin &), then
    /oper $oper_name $oper_password    (ngircd gives IRC operators @ in both channels)
    /join #brox-admin                  and type commands there: !gi, !pl, !help, !ban <player> <reason>
  in game HeadAdmin gets his access with !auth on IRC once he plays: type at this console
    sim join HeadAdmin 127.0.0.50 gdi
  Console and sim commands typed here go to the server (hostsim/README.md).
  Ctrl-C (or Ctrl-D) stops the server, the IRC server and the demo.
  $web_note
NOTE
  command=(bash -c '{ cat "$1"; cat; } | "$2" --plugin "$3"' demo "$work/stay.scenario"
           "$bin/hostsim" "$bin/Brox.so")
  timeout=0
else
  : >"$note"
  command=("$bin/hostsim" --plugin "$bin/Brox.so" --scenario "$scenario")
  timeout=150
fi

cd "$server"
echo "=== Brox demo: the server console and the IRC channels, one timeline ==="
status=0
IRC_WATCH_OPER_PASSWORD="$oper_password" \
"$bin/irc_watch" --port "$port" --nick SomeMod_irc --oper "$oper_name" \
  --channel '#brox-admin' --channel '#brox' --script "$root/scripts/demo.irc" \
  --note "$note" --timeout "$timeout" -- "${command[@]}" </dev/stdin || status=$?
if [ "$status" -ne 0 ] && [ "$stay" = 0 ]; then
  echo "run-demo: the demo failed (status $status); the IRC server's log:" >&2
  cat "$work/ircd/log" >&2
fi
echo "=== end of the demo ==="
exit "$status"
