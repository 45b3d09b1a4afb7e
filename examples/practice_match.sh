#!/usr/bin/env bash
# A short practice match run by the host, checked from the shell as a CI job would: the
# periods and "start" go into /sim/MATCH/, then each phase is waited for and what the robot
# program sees checked from /halsim/ds/. Exits 1 with korvo's reason at the first step that
# does not come; a match left running is aborted on exit, which disables the robot.
#
#   examples/practice_match.sh
#   KORVO=build/release/bin/korvo CONNECT=127.0.0.1:7355 AUTO_SECONDS=2 PAUSE_SECONDS=1 \
#     TELEOP_SECONDS=3 examples/practice_match.sh
#
# The host is CONNECT, else KORVO_CONNECT (as for korvo itself), else 127.0.0.1:7355.
set -euo pipefail

if [ -z "${KORVO:-}" ]; then
  KORVO=build/release/bin/korvo
  # Not in a checkout: the one on PATH.
  [ -x "$KORVO" ] || KORVO=korvo
fi
command -v "$KORVO" >/dev/null ||
  { echo "$0: no korvo command line: put korvo on PATH, or name it in KORVO" >&2; exit 1; }
CONNECT=${CONNECT:-${KORVO_CONNECT:-127.0.0.1:7355}}
AUTO_SECONDS=${AUTO_SECONDS:-1}
PAUSE_SECONDS=${PAUSE_SECONDS:-1}
TELEOP_SECONDS=${TELEOP_SECONDS:-1}
# How long the host may take to answer and the robot program to follow, in seconds.
FOLLOW_SECONDS=${FOLLOW_SECONDS:-5}
match=/sim/MATCH
robot=/halsim/ds

# `command`: KORVO may be the plain name "korvo", which would call this function again.
korvo() { command "$KORVO" --connect "$CONNECT" "$@"; }
# Waits for a phase at most its predecessor's length and the follow time.
phase() { korvo wait "$match/phase" "$1" --timeout "$(awk "BEGIN { print $2 + $FOLLOW_SECONDS }")"; }
sees() { korvo wait "$robot/$1" "$2" --timeout "$FOLLOW_SECONDS" >/dev/null; }

trap 'case "$(korvo get "$match/phase" 2>/dev/null)" in
        autonomous|pause|teleoperated) korvo set "$match/command" abort >/dev/null || true ;;
      esac' EXIT

korvo set "$match/auto_s" "$AUTO_SECONDS" >/dev/null
korvo set "$match/pause_s" "$PAUSE_SECONDS" >/dev/null
korvo set "$match/teleop_s" "$TELEOP_SECONDS" >/dev/null
# Exits 0 once the match has started, and 1 with the host's reason when it refuses the start
# (a match running, the robot e-stopped).
korvo set "$match/command" start >/dev/null

phase autonomous 0 >/dev/null
sees autonomous true
sees enabled true
echo "autonomous: the robot program sees autonomous, enabled"

phase pause "$AUTO_SECONDS" >/dev/null
sees enabled false
echo "pause: the robot program sees disabled"

phase teleoperated "$PAUSE_SECONDS" >/dev/null
sees autonomous false
sees enabled true
echo "teleoperated: the robot program sees teleoperated, enabled"

phase done "$TELEOP_SECONDS" >/dev/null
sees enabled false
echo "done: $(korvo get "$match/message"), the robot program sees disabled"
