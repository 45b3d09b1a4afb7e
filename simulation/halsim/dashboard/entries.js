// Entries as the page holds them, and the conversions between the wire, the screen and the
// values that the robot program sees. No DOM here, so these run under node as well.

export const CONTROL = "/sim/DS_CONTROL/";
export const MATCH = "/sim/MATCH/";
export const ROBOT = "/halsim/ds/";
// The host's word on the robot program's code, and on what it loaded.
export const ROBOT_CODE = "/halsim/robot/";
export const HOST = "/halsim/host/";

// Prefixes that the host keeps for itself: the server refuses clients' writes under them, so
// the page shows their entries without an editor.
export const READ_ONLY_PREFIXES = Object.freeze(["/halsim/", "/sim/CLOCK/mode", "/sim/CLOCK/now_ms",
  "/sim/CLOCK/record_file", "/sim/CLOCK/replay"]);

export function isReadOnly(key) {
  return READ_ONLY_PREFIXES.some((prefix) => key.startsWith(prefix));
}

export const Keys = Object.freeze({
  timingHz: CONTROL + "timing_hz",
  teleop: CONTROL + "mode/teleop?",
  auto: CONTROL + "mode/auto?",
  test: CONTROL + "mode/test?",
  enabled: CONTROL + "mode/enabled?",
  estop: CONTROL + "mode/estop?",
  station: CONTROL + "alliance/station",
  red: CONTROL + "alliance/red?",
  fms: CONTROL + "fms?",
  ds: CONTROL + "ds?",
  gameMessage: CONTROL + "match/game_message",
  eventName: CONTROL + "match/event_name",
  matchType: CONTROL + "match/match_type",
  matchNumber: CONTROL + "match/match_number",
  replayNumber: CONTROL + "match/replay_number",
  practiceAuto: MATCH + "auto_s",
  practicePause: MATCH + "pause_s",
  practiceTeleop: MATCH + "teleop_s",
  practiceCommand: MATCH + "command",
  practicePhase: MATCH + "phase",
  practiceRemaining: MATCH + "remaining_s",
  practiceMessage: MATCH + "message",
  robotEnabled: ROBOT + "enabled",
  robotAutonomous: ROBOT + "autonomous",
  robotTest: ROBOT + "test",
  robotEstop: ROBOT + "estop",
  robotFms: ROBOT + "fms_attached",
  robotDs: ROBOT + "ds_attached",
  robotStation: ROBOT + "alliance_station_id",
  robotMatchTime: ROBOT + "match_time",
  robotNewData: ROBOT + "new_data_count",
  robotGameMessage: ROBOT + "game_message",
  robotEventName: ROBOT + "event_name",
  robotMatchType: ROBOT + "match_type",
  robotMatchNumber: ROBOT + "match_number",
  robotReplayNumber: ROBOT + "replay_number",
  codeRunning: ROBOT_CODE + "code_running",
  stuckHook: ROBOT_CODE + "stuck_hook",
  skippedPeriods: ROBOT_CODE + "skipped_periods",
  hostDriverStation: HOST + "driver_station",
});

const NON_FINITE = new Map([
  ["NaN", NaN],
  ["Infinity", Infinity],
  ["-Infinity", -Infinity],
]);

const ELEMENT_TYPES = new Map([
  ["boolean[]", "boolean"],
  ["double[]", "double"],
  ["string[]", "string"],
]);

export function isArrayType(type) {
  return ELEMENT_TYPES.has(type);
}

// One scalar of `type` from the wire, as {value}, or null if it does not fit.
function decodeScalar(type, value) {
  if (type === "boolean" && typeof value === "boolean") return { value };
  if (type === "string" && typeof value === "string") return { value };
  if (type === "double") {
    // JSON text typed by a user may overflow to Infinity; the wire sends only finite numbers.
    if (typeof value === "number" && Number.isFinite(value)) return { value };
    if (NON_FINITE.has(value)) return { value: NON_FINITE.get(value) };
  }
  return null;
}

// A wire entry as {type, value} with JS values (arrays as JS arrays), or null if it is not
// one the protocol sends.
export function decodeEntry(entry) {
  if (!entry || typeof entry.key !== "string") return null;
  const { type, value } = entry;
  if (isArrayType(type)) {
    if (!Array.isArray(value)) return null;
    const elements = [];
    for (const element of value) {
      const decoded = decodeScalar(ELEMENT_TYPES.get(type), element);
      if (decoded === null) return null;
      elements.push(decoded.value);
    }
    return { type, value: elements };
  }
  const decoded = decodeScalar(type, value);
  return decoded === null ? null : { type, value: decoded.value };
}

