// The joysticks as the page drives them, without a browser: keyboard joysticks and their key
// maps, gamepads, the slots' sources and locks, the rumble and the writer of a slot.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  controlKeys,
  MIN_WRITE_INTERVAL_MS,
  neutralState,
  povAngle,
  readGamepad,
  readRumble,
  RUMBLE_EFFECT_MS,
  RUMBLE_RENEW_MS,
  RumblePlayer,
  SlotWriter,
  truncateUtf8,
} from "../joysticks.js";
import {
  ACTIONS,
  bindKey,
  DEFAULT_KEYBOARDS,
  DEFAULT_RAMP_MS,
  describeKeyMap,
  KeyboardJoystick,
  KeyMap,
  keyName,
  loadKeyboardSettings,
  saveKeyboardSettings,
  unmappableReason,
} from "../keyboard.js";
import { lockedNeutral, SlotSources } from "../slots.js";

// A keyboard joystick with a default map; `rampMs` 0 moves its axes at once.
function makeKeyboard(index, rampMs = 0) {
  const { name, map } = DEFAULT_KEYBOARDS[index];
  return new KeyboardJoystick(name, map, rampMs);
}

describe("keyboard joysticks", () => {
  test("the default maps make axes, buttons and a POV from the keys held", () => {
    const rest0 = { axes: [0, 0, 0], buttons: [false, false, false, false], povs: [-1] };
    const cases = [
      { keyboard: 0, held: [], state: rest0 },
      { keyboard: 0, held: ["KeyD", "KeyW"], state: { ...rest0, axes: [1, -1, 0] } },
      { keyboard: 0, held: ["KeyA", "KeyS", "KeyR"], state: { ...rest0, axes: [-1, 1, 1] } },
      { keyboard: 0, held: ["KeyA", "KeyD", "KeyE"], state: { ...rest0, axes: [0, 0, -1] } },
      { keyboard: 0, held: ["KeyZ", "KeyV"], state: { ...rest0, buttons: [true, false, false, true] } },
      { keyboard: 0, held: ["Numpad6"], state: { ...rest0, povs: [90] } },
      { keyboard: 0, held: ["Numpad1"], state: { ...rest0, povs: [225] } },
      { keyboard: 0, held: ["Numpad8", "Numpad6"], state: { ...rest0, povs: [45] } },
      { keyboard: 0, held: ["Numpad8", "Numpad2"], state: { ...rest0, povs: [-1] } },
      { keyboard: 1, held: ["KeyL", "KeyI", "Comma"], state: { axes: [1, -1], buttons: [false, true, false, false], povs: [] } },
      { keyboard: 1, held: ["KeyJ", "KeyK", "Slash"], state: { axes: [-1, 1], buttons: [false, false, false, true], povs: [] } },
      { keyboard: 2, held: ["ArrowLeft", "ArrowUp", "Insert", "PageDown"],
        state: { axes: [-1, -1], buttons: [true, false, false, false, false, true], povs: [] } },
      { keyboard: 2, held: ["ArrowRight", "ArrowDown", "Delete"],
        state: { axes: [1, 1], buttons: [false, false, false, true, false, false], povs: [] } },
    ];
    for (const { keyboard, held, state } of cases) {
      const joystick = makeKeyboard(keyboard);
      for (const code of held) assert.equal(joystick.down(code, 0), true, code);
      assert.deepEqual(joystick.state(0),
        { ...state, name: DEFAULT_KEYBOARDS[keyboard].name, gamepad: false },
        `keyboard ${keyboard + 1} holding ${held.join(" ")}`);
    }
  });

  test("a keyboard joystick ignores other keys and repeats, and lets go of everything at once", () => {
    const joystick = makeKeyboard(0, DEFAULT_RAMP_MS);
    const rest = joystick.state(0);
    // Keys of the other keyboard joysticks and the driver-station hotkeys are not its own.
    for (const code of ["KeyJ", "ArrowUp", "Space", "Escape", "Enter", "BracketLeft", "Digit8"]) {
      assert.equal(joystick.has(code), false, code);
      assert.equal(joystick.down(code, 0), false, code);
    }
    assert.deepEqual(joystick.state(0), rest);
    assert.equal(joystick.down("KeyD", 0), true);
    assert.equal(joystick.down("KeyD", 10), false, "a repeat changes nothing");
    assert.equal(joystick.up("KeyW", 10), false, "a key that was not held");
    assert.equal(joystick.down("Numpad9", 10), true);
    assert.ok(joystick.state(100).axes[0] > 0);
    // Letting go centres at once: the page lost the keyboard and the robot must not drift.
    assert.equal(joystick.release(), true);
    assert.deepEqual(joystick.state(100), rest);
    assert.equal(joystick.moving(), false);
    assert.equal(joystick.release(), false);
    assert.equal(joystick.down("KeyD", 200), true, "down again after the release");
  });

  test("no two default keyboard joysticks share a key, and every default key can be mapped", () => {
    const seen = new Map();
    DEFAULT_KEYBOARDS.forEach(({ map }, index) => {
      for (const [, code] of map.bindings()) {
        assert.equal(unmappableReason(code), null, code);
        assert.equal(seen.get(code), undefined, `${code} in keyboard ${index + 1} and ${seen.get(code)}`);
        seen.set(code, index + 1);
      }
    });
  });

  test("a held key ramps its axis through the values between, and back on release", () => {
    const joystick = makeKeyboard(0, 300);
    const axis0 = (now) => joystick.state(now).axes[0];
    joystick.down("KeyD", 1000);
    const cases = [[1000, 0], [1075, 0.25], [1150, 0.5], [1225, 0.75], [1300, 1], [1500, 1]];
    for (const [now, value] of cases) assert.equal(axis0(now), value, `at ${now}`);
    assert.equal(joystick.moving(), false);
    // Released: back to rest at the same rate.
    joystick.up("KeyD", 1500);
    assert.equal(joystick.moving(), true);
    assert.equal(axis0(1650), 0.5);
    assert.equal(axis0(1800), 0);
    // A short tap gives a small value, as a stick nudged.
    joystick.down("KeyD", 2000);
    joystick.up("KeyD", 2030);
    assert.equal(axis0(2030), 0.1);
    assert.equal(axis0(2060), 0);
    // Reversing crosses rest: twice the time from one end to the other.
    joystick.down("KeyD", 3000);
    assert.equal(axis0(3300), 1);
    joystick.up("KeyD", 3300);
    joystick.down("KeyA", 3300);
    assert.equal(axis0(3450), 0.5);
    assert.equal(axis0(3600), 0);
    assert.equal(axis0(3750), -0.5);
    assert.equal(axis0(3900), -1);
    // Both keys of an axis held: it heads for rest.
    joystick.down("KeyD", 3900);
    assert.equal(axis0(4200), 0);
    // A clock that goes back moves nothing.
    assert.equal(axis0(4000), 0);
  });

  test("an axis is moving until a state read shows it at its target", () => {
    // The panel reads the state, then asks whether to read again: however close to its
    // target the axis was when read, the answer is yes, so the last value written is the target.
    const joystick = makeKeyboard(0, 300);
    joystick.down("KeyD", 0);
    assert.equal(joystick.moving(), true);
    assert.equal(joystick.state(299.7).axes[0], 0.999);
    assert.equal(joystick.moving(), true, "close, but not there when read");
    assert.equal(joystick.state(320).axes[0], 1);
    assert.equal(joystick.moving(), false);
    joystick.setHalf(true, 320);
    assert.equal(joystick.moving(), true, "a new target");
    joystick.release();
    assert.equal(joystick.moving(), false);
  });

  test("Shift gives half travel, and the axis ramps to it", () => {
    const joystick = makeKeyboard(0, 300);
    joystick.down("KeyW", 0);
    assert.equal(joystick.setHalf(true, 0), true);
    assert.equal(joystick.state(150).axes[1], -0.5);
    assert.equal(joystick.state(1000).axes[1], -0.5);
    assert.equal(joystick.setHalf(true, 1000), false, "no change");
    // Shift let go while W is held: on to full travel.
    joystick.setHalf(false, 1000);
    assert.equal(joystick.state(1075).axes[1], -0.75);
    assert.equal(joystick.state(1150).axes[1], -1);
    // Shift pressed again: back to half.
    joystick.setHalf(true, 2000);
    assert.equal(joystick.state(2150).axes[1], -0.5);
    // Shift changes nothing while no key is held.
    const idle = makeKeyboard(1, 0);
    assert.equal(idle.setHalf(true, 0), false);
    idle.down("KeyL", 0);
    assert.deepEqual(idle.state(0).axes, [0.5, 0]);
  });

  test("a ramp of 0 moves at once, and the ramp can change while an axis moves", () => {
    const joystick = makeKeyboard(1, 0);
    joystick.down("KeyL", 0);
    assert.deepEqual(joystick.state(0).axes, [1, 0]);
    assert.equal(joystick.moving(), false);
    joystick.setRamp(1000);
    joystick.up("KeyL", 0);
    assert.deepEqual(joystick.state(250).axes, [0.75, 0]);
  });

  test("an edited map reaches any axis 0 to 11, any button, and a POV from four keys with diagonals", () => {
    let map = DEFAULT_KEYBOARDS[2].map
      .bind("axis 4 +", "KeyK")
      .bind("axis 11 -", "Digit1")
      .bind("button 31", "Digit2");
    for (const [direction, code] of [["up", "ArrowUp"], ["right", "ArrowRight"], ["down", "ArrowDown"], ["left", "ArrowLeft"]]) {
      map = map.bind(`pov ${direction}`, code);
    }
    // The arrows left axes 0 and 1 for the POV.
    assert.deepEqual(map.shape(), { axes: 12, buttons: 32, povs: 1 });
    assert.equal(map.codeOf("axis 0 -"), null);
    const joystick = new KeyboardJoystick("Keyboard 3", map, 0);
    const cases = [
      { held: ["KeyK"], axis4: 1, pov: -1 },
      { held: ["ArrowUp"], axis4: 0, pov: 0 },
      { held: ["ArrowUp", "ArrowRight"], axis4: 0, pov: 45 },
      { held: ["ArrowDown", "ArrowLeft"], axis4: 0, pov: 225 },
      { held: ["ArrowLeft", "ArrowUp", "KeyK"], axis4: 1, pov: 315 },
      { held: ["ArrowUp", "ArrowDown"], axis4: 0, pov: -1 },
    ];
    for (const { held, axis4, pov } of cases) {
      joystick.release();
      for (const code of held) joystick.down(code, 0);
      const state = joystick.state(0);
      assert.equal(state.axes.length, 12);
      assert.equal(state.axes[4], axis4, held.join(" "));
      assert.deepEqual(state.povs, [pov], held.join(" "));
    }
    joystick.release();
    joystick.down("Digit1", 0);
    joystick.down("Digit2", 0);
    assert.equal(joystick.state(0).axes[11], -1);
    assert.equal(joystick.state(0).buttons[31], true);
  });

  test("a map holds one key per action and one action per key", () => {
    const map = new KeyMap([["axis 0 -", "KeyA"], ["axis 0 +", "KeyD"]]);
    const cases = [
      { what: "a new key for an action replaces its old one", bind: ["axis 0 -", "KeyQ"],
        bindings: [["axis 0 -", "KeyQ"], ["axis 0 +", "KeyD"]] },
      { what: "a key given another action leaves its old one", bind: ["button 3", "KeyA"],
        bindings: [["axis 0 +", "KeyD"], ["button 3", "KeyA"]] },
      { what: "the same binding again changes nothing", bind: ["axis 0 +", "KeyD"],
        bindings: [["axis 0 -", "KeyA"], ["axis 0 +", "KeyD"]] },
    ];
    for (const { what, bind, bindings } of cases) {
      const bound = map.bind(...bind);
      assert.deepEqual(bound.bindings(), bindings, what);
      for (const [action, code] of bindings) {
        assert.equal(bound.actionOf(code).id, action, what);
        assert.equal(bound.codeOf(action), code, what);
      }
    }
    assert.deepEqual(map.bindings(), [["axis 0 -", "KeyA"], ["axis 0 +", "KeyD"]], "unchanged");
    const unbound = map.unbind("axis 0 -");
    assert.equal(unbound.has("KeyA"), false);
    assert.equal(unbound.actionOf("KeyA"), null);
    assert.deepEqual(unbound.shape(), { axes: 1, buttons: 0, povs: 0 });
    assert.deepEqual(new KeyMap().shape(), { axes: 0, buttons: 0, povs: 0 });
    assert.throws(() => map.bind("axis 12 +", "KeyK"), /no such action/);
    assert.equal(ACTIONS.length, 12 * 2 + 32 + 8);
  });

  test("a key mapped on one keyboard joystick leaves the one that had it", () => {
    const maps = DEFAULT_KEYBOARDS.map(({ map }) => map);
    const { maps: next, moved } = bindKey(maps, 0, "axis 4 +", "KeyJ");
    assert.deepEqual(moved, { keyboard: 1, action: "axis 0 -" });
    assert.equal(next[0].codeOf("axis 4 +"), "KeyJ");
    assert.equal(next[1].has("KeyJ"), false);
    assert.equal(next[2], maps[2], "the others untouched");
    const { moved: none } = bindKey(next, 0, "axis 5 +", "KeyY");
    assert.equal(none, null);
  });

  test("keys that stay what they are cannot be mapped", () => {
    const cases = [
      ["Space", " ", /e-stop/], ["Enter", "Enter", /disable/], ["NumpadEnter", "Enter", /disable/],
      ["Escape", "Escape", /disable/], ["BracketLeft", "[", /enable/], ["Backslash", "\\", /enable/],
      ["Tab", "Tab", /focus/], ["ShiftLeft", "Shift", /half travel/], ["ControlRight", "Control", /browser/],
      ["MetaLeft", "Meta", /browser/], ["", "a", /cannot tell/], ["Unidentified", "x", /cannot tell/],
      ["Key A", "a", /cannot tell/], ["KeyA", "a", null], ["Numpad5", "5", null], ["F5", "F5", null],
    ];
    for (const [code, key, reason] of cases) {
      const said = unmappableReason(code, key);
      if (reason === null) assert.equal(said, null, code);
      else assert.match(said ?? "", reason, code);
    }
  });

  test("maps and the ramp are saved and read back; what does not fit falls back to the defaults", () => {
    const edited = DEFAULT_KEYBOARDS[0].map.bind("axis 4 +", "KeyK").unbind("button 0");
    const maps = [edited, DEFAULT_KEYBOARDS[1].map, DEFAULT_KEYBOARDS[2].map];
    const text = saveKeyboardSettings(maps, 450);
    assert.deepEqual(JSON.parse(text).maps.slice(1), [null, null], "defaults are not saved");
    const loaded = loadKeyboardSettings(text);
    assert.equal(loaded.rampMs, 450);
    loaded.maps.forEach((map, index) => assert.ok(map.equals(maps[index]), `map ${index}`));

    const defaults = (loaded) => loaded.maps.every((map, index) => map.equals(DEFAULT_KEYBOARDS[index].map));
    for (const broken of [null, "", "{", "[]", "42", '{"maps": 7, "rampMs": "x"}',
      '{"maps": [[1], "x", null], "rampMs": -5}', '{"rampMs": 1e9}']) {
      const read = loadKeyboardSettings(broken);
      assert.ok(defaults(read), String(broken));
      assert.equal(read.rampMs, DEFAULT_RAMP_MS, String(broken));
    }
    // Within a saved map, what does not fit is left out and the rest kept.
    const partly = loadKeyboardSettings(JSON.stringify({ maps: [{
      "axis 0 -": "KeyQ", "axis 99 +": "KeyW", "button 1": "Space", "button 2": 5, "pov up": "KeyU",
      "button 3": "KeyU",
    }] }));
    assert.deepEqual(partly.maps[0].bindings(), [["axis 0 -", "KeyQ"], ["button 3", "KeyU"]]);
  });

  test("keys are named as people know them, and a map in one line", () => {
    const names = [["KeyA", "A"], ["Digit7", "7"], ["Numpad8", "Num 8"], ["NumpadAdd", "Num +"],
      ["ArrowUp", "↑"], ["Comma", ","], ["PageUp", "PgUp"], ["F5", "F5"]];
    for (const [code, name] of names) assert.equal(keyName(code), name, code);
    assert.deepEqual(DEFAULT_KEYBOARDS.map(({ map }) => describeKeyMap(map)), [
      "A/D axis 0, W/S axis 1, E/R axis 2, Z X C V buttons 0–3, POV Num 8 9 6 3 2 1 4 7",
      "J/L axis 0, I/K axis 1, M , . / buttons 0–3",
      "←/→ axis 0, ↑/↓ axis 1, Ins Home PgUp Del End PgDn buttons 0–5",
    ]);
    const odd = new KeyMap([["axis 4 +", "KeyK"], ["button 2", "KeyB"], ["button 5", "KeyN"], ["pov up", "ArrowUp"]]);
    assert.equal(describeKeyMap(odd), "–/K axis 4, B N buttons 2, 5, POV ↑");
    assert.equal(describeKeyMap(new KeyMap([["button 7", "KeyB"]])), "B button 7");
    assert.equal(describeKeyMap(new KeyMap()), "no keys mapped");
  });

  test("POV angles go round in steps of 45 from up", () => {
    const cases = [[0, 0, -1], [0, 1, 0], [1, 1, 45], [1, 0, 90], [1, -1, 135], [0, -1, 180],
      [-1, -1, 225], [-1, 0, 270], [-1, 1, 315], [2, 0, 90]];
    for (const [x, y, angle] of cases) assert.equal(povAngle(x, y), angle, `${x},${y}`);
  });
});

