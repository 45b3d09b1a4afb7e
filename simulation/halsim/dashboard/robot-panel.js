// The robot card: what the robot program sees of the driver station (enabled or e-stopped, its
// mode, the driver station and FMS, the station, the match and its time, the game message) and
// how often new data reaches it.

import {
  describeDsAttached,
  describeMatch,
  describeMode,
  describeStation,
  formatMatchTime,
  Keys,
  ROBOT,
  RateMeter,
} from "./entries.js";

const $ = (id) => document.getElementById(id);

// The robot's mode as its flags give it, undefined until both are known.
export function robotMode(page) {
  return describeMode(page.get(Keys.robotAutonomous, "boolean"),
    page.get(Keys.robotTest, "boolean")) ?? undefined;
}

function flag(value) {
  return value === undefined ? "—" : value ? "Yes" : "No";
}

export class RobotPanel {
  constructor(page) {
    this.page = page;
    this.prefixes = [ROBOT];
    this.rateMeter = new RateMeter();
  }

  // A new connection's counts start a new rate.
  connected() {
    this.rateMeter.reset();
  }

  received(key, entry, now) {
    if (key === Keys.robotNewData && entry.type === "double") this.rateMeter.add(entry.value, now);
  }

  render() {
    const page = this.page;
    const enabled = page.get(Keys.robotEnabled, "boolean");
    const estop = page.get(Keys.robotEstop, "boolean");
    const state = $("robot-state");
    const [shown, text] = estop === true ? ["estop", "E-stopped"] :
      enabled === undefined ? ["unknown", "—"] :
        enabled ? ["enabled", "Enabled"] : ["disabled", "Disabled"];
    state.dataset.state = shown;
    // A live region: written only when it changes, so that a screen reader says it once.
    if (state.textContent !== text) state.textContent = text;

    $("robot-mode").textContent = robotMode(page) ?? "—";
    $("robot-estop").textContent = flag(estop);
    const ds = page.get(Keys.robotDs, "boolean");
    $("robot-ds").textContent = describeDsAttached(ds, page.get(Keys.ds, "boolean")) ?? "—";
    $("robot-ds").dataset.attached = ds === undefined ? "" : String(ds);
    $("robot-fms").textContent = flag(page.get(Keys.robotFms, "boolean"));

    const station = describeStation(page.get(Keys.robotStation, "double"));
    const stationTile = $("robot-station");
    stationTile.textContent = station ? `${station.red ? "Red" : "Blue"} ${station.station}` : "—";
    stationTile.dataset.alliance = station ? (station.red ? "red" : "blue") : "";

    $("robot-match-time").textContent =
      formatMatchTime(page.get(Keys.robotMatchTime, "double")) ?? "—";
    $("robot-match").textContent = describeMatch(
      page.entries().get(Keys.robotMatchType)?.value,
      page.get(Keys.robotMatchNumber, "double"),
      page.get(Keys.robotReplayNumber, "double"),
    ) ?? "—";
    const message = page.get(Keys.robotGameMessage, "string");
    $("robot-game-message").textContent = message === undefined ? "—" : message || "(none)";
    this.renderRate();
  }

  // The rate falls as time passes without new data, so the page draws it on a timer too.
  renderRate() {
    const rate = this.rateMeter.rate(performance.now());
    $("robot-new-data").textContent = rate === null ? "—" : `${rate.toFixed(1)} per second`;
  }
}
