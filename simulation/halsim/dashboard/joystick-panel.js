// The joysticks panel: six slots, each driven by nothing, one of the keyboard joysticks or a
// gamepad, and each showing what the robot program reads back of it under
// /halsim/ds/joystick/N/: a bar per axis, a box per button that lights while pressed, a dial
// per POV. A slot writes its control entries as its source changes (joysticks.js says how
// often); a slot that was never given a source writes nothing, so it leaves other clients'
// joysticks alone.

import {
  EMPTY,
  KEYBOARD_LAYOUTS,
  KeyboardJoystick,
  MIN_WRITE_INTERVAL_MS,
  Neutral,
  ReadGamepad,
  RobotKeys,
  SLOT_COUNT,
  SlotWriter,
} from "./joysticks.js";

const $ = (id) => document.getElementById(id);

// The places that navigator.getGamepads() has.
const GAMEPAD_COUNT = 4;
const CLOCK = Object.freeze({
  now: () => performance.now(),
  setTimer: (callback, ms) => setTimeout(callback, ms),
});

function Element(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

// The browser's gamepads; none where the API is missing (pages not served from a secure
// address such as 127.0.0.1 or localhost do not get it).
function Gamepads() {
  return typeof navigator.getGamepads === "function" ? [...navigator.getGamepads()] : [];
}

// Gives `container` exactly `count` children, made by `make(index)`.
function SetChildCount(container, count, make) {
  while (container.children.length > count) container.lastElementChild.remove();
  while (container.children.length < count) container.append(make(container.children.length));
}

export class JoystickPanel {
  constructor(page) {
    this.m_page = page;
    // The control table and /halsim/ds/, which the page always follows.
    this.prefixes = [];
    this.m_keyboards = KEYBOARD_LAYOUTS.map((layout) => new KeyboardJoystick(layout));
    this.m_pollTimer = 0;
    const container = $("joystick-slots");
    this.m_slots = [];
    for (let index = 0; index < SLOT_COUNT; index++) {
      const slot = this.BuildSlot(index);
      container.append(slot.element);
      this.m_slots.push(slot);
    }
    this.UpdateGamepadOptions(Gamepads());

    // Taken before the focused control sees them: the arrow keys would otherwise also move a
    // focused radio button or scroll the page.
    window.addEventListener("keydown", (event) => this.OnKeyDown(event), true);
    window.addEventListener("keyup", (event) => this.OnKeyUp(event), true);
    // A key released while the page has no keyboard never arrives.
    window.addEventListener("blur", () => this.ReleaseKeys());
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) this.ReleaseKeys();
    });
    window.addEventListener("gamepadconnected", () => this.Poll());
    window.addEventListener("gamepaddisconnected", () => this.Poll());
  }

  BuildSlot(index) {
    const element = Element("div", "joystick");
    element.id = `joystick-${index}`;
    const head = Element("div", "joystick-head");
    const title = Element("span", "joystick-title", `Joystick ${index}`);
    const select = Element("select", "joystick-source");
    select.id = `joystick-${index}-source`;
    select.setAttribute("aria-label", `Joystick ${index} source`);
    select.append(new Option("None", "none"));
    KEYBOARD_LAYOUTS.forEach((layout, keyboard) => {
      select.append(new Option(layout.name, `keyboard-${keyboard}`));
    });
    for (let gamepad = 0; gamepad < GAMEPAD_COUNT; gamepad++) {
      select.append(new Option(`Gamepad ${gamepad + 1}`, `gamepad-${gamepad}`));
    }
    head.append(title, select);
    const status = Element("p", "joystick-status");
    const name = Element("p", "joystick-name", "—");
    const axes = Element("div", "joystick-axes");
    const buttons = Element("div", "joystick-buttons");
    const povs = Element("div", "joystick-povs");
    element.append(head, status, name, axes, buttons, povs);

    const slot = {
      index,
      source: "none",
      // The last state of its gamepad while connected, to go neutral from when it goes.
      gamepad: null,
      writer: new SlotWriter(index,
        (entries, OnRefused) =>
          this.m_page.IsConnected() && this.m_page.WriteEntries(entries, OnRefused), CLOCK),
      element, select, status, name, axes, buttons, povs,
    };
    select.addEventListener("change", () => {
      this.Assign(slot, select.value);
      // Keys typed next drive the joystick instead of picking another option.
      select.blur();
    });
    return slot;
  }

  // Drives `slot` from `source`; a source that drove another slot leaves it, which then
  // writes that nothing drives it.
  Assign(slot, source) {
    if (slot.source === source) return;
    const keyboard = this.KeyboardOf(slot);
    if (keyboard !== null) keyboard.Release();
    if (source !== "none") {
      for (const other of this.m_slots) {
        if (other !== slot && other.source === source) this.Assign(other, "none");
      }
    }
    slot.source = source;
    slot.gamepad = null;
    slot.select.value = source;
    this.Drive(slot);
    this.UpdatePolling();
    this.m_page.ScheduleRender();
  }

  // Which keyboard joystick or gamepad drives `slot`, by its index; null if none of `kind`.
  SourceIndex(slot, kind) {
    const [sourceKind, index] = slot.source.split("-");
    return sourceKind === kind ? Number(index) : null;
  }

  KeyboardOf(slot) {
    const index = this.SourceIndex(slot, "keyboard");
    return index === null ? null : this.m_keyboards[index];
  }

  GamepadIndexOf(slot) {
    return this.SourceIndex(slot, "gamepad");
  }

  // What `slot`'s source makes of it now; `gamepads` as read for every slot at once, if so.
  StateOf(slot, gamepads) {
    const keyboard = this.KeyboardOf(slot);
    if (keyboard !== null) return keyboard.State();
    const index = this.GamepadIndexOf(slot);
    if (index === null) return EMPTY;
    const read = ReadGamepad((gamepads ?? Gamepads())[index]);
    if (read !== null) {
      slot.gamepad = read;
      return read;
    }
    return slot.gamepad === null ? EMPTY : Neutral(slot.gamepad);
  }

  Drive(slot, gamepads) {
    slot.writer.Update(this.StateOf(slot, gamepads));
  }

  // Gamepads are read, not heard: while one drives a slot it is read as often as the slot
  // may write.
  UpdatePolling() {
    const wanted = this.m_slots.some((slot) => this.GamepadIndexOf(slot) !== null);
    if (wanted && this.m_pollTimer === 0) {
      this.m_pollTimer = setInterval(() => this.Poll(), MIN_WRITE_INTERVAL_MS);
    } else if (!wanted && this.m_pollTimer !== 0) {
      clearInterval(this.m_pollTimer);
      this.m_pollTimer = 0;
    }
  }

  Poll() {
    const gamepads = Gamepads();
    // The slots' status follows a gamepad that comes or goes; what it writes renders itself.
    if (this.UpdateGamepadOptions(gamepads)) this.m_page.ScheduleRender();
    for (const slot of this.m_slots) {
      if (this.GamepadIndexOf(slot) !== null) this.Drive(slot, gamepads);
    }
  }

  // Labels the gamepad options by what is connected; answers whether any label changed.
  UpdateGamepadOptions(gamepads) {
    let changed = false;
    for (const slot of this.m_slots) {
      for (let index = 0; index < GAMEPAD_COUNT; index++) {
        const option = slot.select.options[1 + KEYBOARD_LAYOUTS.length + index];
        const gamepad = gamepads[index];
        const label = `Gamepad ${index + 1}`;
        const text = gamepad?.connected ? `${label}: ${gamepad.id}` : label;
        if (option.textContent !== text) {
          option.textContent = text;
          changed = true;
        }
      }
    }
    return changed;
  }

  OnKeyDown(event) {
    const keyboard = this.m_keyboards.findIndex((candidate) => candidate.Has(event.code));
    if (keyboard < 0) return;
    const slot = this.m_slots.find((candidate) => candidate.source === `keyboard-${keyboard}`);
    // Unassigned, in a field that takes typing, or with a modifier (a browser shortcut), the
    // key is the page's as usual.
    if (slot === undefined || this.m_page.TakesKeys(event.target) ||
      event.ctrlKey || event.altKey || event.metaKey) {
      return;
    }
    event.preventDefault();
    if (this.m_keyboards[keyboard].Down(event.code)) this.Drive(slot);
  }

  // A release counts wherever it lands: the key may have gone down before the focus moved.
  OnKeyUp(event) {
    const keyboard = this.m_keyboards.findIndex((candidate) => candidate.Has(event.code));
    if (keyboard < 0 || !this.m_keyboards[keyboard].Up(event.code)) return;
    const slot = this.m_slots.find((candidate) => candidate.source === `keyboard-${keyboard}`);
    if (slot !== undefined) this.Drive(slot);
  }

  ReleaseKeys() {
    for (const slot of this.m_slots) {
      const keyboard = this.KeyboardOf(slot);
      if (keyboard !== null && keyboard.Release()) this.Drive(slot);
    }
  }

  // After a connection opens: the host may be a new one that holds none of it.
  Connected() {
    for (const slot of this.m_slots) {
      if (slot.source !== "none") slot.writer.Resend();
    }
  }

  Render() {
    for (const slot of this.m_slots) this.RenderSlot(slot);
  }

  RenderSlot(slot) {
    const page = this.m_page;
    const keys = RobotKeys(slot.index);
    const axes = page.Get(keys.axes, "double[]") ?? [];
    const buttons = page.Get(keys.buttons, "boolean[]") ?? [];
    const povs = page.Get(keys.povs, "double[]") ?? [];
    const name = page.Get(keys.name, "string");

    slot.status.textContent = this.StatusText(slot);
    const empty = axes.length === 0 && buttons.length === 0 && povs.length === 0 && !name;
    if (name === undefined) slot.name.textContent = "—";
    else slot.name.textContent = empty ? "No joystick" : name || "(no name)";

    SetChildCount(slot.axes, axes.length, (index) => {
      const axis = Element("div", "axis");
      axis.dataset.index = String(index);
      const track = Element("span", "axis-track");
      track.append(Element("span", "axis-fill"));
      axis.append(Element("span", "axis-index", String(index)), track,
        Element("span", "axis-value"));
      return axis;
    });
    axes.forEach((value, index) => {
      const axis = slot.axes.children[index];
      const shown = Number.isFinite(value) ? Math.min(1, Math.max(-1, value)) : 0;
      axis.dataset.value = String(value);
      const fill = axis.querySelector(".axis-fill");
      // Set through the style object, which the page's content policy allows.
      fill.style.left = `${50 + Math.min(0, shown) * 50}%`;
      fill.style.width = `${Math.abs(shown) * 50}%`;
      axis.querySelector(".axis-value").textContent = value.toFixed(2);
    });

    SetChildCount(slot.buttons, buttons.length, (index) => {
      const button = Element("span", "joystick-button", String(index));
      button.dataset.index = String(index);
      return button;
    });
    buttons.forEach((pressed, index) => {
      slot.buttons.children[index].dataset.pressed = String(pressed);
    });

    SetChildCount(slot.povs, povs.length, (index) => {
      const pov = Element("span", "pov");
      pov.dataset.index = String(index);
      pov.append(Element("span", "pov-needle"));
      return pov;
    });
    povs.forEach((angle, index) => {
      const pov = slot.povs.children[index];
      pov.dataset.angle = String(angle);
      pov.title = `POV ${index}: ${angle < 0 ? "centred" : `${angle}°`}`;
      pov.querySelector(".pov-needle").style.transform = `rotate(${angle < 0 ? 0 : angle}deg)`;
    });
  }

  StatusText(slot) {
    const keyboard = this.SourceIndex(slot, "keyboard");
    if (keyboard !== null) return KEYBOARD_LAYOUTS[keyboard].help;
    const index = this.GamepadIndexOf(slot);
    if (index === null) return "";
    if (typeof navigator.getGamepads !== "function") {
      return "No gamepads here: open the page at 127.0.0.1 or localhost.";
    }
    return Gamepads()[index]?.connected ? "Sticks, triggers, buttons and d-pad" :
      "Not connected: press a button on the gamepad.";
  }
}