describe("gamepads", () => {
  // A button of the standard mapping, or one that is not pressed.
  const UP = { pressed: false, value: 0 };
  const DOWN = { pressed: true, value: 1 };
  function standardButtons(pressed = {}) {
    return Array.from({ length: 17 }, (_, index) => pressed[index] ?? UP);
  }

  test("a gamepad in the standard mapping gives sticks, triggers, buttons, the d-pad and the gamepad flag", () => {
    const cases = [
      {
        what: "at rest",
        gamepad: { axes: [0, 0, 0, 0], buttons: standardButtons() },
        axes: [0, 0, 0, 0, 0, 0], buttons: Array(10).fill(false), povs: [-1],
      },
      {
        what: "sticks, a half-pressed trigger, A and start, d-pad up and right",
        gamepad: { axes: [0.25, -1, 0.5, 0.75],
          buttons: standardButtons({ 0: DOWN, 7: { pressed: true, value: 0.5 }, 9: DOWN, 12: DOWN, 15: DOWN }) },
        axes: [0.25, -1, 0.5, 0.75, 0, 0.5],
        buttons: [true, false, false, false, false, false, false, true, false, false], povs: [45],
      },
      {
        what: "shoulders and a stick press, d-pad down",
        gamepad: { axes: [0, 0, 0, 0], buttons: standardButtons({ 4: DOWN, 5: DOWN, 11: DOWN, 13: DOWN }) },
        axes: [0, 0, 0, 0, 0, 0],
        buttons: [false, false, false, false, true, true, false, false, false, true], povs: [180],
      },
      {
        what: "axes out of range or no number, missing buttons",
        gamepad: { axes: [1.5, -2, NaN], buttons: [DOWN] },
        axes: [1, -1, 0, 0, 0, 0], buttons: [true, ...Array(9).fill(false)], povs: [-1],
      },
    ];
    for (const { what, gamepad, axes, buttons, povs } of cases) {
      assert.deepEqual(readGamepad({ id: "Pad", connected: true, mapping: "standard", ...gamepad }),
        { axes, buttons, povs, name: "Pad", gamepad: true }, what);
    }
  });

  test("an unmapped device gives its own axes and buttons up to the bounds, and is no gamepad", () => {
    const read = readGamepad({ id: "Wheel", connected: true, mapping: "",
      axes: Array.from({ length: 14 }, (_, index) => index / 20), buttons: Array(40).fill(DOWN) });
    assert.equal(read.axes.length, 12);
    assert.equal(read.axes[11], 0.55);
    assert.equal(read.buttons.length, 32);
    assert.deepEqual(read.povs, []);
    assert.equal(read.gamepad, false);
  });

  test("a missing or disconnected gamepad reads as nothing", () => {
    for (const gamepad of [null, undefined, { id: "Pad", connected: false, mapping: "standard",
      axes: [1, 1, 1, 1], buttons: standardButtons() }]) {
      assert.equal(readGamepad(gamepad), null);
    }
  });

  test("names are cut to the bridge's 64 bytes, never inside a character", () => {
    const cases = [
      ["short", "short"],
      ["x".repeat(64), "x".repeat(64)],
      ["x".repeat(65), "x".repeat(64)],
      ["x".repeat(63) + "é", "x".repeat(63)],
      ["é".repeat(40), "é".repeat(32)],
    ];
    for (const [text, cut] of cases) assert.equal(truncateUtf8(text, 64), cut, text);
    const read = readGamepad({ id: "Pad ".repeat(30), connected: true, mapping: "standard",
      axes: [], buttons: [] });
    assert.equal(read.name, "Pad ".repeat(16));
  });

  test("neutral keeps the shape, the name and the gamepad flag", () => {
    assert.deepEqual(neutralState({ axes: [0.5, -1], buttons: [true, false, true], povs: [90, -1], name: "Pad", gamepad: true }),
      { axes: [0, 0], buttons: [false, false, false], povs: [-1, -1], name: "Pad", gamepad: true });
  });
});

