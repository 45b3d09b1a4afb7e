// Entries as the page holds them, and the conversions between the wire, the screen and the
// values that the robot program sees. No DOM here, so these run under node as well.

export const CONTROL = "/sim/DS_CONTROL/";
export const ROBOT = "/halsim/ds/";

export const Keys = Object.freeze({
  timingHz: CONTROL + "timing_hz",
  teleop: CONTROL + "mode/teleop?",
  auto: CONTROL + "mode/auto?",
  test: CONTROL + "mode/test?",
  enabled: CONTROL + "mode/enabled?",
  estop: CONTROL + "mode/estop?",
  station: CONTROL + "alliance/station",
  red: CONTROL + "alliance/red?",
  robotEnabled: ROBOT + "enabled",
  robotAutonomous: ROBOT + "autonomous",
  robotTest: ROBOT + "test",
  robotEstop: ROBOT + "estop",
  robotFms: ROBOT + "fms_attached",
  robotDs: ROBOT + "ds_attached",
  robotStation: ROBOT + "alliance_station_id",
  robotMatchTime: ROBOT + "match_time",
  robotNewData: ROBOT + "new_data_count",
});

const NON_FINITE = new Map([
  ["NaN", NaN],
  ["Infinity", Infinity],
  ["-Infinity", -Infinity],
]);

// A wire entry as {type, value} with JS values, or null if it is not one the protocol sends.
export function DecodeEntry(entry) {
  if (!entry || typeof entry.key !== "string") return null;
  const { type, value } = entry;
  if (type === "boolean" && typeof value === "boolean") return { type, value };
  if (type === "string" && typeof value === "string") return { type, value };
  if (type === "double") {
    if (typeof value === "number") return { type, value };
    if (NON_FINITE.has(value)) return { type, value: NON_FINITE.get(value) };
  }
  return null;
}

// The set message for one entry; non-finite doubles travel as their names.
export function EncodeSet(key, type, value) {
  let wire = value;
  if (type === "double" && !Number.isFinite(value)) wire = FormatValue(type, value);
  return { op: "set", key, type, value: wire };
}

export function FormatValue(type, value) {
  if (type === "double") {
    if (Number.isNaN(value)) return "NaN";
    if (value === Infinity) return "Infinity";
    if (value === -Infinity) return "-Infinity";
    return String(value);
  }
  return String(value);
}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// Reads what a user typed for an entry of `type`: {value} or {error}.
export function ParseInput(type, text) {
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
  return { error: "unknown type " + type };
}

// Alliance station id 0..2 is red 1..3, 3..5 blue 1..3; anything else gives null.
export function DescribeStation(id) {
  if (!Number.isInteger(id) || id < 0 || id > 5) return null;
  return { red: id < 3, station: (id % 3) + 1 };
}

// The robot's mode from its autonomous and test flags; null until both are known.
export function DescribeMode(autonomous, test) {
  if (typeof autonomous !== "boolean" || typeof test !== "boolean") return null;
  if (autonomous) return "Autonomous";
  if (test) return "Test";
  return "Teleoperated";
}

// Match time in milliseconds as seconds with one decimal.
export function FormatMatchTime(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return null;
  return (ms / 1000).toFixed(1) + " s";
}

// Signals per second from samples of a growing count. Samples older than the window are
// dropped; a count that goes down (the host restarted) starts over.
export class RateMeter {
  constructor(windowMs = 2000) {
    this.m_windowMs = windowMs;
    this.m_samples = [];
  }

  Add(count, nowMs) {
    const last = this.m_samples[this.m_samples.length - 1];
    if (last && count < last.count) this.m_samples = [];
    this.m_samples.push({ count, t: nowMs });
    this.Trim(nowMs);
  }

  Reset() {
    this.m_samples = [];
  }

  // Null while fewer than two samples lie in the window; 0 once the count has stopped.
  Rate(nowMs) {
    this.Trim(nowMs);
    if (this.m_samples.length === 0) return null;
    const last = this.m_samples[this.m_samples.length - 1];
    if (nowMs - last.t > this.m_windowMs / 2) return 0;
    const first = this.m_samples[0];
    if (last.t <= first.t) return null;
    return ((last.count - first.count) * 1000) / (last.t - first.t);
  }

  Trim(nowMs) {
    // Keep the newest sample even when it is old, so that a stopped count reads as 0.
    while (this.m_samples.length > 1 && nowMs - this.m_samples[0].t > this.m_windowMs) {
      this.m_samples.shift();
    }
  }
}
