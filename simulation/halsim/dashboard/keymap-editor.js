// The key-map editor of one keyboard joystick, shown in the slot it drives: each key and what
// it does, a key button to map that action to another key, a remove button, an action list
// with "Map" to give any axis direction, button or POV direction a key, and "Reset" for the
// joystick's default keys. Mapping waits for the next key pressed anywhere on the page; the
// panel hands it over (Capture), since the key must not also drive a joystick.

import { ACTIONS, keyName, unmappableReason } from "./keyboard.js";
import { makeElement } from "./slot-view.js";

export class KeyMapEditor {
  #actions;
  #waitingFor;
  #list;
  #select;
  #prompt;

  // `keyboard`: the keyboard joystick's index and name. `actions`: {onBind(action, code),
  // onUnbind(action), onReset()}; each answers the text to show for it.
  constructor(keyboard, name, actions) {
    this.keyboard = keyboard;
    this.#actions = actions;
    this.#waitingFor = null;  // the action id that the next key maps, while mapping
    const element = makeElement("div", "keymap");
    element.setAttribute("role", "group");
    element.setAttribute("aria-label", `${name} keys`);
    this.element = element;
    this.#list = makeElement("ul", "keymap-list");
    const add = makeElement("div", "keymap-add");
    this.#select = makeElement("select", "keymap-action");
    this.#select.setAttribute("aria-label", `${name}: what the next key mapped does`);
    for (const action of ACTIONS) this.#select.append(new Option(action.label, action.id));
    const map = makeElement("button", "keymap-map", "Map");
    map.type = "button";
    map.addEventListener("click", () => this.wait(this.#select.value));
    const reset = makeElement("button", "keymap-reset link", "Reset");
    reset.type = "button";
    reset.title = `Bring back ${name}'s default keys`;
    reset.addEventListener("click", () => {
      this.#waitingFor = null;
      this.say(this.#actions.onReset());
    });
    add.append(this.#select, map, reset);
    this.#prompt = makeElement("p", "keymap-prompt");
    this.#prompt.setAttribute("role", "status");
    element.append(this.#list, add, this.#prompt);
  }

  get waiting() {
    return this.#waitingFor !== null;
  }

  show(map) {
    const rows = map.bindings();
    while (this.#list.children.length > rows.length) this.#list.lastElementChild.remove();
    while (this.#list.children.length < rows.length) this.#list.append(this.row());
    rows.forEach(([id, code], index) => {
      const row = this.#list.children[index];
      const label = ACTIONS.find((action) => action.id === id).label;
      row.dataset.action = id;
      row.querySelector(".keymap-label").textContent = label;
      const key = row.querySelector(".keymap-key");
      key.textContent = keyName(code);
      key.dataset.code = code;
      key.setAttribute("aria-label", `${label}: ${keyName(code)}; press to map another key`);
      row.querySelector(".keymap-remove").setAttribute("aria-label",
        `Remove ${keyName(code)} from ${label}`);
    });
  }

  row() {
    const row = makeElement("li", "keymap-row");
    const key = makeElement("button", "keymap-key");
    key.type = "button";
    key.addEventListener("click", () => this.wait(row.dataset.action));
    const remove = makeElement("button", "keymap-remove link", "×");
    remove.type = "button";
    remove.addEventListener("click", () => this.say(this.#actions.onUnbind(row.dataset.action)));
    row.append(makeElement("span", "keymap-label"), key, remove);
    return row;
  }

  wait(action) {
    this.#waitingFor = action;
    const label = ACTIONS.find((candidate) => candidate.id === action).label;
    this.say(`Press a key for ${label} (Esc cancels)`);
  }

  // A key pressed while waiting; answers whether the editor took it (the key then does
  // nothing else). The hotkeys are never taken: Space still e-stops, Esc still disables.
  capture(event) {
    if (this.#waitingFor === null) return false;
    if (event.code === "Escape" || event.key === "Escape") {
      this.#waitingFor = null;
      this.say("Mapping cancelled");
      return false;
    }
    if (event.ctrlKey || event.altKey || event.metaKey) return false;
    const reason = unmappableReason(event.code, event.key);
    if (reason !== null) {
      this.say(`${keyName(event.code)} cannot be mapped: ${reason}. Press another key.`);
      return false;
    }
    const action = this.#waitingFor;
    this.#waitingFor = null;
    this.say(this.#actions.onBind(action, event.code));
    return true;
  }

  cancel() {
    this.#waitingFor = null;
    this.say("");
  }

  say(text) {
    this.#prompt.textContent = text;
  }
}
