// Joysticks as the page drives them: a gamepad read in the standard mapping, its rumble, and
// the writer that sends a slot's changes (the keyboard joysticks are in keyboard.js). No DOM
// here, so these run under node as well.

import { CONTROL, ROBOT } from "./entries.js";

export const SLOT_COUNT = 6;
// At most 50 writes a second per slot: a robot program reads its sticks at about that rate.
export const MIN_WRITE_INTERVAL_MS = 20;
// What the bridge takes; a longer gamepad id would be refused whole.
export const NAME_MAX_BYTES = 64;
export const MAX_AXES = 12;
export const MAX_BUTTONS = 32;

// A slot that nothing drives: no axes, no buttons, no POVs, no name, not a gamepad.
export const EMPTY = Object.freeze({ axes: [], buttons: [], povs: [], name: "", gamepad: false });

// A slot's state as the page writes it: the field, its type, and its entry under
// /sim/DS_CONTROL/joystick/N/.
const FIELDS = Object.freeze([
  ["axes", "double[]", "axes"],
  ["buttons", "boolean[]", "buttons"],
  ["povs", "double[]", "povs"],
  ["name", "string", "name"],
  ["gamepad", "boolean", "gamepad?"],
]);

// The control entries of slot `slot` ("/sim/DS_CONTROL/joystick/0/axes", ...), by field.
export function controlKeys(slot) {
  return Object.fromEntries(FIELDS.map(([field, , entry]) =>
    [field, `${CONTROL}joystick/${slot}/${entry}`]));
}

// What the robot program publishes of slot `slot`: what it reads, and what it sends back (the
// rumble of the left and right motors, the output bits).
export function robotKeys(slot) {
  const prefix = `${ROBOT}joystick/${slot}/`;
  return {
    axes: `${prefix}axes`,
    buttons: `${prefix}buttons`,
    povs: `${prefix}povs`,
    name: `${prefix}name`,
    gamepad: `${prefix}gamepad`,
    rumble: `${prefix}rumble`,
  };
}

// A POV angle from a direction given by the signs of x (right) and y (up): 0 up, 90 right,
// and so on in steps of 45; -1 when centred. Opposite keys held together cancel.
export function povAngle(x, y) {
  const sx = Math.sign(x);
  const sy = Math.sign(y);
  if (sx === 0 && sy === 0) return -1;
  return { "0,1": 0, "1,1": 45, "1,0": 90, "1,-1": 135, "0,-1": 180, "-1,-1": 225, "-1,0": 270,
    "-1,1": 315 }[`${sx},${sy}`];
}

// `text` cut to at most `maxBytes` of UTF-8, never inside a character.
export function truncateUtf8(text, maxBytes) {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length <= maxBytes) return text;
  let result = "";
  let bytes = 0;
  for (const character of text) {
    const size = encoder.encode(character).length;
    if (bytes + size > maxBytes) break;
    result += character;
    bytes += size;
  }
  return result;
}

// An axis as the bridge takes it: within -1 to 1; a value that is no number reads as centred.
function axis(value) {
  if (typeof value !== "number" || Number.isNaN(value)) return 0;
  return Math.min(1, Math.max(-1, value));
}

function waitPressed(button) {
  return button?.pressed === true;
}

// The standard mapping's buttons that the slot carries, in its order: the face buttons
// (bottom, right, left, top), the shoulder buttons, back and start, the stick presses.
const STANDARD_BUTTONS = Object.freeze([0, 1, 2, 3, 4, 5, 8, 9, 10, 11]);
const STANDARD_TRIGGERS = Object.freeze([6, 7]);
const DPAD = Object.freeze({ up: 12, down: 13, left: 14, right: 15 });

// A Gamepad (or anything shaped like one) as a slot's state; null when it is not connected.
// In the standard mapping: the two sticks (axes 0–3) and the two triggers (axes 4 and 5, 0
// released to 1 fully pressed), the buttons above, the d-pad as POV 0, and the gamepad flag.
// A device the browser does not map (a wheel, a flight stick) gives its axes and buttons as
// they come, no POV, and is not taken for a gamepad.
export function readGamepad(gamepad) {
  if (!gamepad || gamepad.connected !== true) return null;
  const rawAxes = Array.isArray(gamepad.axes) ? gamepad.axes : [];
  const rawButtons = Array.isArray(gamepad.buttons) ? gamepad.buttons : [];
  const name = truncateUtf8(String(gamepad.id ?? ""), NAME_MAX_BYTES);
  if (gamepad.mapping !== "standard") {
    return {
      axes: rawAxes.slice(0, MAX_AXES).map(axis),
      buttons: rawButtons.slice(0, MAX_BUTTONS).map(waitPressed),
      povs: [],
      name,
      gamepad: false,
    };
  }
  const axes = [0, 1, 2, 3].map((index) => axis(rawAxes[index]));
  for (const index of STANDARD_TRIGGERS) axes.push(axis(rawButtons[index]?.value ?? 0));
  const buttons = STANDARD_BUTTONS.map((index) => waitPressed(rawButtons[index]));
  const dpad = (index) => (waitPressed(rawButtons[index]) ? 1 : 0);
  const pov = povAngle(dpad(DPAD.right) - dpad(DPAD.left), dpad(DPAD.up) - dpad(DPAD.down));
  return { axes, buttons, povs: [pov], name, gamepad: true };
}

// `state` at rest: every axis centred, no button pressed, every POV centred, the same name
// and gamepad flag.
export function neutralState(state) {
  return {
    axes: state.axes.map(() => 0),
    buttons: state.buttons.map(() => false),
    povs: state.povs.map(() => -1),
    name: state.name,
    gamepad: state.gamepad === true,
  };
}

