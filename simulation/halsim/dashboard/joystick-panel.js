// The joysticks panel: six slots, each driven by nothing, one of the keyboard joysticks or a
// gamepad, and each showing what the robot program reads back of it under
// /halsim/ds/joystick/N/ (slot-view.js). A slot writes its control entries as its source
// changes (joysticks.js says how often); a slot that was never given a source writes nothing,
// so it leaves other clients' joysticks alone. Sources move between slots by dragging (they
// swap), a slot can be locked to its gamepad (slots.js), and each keyboard joystick's keys
// can be mapped anew (keyboard.js, keymap-editor.js). Key maps, the ramp time and the locks
// are saved in the browser.

import { KeyboardInput } from "./keyboard-input.js";
import {
  EMPTY,
  MIN_WRITE_INTERVAL_MS,
  Neutral,
  ReadGamepad,
  ReadRumble,
  RobotKeys,
  RumblePlayer,
  SLOT_COUNT,
  SlotWriter,
} from "./joysticks.js";
import { LockedNeutral, ParseSource, SlotSources } from "./slots.js";
import { SlotView } from "./slot-view.js";
import { Load, Save } from "./storage.js";

const $ = (id) => document.getElementById(id);

const CLOCK = Object.freeze({
  now: () => performance.now(),
  setTimer: (callback, ms) => setTimeout(callback, ms),
});
// Where the browser keeps the locks.
const LOCK_STORAGE = "halsim.dashboard.locks";
// The type that marks a drag of a slot's source, with the slot's number.
const DRAG_TYPE = "application/x-halsim-joystick-slot";

// The browser's gamepads; none where the API is missing (pages not served from a secure
// address such as 127.0.0.1 or localhost do not get it).
function Gamepads() {
  return typeof navigator.getGamepads === "function" ? [...navigator.getGamepads()] : [];
}

export class JoystickPanel {
  #page;
  #input;
  #sources;
  #pollTimer;
  #dragFrom;
  #slots;

