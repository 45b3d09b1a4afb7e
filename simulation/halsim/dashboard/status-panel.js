// What the host says of the robot program beside its view: the "Robot code" light (from
// /halsim/robot/code_running and stuck_hook), the periods it skipped (skipped_periods) and,
// when no driver-station extension runs (from /halsim/host/driver_station), a notice that
// nothing drives the robot, with the control and field sets, which would write entries that
// nothing reads, switched off.

import { describeCode, driverStationMissing, HOST, Keys, ROBOT_CODE } from "./entries.js";

const $ = (id) => document.getElementById(id);

export class StatusPanel {
  #page;

  constructor(page) {
    this.#page = page;
    this.prefixes = [ROBOT_CODE, HOST];
  }

  render() {
    const page = this.#page;
    const code = describeCode(page.isConnected(), page.get(Keys.codeRunning, "boolean"),
      page.get(Keys.stuckHook, "string"));
    const light = $("robot-code");
    light.dataset.state = code.state;
    $("robot-code-text").textContent = code.text;
    light.title = code.title;
    const skipped = page.get(Keys.skippedPeriods, "double");
    const skippedTile = $("robot-skipped");
    skippedTile.textContent = skipped === undefined ? "—" : String(skipped);
    skippedTile.dataset.skipped = String(skipped > 0);

    const connected = page.isConnected();
    const missing = connected && driverStationMissing(page.get(Keys.hostDriverStation, "boolean"));
    $("no-driver-station").hidden = !missing;
    // The control table's sets would write entries that nothing reads.
    for (const id of ["control-set", "field-set"]) $(id).disabled = !connected || missing;
  }
}
