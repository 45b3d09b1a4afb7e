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
  neutralState,
  readGamepad,
  readRumble,
  robotKeys,
  RumblePlayer,
  SLOT_COUNT,
  SlotWriter,
} from "./joysticks.js";
import { lockedNeutral, parseSource, SlotSources } from "./slots.js";
import { SlotView } from "./slot-view.js";
import { load, save } from "./storage.js";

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
function browserGamepads() {
  return typeof navigator.getGamepads === "function" ? [...navigator.getGamepads()] : [];
}

// Whether the page is shown in the window that has the focus, where the browser keeps its
// gamepads up to date.
function inFront() {
  return !document.hidden && document.hasFocus();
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
      slotOf: (keyboard) => this.slotOfKeyboard(keyboard),
      drive: (slot) => this.drive(slot),
      load,
      save,
    });
    this.#sources = new SlotSources(SLOT_COUNT);
    this.#pollTimer = 0;
    this.#dragFrom = null;
    const container = $("joystick-slots");
    this.#input.buildRampField(container);
    this.#slots = [];
    for (let index = 0; index < SLOT_COUNT; index++) {
      const slot = this.buildSlot(index);
      container.append(slot.view.element);
      this.#slots.push(slot);
    }
    for (const index of this.#sources.loadLocks(load(LOCK_STORAGE))) {
      this.drive(this.#slots[index]);
    }
    this.updateGamepadOptions(browserGamepads());
    this.updatePolling();

    // Taken before the focused control sees them: the arrow keys would otherwise also move a
    // focused radio button or scroll the page.
    window.addEventListener("keydown", (event) => this.#input.onKeyDown(event), true);
    window.addEventListener("keyup", (event) => this.#input.onKeyUp(event), true);
    // A key released while the page has no keyboard never arrives. Gamepads go neutral while
    // the window is in the background or the page hidden, and drive again once it is in front.
    window.addEventListener("blur", () => {
      this.#input.releaseAll();
      this.frontChanged();
    });
    window.addEventListener("focus", () => this.frontChanged());
    // A menu opened over the page (its context menu) takes the keys, their releases too.
    window.addEventListener("contextmenu", () => this.#input.releaseAll());
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) this.#input.releaseAll();
      this.frontChanged();
    });
    window.addEventListener("gamepadconnected", () => this.poll());
    window.addEventListener("gamepaddisconnected", () => this.poll());
  }

  buildSlot(index) {
    const view = new SlotView(index, this.#input.names);
    const slot = {
      index,
      view,
      // The last state of its gamepad while connected, to go neutral from when it goes.
      gamepad: null,
      rumble: new RumblePlayer(),
      writer: new SlotWriter(index,
        (entries, onRefused) =>
          this.#page.isConnected() && this.#page.writeEntries(entries, onRefused), CLOCK),
    };
    view.select.addEventListener("change", () => {
      // The locked option stands for the lock, which the Lock button ends; picking it again
      // changes nothing.
      if (view.select.value !== "locked") this.assign(slot, view.select.value);
      // Keys typed next drive the joystick instead of picking another option.
      view.select.blur();
      this.#page.scheduleRender();
    });
    view.lock.addEventListener("click", () => this.toggleLock(slot));
    view.keys.addEventListener("click", () => {
      const keyboard = this.keyboardIndexOf(slot);
      this.#input.openEditorFor(this.#input.openEditor === keyboard ? null : keyboard, view.editor);
      this.#page.scheduleRender();
    });
    this.bindDrag(slot);
    return slot;
  }

  // Dragging a slot's grip onto another slot swaps their sources.
  bindDrag(slot) {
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
      if (Number.isInteger(from) && from >= 0 && from < SLOT_COUNT) this.swap(from, slot.index);
    });
  }

  // Drives `slot` from `source`; a source that drove another slot leaves it, which then
  // writes that nothing drives it.
  assign(slot, source) {
    this.changed(this.#sources.assign(slot.index, source, browserGamepads()));
  }

  swap(a, b) {
    this.changed(this.#sources.swap(a, b));
  }

  // After the sources of `indices` changed: each lets go of what drove it before and writes
  // what drives it now.
  changed(indices) {
    for (const index of indices) {
      const slot = this.#slots[index];
      slot.gamepad = null;
      slot.rumble.stop();
      // The list shows it at once; the rest of the card follows at the next frame.
      slot.view.showSourceValue(this.#sources.source(index));
      this.drive(slot);
    }
    this.#input.names.forEach((_, keyboard) => {
      if (this.slotOfKeyboard(keyboard) === undefined) this.#input.released(keyboard);
    });
    // An open key-map editor goes along with its keyboard joystick.
    const open = this.#input.openEditor;
    if (open !== null && indices.includes(this.slotOfKeyboard(open).index)) {
      this.#input.openEditorFor(open, this.slotOfKeyboard(open).view.editor);
    }
    if (indices.length > 0) this.saveLocks();
    this.updatePolling();
    this.#page.scheduleRender();
  }

  toggleLock(slot) {
    const gamepads = browserGamepads();
    if (this.#sources.lockOf(slot.index) !== null) {
      this.#sources.unlock(slot.index);
    } else {
      const state = this.stateOf(slot, gamepads);
      if (!this.#sources.lock(slot.index, gamepads, state)) return;
    }
    this.saveLocks();
    slot.view.showSourceValue(this.#sources.source(slot.index));
    this.drive(slot, gamepads);
    this.#page.scheduleRender();
  }

  saveLocks() {
    save(LOCK_STORAGE, this.#sources.saveLocks());
  }

  keyboardIndexOf(slot) {
    const { kind, index } = parseSource(this.#sources.source(slot.index));
    return kind === "keyboard" ? index : null;
  }

  slotOfKeyboard(keyboard) {
    return this.#slots.find((slot) => this.keyboardIndexOf(slot) === keyboard);
  }

  // The gamepad that drives `slot` now, or null.
  gamepadOf(slot, gamepads) {
    const index = this.#sources.gamepadIndices(gamepads)[slot.index];
    return index >= 0 ? gamepads[index] ?? null : null;
  }

  // What `slot`'s source makes of it now; `gamepads` as read for every slot at once, if so.
  stateOf(slot, gamepads = browserGamepads()) {
    const keyboard = this.keyboardIndexOf(slot);
    if (keyboard !== null) return this.#input.state(keyboard);
    const { kind } = parseSource(this.#sources.source(slot.index));
    if (kind !== "gamepad" && kind !== "locked") return EMPTY;
    // A page out of front reads its gamepads late or not at all (the browser throttles a
    // hidden page's timers and stops updating its gamepads, and may stop updating those of a
    // window without the focus), so a stick let go there would drive on: neutral until the
    // page is in front again.
    const read = inFront() ? readGamepad(this.gamepadOf(slot, gamepads)) : null;
    if (read !== null) {
      slot.gamepad = read;
      if (this.#sources.updateLockShape(slot.index, read)) this.saveLocks();
      return read;
    }
    const lock = this.#sources.lockOf(slot.index);
    if (lock !== null) return lockedNeutral(lock);
    return slot.gamepad === null ? EMPTY : neutralState(slot.gamepad);
  }

  drive(slot, gamepads) {
    slot.writer.update(this.stateOf(slot, gamepads));
  }

  // Gamepads are read, not heard: while one drives a slot (or a slot waits for its locked
  // gamepad) it is read as often as the slot may write.
  updatePolling() {
    const wanted = this.#slots.some((slot) =>
      ["gamepad", "locked"].includes(parseSource(this.#sources.source(slot.index)).kind));
    if (wanted && this.#pollTimer === 0) {
      this.#pollTimer = setInterval(() => this.poll(), MIN_WRITE_INTERVAL_MS);
    } else if (!wanted && this.#pollTimer !== 0) {
      clearInterval(this.#pollTimer);
      this.#pollTimer = 0;
    }
  }

  // The page went to the background or came to the front: the gamepads' slots and their
  // status follow.
  frontChanged() {
    this.poll();
    this.#page.scheduleRender();
  }

  poll() {
    const gamepads = browserGamepads();
    const moved = this.#sources.follow(gamepads);
    if (moved.length > 0) this.changed(moved);
    // The slots' status follows a gamepad that comes or goes; what it writes renders itself.
    if (this.updateGamepadOptions(gamepads)) this.#page.scheduleRender();
    const now = CLOCK.now();
    for (const slot of this.#slots) {
      const { kind } = parseSource(this.#sources.source(slot.index));
      if (kind !== "gamepad" && kind !== "locked") continue;
      this.drive(slot, gamepads);
      slot.rumble.update(this.gamepadOf(slot, gamepads), this.rumbleOf(slot), now);
    }
  }

  // The rumble the robot program asks of `slot`; still while the page is not connected, so
  // that a lost host does not leave a gamepad shaking.
  rumbleOf(slot) {
    if (!this.#page.isConnected()) return [0, 0];
    return readRumble(this.#page.get(robotKeys(slot.index).rumble, "double[]"));
  }

  // Labels the gamepad options by what is connected; answers whether any label changed.
  updateGamepadOptions(gamepads) {
    let changed = false;
    for (const slot of this.#slots) {
      for (const option of slot.view.select.options) {
        const { kind, index } = parseSource(option.value);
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
  heldSlots() {
    return this.#slots
      .filter((slot) => this.#sources.source(slot.index) !== "none" && slot.writer.shape())
      .map((slot) => ({ slot: slot.index, state: slot.writer.shape() }));
  }

  // After a connection opens: the host may be a new one that holds none of it.
  connected() {
    for (const slot of this.#slots) {
      if (this.#sources.source(slot.index) !== "none") slot.writer.resend();
    }
  }

  render() {
    const gamepads = browserGamepads();
    for (const slot of this.#slots) {
      slot.view.showSource(this.#sources.source(slot.index), this.sourceState(slot, gamepads));
      const page = this.#page;
      const keys = robotKeys(slot.index);
      slot.view.showRobot({
        axes: page.get(keys.axes, "double[]") ?? [],
        buttons: page.get(keys.buttons, "boolean[]") ?? [],
        povs: page.get(keys.povs, "double[]") ?? [],
        name: page.get(keys.name, "string"),
        rumble: this.#page.isConnected() ? readRumble(page.get(keys.rumble, "double[]")) : undefined,
      });
    }
  }

  // What the slot's status line says, and whether its device is missing.
  sourceState(slot, gamepads) {
    const { kind, index } = parseSource(this.#sources.source(slot.index));
    const keyboard = this.keyboardIndexOf(slot);
    const state = { kind, status: "", warning: false,
      keysOpen: keyboard !== null && this.#input.openEditor === keyboard };
    if (kind === "keyboard") {
      state.status = this.#input.describe(index);
      return state;
    }
    if (kind !== "gamepad" && kind !== "locked") return state;
    if (typeof navigator.getGamepads !== "function") {
      return { ...state, warning: true,
        status: "No gamepads here: open the page at 127.0.0.1 or localhost." };
    }
    const gamepad = this.gamepadOf(slot, gamepads);
    const lock = this.#sources.lockOf(slot.index);
    state.lockable = gamepad?.connected === true;
    state.lockedName = lock?.name;
    if (gamepad?.connected && !inFront()) {
      return { ...state, warning: true,
        status: "Neutral while the page is not in front: click it to drive." };
    }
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
