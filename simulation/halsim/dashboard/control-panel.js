// The control card: the robot's mode, enable and disable, the e-stop and its clearing, the
// alliance, the station and the robot program's timing. Each control writes its entry of the
// control table and is drawn from the table alone, so a refused or clamped request snaps back.

import { bindField, showField } from "./controls.js";
import { CONTROL, Keys } from "./entries.js";

const $ = (id) => document.getElementById(id);

function setPressed(element, pressed) {
  element.setAttribute("aria-pressed", pressed ? "true" : "false");
}

export class ControlPanel {
  constructor(page) {
    this.page = page;
    this.prefixes = [CONTROL];
    for (const radio of document.querySelectorAll('input[name="mode"]')) {
      radio.addEventListener("change", () => this.set(Keys[radio.value], true));
    }
    $("enable").addEventListener("click", () => this.enable());
    $("disable").addEventListener("click", () => this.disable());
    $("estop").addEventListener("click", () => this.eStop());
    $("estop-clear").addEventListener("click", () => this.set(Keys.estop, false));
    $("alliance-red").addEventListener("change", () => this.set(Keys.red, true));
    $("alliance-blue").addEventListener("change", () => this.set(Keys.red, false));
    bindField(page, $("station"), Keys.station, "double");
    bindField(page, $("timing"), Keys.timingHz, "double");
  }

  // The bridge holds an e-stopped robot disabled, and one without its driver station, so an
  // enable then would change nothing: the page says why instead of sending it.
  enable() {
    const page = this.page;
    if (page.get(Keys.estop, "boolean") === true) {
      page.showNotice("E-stopped: the robot stays disabled until the e-stop is cleared. " +
        "Clear the e-stop, then enable.", () => page.get(Keys.estop, "boolean") !== true);
      return;
    }
    if (page.get(Keys.ds, "boolean") === false) {
      page.showNotice("DS attached is off: the robot stays disabled without its driver " +
        "station. Turn DS attached on (Field), then enable.",
        () => page.get(Keys.ds, "boolean") !== false);
      return;
    }
    this.set(Keys.enabled, true);
  }

  disable() {
    this.set(Keys.enabled, false);
  }

  eStop() {
    this.set(Keys.estop, true);
  }

  set(key, value) {
    this.page.writeEntry(key, "boolean", value);
  }

  render() {
    const page = this.page;
    for (const [mode, key] of [
      ["teleop", Keys.teleop],
      ["auto", Keys.auto],
      ["test", Keys.test],
    ]) {
      $(`mode-${mode}`).checked = page.get(key, "boolean") === true;
    }
    const enabled = page.get(Keys.enabled, "boolean");
    setPressed($("enable"), enabled === true);
    setPressed($("disable"), enabled === false);

    const estop = page.get(Keys.estop, "boolean") === true;
    setPressed($("estop"), estop);
    $("estop-text").textContent = estop ? "E-STOPPED" : "E-STOP";
    $("estop-clear").disabled = !estop;
    document.body.classList.toggle("estopped", estop);

    const red = page.get(Keys.red, "boolean");
    $("alliance-red").checked = red === true;
    $("alliance-blue").checked = red === false;

    showField($("station"), "double", page.get(Keys.station, "double"));
    showField($("timing"), "double", page.get(Keys.timingHz, "double"));
  }
}