describe("rumble", () => {
  test("the robot view's rumble reads as two motors from 0 to 1", () => {
    const cases = [[[0.5, 1], [0.5, 1]], [[2, -1], [1, 0]], [[NaN, "x"], [0, 0]], [[0.25], [0.25, 0]],
      [undefined, [0, 0]], ["loud", [0, 0]]];
    for (const [value, motors] of cases) assert.deepEqual(readRumble(value), motors, String(value));
  });

  // A gamepad whose actuator records what it was asked to play.
  function makePad(withReset = true, index = 0) {
    const calls = [];
    const actuator = {
      playEffect: (type, params) => {
        calls.push({ type, ...params });
        return Promise.resolve("complete");
      },
    };
    if (withReset) {
      actuator.reset = () => {
        calls.push("reset");
        return Promise.reject(new Error("interrupted"));
      };
    }
    return { pad: { index, id: "Pad", vibrationActuator: actuator }, calls };
  }

  test("a rumble plays as a dual-rumble effect, renewed while it lasts, and stops when still", () => {
    const player = new RumblePlayer();
    const { pad, calls } = makePad();
    player.update(pad, [0.75, 0.25], 0);
    assert.deepEqual(calls, [{ type: "dual-rumble", startDelay: 0, duration: RUMBLE_EFFECT_MS,
      strongMagnitude: 0.75, weakMagnitude: 0.25 }]);
    player.update(pad, [0.75, 0.25], RUMBLE_RENEW_MS - 2);
    assert.equal(calls.length, 1, "unchanged within the renewal");
    // Read again, the browser may give the same gamepad as a new object: it plays on.
    player.update({ ...pad }, [0.75, 0.25], RUMBLE_RENEW_MS - 1);
    assert.equal(calls.length, 1, "the same gamepad read anew");
    player.update(pad, [0.75, 0.25], RUMBLE_RENEW_MS);
    assert.equal(calls.length, 2, "renewed before the effect ends");
    assert.ok(RUMBLE_RENEW_MS < RUMBLE_EFFECT_MS);
    player.update(pad, [0.5, 0.25], RUMBLE_RENEW_MS + 1);
    assert.equal(calls.at(-1).strongMagnitude, 0.5, "a change plays at once");
    player.update(pad, [0, 0], RUMBLE_RENEW_MS + 2);
    assert.equal(calls.at(-1), "reset");
    player.update(pad, [0, 0], 5000);
    assert.equal(calls.filter((call) => call === "reset").length, 1, "still stays still");
  });

  test("another gamepad stops the first; none, or one without an actuator, plays nothing", () => {
    const player = new RumblePlayer();
    const first = makePad(false, 0);
    const second = makePad(true, 1);
    player.update(first.pad, [1, 1], 0);
    player.update(second.pad, [1, 1], 1);
    // Without reset, the first is stopped with a still effect.
    assert.deepEqual(first.calls.at(-1), { type: "dual-rumble", duration: 0, strongMagnitude: 0, weakMagnitude: 0 });
    assert.equal(second.calls.length, 1);
    player.update(null, [1, 1], 2);
    assert.equal(second.calls.at(-1), "reset");
    player.update({ id: "no actuator" }, [1, 1], 3);
    player.update({ vibrationActuator: {} }, [1, 1], 4);
    assert.equal(second.calls.length, 2);
  });
});

