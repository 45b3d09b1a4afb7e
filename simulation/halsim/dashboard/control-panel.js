// The control card: the robot's mode, enable and disable, the e-stop and its clearing, the
// alliance, the station and the robot program's timing. Each control writes its entry of the
// control table and is drawn from the table alone, so a refused or clamped request snaps back.

import { BindField, ShowField } from "./controls.js";
import { CONTROL, Keys } from "./entries.js";

const $ = (id) => document.getElementById(id);

function SetPressed(element, pressed) {
  element.setAttribute("aria-pressed", pressed ? "true" : "false");
}

export class ControlPanel {
  // `OnEnabled()` is called when the page sends an enable: the page's will then covers the
  // robot.
  constructor(page, OnEnabled) {
    this.page = page;
    this.OnEnabled = OnEnabled;
    this.prefixes = [CONTROL];
    for (const radio of document.querySelectorAll('input[name="mode"]')) {
      radio.addEventListener("change", () => this.Set(Keys[radio.value], true));
    }
    $("enable").addEventListener("click", () => this.Enable());
    $("disable").addEventListener("click", () => this.Disable());
    $("estop").addEventListener("click", () => this.EStop());
    $("estop-clear").addEventListener("click", () => this.Set(Keys.estop, false));
    $("alliance-red").addEventListener("change", () => this.Set(Keys.red, true));
    $("alliance-blue").addEventListener("change", () => this.Set(Keys.red, false));
    BindField(page, $("station"), Keys.station, "double");
    BindField(page, $("timing"), Keys.timingHz, "double");
  }

  // The bridge holds an e-stopped robot disabled, so an enable then would change nothing: the
  // page says why instead of sending it.
  Enable() {
    const page = this.page;
    if (page.Get(Keys.estop, "boolean") === true) {
      page.Notice("E-stopped: the robot stays disabled until the e-stop is cleared. " +
        "Clear the e-stop, then enable.", () => page.Get(Keys.estop, "boolean") !== true);
      return;
    }
    this.Set(Keys.enabled, true);
    this.OnEnabled();
  }

  Disable() {
    this.Set(Keys.enabled, false);
  }

  EStop() {
    this.Set(Keys.estop, true);
  }

  Set(key, value) {
    this.page.Write(key, "boolean", value);
  }

  Render() {
    const page = this.page;
    for (const [mode, key] of [
      ["teleop", Keys.teleop],
      ["auto", Keys.auto],
      ["test", Keys.test],
    ]) {
      $(`mode-${mode}`).checked = page.Get(key, "boolean") === true;
    }
    const enabled = page.Get(Keys.enabled, "boolean");
    SetPressed($("enable"), enabled === true);
    SetPressed($("disable"), enabled === false);

    const estop = page.Get(Keys.estop, "boolean") === true;
    SetPressed($("estop"), estop);
    $("estop-text").textContent = estop ? "E-STOPPED" : "E-STOP";
    $("estop-clear").disabled = !estop;
    document.body.classList.toggle("estopped", estop);

    const red = page.Get(Keys.red, "boolean");
    $("alliance-red").checked = red === true;
    $("alliance-blue").checked = red === false;

    ShowField($("station"), "double", page.Get(Keys.station, "double"));
    ShowField($("timing"), "double", page.Get(Keys.timingHz, "double"));
  }
}
