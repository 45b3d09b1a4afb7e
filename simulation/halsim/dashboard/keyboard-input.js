// The keyboard joysticks on the page: the keys pressed and released, Shift for half travel,
// the ramp that moves a held key's axis bit by bit (and its setting), the key-map editors, and
// what is saved of them in the browser. The panel says which slot each keyboard joystick
// drives and writes it when told to.

import {
  ActionLabel,
  BindKey,
  DEFAULT_KEYBOARDS,
  DescribeKeyMap,
  KeyboardJoystick,
  KeyName,
  LoadKeyboardSettings,
  MAX_RAMP_MS,
  SaveKeyboardSettings,
} from "./keyboard.js";
import { KeyMapEditor } from "./keymap-editor.js";
import { MIN_WRITE_INTERVAL_MS } from "./joysticks.js";
import { Element } from "./slot-view.js";

export const KEYBOARD_STORAGE = "halsim.dashboard.keyboards";

export class KeyboardInput {
  #host;
  #rampMs;
  #keyboards;
  #editors;
  #openEditor;
  #rampTimer;

  // `host`: {page, now(), SlotOf(keyboard) (the slot it drives, or undefined), Drive(slot),
  // Load(key), Save(key, text)}.
  constructor(host) {
    this.#host = host;
    const settings = LoadKeyboardSettings(host.Load(KEYBOARD_STORAGE));
    this.#rampMs = settings.rampMs;
    this.#keyboards = DEFAULT_KEYBOARDS.map(({ name }, index) =>
      new KeyboardJoystick(name, settings.maps[index], settings.rampMs));
    this.#editors = DEFAULT_KEYBOARDS.map(({ name }, index) => new KeyMapEditor(index, name, {
      OnBind: (action, code) => this.Bind(index, action, code),
      OnUnbind: (action) => {
        const code = this.#keyboards[index].map.CodeOf(action);
        this.SetMap(index, this.#keyboards[index].map.Unbind(action));
        return `${KeyName(code)} no longer does ${ActionLabel(action)}`;
      },
      OnReset: () => {
        this.SetMap(index, DEFAULT_KEYBOARDS[index].map);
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

  State(keyboard) {
    return this.#keyboards[keyboard].State(this.#host.now());
  }

  Describe(keyboard) {
    return DescribeKeyMap(this.#keyboards[keyboard].map);
  }

  // The setting of the ramp time, placed before `where`.
  BuildRampField(where) {
    const label = Element("label", "number joystick-ramp");
    label.append(Element("span", "label", "Key ramp (s)"));
    const input = Element("input");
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
        this.#host.page.Notice(`The key ramp is 0 to ${MAX_RAMP_MS / 1000} s.`);
      } else {
        this.#rampMs = Math.round(seconds * 1000);
        for (const keyboard of this.#keyboards) keyboard.SetRamp(this.#rampMs);
        this.Save();
      }
      input.value = String(this.#rampMs / 1000);
    });
    label.append(input);
    where.before(label);
  }

  Save() {
    this.#host.Save(KEYBOARD_STORAGE,
      SaveKeyboardSettings(this.#keyboards.map(({ map }) => map), this.#rampMs));
  }

  // Maps `code` to `action` on keyboard `index`; answers what to tell the user.
  Bind(index, action, code) {
    const { maps, moved } = BindKey(this.#keyboards.map(({ map }) => map), index, action, code);
    maps.forEach((map, keyboard) => this.SetMap(keyboard, map));
    const done = `${KeyName(code)} now does ${ActionLabel(action)}`;
    if (moved === null) return done;
    return `${done}; it did ${ActionLabel(moved.action)} on ${DEFAULT_KEYBOARDS[moved.keyboard].name}`;
  }

  // Gives keyboard `index` the map `map` (which lets go of its keys), saves the maps, and
  // writes its slot.
  SetMap(index, map) {
    const keyboard = this.#keyboards[index];
    if (keyboard.map.Equals(map)) return;
    keyboard.SetMap(map);
    this.#editors[index].Show(map);
    this.Save();
    const slot = this.#host.SlotOf(index);
    if (slot !== undefined) this.#host.Drive(slot);
    this.#host.page.ScheduleRender();
  }

  // Shows keyboard `keyboard`'s editor in `container` (null closes the one open).
  OpenEditor(keyboard, container) {
    if (this.#openEditor !== null) {
      const editor = this.#editors[this.#openEditor];
      editor.Cancel();
      editor.element.remove();
    }
    this.#openEditor = keyboard;
    if (keyboard === null) return;
    const editor = this.#editors[keyboard];
    editor.Show(this.#keyboards[keyboard].map);
    container.append(editor.element);
  }

  // A keyboard joystick that drives no slot lets go of its keys, and its editor closes.
  Released(keyboard) {
    this.#keyboards[keyboard].Release();
    if (this.#openEditor === keyboard) this.OpenEditor(null);
  }

  // The keyboard joystick that `code` belongs to and the slot it drives, or null.
  Target(code) {
    const keyboard = this.#keyboards.findIndex((candidate) => candidate.Has(code));
    if (keyboard < 0) return null;
    return { keyboard: this.#keyboards[keyboard], slot: this.#host.SlotOf(keyboard) };
  }

  OnKeyDown(event) {
    const editor = this.#openEditor === null ? null : this.#editors[this.#openEditor];
    if (editor?.waiting && editor.Capture(event)) {
      event.preventDefault();
      event.stopImmediatePropagation();
      return;
    }
    this.SetHalf(event.shiftKey);
    const target = this.Target(event.code);
    // Unassigned, in a field that takes typing, or with a modifier (a browser shortcut), the
    // key is the page's as usual.
    if (target === null || target.slot === undefined ||
      this.#host.page.TakesKeys(event.target) || event.ctrlKey || event.altKey || event.metaKey) {
      return;
    }
    event.preventDefault();
    if (target.keyboard.Down(event.code, this.#host.now())) this.Drive(target.slot);
  }

  // A release counts wherever it lands: the key may have gone down before the focus moved.
  OnKeyUp(event) {
    this.SetHalf(event.shiftKey);
    const target = this.Target(event.code);
    if (target === null || !target.keyboard.Up(event.code, this.#host.now())) return;
    if (target.slot !== undefined) this.Drive(target.slot);
  }

  // Shift, held or not, as the last key event told it: half travel for every keyboard joystick.
  SetHalf(half) {
    const now = this.#host.now();
    this.#keyboards.forEach((keyboard, index) => {
      const slot = this.#host.SlotOf(index);
      if (keyboard.SetHalf(half, now) && slot !== undefined) this.Drive(slot);
    });
  }

  // Lets go of every key, for when the page loses the keyboard and the key-ups never come.
  ReleaseAll() {
    this.#keyboards.forEach((keyboard, index) => {
      const slot = this.#host.SlotOf(index);
      if (keyboard.Release() && slot !== undefined) this.#host.Drive(slot);
    });
  }

  // Writes a keyboard joystick's slot, and keeps writing it while an axis ramps.
  Drive(slot) {
    this.#host.Drive(slot);
    this.ScheduleRamp();
  }

  ScheduleRamp() {
    if (this.#rampTimer !== 0) return;
    const ramping = this.#keyboards.some((keyboard, index) =>
      this.#host.SlotOf(index) !== undefined && keyboard.Moving());
    if (!ramping) return;
    this.#rampTimer = setTimeout(() => {
      this.#rampTimer = 0;
      this.#keyboards.forEach((keyboard, index) => {
        const slot = this.#host.SlotOf(index);
        if (slot !== undefined) this.#host.Drive(slot);
      });
      this.ScheduleRamp();
    }, MIN_WRITE_INTERVAL_MS);
  }
}
