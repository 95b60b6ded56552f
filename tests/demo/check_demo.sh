#!/usr/bin/env bash
# Runs the scripted demo against the built programs and checks that its
# timeline shows every kind of event, each on the side it belongs to.
# Usage: check_demo.sh SOURCE_DIR BIN_DIR   (exit 77: skipped)
set -uo pipefail
source_dir="$1"
bin_dir="$2"
if [ ! -x /usr/sbin/ngircd ]; then
  echo "SKIP: ngircd is not installed"
  exit 77
fi
transcript="$(mktemp)"
trap 'rm -f "$transcript"' EXIT
"$source_dir/scripts/run-demo.sh" --bin "$bin_dir" >"$transcript" 2>&1
status=$?
cat "$transcript"
failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
[ "$status" -eq 0 ] || fail "run-demo.sh ended with status $status"

# The first line (number) of the transcript holding SIDE | TEXT, 0 when none.
line_of() {
  local n
  n="$(grep -n -F -- "$1 | $2" "$transcript" | head -1 | cut -d: -f1)"
  if [ -z "$n" ] && [ "${2#<Brox> }" != "$2" ]; then
    # Feed lines that waited together share one line, joined with " | ".
    n="$(grep -n -F -- "$1 | <Brox> " "$transcript" | grep -F -- " | ${2#<Brox> }" | head -1 |
      cut -d: -f1)"
  fi
  echo "${n:-0}"
}
expect() {
  local side="$1" text="$2" what="$3"
  [ "$(line_of "$side" "$text")" -gt 0 ] || fail "$what: no \"$side | $text\""
}
pad() { printf '%-11s' "$1"; }
console="$(pad console)"
admin="$(pad '#brox-admin')"
public="$(pad '#brox')"

expect "$admin" "<SomeMod_irc> !auth" "the moderator's auth"
expect "$console" "Host: SomeMod is a full moderator." "the auth answer in game"
expect "$admin" "<Brox> Host: SomeMod is a full moderator." "the auth answer on IRC"
expect "$admin" "<Brox>    Map : C&C_Field.mix" "the gameinfo answer"
expect "$admin" "<Brox> Players in-game: @SomeMod Alice Bob Cheater" "the listplayers answer"
expect "$public" "<Brox> Alice: hello everyone" "a relayed public chat line"
expect "$admin" "<Brox> (Team) Bob: hold the bridge" "a relayed team chat line"
expect "$admin" "<Brox> Alice -> Bob: meet me at the refinery" "the private message on IRC"
expect "$console" "  [page] [PM] Alice: meet me at the refinery" "the private message delivered"
expect "$public" "<Brox> Alice(GDI Soldier/Automatic Rifle) killed Bob(Nod Soldier/Automatic Rifle)" \
  "a kill report"
expect "$admin" "<Brox> Bob bought a Light Tank" "a purchase announcement"
expect "$console" "  [admin] You were banned by SomeMod_irc for 'aimbot'" "the ban told to the cheater"
expect "$admin" "<Brox> Cheater was banned by SomeMod_irc@IRC for: aimbot" "the ban in the ban log"
expect "$public" "<Brox> Nod has won the game by" "the game-over result"
expect "$public" "<Brox> Nod 90 points : GDI 30 points : MVP: Alice*1" "the game-over summary"
expect "$public" "<Brox> C&C_Field.mix has ended. Next map will be C&C_Under.mix." "the next map"

# The ban kicks him; when he comes back he is refused and kicked again.
ban="$(line_of "$admin" "<SomeMod_irc> !ban Cheater aimbot")"
kicks="$(grep -n -F -- "$console | Player Cheater left the game (kicked)" "$transcript" | cut -d: -f1)"
first_kick="$(echo "$kicks" | sed -n 1p)"
second_kick="$(echo "$kicks" | sed -n 2p)"
rejoin="$(grep -n -F -- "$console | Player Cheater is connecting" "$transcript" | sed -n 2p | cut -d: -f1)"
refused="$(line_of "$console" "Host: Cheater was banned for aimbot")"
if [ "$ban" -eq 0 ] || [ -z "$first_kick" ] || [ "$first_kick" -lt "$ban" ]; then
  fail "the ban from IRC did not kick the cheater"
fi
if [ -z "$rejoin" ] || [ -z "$second_kick" ] || [ "$refused" -eq 0 ] ||
   [ "$rejoin" -lt "${first_kick:-0}" ] || [ "$refused" -lt "$rejoin" ] || [ "$second_kick" -lt "$refused" ]; then
  fail "the banned cheater's rejoin was not refused"
fi
expect "$public" "<Brox> Host: Cheater was banned for aimbot" "the refused rejoin on IRC"

if grep -q -F "gave up waiting" "$transcript"; then fail "the moderator's script waited in vain"; fi
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every kind of event is in the transcript"
