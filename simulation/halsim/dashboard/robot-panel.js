// The robot card: what the robot program sees of the driver station (enabled or e-stopped, its
// mode, the driver station and FMS, the station, the match and its time, the game message) and
// how often new data reaches it.

import {
  DescribeDsAttached,
  DescribeMatch,
  DescribeMode,
  DescribeStation,
  FormatMatchTime,
  Keys,
  ROBOT,
  RateMeter,
} from "./entries.js";

const $ = (id) => document.getElementById(id);

// The robot's mode as its flags give it, undefined until both are known.
export function RobotMode(page) {
  return DescribeMode(page.Get(Keys.robotAutonomous, "boolean"),
    page.Get(Keys.robotTest, "boolean")) ?? undefined;
}

function Flag(value) {
  return value === undefined ? "—" : value ? "Yes" : "No";
}

export class RobotPanel {
  constructor(page) {
    this.page = page;
    this.prefixes = [ROBOT];
    this.rateMeter = new RateMeter();
  }

  // A new connection's counts start a new rate.
  Connected() {
    this.rateMeter.Reset();
  }

  Received(key, entry, now) {
    if (key === Keys.robotNewData && entry.type === "double") this.rateMeter.Add(entry.value, now);
  }

  Render() {
    const page = this.page;
    const enabled = page.Get(Keys.robotEnabled, "boolean");
    const estop = page.Get(Keys.robotEstop, "boolean");
    const state = $("robot-state");
    const [shown, text] = estop === true ? ["estop", "E-stopped"] :
      enabled === undefined ? ["unknown", "—"] :
        enabled ? ["enabled", "Enabled"] : ["disabled", "Disabled"];
    state.dataset.state = shown;
    // A live region: written only when it changes, so that a screen reader says it once.
    if (state.textContent !== text) state.textContent = text;

    $("robot-mode").textContent = RobotMode(page) ?? "—";
    $("robot-estop").textContent = Flag(estop);
    const ds = page.Get(Keys.robotDs, "boolean");
    $("robot-ds").textContent = DescribeDsAttached(ds, page.Get(Keys.ds, "boolean")) ?? "—";
    $("robot-ds").dataset.attached = ds === undefined ? "" : String(ds);
    $("robot-fms").textContent = Flag(page.Get(Keys.robotFms, "boolean"));

    const station = DescribeStation(page.Get(Keys.robotStation, "double"));
    const stationTile = $("robot-station");
    stationTile.textContent = station ? `${station.red ? "Red" : "Blue"} ${station.station}` : "—";
    stationTile.dataset.alliance = station ? (station.red ? "red" : "blue") : "";

    $("robot-match-time").textContent =
      FormatMatchTime(page.Get(Keys.robotMatchTime, "double")) ?? "—";
    $("robot-match").textContent = DescribeMatch(
      page.Entries().get(Keys.robotMatchType)?.value,
      page.Get(Keys.robotMatchNumber, "double"),
      page.Get(Keys.robotReplayNumber, "double"),
    ) ?? "—";
    const message = page.Get(Keys.robotGameMessage, "string");
    $("robot-game-message").textContent = message === undefined ? "—" : message || "(none)";
    this.RenderRate();
  }

  // The rate falls as time passes without new data, so the page draws it on a timer too.
  RenderRate() {
    const rate = this.rateMeter.Rate(performance.now());
    $("robot-new-data").textContent = rate === null ? "—" : `${rate.toFixed(1)} per second`;
  }
}