describe("slots", () => {
  // The browser's gamepads: id per place, null for an empty place.
  const makePads = (...ids) => ids.map((id, index) => (id === null ? null : { id, index, connected: true }));
  const SHAPE = { axes: [0, 0, 0, 0, 0, 0], buttons: Array(10).fill(false), povs: [-1], name: "Pad A", gamepad: true };

  test("one source drives one slot: assigning takes it from the slot that had it", () => {
    const slots = new SlotSources(6);
    assert.deepEqual(slots.assign(0, "keyboard-0", []), [0]);
    assert.deepEqual(slots.assign(3, "keyboard-0", []).sort(), [0, 3]);
    assert.equal(slots.source(0), "none");
    assert.equal(slots.source(3), "keyboard-0");
    assert.deepEqual(slots.assign(3, "keyboard-0", []), [], "the same again changes nothing");
    // Nothing is no source that another slot could lose.
    assert.deepEqual(slots.assign(3, "none", []), [3]);
    assert.deepEqual(slots.assign(2, "none", []), []);
    slots.assign(1, "gamepad-2", []);
    assert.deepEqual(slots.gamepadIndices(makePads(null, null, "Pad A")), [-1, 2, -1, -1, -1, -1]);
  });

  test("dragging swaps two slots' sources, each with its lock", () => {
    const slots = new SlotSources(6);
    const pads = makePads("Pad A");
    slots.assign(0, "gamepad-0", pads);
    slots.lock(0, pads, SHAPE);
    slots.assign(4, "keyboard-1", pads);
    assert.deepEqual(slots.swap(0, 4), [0, 4]);
    assert.equal(slots.source(0), "keyboard-1");
    assert.equal(slots.source(4), "locked");
    assert.equal(slots.lockOf(4).id, "Pad A");
    assert.equal(slots.lockOf(0), null);
    assert.deepEqual(slots.swap(1, 2), [], "two empty slots");
    assert.deepEqual(slots.swap(4, 4), []);
    assert.deepEqual(slots.swap(4, 5), [4, 5], "onto an empty slot");
    assert.equal(slots.source(4), "none");
  });

  test("a locked slot follows its gamepad to any place, and takes that place from others", () => {
    const slots = new SlotSources(6);
    slots.assign(2, "gamepad-0", makePads("Pad A"));
    assert.equal(slots.lock(2, makePads("Pad A"), SHAPE), true);
    assert.equal(slots.source(2), "locked");
    assert.deepEqual(slots.lockOf(2), { id: "Pad A", index: 0, name: "Pad A", axes: 6, buttons: 10, povs: 1, gamepad: true });
    // Gone: nothing drives it, and it is not given to anyone.
    assert.deepEqual(slots.follow(makePads(null, null)), []);
    assert.deepEqual(slots.gamepadIndices(makePads(null, null)), [-1, -1, -1, -1, -1, -1]);
    // Another pad comes to place 0 and is given to slot 0; then Pad A comes back at place 1.
    slots.assign(0, "gamepad-0", makePads("Pad B"));
    slots.assign(1, "gamepad-1", makePads("Pad B"));
    assert.deepEqual(slots.follow(makePads("Pad B", "Pad A")), [1], "slot 1 gives place 1 up");
    assert.equal(slots.source(1), "none");
    assert.deepEqual(slots.gamepadIndices(makePads("Pad B", "Pad A")), [0, -1, 1, -1, -1, -1]);
    assert.equal(slots.lockOf(2).index, 1);
    // Choosing its place for another slot takes the gamepad, and the lock, from slot 2.
    assert.deepEqual(slots.assign(5, "gamepad-1", makePads("Pad B", "Pad A")).sort(), [2, 5]);
    assert.equal(slots.source(2), "none");
    assert.equal(slots.lockOf(2), null);
  });

  test("two gamepads of one id fill the slots locked to it, each at its own place first", () => {
    const slots = new SlotSources(6);
    const pads = makePads("Twin", "Twin");
    slots.assign(0, "gamepad-1", pads);
    slots.lock(0, pads, SHAPE);
    slots.assign(1, "gamepad-0", pads);
    slots.lock(1, pads, SHAPE);
    assert.deepEqual(slots.gamepadIndices(pads).slice(0, 2), [1, 0]);
    // One comes back alone at place 0: the first locked slot without its own place takes it.
    assert.deepEqual(slots.gamepadIndices(makePads("Twin", null)).slice(0, 2), [-1, 0]);
    assert.deepEqual(slots.gamepadIndices(makePads(null, null, "Twin")).slice(0, 2), [2, -1]);
  });

  test("only a slot driven by a connected gamepad locks; unlocking keeps its last place", () => {
    const slots = new SlotSources(6);
    slots.assign(0, "keyboard-0", []);
    assert.equal(slots.lock(0, makePads("Pad A"), SHAPE), false);
    slots.assign(1, "gamepad-3", makePads("Pad A"));
    assert.equal(slots.lock(1, makePads("Pad A"), SHAPE), false, "nothing at place 3");
    assert.equal(slots.lock(1, makePads(null, null, null, { id: "", connected: true }), SHAPE), false, "no id");
    slots.assign(2, "gamepad-1", makePads(null, "Pad A"));
    assert.equal(slots.lock(2, makePads(null, "Pad A"), SHAPE), true);
    assert.equal(slots.unlock(2), true);
    assert.equal(slots.source(2), "gamepad-1");
    assert.equal(slots.unlock(2), false);
    // A new source for a locked slot leaves the lock behind.
    slots.lock(2, makePads(null, "Pad A"), SHAPE);
    slots.assign(2, "keyboard-2", []);
    assert.equal(slots.lockOf(2), null);
  });

  test("a locked slot away from its gamepad writes the shape it had, at rest", () => {
    const slots = new SlotSources(6);
    slots.assign(0, "gamepad-0", makePads("Pad A"));
    slots.lock(0, makePads("Pad A"), SHAPE);
    assert.deepEqual(lockedNeutral(slots.lockOf(0)), neutralState(SHAPE));
    const wider = { ...SHAPE, axes: Array(8).fill(0.5) };
    assert.equal(slots.updateLockShape(0, wider), true);
    assert.equal(slots.updateLockShape(0, wider), false);
    assert.equal(lockedNeutral(slots.lockOf(0)).axes.length, 8);
  });

  test("locks are saved and read back; what does not fit is left out", () => {
    const slots = new SlotSources(6);
    slots.assign(3, "gamepad-2", makePads(null, null, "Pad A"));
    slots.lock(3, makePads(null, null, "Pad A"), SHAPE);
    slots.assign(0, "keyboard-0", []);
    const read = new SlotSources(6);
    assert.deepEqual(read.loadLocks(slots.saveLocks()), [3]);
    assert.deepEqual(read.lockOf(3), slots.lockOf(3));
    assert.equal(read.source(3), "locked");
    assert.equal(read.source(0), "none", "only locks are kept");

    const lock = { slot: 1, id: "Pad", index: 0, name: "Pad", axes: 6, buttons: 10, povs: 1, gamepad: true };
    const cases = [
      [null, []], ["", []], ["{", []], ["[]", []], ['{"locks": 5}', []],
      [JSON.stringify({ locks: [lock] }), [1]],
      [JSON.stringify({ locks: [lock, { ...lock, id: "Other" }] }), [1]],
      [JSON.stringify({ locks: [{ ...lock, slot: 6 }] }), []],
      [JSON.stringify({ locks: [{ ...lock, slot: 1.5 }] }), []],
      [JSON.stringify({ locks: [{ ...lock, id: "" }] }), []],
      [JSON.stringify({ locks: [{ ...lock, id: "x".repeat(300) }] }), []],
      [JSON.stringify({ locks: [{ ...lock, index: 4 }] }), []],
      [JSON.stringify({ locks: [{ ...lock, axes: 13 }] }), []],
      [JSON.stringify({ locks: [{ ...lock, buttons: -1 }] }), []],
      [JSON.stringify({ locks: [{ ...lock, gamepad: "yes" }] }), []],
      [JSON.stringify({ locks: [null, 7, { ...lock, slot: 2 }] }), [2]],
    ];
    for (const [text, locked] of cases) {
      assert.deepEqual(new SlotSources(6).loadLocks(text), locked, String(text));
    }
    const long = new SlotSources(6);
    long.loadLocks(JSON.stringify({ locks: [{ ...lock, name: "é".repeat(40) }] }));
    assert.equal(long.lockOf(1).name, "é".repeat(32), "a name the bridge would refuse is cut");
  });
});