// A double as it travels: non-finite ones by their names.
function wireDouble(value) {
  return Number.isFinite(value) ? value : formatValue("double", value);
}

// The wire form of a value of `type`.
export function encodeValue(type, value) {
  if (type === "double") return wireDouble(value);
  if (type === "double[]") return value.map(wireDouble);
  return value;
}

// The set message for one entry.
export function encodeSet(key, type, value) {
  return { op: "set", key, type, value: encodeValue(type, value) };
}

// One set message for several entries, [{key, type, value}], applied all or nothing.
export function encodeBatch(entries) {
  return {
    op: "set",
    entries: entries.map(({ key, type, value }) =>
      ({ key, type, value: encodeValue(type, value) })),
  };
}

// Values as the page shows them; arrays as JSON text, which is also how they are typed.
export function formatValue(type, value) {
  if (type === "double") {
    if (Number.isNaN(value)) return "NaN";
    if (value === Infinity) return "Infinity";
    if (value === -Infinity) return "-Infinity";
    return String(value);
  }
  if (isArrayType(type)) return JSON.stringify(encodeValue(type, value));
  return String(value);
}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// Reads what a user typed for an entry of `type`: {value} or {error}.
export function parseInput(type, text) {
  if (type === "string") return { value: text };
  const trimmed = text.trim();
  if (type === "boolean") {
    if (trimmed === "true") return { value: true };
    if (trimmed === "false") return { value: false };
    return { error: "expected true or false" };
  }
  if (type === "double") {
    if (NON_FINITE.has(trimmed)) return { value: NON_FINITE.get(trimmed) };
    if (DECIMAL.test(trimmed)) return { value: Number(trimmed) };
    return { error: "expected a number" };
  }
  if (isArrayType(type)) return parseArray(type, text);
  return { error: "unknown type " + type };
}

const ARRAY_EXPECTED = new Map([
  ["boolean[]", "a JSON array of true and false"],
  ["double[]", 'a JSON array of numbers, "NaN", "Infinity" or "-Infinity"'],
  ["string[]", "a JSON array of strings"],
]);

// An array typed as JSON text, each element as the wire sends it.
function parseArray(type, text) {
  const error = { error: "expected " + ARRAY_EXPECTED.get(type) };
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return error;
  }
  if (!Array.isArray(parsed)) return error;
  const decoded = decodeEntry({ key: "/", type, value: parsed });
  return decoded === null ? error : { value: decoded.value };
}

// Alliance station id 0..2 is red 1..3, 3..5 blue 1..3; anything else gives null.
export function describeStation(id) {
  if (!Number.isInteger(id) || id < 0 || id > 5) return null;
  return { red: id < 3, station: (id % 3) + 1 };
}

// The robot's mode from its autonomous and test flags; null until both are known.
export function describeMode(autonomous, test) {
  if (typeof autonomous !== "boolean" || typeof test !== "boolean") return null;
  if (autonomous) return "Autonomous";
  if (test) return "Test";
  return "Teleoperated";
}

// Match time in milliseconds as seconds with one decimal.
export function formatMatchTime(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return null;
  return (ms / 1000).toFixed(1) + " s";
}

