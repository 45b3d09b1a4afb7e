// The keyboard joysticks on the page: the keys pressed and released, Shift for half travel,
// the ramp that moves a held key's axis bit by bit (and its setting), the key-map editors, and
// what is saved of them in the browser. The panel says which slot each keyboard joystick
// drives and writes it when told to.

import {
  actionLabel,
  bindKey,
  DEFAULT_KEYBOARDS,
  describeKeyMap,
  KeyboardJoystick,
  keyName,
  loadKeyboardSettings,
  MAX_RAMP_MS,
  saveKeyboardSettings,
} from "./keyboard.js";
import { KeyMapEditor } from "./keymap-editor.js";
import { MIN_WRITE_INTERVAL_MS } from "./joysticks.js";
import { makeElement } from "./slot-view.js";

export const KEYBOARD_STORAGE = "halsim.dashboard.keyboards";

export class KeyboardInput {
  #host;
  #rampMs;
  #keyboards;
  #editors;
  #openEditor;
  #rampTimer;

  // `host`: {page, now(), slotOf(keyboard) (the slot it drives, or undefined), drive(slot),
  // load(key), save(key, text)}.
  constructor(host) {
    this.#host = host;
    const settings = loadKeyboardSettings(host.load(KEYBOARD_STORAGE));
    this.#rampMs = settings.rampMs;
    this.#keyboards = DEFAULT_KEYBOARDS.map(({ name }, index) =>
      new KeyboardJoystick(name, settings.maps[index], settings.rampMs));
    this.#editors = DEFAULT_KEYBOARDS.map(({ name }, index) => new KeyMapEditor(index, name, {
      onBind: (action, code) => this.bind(index, action, code),
      onUnbind: (action) => {
        const code = this.#keyboards[index].map.codeOf(action);
        this.setMap(index, this.#keyboards[index].map.unbind(action));
        return `${keyName(code)} no longer does ${actionLabel(action)}`;
      },
      onReset: () => {
        this.setMap(index, DEFAULT_KEYBOARDS[index].map);
        return `${name} has its default keys again`;
      },
    }));
    this.#openEditor = null;  // the keyboard whose editor is open, if any
    this.#rampTimer = 0;
  }

  get names() {
    return DEFAULT_KEYBOARDS.map(({ name }) => name);
  }

  get openEditor() {
    return this.#openEditor;
  }

  state(keyboard) {
    return this.#keyboards[keyboard].state(this.#host.now());
  }

  describe(keyboard) {
    return describeKeyMap(this.#keyboards[keyboard].map);
  }

  // The setting of the ramp time, placed before `where`.
  buildRampField(where) {
    const label = makeElement("label", "number joystick-ramp");
    label.append(makeElement("span", "label", "Key ramp (s)"));
    const input = makeElement("input");
    input.id = "joystick-ramp";
    input.type = "number";
    input.min = "0";
    input.max = String(MAX_RAMP_MS / 1000);
    input.step = "0.05";
    input.title = "How long a held key takes to push its axis all the way; 0 for at once. " +
      "Shift held gives half travel.";
    input.value = String(this.#rampMs / 1000);
    input.addEventListener("change", () => {
      const seconds = Number(input.value);
      if (input.value === "" || !Number.isFinite(seconds) || seconds < 0 ||
        seconds * 1000 > MAX_RAMP_MS) {
        this.#host.page.showNotice(`The key ramp is 0 to ${MAX_RAMP_MS / 1000} s.`);
      } else {
        this.#rampMs = Math.round(seconds * 1000);
        for (const keyboard of this.#keyboards) keyboard.setRamp(this.#rampMs);
        this.save();
      }
      input.value = String(this.#rampMs / 1000);
    });
    label.append(input);
    where.before(label);
  }

  save() {
    this.#host.save(KEYBOARD_STORAGE,
      saveKeyboardSettings(this.#keyboards.map(({ map }) => map), this.#rampMs));
  }

  // Maps `code` to `action` on keyboard `index`; answers what to tell the user.
  bind(index, action, code) {
    const { maps, moved } = bindKey(this.#keyboards.map(({ map }) => map), index, action, code);
    maps.forEach((map, keyboard) => this.setMap(keyboard, map));
    const done = `${keyName(code)} now does ${actionLabel(action)}`;
    if (moved === null) return done;
    return `${done}; it did ${actionLabel(moved.action)} on ${DEFAULT_KEYBOARDS[moved.keyboard].name}`;
  }

  // Gives keyboard `index` the map `map` (which lets go of its keys), saves the maps, and
  // writes its slot.
  setMap(index, map) {
    const keyboard = this.#keyboards[index];
    if (keyboard.map.equals(map)) return;
    keyboard.setMap(map);
    this.#editors[index].show(map);
    this.save();
    const slot = this.#host.slotOf(index);
    if (slot !== undefined) this.#host.drive(slot);
    this.#host.page.scheduleRender();
  }

  // Shows keyboard `keyboard`'s editor in `container` (null closes the one open).
  openEditorFor(keyboard, container) {
    if (this.#openEditor !== null) {
      const editor = this.#editors[this.#openEditor];
      editor.cancel();
      editor.element.remove();
    }
    this.#openEditor = keyboard;
    if (keyboard === null) return;
    const editor = this.#editors[keyboard];
    editor.show(this.#keyboards[keyboard].map);
    container.append(editor.element);
  }

  // A keyboard joystick that drives no slot lets go of its keys, and its editor closes.
  released(keyboard) {
    this.#keyboards[keyboard].release();
    if (this.#openEditor === keyboard) this.openEditorFor(null);
  }

  // The keyboard joystick that `code` belongs to and the slot it drives, or null.
  target(code) {
    const keyboard = this.#keyboards.findIndex((candidate) => candidate.has(code));
    if (keyboard < 0) return null;
    return { keyboard: this.#keyboards[keyboard], slot: this.#host.slotOf(keyboard) };
  }

  onKeyDown(event) {
    const editor = this.#openEditor === null ? null : this.#editors[this.#openEditor];
    if (editor?.waiting && editor.capture(event)) {
      event.preventDefault();
      event.stopImmediatePropagation();
      return;
    }
    this.setHalf(event.shiftKey);
    const target = this.target(event.code);
    // Unassigned, in a field that takes typing, or with a modifier (a browser shortcut), the
    // key is the page's as usual.
    if (target === null || target.slot === undefined ||
      this.#host.page.takesKeys(event.target) || event.ctrlKey || event.altKey || event.metaKey) {
      return;
    }
    event.preventDefault();
    if (target.keyboard.down(event.code, this.#host.now())) this.drive(target.slot);
  }

  // A release counts wherever it lands: the key may have gone down before the focus moved.
  onKeyUp(event) {
    this.setHalf(event.shiftKey);
    const target = this.target(event.code);
    if (target === null || !target.keyboard.up(event.code, this.#host.now())) return;
    if (target.slot !== undefined) this.drive(target.slot);
  }

  // Shift, held or not, as the last key event told it: half travel for every keyboard joystick.
  setHalf(half) {
    const now = this.#host.now();
    this.#keyboards.forEach((keyboard, index) => {
      const slot = this.#host.slotOf(index);
      if (keyboard.setHalf(half, now) && slot !== undefined) this.drive(slot);
    });
  }

  // Lets go of every key, for when the page loses the keyboard and the key-ups never come.
  releaseAll() {
    this.#keyboards.forEach((keyboard, index) => {
      const slot = this.#host.slotOf(index);
      if (keyboard.release() && slot !== undefined) this.#host.drive(slot);
    });
  }

  // Writes a keyboard joystick's slot, and keeps writing it while an axis ramps.
  drive(slot) {
    this.#host.drive(slot);
    this.scheduleRamp();
  }

  scheduleRamp() {
    if (this.#rampTimer !== 0) return;
    const ramping = this.#keyboards.some((keyboard, index) =>
      this.#host.slotOf(index) !== undefined && keyboard.moving());
    if (!ramping) return;
    this.#rampTimer = setTimeout(() => {
      this.#rampTimer = 0;
      this.#keyboards.forEach((keyboard, index) => {
        const slot = this.#host.slotOf(index);
        if (slot !== undefined) this.#host.drive(slot);
      });
      this.scheduleRamp();
    }, MIN_WRITE_INTERVAL_MS);
  }
}
