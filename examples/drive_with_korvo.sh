#!/usr/bin/env bash
# A short match from the shell with the korvo command line, against a running host
# (scripts/run): autonomous, then teleoperated, while `korvo watch` prints what the robot
# program sees. Every step waits until the robot program reports it; a write that the rules
# refuse, or a report that does not come within FOLLOW_TIMEOUT seconds, ends the script with
# status 1 and korvo's reason. The robot is disabled again on exit, Ctrl-C included. Runs from
# any directory.
#
#   examples/drive_with_korvo.sh
#   KORVO=build/release/bin/korvo KORVO_CONNECT=127.0.0.1:7355 AUTO_SECONDS=15 \
#     TELEOP_SECONDS=30 examples/drive_with_korvo.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${KORVO:-}" ]; then
  KORVO=$here/../build/release/bin/korvo
  # Installed, with no build tree beside it: the one on PATH.
  [ -x "$KORVO" ] || KORVO=korvo
fi
command -v "$KORVO" >/dev/null ||
  { echo "$0: no korvo command line: put korvo on PATH, or name it in KORVO" >&2; exit 1; }
export KORVO_CONNECT=${KORVO_CONNECT:-127.0.0.1:7355}
AUTO_SECONDS=${AUTO_SECONDS:-3}
TELEOP_SECONDS=${TELEOP_SECONDS:-3}
FOLLOW_TIMEOUT=${FOLLOW_TIMEOUT:-10}
for name in AUTO_SECONDS TELEOP_SECONDS FOLLOW_TIMEOUT; do
  if ! [[ ${!name} =~ ^[1-9][0-9]*$ ]]; then
    echo "$0: $name must be a whole number of seconds, 1 or more" >&2
    exit 2
  fi
done
mode=/sim/DS_CONTROL/mode
ds=/halsim/ds

# `command`: KORVO may be the plain name "korvo", which would call this function again.
korvo() { command "$KORVO" --timeout "$FOLLOW_TIMEOUT" "$@"; }
# Waits until the robot program reports KEY = VALUE.
follow() { korvo wait "$@" >/dev/null; }
# Waits until the match clock reaches SECONDS, and prints it in milliseconds. Enabling restarts
# the clock, but the robot program reports it only on its next tick: until then the table may
# hold where the last period stopped. So first wait for a reading below the goal. Call it in
# an assignment, whose status ends the script on failure (an echo's would not).
play_for() {
  follow $ds/match_time --le $(($1 * 1000 - 1)) &&
    command "$KORVO" --timeout $(($1 + FOLLOW_TIMEOUT)) wait $ds/match_time --ge $(($1 * 1000))
}

korvo ls /sim/DS_CONTROL/              # the control table: key, type, value
command "$KORVO" watch $ds/ &          # what the robot program sees, as it changes
watcher=$!
trap 'command "$KORVO" set --no-check "$mode/enabled?" false >/dev/null || true
      kill "$watcher" 2>/dev/null || true' EXIT

korvo set "$mode/auto?" true           # a change of mode disables the robot
follow $ds/autonomous true
korvo set "$mode/enabled?" true        # exits 1, "= false (written back)", when e-stopped
follow $ds/enabled true
at=$(play_for "$AUTO_SECONDS")
echo "autonomous over at match time $at ms"

korvo set "$mode/enabled?" false
follow $ds/enabled false
korvo set "$mode/teleop?" true
follow $ds/autonomous false
korvo set "$mode/enabled?" true
follow $ds/enabled true
at=$(play_for "$TELEOP_SECONDS")
echo "teleoperated over at match time $at ms"

korvo set "$mode/enabled?" false
follow $ds/enabled false
echo "match over: robot disabled"