// Seconds left as m:ss, rounded up so that 0:00 shows only once time is out.
export function formatCountdown(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return null;
  const whole = Math.max(0, Math.ceil(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

const PHASES = new Map([
  ["idle", "Idle"],
  ["autonomous", "Autonomous"],
  ["pause", "Pause"],
  ["teleoperated", "Teleoperated"],
  ["done", "Done"],
  ["aborted", "Aborted"],
]);

// A practice match's phase for the screen; unknown phases show as sent.
export function describePhase(phase) {
  if (typeof phase !== "string") return null;
  return PHASES.get(phase) ?? phase;
}

// The phases in which a practice match runs (and counts down).
export function isRunningPhase(phase) {
  return phase === "autonomous" || phase === "pause" || phase === "teleoperated";
}

// The tab's title, so that the state shows from another tab: "Enabled · Teleoperated —
// Driver Station", with the practice match's countdown while one runs.
export function titleText({ connected, enabled, estop, mode, phase, remaining }) {
  const parts = [];
  if (!connected) {
    parts.push("Disconnected");
  } else {
    if (estop === true) parts.push("E-stopped");
    else if (typeof enabled === "boolean") parts.push(enabled ? "Enabled" : "Disabled");
    if (mode) parts.push(mode);
    const countdown = isRunningPhase(phase) ? formatCountdown(remaining) : null;
    if (countdown !== null) parts.push(countdown);
  }
  return parts.length ? `${parts.join(" · ")} — Driver Station` : "Driver Station";
}

// What the robot's "DS attached" means. The robot program sees a driver station only once
// one has sent it a command, so false before that is the expected state, not a fault.
export function describeDsAttached(robotDs, controlDs) {
  if (robotDs === true) return "Yes";
  if (robotDs !== false) return null;
  if (controlDs === false) return "No (detached)";
  return "No — no driver-station command yet";
}

const MATCH_TYPES = new Map([
  ["none", "No match"],
  ["practice", "Practice"],
  ["qualification", "Qualification"],
  ["elimination", "Elimination"],
]);

export const MATCH_TYPE_NAMES = Object.freeze([...MATCH_TYPES.keys()]);

// "Qualification 12, replay 1"; null until the type is known.
export function describeMatch(type, number, replay) {
  if (typeof type !== "string") return null;
  let text = MATCH_TYPES.get(type) ?? type;
  if (type === "none") return text;
  if (Number.isFinite(number)) text += ` ${number}`;
  if (Number.isFinite(replay) && replay > 0) text += `, replay ${replay}`;
  return text;
}

// Whether the first snapshot after a reconnect comes from a host that restarted, given what
// the page held before (both key -> {type, value}). The robot program's new-data count only
// grows while it runs and starts again from 0 with the host, so a count lower than the last
// one seen, or none at all, means a new host. (A host that lived no longer than it took the
// page to reconnect could go unnoticed; its state was then only seconds old.)
export function hostRestarted(before, after) {
  const seen = before.get(Keys.robotNewData);
  if (seen === undefined || seen.type !== "double") return false;
  const now = after.get(Keys.robotNewData);
  return now === undefined || now.type !== "double" || now.value < seen.value;
}

// Signals per second from samples of a growing count. Samples older than the window are
// dropped; a count that goes down (the host restarted) starts over.
export class RateMeter {
  #windowMs;
  #samples;

  constructor(windowMs = 2000) {
    this.#windowMs = windowMs;
    this.#samples = [];
  }

  add(count, nowMs) {
    const last = this.#samples[this.#samples.length - 1];
    if (last && count < last.count) this.#samples = [];
    this.#samples.push({ count, t: nowMs });
    this.trim(nowMs);
  }

  reset() {
    this.#samples = [];
  }

  // Null while fewer than two samples lie in the window; 0 once the count has stopped.
  rate(nowMs) {
    this.trim(nowMs);
    if (this.#samples.length === 0) return null;
    const last = this.#samples[this.#samples.length - 1];
    if (nowMs - last.t > this.#windowMs / 2) return 0;
    const first = this.#samples[0];
    if (last.t <= first.t) return null;
    return ((last.count - first.count) * 1000) / (last.t - first.t);
  }

  trim(nowMs) {
    // Keep the newest sample even when it is old, so that a stopped count reads as 0.
    while (this.#samples.length > 1 && nowMs - this.#samples[0].t > this.#windowMs) {
      this.#samples.shift();
    }
  }
}

// The "Robot code" light: {state: "running" | "stopped" | "unknown", text, title}.
export function describeCode(connected, running, stuckHook) {
  if (!connected || typeof running !== "boolean") {
    return { state: "unknown", text: "Robot code", title: "Not known: no word from the host" };
  }
  if (running && typeof stuckHook === "string" && stuckHook !== "") {
    return {
      state: "stuck",
      text: "Robot code stuck",
      title: `${stuckHook} has run for over a second without returning; no other hook runs ` +
        "until it does",
    };
  }
  return running
    ? { state: "running", text: "Robot code", title: "The robot program's hooks are running" }
    : {
      state: "stopped",
      text: "No robot code",
      title: "The robot program has stopped (a hook threw: see the console); the robot is disabled",
    };
}

// Whether the host said that no driver-station extension runs; a host that says nothing of
// it is taken to have one.
export function driverStationMissing(driverStation) {
  return driverStation === false;
}