describe("slot writer", () => {
  // A clock whose time the test moves, with timers that fire when it passes them.
  class FakeClock {
    constructor() {
      this.t = 1000;
      this.timers = [];
    }

    now() {
      return this.t;
    }

    setTimer(callback, ms) {
      this.timers.push({ at: this.t + ms, callback });
    }

    advance(ms) {
      this.t += ms;
      const due = this.timers.filter((timer) => timer.at <= this.t);
      this.timers = this.timers.filter((timer) => timer.at > this.t);
      for (const timer of due) timer.callback();
    }
  }

  function makeWriter(slot = 0) {
    const clock = new FakeClock();
    const sent = [];
    // What tells the writer that the table refused each write sent.
    const refusals = [];
    const writer = new SlotWriter(slot, (entries, onRefused) => {
      if (!writer.connected) return false;
      sent.push({ at: clock.t, entries });
      refusals.push(onRefused);
      return true;
    }, clock);
    writer.connected = true;
    return { clock, sent, refusals, writer };
  }

  const keys = controlKeys(2);
  const rest = { axes: [0, 0], buttons: [false], povs: [-1], name: "Keyboard 2", gamepad: false };

  test("a slot's first write is its whole state; later ones only what changed, each as one batch", () => {
    const { sent, writer, clock } = makeWriter(2);
    writer.update(rest);
    assert.deepEqual(sent, [{ at: 1000, entries: [
      { key: keys.axes, type: "double[]", value: [0, 0] },
      { key: keys.buttons, type: "boolean[]", value: [false] },
      { key: keys.povs, type: "double[]", value: [-1] },
      { key: keys.name, type: "string", value: "Keyboard 2" },
      { key: keys.gamepad, type: "boolean", value: false },
    ] }]);
    clock.advance(100);
    writer.update({ ...rest, axes: [0, 0] });
    assert.equal(sent.length, 1, "the same state again writes nothing");
    writer.update({ ...rest, axes: [1, 0], buttons: [true] });
    assert.deepEqual(sent[1], { at: 1100, entries: [
      { key: keys.axes, type: "double[]", value: [1, 0] },
      { key: keys.buttons, type: "boolean[]", value: [true] },
    ] });
    clock.advance(100);
    writer.update({ ...rest, axes: [1, 0], buttons: [true], gamepad: true });
    assert.deepEqual(sent[2].entries, [{ key: keys.gamepad, type: "boolean", value: true }]);
    assert.equal(keys.axes, "/sim/DS_CONTROL/joystick/2/axes");
    assert.equal(keys.gamepad, "/sim/DS_CONTROL/joystick/2/gamepad?");
  });

  test("changes within the interval wait for its end, and only the latest goes", () => {
    const { sent, writer, clock } = makeWriter();
    writer.update(rest);
    for (let step = 1; step <= 5; step++) {
      clock.advance(2);
      writer.update({ ...rest, axes: [step / 10, 0] });
    }
    assert.equal(sent.length, 1, "nothing more within the interval");
    clock.advance(MIN_WRITE_INTERVAL_MS - 10);
    assert.deepEqual(sent.map(({ at }) => at), [1000, 1000 + MIN_WRITE_INTERVAL_MS]);
    assert.deepEqual(sent[1].entries, [{ key: controlKeys(0).axes, type: "double[]", value: [0.5, 0] }]);

    // Back to what was sent last before the timer fires: nothing to write.
    writer.update({ ...rest, axes: [0.9, 0] });
    writer.update({ ...rest, axes: [0.5, 0] });
    clock.advance(MIN_WRITE_INTERVAL_MS);
    assert.equal(sent.length, 2);

    // After a quiet spell a change goes at once.
    clock.advance(500);
    writer.update(rest);
    assert.equal(sent.length, 3);
    assert.equal(sent[2].at, clock.t);
  });

  test("a timer that fires early waits again rather than shorten the interval", () => {
    const { sent, writer, clock } = makeWriter();
    writer.update(rest);
    clock.advance(1);
    writer.update({ ...rest, povs: [90] });
    // Fire the timer 5 ms before its time.
    const [timer] = clock.timers;
    clock.timers = [];
    clock.t = timer.at - 5;
    timer.callback();
    assert.equal(sent.length, 1);
    clock.advance(5);
    assert.equal(sent.length, 2);
    assert.ok(sent[1].at - sent[0].at >= MIN_WRITE_INTERVAL_MS);
  });

  test("what could not be sent goes later, and a resend sends everything", () => {
    const { sent, writer, clock } = makeWriter();
    writer.connected = false;
    writer.update(rest);
    assert.equal(sent.length, 0);
    writer.connected = true;
    writer.update({ ...rest, buttons: [true] });
    assert.equal(sent.length, 1);
    assert.equal(sent[0].entries.length, 5, "nothing had reached the table");
    clock.advance(100);
    writer.resend();
    assert.deepEqual(sent[1].entries.map(({ value }) => value), [[0, 0], [true], [-1], "Keyboard 2", false]);
    clock.advance(100);
    writer.resend();
    assert.equal(sent.length, 3);
  });

  test("after a refused write the next change sends the whole state", () => {
    const { sent, refusals, writer, clock } = makeWriter();
    writer.update(rest);
    clock.advance(100);
    writer.update({ ...rest, axes: [1, 0] });
    assert.equal(sent[1].entries.length, 1);
    refusals[1]();
    clock.advance(100);
    writer.update({ ...rest, axes: [1, 0], buttons: [true] });
    assert.deepEqual(sent[2].entries.map(({ value }) => value), [[1, 0], [true], [-1], "Keyboard 2", false]);
  });

  test("a slot that was never given a state writes nothing, even on a resend", () => {
    const { sent, writer } = makeWriter();
    writer.resend();
    assert.deepEqual(sent, []);
  });
});
