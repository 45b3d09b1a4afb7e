// The page's last will (docs/protocol.md, Last will): while the page has enabled the robot (or
// runs a practice match it started) or drives a joystick slot, the host is to disable the
// robot (and abort that match) and set those joysticks neutral when the page goes (a tab
// closed or killed, a laptop asleep, a cable pulled, its script hung), as a robot disables
// when it loses its driver station. No DOM here, so this runs under node as well.

import { encodeValue, isRunningPhase, Keys } from "./entries.js";
import { neutralEntries } from "./joysticks.js";

// How long the host waits for a silent page: the browser answers the host's pings while the
// page lives, whatever its scripts do.
export const WILL_KEEPALIVE_MS = 1000;
// How long the host waits for the page's script to answer its ping message (app.js answers
// them): a page hung in a loop, or whose renderer has stopped, answers none. Longer than the
// keep-alive, so that a busy moment of the page's script is not taken for a hang.
export const WILL_ANSWER_MS = 3000;

// The will's entries for `enabledByPage`, the slots `held` ([{slot, state}]) and a practice
// match the page runs (`matchByPage`), which the will aborts: in the match's pause the robot
// is already disabled, so a disable alone changes nothing and the match would enable it
// again for teleoperated. None when the page holds nothing, so that a page that only watches
// leaves the robot alone.
export function willEntries(enabledByPage, held, matchByPage = false) {
  if (!enabledByPage && !matchByPage && held.length === 0) return [];
  const entries = [];
  // The abort first: a disable before it would abort the match as "disabled by another
  // client" in autonomous, and the abort would then be refused.
  if (matchByPage) entries.push({ key: Keys.practiceCommand, type: "string", value: "abort" });
  entries.push({ key: Keys.enabled, type: "boolean", value: false });
  for (const { slot, state } of held) entries.push(...neutralEntries(slot, state));
  return entries.map(({ key, type, value }) => ({ key, type, value: encodeValue(type, value) }));
}

// Sends the will when it changes, and again on each new connection (a will is a
// connection's). `send(message)` answers whether it went.
export class WillKeeper {
  #send;
  #sent;

  constructor(send) {
    this.#send = send;
    this.#sent = null;  // the entries as last sent, as JSON
  }

  update(entries) {
    const text = JSON.stringify(entries);
    if (text === this.#sent) return;
    const message = { op: "will", entries };
    if (entries.length > 0) {
      message.keepalive_ms = WILL_KEEPALIVE_MS;
      message.answer_ms = WILL_ANSWER_MS;
    }
    if (this.#send(message)) this.#sent = text;
  }

  // Whether the connection holds a will, and so the host pings the page about once a second.
  holds() {
    return this.#sent !== null && this.#sent !== "[]";
  }

  // The connection went: the next one starts without a will.
  reset() {
    this.#sent = JSON.stringify([]);
  }
}

// What the page answers for, and so what its will undoes: a robot it enabled that has stayed
// enabled since, from the moment the enable is sent (the will goes first, so that a
// connection lost between the two leaves the robot disabled), a practice match it started,
// from the moment the start is sent (the match may enable the robot before the answer comes
// back) while the match runs, and the joystick slots it drives. `keeper` (a WillKeeper) sends
// the will.
export class PageWill {
  #keeper;
  #enabled;
  #match;
  #startsSent;
  #enablesSent;

  constructor(keeper) {
    this.#keeper = keeper;
    this.#enabled = false;
    this.#match = false;
    this.#startsSent = 0;  // starts of a match sent and not yet answered
    this.#enablesSent = 0;  // enables about to be sent or sent, and not yet answered
  }

  // The page is about to send an enable.
  enableSent() {
    this.#enablesSent++;
  }

  // The page sent an enable, and its store holds it.
  enabled() {
    this.#enabled = true;
  }

  // An enable was answered (or not sent after all); what the table holds then tells whether
  // the robot is enabled.
  enableAnswered() {
    this.#enablesSent = Math.max(0, this.#enablesSent - 1);
  }

  // The page is about to send a start of a match.
  startSent() {
    this.#startsSent++;
  }

  // A start was answered (or not sent after all); `started` when the host took it, and its
  // match then drives the robot for the page. The answer comes after the phase it began.
  startAnswered(started) {
    this.#startsSent = Math.max(0, this.#startsSent - 1);
    if (started) this.#match = true;
  }

  // The will for what the table holds now (`get(key, type)` reads it) and the slots `held`.
  update(get, held) {
    if (get(Keys.enabled, "boolean") !== true) this.#enabled = false;
    if (!isRunningPhase(get(Keys.practicePhase, "string"))) this.#match = false;
    const match = this.#match || this.#startsSent > 0;
    this.#keeper.update(willEntries(this.#enabled || this.#enablesSent > 0, held, match));
  }

  // Whether the connection holds a will of the page's.
  holds() {
    return this.#keeper.holds();
  }

  // The connection went, and its will and unanswered starts with it.
  reset() {
    this.#startsSent = 0;
    this.#enablesSent = 0;
    this.#keeper.reset();
  }
}
