// Joysticks as the page drives them: the keyboard joysticks and their keys, a gamepad read in
// the standard mapping, and the writer that sends a slot's changes. No DOM here, so these run
// under node as well.

import { CONTROL, ROBOT } from "./entries.js";

export const SLOT_COUNT = 6;
// At most 50 writes a second per slot: a robot program reads its sticks at about that rate.
export const MIN_WRITE_INTERVAL_MS = 20;
// What the bridge takes; a longer gamepad id would be refused whole.
export const NAME_MAX_BYTES = 64;
const MAX_AXES = 12;
const MAX_BUTTONS = 32;

// A slot that nothing drives: no axes, no buttons, no POVs, no name.
export const EMPTY = Object.freeze({ axes: [], buttons: [], povs: [], name: "" });

const FIELDS = Object.freeze([
  ["axes", "double[]"],
  ["buttons", "boolean[]"],
  ["povs", "double[]"],
  ["name", "string"],
]);

function SlotKeys(prefix, slot) {
  return Object.fromEntries(FIELDS.map(([field]) => [field, `${prefix}joystick/${slot}/${field}`]));
}

// The control entries of slot `slot` ("/sim/DS_CONTROL/joystick/0/axes", ...).
export function ControlKeys(slot) {
  return SlotKeys(CONTROL, slot);
}

// What the robot program publishes of slot `slot`.
export function RobotKeys(slot) {
  return SlotKeys(ROBOT, slot);
}

// A POV angle from a direction given by the signs of x (right) and y (up): 0 up, 90 right,
// and so on in steps of 45; -1 when centred. Opposite keys held together cancel.
export function PovAngle(x, y) {
  const sx = Math.sign(x);
  const sy = Math.sign(y);
  if (sx === 0 && sy === 0) return -1;
  return { "0,1": 0, "1,1": 45, "1,0": 90, "1,-1": 135, "0,-1": 180, "-1,-1": 225, "-1,0": 270,
    "-1,1": 315 }[`${sx},${sy}`];
}

// The numeric keypad as a hat, by the keys' places: 8 up, 6 right, 9 up and right...
const NUMPAD_POV = Object.freeze({
  Numpad8: [0, 1], Numpad9: [1, 1], Numpad6: [1, 0], Numpad3: [1, -1],
  Numpad2: [0, -1], Numpad1: [-1, -1], Numpad4: [-1, 0], Numpad7: [-1, 1],
});

// The three keyboard joysticks, by KeyboardEvent.code (the key's place, whatever the layout).
// Each axis is a pair of keys, [towards -1, towards +1]; up is -1, as on a gamepad's stick.
export const KEYBOARD_LAYOUTS = Object.freeze([
  {
    name: "Keyboard 1",
    axes: [["KeyA", "KeyD"], ["KeyW", "KeyS"], ["KeyE", "KeyR"]],
    buttons: ["KeyZ", "KeyX", "KeyC", "KeyV"],
    pov: NUMPAD_POV,
    help: "A/D and W/S axes 0 and 1, E/R axis 2, Z X C V buttons 0–3, numeric keypad POV",
  },
  {
    name: "Keyboard 2",
    axes: [["KeyJ", "KeyL"], ["KeyI", "KeyK"]],
    buttons: ["KeyM", "Comma", "Period", "Slash"],
    help: "J/L and I/K axes 0 and 1, M , . / buttons 0–3",
  },
  {
    name: "Keyboard 3",
    axes: [["ArrowLeft", "ArrowRight"], ["ArrowUp", "ArrowDown"]],
    buttons: ["Insert", "Home", "PageUp", "Delete", "End", "PageDown"],
    help: "arrow keys axes 0 and 1, Insert Home PageUp Delete End PageDown buttons 0–5",
  },
]);

// One keyboard joystick: the keys of its layout that are held, and the state they make.
export class KeyboardJoystick {
  constructor(layout) {
    this.m_layout = layout;
    this.m_codes = new Set([...layout.axes.flat(), ...layout.buttons,
      ...Object.keys(layout.pov ?? {})]);
    this.m_held = new Set();
  }

  Has(code) {
    return this.m_codes.has(code);
  }

  // Down and Up answer whether the state changed.
  Down(code) {
    if (!this.m_codes.has(code) || this.m_held.has(code)) return false;
    this.m_held.add(code);
    return true;
  }

  Up(code) {
    return this.m_held.delete(code);
  }

  // Lets go of every key, for when the page loses the keyboard and would miss the key-ups.
  Release() {
    const had = this.m_held.size > 0;
    this.m_held.clear();
    return had;
  }

  State() {
    const held = (code) => this.m_held.has(code);
    const layout = this.m_layout;
    const axes = layout.axes.map(([minus, plus]) => (held(plus) ? 1 : 0) - (held(minus) ? 1 : 0));
    const buttons = layout.buttons.map(held);
    const povs = [];
    if (layout.pov) {
      let x = 0;
      let y = 0;
      for (const [code, [dx, dy]] of Object.entries(layout.pov)) {
        if (held(code)) {
          x += dx;
          y += dy;
        }
      }
      povs.push(PovAngle(x, y));
    }
    return { axes, buttons, povs, name: layout.name };
  }
}

