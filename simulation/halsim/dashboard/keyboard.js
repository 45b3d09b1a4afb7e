// Keyboard joysticks: their key maps (which key moves which axis, presses which button or
// points the POV), the three defaults, how a map is saved and read back, and the joystick a
// map makes, with a stick's analog feel: a held axis key ramps its axis toward full travel,
// and Shift gives half. Keys are told apart by their place on the keyboard
// (KeyboardEvent.code), so a map means the same keys on any layout. No DOM here, so these run
// under node as well.

import { MAX_AXES, MAX_BUTTONS, povAngle } from "./joysticks.js";

// How long a held key takes to move its axis from rest to full travel, unless set.
export const DEFAULT_RAMP_MS = 300;
export const MAX_RAMP_MS = 2000;

// The POV's directions as keys give them: a name and the direction's x (right) and y (up).
// Two keys held together add up, so up and right make 45°.
export const POV_DIRECTIONS = Object.freeze([
  ["up", 0, 1], ["up-right", 1, 1], ["right", 1, 0], ["down-right", 1, -1],
  ["down", 0, -1], ["down-left", -1, -1], ["left", -1, 0], ["up-left", -1, 1],
]);

// Everything a key can do, in the order the map editor lists it: each axis toward -1 and
// toward +1, each button, each direction of POV 0. An id reads "axis 4 +", "button 7",
// "pov up-right".
export const ACTIONS = Object.freeze([
  ...Array.from({ length: MAX_AXES }, (_, axis) => [
    { id: `axis ${axis} -`, kind: "axis", index: axis, direction: -1, label: `Axis ${axis} −` },
    { id: `axis ${axis} +`, kind: "axis", index: axis, direction: 1, label: `Axis ${axis} +` },
  ]).flat(),
  ...Array.from({ length: MAX_BUTTONS }, (_, button) =>
    ({ id: `button ${button}`, kind: "button", index: button, label: `Button ${button}` })),
  ...POV_DIRECTIONS.map(([name, x, y]) =>
    ({ id: `pov ${name}`, kind: "pov", x, y, label: `POV ${name}` })),
].map(Object.freeze));

const ACTION_BY_ID = new Map(ACTIONS.map((action) => [action.id, action]));

// "Axis 4 +", "Button 7", "POV up-right".
export function actionLabel(id) {
  return ACTION_BY_ID.get(id)?.label ?? id;
}

// Why a key cannot be mapped, or null if it can. The driver-station hotkeys stay what they
// are (Space must always e-stop), Tab moves the focus, Shift gives half travel and the other
// modifiers belong to the browser's shortcuts.
export function unmappableReason(code, key) {
  if (code === "Space" || key === " ") return "Space is the e-stop";
  if (key === "Enter" || key === "Escape" || ["Enter", "NumpadEnter", "Escape"].includes(code)) {
    return "Enter and Esc disable the robot";
  }
  if (["BracketLeft", "BracketRight", "Backslash"].includes(code)) {
    return "[ ] and \\ held together enable the robot";
  }
  if (code === "Tab") return "Tab moves the focus";
  if (code === "ShiftLeft" || code === "ShiftRight") return "Shift gives half travel";
  if (/^(Control|Alt|Meta|OS)(Left|Right)$/.test(code) || code === "ContextMenu") {
    return "Ctrl, Alt and Meta are the browser's";
  }
  if (typeof code !== "string" || !/^[A-Za-z][A-Za-z0-9]{0,31}$/.test(code) ||
    code === "Unidentified") {
    return "the browser cannot tell this key apart";
  }
  return null;
}

// Which key does what for one keyboard joystick: at most one key per action and one action
// per key. Immutable: Bind and Unbind answer a new map.
export class KeyMap {
  #codeOf;
  #actionOf;

