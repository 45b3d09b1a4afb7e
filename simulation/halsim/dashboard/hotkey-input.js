// The driver-station hotkeys on the page (hotkeys.js holds their rules): Escape disables from
// anywhere, Enter wherever it commits no field; Space is the e-stop outside text fields; the
// chord enables. They are taken before the focused control sees them, so Space or Enter never
// presses a focused button.

import { ChordState, shortcutAction } from "./hotkeys.js";

// Fields that take typed text: Space and the chord's keys type there.
function typesText(target) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement &&
    ["text", "search", "url", "email", "tel", "password"].includes(target.type);
}

// Fields where Enter commits what was typed (or picks an option) instead of disabling.
export function takesEnter(target) {
  return typesText(target) || target instanceof HTMLSelectElement ||
    (target instanceof HTMLInputElement && target.type === "number");
}

// Binds the hotkeys to `controls`' enable(), disable() and eStop().
export function bindHotkeys(controls) {
  const chord = new ChordState();
  window.addEventListener("keydown", (event) => {
    const target = event.target;
    if (chord.isChordKey(event.code) && !typesText(target)) {
      event.preventDefault();
      if (chord.down(event.code)) controls.enable();
      return;
    }
    const action = shortcutAction(event);
    if (action === null) return;
    if (action === "estop" && typesText(target)) return;
    if (event.key === "Enter" && takesEnter(target)) return;
    event.preventDefault();
    if (event.repeat) return;
    if (action === "estop") controls.eStop();
    else controls.disable();
  }, true);
  window.addEventListener("keyup", (event) => {
    chord.up(event.code);
    // A button that kept focus would otherwise click on Space's release.
    if (shortcutAction(event) === "estop" && !typesText(event.target)) event.preventDefault();
  }, true);
  // The page loses the keyboard (to another window, or to its context menu) and would miss
  // the chord's key-ups: a chord key let go there would still count as held.
  window.addEventListener("blur", () => chord.clear());
  window.addEventListener("contextmenu", () => chord.clear());
}
