// The page's last will (docs/protocol.md, Last will): while the page has enabled the robot (or
// runs a practice match it started) or drives a joystick slot, the host is to disable the
// robot and set those joysticks neutral
// when the page goes (a tab closed or killed, a laptop asleep, a cable pulled), as a robot
// disables when it loses its driver station. No DOM here, so this runs under node as well.

import { EncodeValue, IsRunningPhase, Keys } from "./entries.js";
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

// What the page answers for, and so what its will undoes: a robot it enabled that has stayed
// enabled since, a practice match it started, from the moment the start is sent (the match
// may enable the robot before the answer comes back) while the match runs, and the joystick
// slots it drives. `keeper` (a WillKeeper) sends the will.
export class PageWill {
  constructor(keeper) {
    this.m_keeper = keeper;
    this.m_enabled = false;
    this.m_match = false;
    this.m_startsSent = 0;  // starts of a match sent and not yet answered
  }

  // The page sent an enable.
  Enabled() {
    this.m_enabled = true;
  }

  // The page is about to send a start of a match.
  StartSent() {
    this.m_startsSent++;
  }

  // A start was answered (or not sent after all); `started` when the host took it, and its
  // match then drives the robot for the page. The answer comes after the phase it began.
  StartAnswered(started) {
    this.m_startsSent = Math.max(0, this.m_startsSent - 1);
    if (started) this.m_match = true;
  }

  // The will for what the table holds now (`get(key, type)` reads it) and the slots `held`.
  Update(get, held) {
    if (get(Keys.enabled, "boolean") !== true) this.m_enabled = false;
    if (!IsRunningPhase(get(Keys.practicePhase, "string"))) this.m_match = false;
    this.m_keeper.Update(
      WillEntries(this.m_enabled || this.m_match || this.m_startsSent > 0, held));
  }

  // The connection went, and its will and unanswered starts with it.
  Reset() {
    this.m_startsSent = 0;
    this.m_keeper.Reset();
  }
}
