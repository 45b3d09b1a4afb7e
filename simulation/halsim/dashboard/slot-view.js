// One joystick slot's card: its head (a grip to drag its source to another slot, its title,
// the source list, the lock and key-map buttons), what drives it, and what the robot program
// reads of it and sends back: a meter per axis, a box per button that lights while pressed,
// a dial per POV, and the rumble. Every part carries the role and name that a screen reader
// (and a test) reads: a labelled group per slot, meters with their values, buttons with their
// pressed state, dials as images named by their angle.

import { GAMEPAD_COUNT } from "./slots.js";

export function makeElement(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

// Gives `container` exactly `count` children, made by `make(index)`.
function setChildCount(container, count, make) {
  while (container.children.length > count) container.lastElementChild.remove();
  while (container.children.length < count) container.append(make(container.children.length));
}

function setAttribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

// A meter from `min` to `max`, as a bar in a track.
function makeMeter(className, label, min) {
  const meter = makeElement("span", `meter ${className}`);
  meter.setAttribute("role", "meter");
  meter.setAttribute("aria-label", label);
  meter.setAttribute("aria-valuemin", String(min));
  meter.setAttribute("aria-valuemax", "1");
  meter.append(makeElement("span", "meter-fill"));
  return meter;
}

// Shows `value` on a meter: from the centre for a meter from -1, from the left for one from 0.
function showMeter(meter, value, min) {
  const shown = Number.isFinite(value) ? Math.min(1, Math.max(min, value)) : 0;
  setAttribute(meter, "aria-valuenow", String(shown));
  setAttribute(meter, "aria-valuetext", shown.toFixed(2));
  const fill = meter.firstElementChild;
  // Set through the style object, which the page's content policy allows.
  if (min < 0) {
    fill.style.left = `${50 + Math.min(0, shown) * 50}%`;
    fill.style.width = `${Math.abs(shown) * 50}%`;
  } else {
    fill.style.left = "0%";
    fill.style.width = `${shown * 100}%`;
  }
}

export class SlotView {
  // `keyboards`: the keyboard joysticks' names, for the source list.
  constructor(index, keyboards) {
    this.index = index;
    const element = makeElement("div", "joystick");
    element.id = `joystick-${index}`;
    element.setAttribute("role", "group");
    element.setAttribute("aria-labelledby", `joystick-${index}-title`);
    this.element = element;

    const head = makeElement("div", "joystick-head");
    const grip = makeElement("span", "joystick-grip");
    grip.draggable = true;
    grip.title = "Drag to another slot to move this source there (the sources swap)";
    const title = makeElement("span", "joystick-title", `Joystick ${index}`);
    title.id = `joystick-${index}-title`;
    const dots = makeElement("span", "grip-dots", "⠿");
    dots.setAttribute("aria-hidden", "true");
    grip.append(dots, title);
    this.grip = grip;

    const select = makeElement("select", "joystick-source");
    select.id = `joystick-${index}-source`;
    select.setAttribute("aria-label", `Joystick ${index} source`);
    select.append(new Option("None", "none"));
    keyboards.forEach((name, keyboard) => select.append(new Option(name, `keyboard-${keyboard}`)));
    for (let gamepad = 0; gamepad < GAMEPAD_COUNT; gamepad++) {
      select.append(new Option(`Gamepad ${gamepad + 1}`, `gamepad-${gamepad}`));
    }
    // Only while the slot is locked: its gamepad, wherever the browser puts it.
    this.lockedOption = new Option("Locked", "locked");
    this.lockedOption.hidden = true;
    select.append(this.lockedOption);
    this.select = select;

    this.lock = makeElement("button", "joystick-lock link", "Lock");
    this.lock.type = "button";
    this.lock.setAttribute("aria-pressed", "false");
    this.lock.title = "Keep this gamepad in this slot when it disconnects and comes back, " +
      "and after a reload";
    this.keys = makeElement("button", "joystick-keys link", "Keys");
    this.keys.type = "button";
    this.keys.setAttribute("aria-expanded", "false");
    this.keys.title = "Edit which keys drive this keyboard joystick";
    head.append(grip, select, this.lock, this.keys);

    this.status = makeElement("p", "joystick-status");
    this.name = makeElement("p", "joystick-name", "—");
    this.rumble = makeElement("div", "joystick-rumble");
    this.rumble.hidden = true;
    this.rumbleMeters = ["left", "right"].map((side) =>
      makeMeter("rumble-meter", `Joystick ${index} rumble ${side}`, 0));
    this.rumble.append(makeElement("span", "rumble-label", "Rumble"),
      makeElement("span", "rumble-side", "L"), this.rumbleMeters[0],
      makeElement("span", "rumble-side", "R"), this.rumbleMeters[1]);
    this.axes = makeElement("div", "joystick-axes");
    this.buttons = makeElement("div", "joystick-buttons");
    this.povs = makeElement("div", "joystick-povs");
    this.editor = makeElement("div", "keymap-slot");
    element.append(head, this.status, this.name, this.rumble, this.axes, this.buttons, this.povs,
      this.editor);
  }

  // What drives the slot: the status line, whether its device is there, the lock and keys
  // buttons. `state`: {status, warning, kind ("none", "keyboard", "gamepad" or "locked"),
  // lockable, lockedName, keysOpen}.
  showSource(source, state) {
    this.showSourceValue(source);
    this.lockedOption.hidden = state.kind !== "locked";
    this.lockedOption.textContent = state.kind === "locked" ? `Locked: ${state.lockedName}` : "Locked";
    this.status.textContent = state.status;
    this.status.classList.toggle("warning", state.warning === true);
    this.element.dataset.connected = String(state.warning !== true);
    this.element.dataset.source = state.kind;
    const gamepad = state.kind === "gamepad" || state.kind === "locked";
    this.lock.hidden = !gamepad;
    this.lock.disabled = state.kind === "gamepad" && !state.lockable;
    // A toggle keeps its name; its pressed state (and colour) tells that the slot is locked.
    setAttribute(this.lock, "aria-pressed", String(state.kind === "locked"));
    this.keys.hidden = state.kind !== "keyboard";
    setAttribute(this.keys, "aria-expanded", String(state.keysOpen === true));
  }

  showSourceValue(source) {
    // A hidden option can still be the one chosen; shown, it reads as chosen too.
    if (source === "locked") this.lockedOption.hidden = false;
    this.select.value = source;
  }

  // What the robot program reads of the slot, and the rumble it sends back; undefined for
  // what it has not published.
  showRobot({ axes, buttons, povs, name, rumble }) {
    const empty = axes.length === 0 && buttons.length === 0 && povs.length === 0 && !name;
    if (name === undefined) this.name.textContent = "—";
    else this.name.textContent = empty ? "No joystick" : name || "(no name)";

    setChildCount(this.axes, axes.length, (index) => {
      const axis = makeElement("div", "axis");
      axis.dataset.index = String(index);
      const meter = makeMeter("axis-track", `Axis ${index}`, -1);
      // The meter says its number and value itself.
      const number = makeElement("span", "axis-index", String(index));
      const value = makeElement("span", "axis-value");
      number.setAttribute("aria-hidden", "true");
      value.setAttribute("aria-hidden", "true");
      axis.append(number, meter, value);
      return axis;
    });
    axes.forEach((value, index) => {
      const axis = this.axes.children[index];
      axis.dataset.value = String(value);
      showMeter(axis.querySelector(".axis-track"), value, -1);
      axis.querySelector(".axis-value").textContent = value.toFixed(2);
    });

    setChildCount(this.buttons, buttons.length, (index) => {
      const button = makeElement("span", "joystick-button", String(index));
      button.dataset.index = String(index);
      // A box that shows, not a control: a button's pressed state, read only.
      button.setAttribute("role", "button");
      button.setAttribute("aria-disabled", "true");
      button.setAttribute("aria-label", `Button ${index}`);
      return button;
    });
    buttons.forEach((pressed, index) => {
      const button = this.buttons.children[index];
      button.dataset.pressed = String(pressed);
      setAttribute(button, "aria-pressed", String(pressed));
    });

    setChildCount(this.povs, povs.length, (index) => {
      const pov = makeElement("span", "pov");
      pov.dataset.index = String(index);
      pov.setAttribute("role", "img");
      pov.append(makeElement("span", "pov-needle"));
      return pov;
    });
    povs.forEach((angle, index) => {
      const pov = this.povs.children[index];
      pov.dataset.angle = String(angle);
      const text = `POV ${index}: ${angle < 0 ? "centred" : `${angle}°`}`;
      pov.title = text;
      setAttribute(pov, "aria-label", text);
      pov.querySelector(".pov-needle").style.transform = `rotate(${angle < 0 ? 0 : angle}deg)`;
    });

    this.rumble.hidden = rumble === undefined || (rumble[0] === 0 && rumble[1] === 0);
    this.rumble.dataset.left = String(rumble?.[0] ?? 0);
    this.rumble.dataset.right = String(rumble?.[1] ?? 0);
    this.rumbleMeters.forEach((meter, side) => showMeter(meter, rumble?.[side] ?? 0, 0));
  }
}