// The entries that set slot `slot` neutral in `state`'s shape, as its will writes them.
export function neutralEntries(slot, state) {
  const keys = controlKeys(slot);
  const neutral = neutralState(state);
  return FIELDS.map(([field, type]) => ({ key: keys[field], type, value: neutral[field] }));
}

// A rumble as the robot view gives it ([left, right], each 0 to 1), or still if it is not one.
export function readRumble(value) {
  const motor = (level) => (typeof level === "number" && level > 0 ? Math.min(1, level) : 0);
  return Array.isArray(value) ? [motor(value[0]), motor(value[1])] : [0, 0];
}

// How long one effect asks the actuator to rumble, and when the player renews it: a rumble
// holds until the robot changes it, but an effect ends, and one that outlived the page would
// go on shaking the gamepad.
export const RUMBLE_EFFECT_MS = 1000;
export const RUMBLE_RENEW_MS = 500;

// Plays a slot's rumble on the gamepad that drives it, through the Gamepad API's vibration
// actuator where the browser has one: the left motor as the strong (low) one, the right as
// the weak (high) one. Update is called as the gamepad is read; it starts, changes or renews
// the effect, and stops it when the rumble goes still or the gamepad changes.
export class RumblePlayer {
  #gamepad;
  #actuator;
  #playing;
  #renewAt;

  constructor() {
    // The gamepad played on, by its place and id: a browser may hand out a new object for
    // the same gamepad each time it is read.
    this.#gamepad = null;
    this.#actuator = null;
    this.#playing = [0, 0];
    this.#renewAt = 0;
  }

  // `gamepad` that drives the slot now (null if none), `rumble` as ReadRumble gives it.
  update(gamepad, rumble, now) {
    const actuator = typeof gamepad?.vibrationActuator?.playEffect === "function" ?
      gamepad.vibrationActuator : null;
    const which = actuator === null ? null : `${gamepad.index} ${gamepad.id}`;
    if (which !== this.#gamepad) this.stop();
    this.#gamepad = which;
    this.#actuator = actuator;
    if (actuator === null) return;
    const [left, right] = rumble;
    if (left === 0 && right === 0) {
      this.stop();
      this.#gamepad = which;
      this.#actuator = actuator;
      return;
    }
    const same = left === this.#playing[0] && right === this.#playing[1];
    if (same && now < this.#renewAt) return;
    this.#playing = [left, right];
    this.#renewAt = now + RUMBLE_RENEW_MS;
    quietly(actuator.playEffect("dual-rumble", {
      startDelay: 0,
      duration: RUMBLE_EFFECT_MS,
      strongMagnitude: left,
      weakMagnitude: right,
    }));
  }

  stop() {
    const actuator = this.#actuator;
    const wasPlaying = this.#playing[0] !== 0 || this.#playing[1] !== 0;
    this.#gamepad = null;
    this.#actuator = null;
    this.#playing = [0, 0];
    if (actuator === null || !wasPlaying) return;
    if (typeof actuator.reset === "function") quietly(actuator.reset());
    else quietly(actuator.playEffect("dual-rumble", { duration: 0, strongMagnitude: 0, weakMagnitude: 0 }));
  }
}

// An effect that the browser refuses or cuts short answers with a rejected promise; there is
// nothing to do about it but not to report it as an error of the page.
function quietly(result) {
  if (typeof result?.catch === "function") result.catch(() => {});
}

function sameValue(a, b) {
  if (Array.isArray(a) && Array.isArray(b)) {
    return a.length === b.length && a.every((element, index) => element === b[index]);
  }
  return a === b;
}

// Sends a slot's state as it changes: only the entries that differ from what it sent last,
// together in one batch, and at most once per MIN_WRITE_INTERVAL_MS. A change within the
// interval waits for its end, and then only the latest state goes out.
//
// send(entries, onRefused) gets [{key, type, value}] and answers whether it sent them; what
// was not sent goes with the next change, or with resend(). onRefused is to be called if the
// table refuses them: the next change then sends the whole state, since what the table holds
// is no longer known. The clock is {now(), setTimer(fn, ms)}.
export class SlotWriter {
  #keys;
  #send;
  #clock;
  #wanted;
  #sent;
  #lastWrite;
  #timer;

  constructor(slot, send, clock) {
    this.#keys = controlKeys(slot);
    this.#send = send;
    this.#clock = clock;
    this.#wanted = null;
    this.#sent = null;
    this.#lastWrite = -Infinity;
    this.#timer = null;
  }

  update(state) {
    this.#wanted = state;
    this.flush();
  }

  // The slot's shape as the robot has it (or will have it once the next write goes), for the
  // page's will; null before anything was wanted.
  shape() {
    return this.#sent ?? this.#wanted;
  }

  // Forgets what was sent (a new connection may reach a host that never had it) and sends
  // the whole state again.
  resend() {
    this.#sent = null;
    this.flush();
  }

  flush() {
    if (this.#timer !== null) return;  // the timer sends the latest
    const entries = this.changes();
    if (entries.length === 0) return;
    const wait = this.#lastWrite + MIN_WRITE_INTERVAL_MS - this.#clock.now();
    if (wait > 0) {
      // Checked again when it fires, so an early timer cannot shorten the interval.
      this.#timer = this.#clock.setTimer(() => {
        this.#timer = null;
        this.flush();
      }, wait);
      return;
    }
    if (!this.#send(entries, () => {
      this.#sent = null;
    })) {
      return;
    }
    this.#sent = this.#wanted;
    this.#lastWrite = this.#clock.now();
  }

  changes() {
    if (this.#wanted === null) return [];
    return FIELDS
      .filter(([field]) => this.#sent === null ||
        !sameValue(this.#sent[field], this.#wanted[field]))
      .map(([field, type]) => ({ key: this.#keys[field], type, value: this.#wanted[field] }));
  }
}