  // `bindings`: [actionId, code] pairs; a later pair wins over an earlier one that shares its
  // action or its key.
  constructor(bindings = []) {
    this.#codeOf = new Map();
    this.#actionOf = new Map();
    for (const [action, code] of bindings) {
      const previous = this.#actionOf.get(code);
      if (previous !== undefined) this.#codeOf.delete(previous);
      const old = this.#codeOf.get(action);
      if (old !== undefined) this.#actionOf.delete(old);
      this.#codeOf.set(action, code);
      this.#actionOf.set(code, action);
    }
  }

  // A map read back from what ToJSON gave, leaving out whatever does not fit (an unknown
  // action, a key that cannot be mapped); null if `value` is no map at all.
  static fromJSON(value) {
    if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
    return new KeyMap(Object.entries(value).filter(([action, code]) =>
      ACTION_BY_ID.has(action) && typeof code === "string" && unmappableReason(code) === null));
  }

  toJSON() {
    return Object.fromEntries(this.bindings());
  }

  // [actionId, code] in the order of ACTIONS.
  bindings() {
    return ACTIONS.filter(({ id }) => this.#codeOf.has(id)).map(({ id }) => [id, this.#codeOf.get(id)]);
  }

  codeOf(action) {
    return this.#codeOf.get(action) ?? null;
  }

  actionOf(code) {
    const id = this.#actionOf.get(code);
    return id === undefined ? null : ACTION_BY_ID.get(id);
  }

  has(code) {
    return this.#actionOf.has(code);
  }

  bind(action, code) {
    if (!ACTION_BY_ID.has(action)) throw new Error(`no such action: ${action}`);
    return new KeyMap([...this.bindings(), [action, code]]);
  }

  unbind(action) {
    return new KeyMap(this.bindings().filter(([id]) => id !== action));
  }

  equals(other) {
    return JSON.stringify(this.bindings()) === JSON.stringify(other.bindings());
  }

  // What the joystick has: axes and buttons up to the highest one mapped, and a POV if any of
  // its directions is.
  shape() {
    let axes = 0;
    let buttons = 0;
    let pov = false;
    for (const [id] of this.bindings()) {
      const action = ACTION_BY_ID.get(id);
      if (action.kind === "axis") axes = Math.max(axes, action.index + 1);
      else if (action.kind === "button") buttons = Math.max(buttons, action.index + 1);
      else pov = true;
    }
    return { axes, buttons, povs: pov ? 1 : 0 };
  }
}

function map3(axes, buttons, pov = []) {
  const bindings = [];
  axes.forEach(([minus, plus], axis) => {
    bindings.push([`axis ${axis} -`, minus], [`axis ${axis} +`, plus]);
  });
  buttons.forEach((code, button) => bindings.push([`button ${button}`, code]));
  pov.forEach(([name, code]) => bindings.push([`pov ${name}`, code]));
  return new KeyMap(bindings);
}

// The three keyboard joysticks as they come, which "reset" brings back. Up is -1 on the
// vertical axes, as on a gamepad's stick.
export const DEFAULT_KEYBOARDS = Object.freeze([
  Object.freeze({
    name: "Keyboard 1",
    map: map3([["KeyA", "KeyD"], ["KeyW", "KeyS"], ["KeyE", "KeyR"]],
      ["KeyZ", "KeyX", "KeyC", "KeyV"],
      [["up", "Numpad8"], ["up-right", "Numpad9"], ["right", "Numpad6"], ["down-right", "Numpad3"],
        ["down", "Numpad2"], ["down-left", "Numpad1"], ["left", "Numpad4"], ["up-left", "Numpad7"]]),
  }),
  Object.freeze({
    name: "Keyboard 2",
    map: map3([["KeyJ", "KeyL"], ["KeyI", "KeyK"]], ["KeyM", "Comma", "Period", "Slash"]),
  }),
  Object.freeze({
    name: "Keyboard 3",
    map: map3([["ArrowLeft", "ArrowRight"], ["ArrowUp", "ArrowDown"]],
      ["Insert", "Home", "PageUp", "Delete", "End", "PageDown"]),
  }),
]);

// `maps` (one per keyboard joystick) with `code` doing `action` on keyboard `keyboard`; a key
// belongs to one keyboard joystick, so another that had it loses it. Answers the new maps
// and, if the key moved, {keyboard, action} of where it was.
export function bindKey(maps, keyboard, action, code) {
  let moved = null;
  const next = maps.map((map, index) => {
    if (index === keyboard) return map.bind(action, code);
    const had = map.actionOf(code);
    if (had === null) return map;
    moved = { keyboard: index, action: had.id };
    return map.unbind(had.id);
  });
  return { maps: next, moved };
}

// The keyboard settings as they are saved: the maps that differ from the defaults, and the
// ramp time.
export function saveKeyboardSettings(maps, rampMs) {
  return JSON.stringify({
    maps: maps.map((map, index) =>
      (map.equals(DEFAULT_KEYBOARDS[index].map) ? null : map.toJSON())),
    rampMs,
  });
}

// What SaveKeyboardSettings wrote, read back; the defaults for anything missing or broken,
// so a damaged or old saved text never stops the page.
export function loadKeyboardSettings(text) {
  let saved = null;
  try {
    saved = JSON.parse(text ?? "null");
  } catch {
    saved = null;
  }
  const maps = DEFAULT_KEYBOARDS.map((keyboard, index) =>
    KeyMap.fromJSON(saved?.maps?.[index]) ?? keyboard.map);
  const ramp = saved?.rampMs;
  const rampMs = typeof ramp === "number" && ramp >= 0 && ramp <= MAX_RAMP_MS ? ramp :
    DEFAULT_RAMP_MS;
  return { maps, rampMs };
}

const KEY_NAMES = Object.freeze({
  ArrowLeft: "←", ArrowRight: "→", ArrowUp: "↑", ArrowDown: "↓", Comma: ",", Period: ".",
  Slash: "/", Semicolon: ";", Quote: "'", Backquote: "`", Minus: "-", Equal: "=",
  IntlBackslash: "\\ (ISO)", PageUp: "PgUp", PageDown: "PgDn", Delete: "Del",
  Insert: "Ins", Backspace: "Backspace",
});

// A key as a person names it: "A", "7", "Num 8", "←", "PgUp".
export function keyName(code) {
  if (KEY_NAMES[code]) return KEY_NAMES[code];
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  match = /^Numpad(.+)$/.exec(code);
  if (match) {
    const named = { Add: "+", Subtract: "-", Multiply: "*", Divide: "/", Decimal: "." };
    return `Num ${named[match[1]] ?? match[1]}`;
  }
  return code;
}

// One line that says what the map's keys do: "A/D axis 0, W/S axis 1, Z X C V buttons 0–3,
// POV Num 8 9 6 3 2 1 4 7".
export function describeKeyMap(map) {
  const parts = [];
  for (let axis = 0; axis < MAX_AXES; axis++) {
    const minus = map.codeOf(`axis ${axis} -`);
    const plus = map.codeOf(`axis ${axis} +`);
    if (minus === null && plus === null) continue;
    const keys = [minus, plus].map((code) => (code === null ? "–" : keyName(code))).join("/");
    parts.push(`${keys} axis ${axis}`);
  }
  const buttons = map.bindings().filter(([id]) => id.startsWith("button "));
  const numbers = buttons.map(([id]) => Number(id.split(" ")[1]));
  const contiguous = numbers.every((number, index) => number === numbers[0] + index);
  if (buttons.length === 1) {
    parts.push(`${keyName(buttons[0][1])} button ${numbers[0]}`);
  } else if (buttons.length > 1) {
    const keys = buttons.map(([, code]) => keyName(code)).join(" ");
    const which = contiguous ? `${numbers[0]}–${numbers.at(-1)}` : numbers.join(", ");
    parts.push(`${keys} buttons ${which}`);
  }
  const pov = POV_DIRECTIONS.map(([name]) => map.codeOf(`pov ${name}`)).filter((code) => code)
    .map(keyName);
  if (pov.length > 0) {
    // "Num 8 9 6" rather than "Num 8 Num 9 Num 6".
    const keypad = pov.every((name) => name.startsWith("Num "));
    parts.push(`POV ${keypad ? `Num ${pov.map((name) => name.slice(4)).join(" ")}` : pov.join(" ")}`);
  }
  return parts.length === 0 ? "no keys mapped" : parts.join(", ");
}

// One keyboard joystick: the keys of its map that are held, and the state they make. An axis
// moves toward where its keys point (full travel, or half with Shift; rest when neither or
// both of its keys are held) at a rate that crosses from rest to full travel in the ramp
// time, so a short tap gives a small value, as a stick nudged. Every call takes the time
// `now` in milliseconds, from one steady clock.
export class KeyboardJoystick {
  #name;
  #rampMs;
  #held;
  #half;
  #now;
  #map;
  #axes;

