// What the host says of the robot program beside its view: the "Robot code" light (from
// /halsim/robot/code_running) and, when no driver-station extension runs (from
// /halsim/host/driver_station), a notice that nothing drives the robot, with the control and
// field sets, which would write entries that nothing reads, switched off.

import { DescribeCode, DriverStationMissing, HOST, Keys, ROBOT_CODE } from "./entries.js";

const $ = (id) => document.getElementById(id);

export class StatusPanel {
  #page;

  constructor(page) {
    this.#page = page;
    this.prefixes = [ROBOT_CODE, HOST];
  }

  Render() {
    const page = this.#page;
    const code = DescribeCode(page.IsConnected(), page.Get(Keys.codeRunning, "boolean"));
    const light = $("robot-code");
    light.dataset.state = code.state;
    $("robot-code-text").textContent = code.text;
    light.title = code.title;

    const connected = page.IsConnected();
    const missing = connected && DriverStationMissing(page.Get(Keys.hostDriverStation, "boolean"));
    $("no-driver-station").hidden = !missing;
    // The control table's sets would write entries that nothing reads.
    for (const id of ["control-set", "field-set"]) $(id).disabled = !connected || missing;
  }
}