// `text` cut to at most `maxBytes` of UTF-8, never inside a character.
export function TruncateUtf8(text, maxBytes) {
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
function Axis(value) {
  if (typeof value !== "number" || Number.isNaN(value)) return 0;
  return Math.min(1, Math.max(-1, value));
}

function Pressed(button) {
  return button?.pressed === true;
}

// The standard mapping's buttons that the slot carries, in its order: the face buttons
// (bottom, right, left, top), the shoulder buttons, back and start, the stick presses.
const STANDARD_BUTTONS = Object.freeze([0, 1, 2, 3, 4, 5, 8, 9, 10, 11]);
const STANDARD_TRIGGERS = Object.freeze([6, 7]);
const DPAD = Object.freeze({ up: 12, down: 13, left: 14, right: 15 });

// A Gamepad (or anything shaped like one) as a slot's state; null when it is not connected.
// In the standard mapping: the two sticks (axes 0–3) and the two triggers (axes 4 and 5, 0
// released to 1 fully pressed), the buttons above, the d-pad as POV 0. A gamepad the browser
// does not map gives its axes and buttons as they come, and no POV.
export function ReadGamepad(gamepad) {
  if (!gamepad || gamepad.connected !== true) return null;
  const rawAxes = Array.isArray(gamepad.axes) ? gamepad.axes : [];
  const rawButtons = Array.isArray(gamepad.buttons) ? gamepad.buttons : [];
  const name = TruncateUtf8(String(gamepad.id ?? ""), NAME_MAX_BYTES);
  if (gamepad.mapping !== "standard") {
    return {
      axes: rawAxes.slice(0, MAX_AXES).map(Axis),
      buttons: rawButtons.slice(0, MAX_BUTTONS).map(Pressed),
      povs: [],
      name,
    };
  }
  const axes = [0, 1, 2, 3].map((index) => Axis(rawAxes[index]));
  for (const index of STANDARD_TRIGGERS) axes.push(Axis(rawButtons[index]?.value ?? 0));
  const buttons = STANDARD_BUTTONS.map((index) => Pressed(rawButtons[index]));
  const dpad = (index) => (Pressed(rawButtons[index]) ? 1 : 0);
  const pov = PovAngle(dpad(DPAD.right) - dpad(DPAD.left), dpad(DPAD.up) - dpad(DPAD.down));
  return { axes, buttons, povs: [pov], name };
}

// `state` at rest: every axis centred, no button pressed, every POV centred, the same name.
export function Neutral(state) {
  return {
    axes: state.axes.map(() => 0),
    buttons: state.buttons.map(() => false),
    povs: state.povs.map(() => -1),
    name: state.name,
  };
}

function SameValue(a, b) {
  if (Array.isArray(a) && Array.isArray(b)) {
    return a.length === b.length && a.every((element, index) => element === b[index]);
  }
  return a === b;
}

// Sends a slot's state as it changes: only the entries that differ from what it sent last,
// together in one batch, and at most once per MIN_WRITE_INTERVAL_MS. A change within the
// interval waits for its end, and then only the latest state goes out.
//
// send(entries, OnRefused) gets [{key, type, value}] and answers whether it sent them; what
// was not sent goes with the next change, or with Resend(). OnRefused is to be called if the
// table refuses them: the next change then sends the whole state, since what the table holds
// is no longer known. The clock is {now(), setTimer(fn, ms)}.
export class SlotWriter {
  constructor(slot, send, clock) {
    this.m_keys = ControlKeys(slot);
    this.m_send = send;
    this.m_clock = clock;
    this.m_wanted = null;
    this.m_sent = null;
    this.m_lastWrite = -Infinity;
    this.m_timer = null;
  }

  Update(state) {
    this.m_wanted = state;
    this.Flush();
  }

  // Forgets what was sent (a new connection may reach a host that never had it) and sends
  // the whole state again.
  Resend() {
    this.m_sent = null;
    this.Flush();
  }

  Flush() {
    if (this.m_timer !== null) return;  // the timer sends the latest
    const entries = this.Changes();
    if (entries.length === 0) return;
    const wait = this.m_lastWrite + MIN_WRITE_INTERVAL_MS - this.m_clock.now();
    if (wait > 0) {
      // Checked again when it fires, so an early timer cannot shorten the interval.
      this.m_timer = this.m_clock.setTimer(() => {
        this.m_timer = null;
        this.Flush();
      }, wait);
      return;
    }
    if (!this.m_send(entries, () => {
      this.m_sent = null;
    })) {
      return;
    }
    this.m_sent = this.m_wanted;
    this.m_lastWrite = this.m_clock.now();
  }

  Changes() {
    if (this.m_wanted === null) return [];
    return FIELDS
      .filter(([field]) => this.m_sent === null ||
        !SameValue(this.m_sent[field], this.m_wanted[field]))
      .map(([field, type]) => ({ key: this.m_keys[field], type, value: this.m_wanted[field] }));
  }
}