  constructor(name, map, rampMs = DEFAULT_RAMP_MS) {
    this.#name = name;
    this.#rampMs = rampMs;
    this.#held = new Set();
    this.#half = false;
    this.#now = -Infinity;
    this.setMap(map);
  }

  get map() {
    return this.#map;
  }

  // A new map lets go of every key.
  setMap(map) {
    this.#map = map;
    this.#held.clear();
    this.#axes = Array(map.shape().axes).fill(0);
  }

  setRamp(rampMs) {
    this.#rampMs = rampMs;
  }

  has(code) {
    return this.#map.has(code);
  }

  // Down, Up, SetHalf and Release answer whether what the keys ask for changed.
  down(code, now) {
    if (!this.#map.has(code) || this.#held.has(code)) return false;
    this.advance(now);
    this.#held.add(code);
    return true;
  }

  up(code, now) {
    if (!this.#held.has(code)) return false;
    this.advance(now);
    this.#held.delete(code);
    return true;
  }

  setHalf(half, now) {
    if (this.#half === half) return false;
    this.advance(now);
    this.#half = half;
    return this.#held.size > 0;
  }

  // Lets go of every key and centres every axis at once, for when the page loses the keyboard
  // and would miss the key-ups.
  release() {
    const had = this.#held.size > 0 || this.#half || this.#axes.some((value) => value !== 0);
    this.#held.clear();
    this.#half = false;
    this.#axes.fill(0);
    return had;
  }

  // Whether an axis, as the last call left it, is still on its way to where its keys point:
  // while it is, a later state() gives something new. It does not move the axes itself, so
  // that the last state() before it answers false is the one at the targets.
  moving() {
    const targets = this.targets();
    return this.#axes.some((value, axis) => value !== targets[axis]);
  }

  state(now) {
    this.advance(now);
    const buttons = Array(this.#map.shape().buttons).fill(false);
    let x = 0;
    let y = 0;
    for (const code of this.#held) {
      const action = this.#map.actionOf(code);
      if (action.kind === "button") buttons[action.index] = true;
      if (action.kind === "pov") {
        x += action.x;
        y += action.y;
      }
    }
    return {
      // Thousandths are finer than any driver can tell, and keep the messages short.
      axes: this.#axes.map((value) => Math.round(value * 1000) / 1000 + 0),
      buttons,
      povs: this.#map.shape().povs > 0 ? [povAngle(x, y)] : [],
      name: this.#name,
      gamepad: false,
    };
  }

  // Where each axis is headed with the keys held now.
  targets() {
    const targets = this.#axes.map(() => 0);
    for (const code of this.#held) {
      const action = this.#map.actionOf(code);
      if (action.kind === "axis") targets[action.index] += action.direction;
    }
    const travel = this.#half ? 0.5 : 1;
    return targets.map((target) => target * travel);
  }

  // Moves every axis toward its target for the time since the last call.
  advance(now) {
    const elapsed = Math.max(0, now - this.#now);
    this.#now = Math.max(this.#now, now);
    const step = this.#rampMs > 0 ? elapsed / this.#rampMs : Infinity;
    const targets = this.targets();
    this.#axes = this.#axes.map((value, axis) => {
      const gap = targets[axis] - value;
      return Math.abs(gap) <= step ? targets[axis] : value + Math.sign(gap) * step;
    });
  }
}