  constructor(page) {
    this.#page = page;
    // The control table and /halsim/ds/, which the page always follows.
    this.prefixes = [];
    this.#input = new KeyboardInput({
      page,
      now: CLOCK.now,
      SlotOf: (keyboard) => this.SlotOfKeyboard(keyboard),
      Drive: (slot) => this.Drive(slot),
      Load,
      Save,
    });
    this.#sources = new SlotSources(SLOT_COUNT);
    this.#pollTimer = 0;
    this.#dragFrom = null;
    const container = $("joystick-slots");
    this.#input.BuildRampField(container);
    this.#slots = [];
    for (let index = 0; index < SLOT_COUNT; index++) {
      const slot = this.BuildSlot(index);
      container.append(slot.view.element);
      this.#slots.push(slot);
    }
    for (const index of this.#sources.LoadLocks(Load(LOCK_STORAGE))) {
      this.Drive(this.#slots[index]);
    }
    this.UpdateGamepadOptions(Gamepads());
    this.UpdatePolling();

    // Taken before the focused control sees them: the arrow keys would otherwise also move a
    // focused radio button or scroll the page.
    window.addEventListener("keydown", (event) => this.#input.OnKeyDown(event), true);
    window.addEventListener("keyup", (event) => this.#input.OnKeyUp(event), true);
    // A key released while the page has no keyboard never arrives.
    window.addEventListener("blur", () => this.#input.ReleaseAll());
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) this.#input.ReleaseAll();
    });
    window.addEventListener("gamepadconnected", () => this.Poll());
    window.addEventListener("gamepaddisconnected", () => this.Poll());
  }

  BuildSlot(index) {
    const view = new SlotView(index, this.#input.names);
    const slot = {
      index,
      view,
      // The last state of its gamepad while connected, to go neutral from when it goes.
      gamepad: null,
      rumble: new RumblePlayer(),
      writer: new SlotWriter(index,
        (entries, OnRefused) =>
          this.#page.IsConnected() && this.#page.WriteEntries(entries, OnRefused), CLOCK),
    };
    view.select.addEventListener("change", () => {
      // The locked option stands for the lock, which the Lock button ends; picking it again
      // changes nothing.
      if (view.select.value !== "locked") this.Assign(slot, view.select.value);
      // Keys typed next drive the joystick instead of picking another option.
      view.select.blur();
      this.#page.ScheduleRender();
    });
    view.lock.addEventListener("click", () => this.ToggleLock(slot));
    view.keys.addEventListener("click", () => {
      const keyboard = this.KeyboardIndexOf(slot);
      this.#input.OpenEditor(this.#input.openEditor === keyboard ? null : keyboard, view.editor);
      this.#page.ScheduleRender();
    });
    this.BindDrag(slot);
    return slot;
  }

  // Dragging a slot's grip onto another slot swaps their sources.
  BindDrag(slot) {
    const { grip, element } = slot.view;
    grip.addEventListener("dragstart", (event) => {
      this.#dragFrom = slot.index;
      event.dataTransfer.setData(DRAG_TYPE, String(slot.index));
      event.dataTransfer.effectAllowed = "move";
      element.classList.add("dragging");
    });
    grip.addEventListener("dragend", () => {
      this.#dragFrom = null;
      element.classList.remove("dragging");
      for (const other of this.#slots) other.view.element.classList.remove("drop-target");
    });
    element.addEventListener("dragover", (event) => {
      if (this.#dragFrom === null || this.#dragFrom === slot.index) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = "move";
      element.classList.add("drop-target");
    });
    element.addEventListener("dragleave", (event) => {
      if (!element.contains(event.relatedTarget)) element.classList.remove("drop-target");
    });
    element.addEventListener("drop", (event) => {
      event.preventDefault();
      element.classList.remove("drop-target");
      const from = this.#dragFrom ?? Number(event.dataTransfer.getData(DRAG_TYPE));
      this.#dragFrom = null;
      if (Number.isInteger(from) && from >= 0 && from < SLOT_COUNT) this.Swap(from, slot.index);
    });
  }

  // Drives `slot` from `source`; a source that drove another slot leaves it, which then
  // writes that nothing drives it.
  Assign(slot, source) {
    this.Changed(this.#sources.Assign(slot.index, source, Gamepads()));
  }

  Swap(a, b) {
    this.Changed(this.#sources.Swap(a, b));
  }

  // After the sources of `indices` changed: each lets go of what drove it before and writes
  // what drives it now.
  Changed(indices) {
    for (const index of indices) {
      const slot = this.#slots[index];
      slot.gamepad = null;
      slot.rumble.Stop();
      // The list shows it at once; the rest of the card follows at the next frame.
      slot.view.ShowSourceValue(this.#sources.Source(index));
      this.Drive(slot);
    }
    this.#input.names.forEach((_, keyboard) => {
      if (this.SlotOfKeyboard(keyboard) === undefined) this.#input.Released(keyboard);
    });
    // An open key-map editor goes along with its keyboard joystick.
    const open = this.#input.openEditor;
    if (open !== null && indices.includes(this.SlotOfKeyboard(open).index)) {
      this.#input.OpenEditor(open, this.SlotOfKeyboard(open).view.editor);
    }
    if (indices.length > 0) this.SaveLocks();
    this.UpdatePolling();
    this.#page.ScheduleRender();
  }

  ToggleLock(slot) {
    const gamepads = Gamepads();
    if (this.#sources.LockOf(slot.index) !== null) {
      this.#sources.Unlock(slot.index);
    } else {
      const state = this.StateOf(slot, gamepads);
      if (!this.#sources.Lock(slot.index, gamepads, state)) return;
    }
    this.SaveLocks();
    slot.view.ShowSourceValue(this.#sources.Source(slot.index));
    this.Drive(slot, gamepads);
    this.#page.ScheduleRender();
  }

  SaveLocks() {
    Save(LOCK_STORAGE, this.#sources.SaveLocks());
  }

  KeyboardIndexOf(slot) {
    const { kind, index } = ParseSource(this.#sources.Source(slot.index));
    return kind === "keyboard" ? index : null;
  }

  SlotOfKeyboard(keyboard) {
    return this.#slots.find((slot) => this.KeyboardIndexOf(slot) === keyboard);
  }

  // The gamepad that drives `slot` now, or null.
  GamepadOf(slot, gamepads) {
    const index = this.#sources.GamepadIndices(gamepads)[slot.index];
    return index >= 0 ? gamepads[index] ?? null : null;
  }

  // What `slot`'s source makes of it now; `gamepads` as read for every slot at once, if so.
  StateOf(slot, gamepads = Gamepads()) {
    const keyboard = this.KeyboardIndexOf(slot);
    if (keyboard !== null) return this.#input.State(keyboard);
    const { kind } = ParseSource(this.#sources.Source(slot.index));
    if (kind !== "gamepad" && kind !== "locked") return EMPTY;
    const read = ReadGamepad(this.GamepadOf(slot, gamepads));
    if (read !== null) {
      slot.gamepad = read;
      if (this.#sources.UpdateLockShape(slot.index, read)) this.SaveLocks();
      return read;
    }
    const lock = this.#sources.LockOf(slot.index);
    if (lock !== null) return LockedNeutral(lock);
    return slot.gamepad === null ? EMPTY : Neutral(slot.gamepad);
  }

  Drive(slot, gamepads) {
    slot.writer.Update(this.StateOf(slot, gamepads));
  }

  // Gamepads are read, not heard: while one drives a slot (or a slot waits for its locked
  // gamepad) it is read as often as the slot may write.
  UpdatePolling() {
    const wanted = this.#slots.some((slot) =>
      ["gamepad", "locked"].includes(ParseSource(this.#sources.Source(slot.index)).kind));
    if (wanted && this.#pollTimer === 0) {
      this.#pollTimer = setInterval(() => this.Poll(), MIN_WRITE_INTERVAL_MS);
    } else if (!wanted && this.#pollTimer !== 0) {
      clearInterval(this.#pollTimer);
      this.#pollTimer = 0;
    }
  }

  Poll() {
    const gamepads = Gamepads();
    const moved = this.#sources.Follow(gamepads);
    if (moved.length > 0) this.Changed(moved);
    // The slots' status follows a gamepad that comes or goes; what it writes renders itself.
    if (this.UpdateGamepadOptions(gamepads)) this.#page.ScheduleRender();
    const now = CLOCK.now();
    for (const slot of this.#slots) {
      const { kind } = ParseSource(this.#sources.Source(slot.index));
      if (kind !== "gamepad" && kind !== "locked") continue;
      this.Drive(slot, gamepads);
      slot.rumble.Update(this.GamepadOf(slot, gamepads), this.RumbleOf(slot), now);
    }
  }

  // The rumble the robot program asks of `slot`; still while the page is not connected, so
  // that a lost host does not leave a gamepad shaking.
  RumbleOf(slot) {
    if (!this.#page.IsConnected()) return [0, 0];
    return ReadRumble(this.#page.Get(RobotKeys(slot.index).rumble, "double[]"));
  }

  // Labels the gamepad options by what is connected; answers whether any label changed.
  UpdateGamepadOptions(gamepads) {
    let changed = false;
    for (const slot of this.#slots) {
      for (const option of slot.view.select.options) {
        const { kind, index } = ParseSource(option.value);
        if (kind !== "gamepad") continue;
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

  // The slots the page drives, each with its shape: what the page's will sets neutral.
  HeldSlots() {
    return this.#slots
      .filter((slot) => this.#sources.Source(slot.index) !== "none" && slot.writer.Shape())
      .map((slot) => ({ slot: slot.index, state: slot.writer.Shape() }));
  }

  // After a connection opens: the host may be a new one that holds none of it.
  Connected() {
    for (const slot of this.#slots) {
      if (this.#sources.Source(slot.index) !== "none") slot.writer.Resend();
    }
  }

  Render() {
    const gamepads = Gamepads();
    for (const slot of this.#slots) {
      slot.view.ShowSource(this.#sources.Source(slot.index), this.SourceState(slot, gamepads));
      const page = this.#page;
      const keys = RobotKeys(slot.index);
      slot.view.ShowRobot({
        axes: page.Get(keys.axes, "double[]") ?? [],
        buttons: page.Get(keys.buttons, "boolean[]") ?? [],
        povs: page.Get(keys.povs, "double[]") ?? [],
        name: page.Get(keys.name, "string"),
        rumble: this.#page.IsConnected() ? ReadRumble(page.Get(keys.rumble, "double[]")) : undefined,
      });
    }
  }

  // What the slot's status line says, and whether its device is missing.
  SourceState(slot, gamepads) {
    const { kind, index } = ParseSource(this.#sources.Source(slot.index));
    const keyboard = this.KeyboardIndexOf(slot);
    const state = { kind, status: "", warning: false,
      keysOpen: keyboard !== null && this.#input.openEditor === keyboard };
    if (kind === "keyboard") {
      state.status = this.#input.Describe(index);
      return state;
    }
    if (kind !== "gamepad" && kind !== "locked") return state;
    if (typeof navigator.getGamepads !== "function") {
      return { ...state, warning: true,
        status: "No gamepads here: open the page at 127.0.0.1 or localhost." };
    }
    const gamepad = this.GamepadOf(slot, gamepads);
    const lock = this.#sources.LockOf(slot.index);
    state.lockable = gamepad?.connected === true;
    state.lockedName = lock?.name;
    if (gamepad?.connected) {
      state.status = lock !== null ? "Locked: this gamepad comes back to this slot." :
        gamepad.mapping === "standard" ? "Sticks, triggers, buttons and d-pad" :
          "Its own axes and buttons, as the browser gives them";
      return state;
    }
    state.warning = true;
    const away = lock !== null || slot.gamepad !== null;
    state.status = away ?
      "Not connected: neutral until it is back; press a button on it." :
      "Not connected: press a button on the gamepad.";
    return state;
  }
}
