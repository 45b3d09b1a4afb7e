#!/usr/bin/env bash
# A CI check of a robot program against a recorded practice match: the example robot replays
# the recording (examples/practice_match.jsonl: the default match, with joystick 0's stick half
# up from 20 s, full up from 60 s, released at 120 s) on the manual clock, as fast as it runs,
# and the script checks what the robot published. Exits 1 at the first check that fails.
#
#   examples/check_match.sh
#   ROBOT=path/to/my_robot RECORDING=my_match.jsonl PORT=7360 examples/check_match.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ROBOT=${ROBOT:-$here/../build/release/bin/example_robot}
if [ -z "${KORVO:-}" ]; then
  KORVO=$(dirname "$ROBOT")/korvo
  # A robot program of one's own, built out of tree against the installed package: the korvo
  # on PATH.
  [ -x "$KORVO" ] || KORVO=korvo
fi
command -v "$KORVO" >/dev/null ||
  { echo "$0: no korvo command line: put korvo on PATH, or name it in KORVO" >&2; exit 1; }
RECORDING=${RECORDING:-$here/practice_match.jsonl}
export KORVO_CONNECT=127.0.0.1:${PORT:-7357}

# `command`: KORVO may be the plain name "korvo", which would call this function again.
korvo() { command "$KORVO" "$@"; }
log=$(mktemp)
"$ROBOT" --clock manual --replay "$RECORDING" --listen "$KORVO_CONNECT" >"$log" 2>&1 &
host=$!
trap 'kill $host 2>/dev/null; wait $host 2>/dev/null; rm -f "$log"' EXIT
# The host stands paused at 0 until told; korvo tries again while it starts. A robot that ends
# at its start (a recording that is not there, a bad option) fails the check with what it said.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  korvo --timeout 1 get /sim/CLOCK/mode >/dev/null 2>&1 && break
  kill -0 $host 2>/dev/null || { echo "check failed: the robot program ended:" >&2; cat "$log" >&2; exit 1; }
done

# Runs the clock that many milliseconds further, as fast as it goes, and waits until it has.
step() { korvo set /sim/CLOCK/step_ms "$1" >/dev/null && korvo wait /sim/CLOCK/step_ms 0 >/dev/null; }
check() {
  local value
  value=$(korvo get "$1") || { echo "check failed: cannot read $1" >&2; exit 1; }
  [[ $value == "$2" ]] || { echo "check failed: $1 is $value, not $2" >&2; exit 1; }
}

step 30000
check /robot/speed 0.5                 # 30 s: teleoperated, the stick half up
step 40000
check /robot/speed 1                   # 70 s: full up
korvo set /sim/CLOCK/rate 0 >/dev/null
korvo set '/sim/CLOCK/paused?' false >/dev/null
korvo wait /sim/CLOCK/replay done --timeout 30 >/dev/null   # to the recording's end, paused there
check /sim/MATCH/phase done
check /robot/teleop_periods 6750       # every period of the 135 s of teleoperated
echo "the robot passed: $(korvo get /sim/CLOCK/now_ms) ms of simulated time"
