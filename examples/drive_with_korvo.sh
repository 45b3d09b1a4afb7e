#!/usr/bin/env bash
# A short match from the shell with the korvo command line, against a running host
# (scripts/run): autonomous, then teleoperated, while `korvo watch` prints what the robot
# program sees. The robot is disabled again on exit, Ctrl-C included.
#
#   examples/drive_with_korvo.sh
#   KORVO=build/release/bin/korvo CONNECT=127.0.0.1:7355 AUTO_SECONDS=15 TELEOP_SECONDS=30 \
#     examples/drive_with_korvo.sh
set -euo pipefail

KORVO=${KORVO:-build/release/bin/korvo}
CONNECT=${CONNECT:-127.0.0.1:7355}
AUTO_SECONDS=${AUTO_SECONDS:-3}
TELEOP_SECONDS=${TELEOP_SECONDS:-3}
mode=/sim/DS_CONTROL/mode

korvo() { "$KORVO" --connect "$CONNECT" "$@"; }

korvo ls /sim/DS_CONTROL/              # the control table: key, type, value
# What the robot program sees, as it changes (run directly, so that $! is korvo itself).
"$KORVO" --connect "$CONNECT" watch /halsim/ds/ &
watcher=$!
trap 'korvo set "$mode/enabled?" false || true; kill "$watcher" 2>/dev/null || true' EXIT

korvo set "$mode/auto?" true           # a change of mode disables the robot
korvo set "$mode/enabled?" true
sleep "$AUTO_SECONDS"
echo "autonomous over at match time $(korvo get /halsim/ds/match_time) ms"

korvo set "$mode/enabled?" false
korvo set "$mode/teleop?" true
korvo set "$mode/enabled?" true
sleep "$TELEOP_SECONDS"
echo "teleoperated over at match time $(korvo get /halsim/ds/match_time) ms"
korvo set "$mode/enabled?" false
