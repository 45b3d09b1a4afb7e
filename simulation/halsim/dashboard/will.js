// The page's last will (docs/protocol.md, Last will): while the page has enabled the robot (or
// runs a practice match it started) or drives a joystick slot, the host is to disable the
// robot and set those joysticks neutral
// when the page goes (a tab closed or killed, a laptop asleep, a cable pulled), as a robot
// disables when it loses its driver station. No DOM here, so this runs under node as well.

import { EncodeValue, Keys } from "./entries.js";
import { NeutralEntries } from "./joysticks.js";

// How long the host waits for a silent page: the browser answers the host's pings while the
// page lives, whatever its scripts do.
export const WILL_KEEPALIVE_MS = 1000;

// The will's entries for `enabledByPage` and the slots `held` ([{slot, state}]); none when
// the page holds nothing, so that a page that only watches leaves the robot alone.
export function WillEntries(enabledByPage, held) {
  if (!enabledByPage && held.length === 0) return [];
  const entries = [{ key: Keys.enabled, type: "boolean", value: false }];
  for (const { slot, state } of held) entries.push(...NeutralEntries(slot, state));
  return entries.map(({ key, type, value }) => ({ key, type, value: EncodeValue(type, value) }));
}

// Sends the will when it changes, and again on each new connection (a will is a
// connection's). `send(message)` answers whether it went.
export class WillKeeper {
  constructor(send) {
    this.m_send = send;
    this.m_sent = null;  // the entries as last sent, as JSON
  }

  Update(entries) {
    const text = JSON.stringify(entries);
    if (text === this.m_sent) return;
    const message = { op: "will", entries };
    if (entries.length > 0) message.keepalive_ms = WILL_KEEPALIVE_MS;
    if (this.m_send(message)) this.m_sent = text;
  }

  // The connection went: the next one starts without a will.
  Reset() {
    this.m_sent = JSON.stringify([]);
  }
}
