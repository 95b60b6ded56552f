#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts a local IRC server
# (ngircd) and an IRC user that prints what the channels show, and runs
# hostsim with the plug-in and the sample configuration through a short
# scripted match in real time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
root="$PWD"
bin="$root/build/release/bin"
work="$(mktemp -d)"
ngircd_pid=""
watch_pid=""
cleanup() {
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null || true
  [ -n "$ngircd_pid" ] && kill "$ngircd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port="$("$bin/irc_watch" --free-port)"
mkdir -p "$work/ircd"
cat >"$work/ircd/ngircd.conf" <<CONF
[Global]
  Name = irc.brox.demo
  Info = Brox demo server
  Listen = 127.0.0.1
  Ports = $port
[Options]
  DNS = no
  Ident = no
  PAM = no
CONF
/usr/sbin/ngircd -n -f "$work/ircd/ngircd.conf" >"$work/ircd/log" 2>&1 &
ngircd_pid=$!

# The server directory: the sample configuration, pointed at the local server.
cp -r "$root/config" "$work/config"
sed -i "s/^Port = .*/Port = $port/; s/^Host = .*/Host = 127.0.0.1/" "$work/config/IRC.ini"
# The local server (its own flood limit on) takes about three lines a second:
# the demo paces to that rather than to the large networks' defaults, so the
# short match is on IRC before hostsim quits.
sed -i "s/^FloodLineTime = .*/FloodLineTime = 300/; s/^FloodBytesPerSecond = .*/FloodBytesPerSecond = 0/; s/^FloodBurstTime = .*/FloodBurstTime = 3000/" "$work/config/IRC.ini"

"$bin/irc_watch" "$port" 40 DemoUser '#brox-admin' '#brox' &
watch_pid=$!
sleep 1

cd "$work"
echo "=== hostsim console ==="
"$bin/hostsim" --scenario "$root/scripts/demo.scenario"
sleep 1
kill "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
watch_pid=""
