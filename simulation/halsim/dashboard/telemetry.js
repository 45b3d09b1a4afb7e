// The telemetry panel's model: which entries can be charted, their samples over the last
// 30 seconds as the page received them, the chart's scale, and the choice of series that the
// browser keeps. No DOM here, so it runs under node as well. Times are performance.now()
// milliseconds of the page.

export const TELEMETRY = "/robot/";
export const CHART_WINDOW_MS = 30000;
export const MAX_SERIES = 6;
// A series' colour by its place in the list; distinct on the dark page and for the common
// kinds of colour blindness, in this order.
export const SERIES_COLOURS = Object.freeze([
  "#4cc9f0", "#f4a261", "#90e36a", "#f25c8a", "#c8a6ff", "#ffe066",
]);
// Where the browser keeps the chosen series, and whether each has an axis of its own.
export const CHOICE_STORAGE = "halsim.dashboard.telemetry";
export const LANES_STORAGE = "halsim.dashboard.telemetry.lanes";
// The most samples a series keeps: telemetry comes once a period (50 a second by default).
const MAX_SAMPLES = 6000;

// The number a chart draws for an entry: a finite double as it is, a boolean as 1 or 0;
// null for anything else.
export function sampleValue(entry) {
  if (!entry) return null;
  if (entry.type === "double") return Number.isFinite(entry.value) ? entry.value : null;
  if (entry.type === "boolean") return entry.value ? 1 : 0;
  return null;
}

// The keys of the entries a chart can draw (numbers and booleans) in the store
// (key -> {type, value}): the robot's telemetry under /robot/ first, then the rest, each
// part sorted.
export function chartableKeys(store) {
  const keys = [...store.entries()]
    .filter(([, entry]) => entry.type === "double" || entry.type === "boolean")
    .map(([key]) => key);
  const robot = keys.filter((key) => key.startsWith(TELEMETRY)).sort();
  const rest = keys.filter((key) => !key.startsWith(TELEMETRY)).sort();
  return [...robot, ...rest];
}

// A key as a series' label: telemetry without its /robot/ prefix.
export function seriesLabel(key) {
  return key.startsWith(TELEMETRY) ? key.slice(TELEMETRY.length) : key;
}

// A value for a series' readout: booleans by name, numbers to four significant digits
// (whole numbers whole), "—" while unknown.
export function formatSample(entry) {
  if (!entry) return "—";
  if (entry.type === "boolean") return entry.value ? "true" : "false";
  if (entry.type !== "double") return "—";
  return formatNumber(entry.value);
}

export function formatNumber(value) {
  if (!Number.isFinite(value)) return String(value);
  if (Number.isInteger(value) && Math.abs(value) < 1e9) return String(value);
  const magnitude = Math.abs(value);
  if (magnitude !== 0 && (magnitude < 1e-3 || magnitude >= 1e9)) return value.toExponential(2);
  return String(Number(value.toPrecision(4)));
}

// The samples of each series, {t, value}, oldest first.
export class SeriesStore {
  #windowMs;
  #series;

  constructor(windowMs = CHART_WINDOW_MS) {
    this.#windowMs = windowMs;
    this.#series = new Map();
  }

  get windowMs() {
    return this.#windowMs;
  }

  // Adds a sample of `key`; null (a value that cannot be drawn) breaks the line there.
  add(key, t, value) {
    let samples = this.#series.get(key);
    if (samples === undefined) {
      samples = [];
      this.#series.set(key, samples);
    }
    samples.push({ t, value });
    if (samples.length > MAX_SAMPLES) samples.splice(0, samples.length - MAX_SAMPLES);
  }

  remove(key) {
    this.#series.delete(key);
  }

  // Drops what lies wholly before the window ending at `now`; each series keeps the sample in
  // force at the window's start, so that its line reaches the left edge.
  trim(now) {
    const start = now - this.#windowMs;
    for (const samples of this.#series.values()) {
      let drop = 0;
      while (drop + 1 < samples.length && samples[drop + 1].t <= start) drop++;
      if (drop) samples.splice(0, drop);
    }
  }

  samples(key) {
    return this.#series.get(key) ?? [];
  }
}

// The smallest and largest value that the series draw between `start` and `end` (the sample
// in force at `start` included); null when there is none.
export function visibleRange(sampleLists, start, end) {
  let min = Infinity;
  let max = -Infinity;
  for (const samples of sampleLists) {
    for (let i = 0; i < samples.length; i++) {
      const { t, value } = samples[i];
      if (value === null || t > end) continue;
      const next = samples[i + 1];
      if (next !== undefined && next.t <= start) continue;  // replaced before the window
      min = Math.min(min, value);
      max = Math.max(max, value);
    }
  }
  return min === Infinity ? null : { min, max };
}

// An axis that holds `range` with round ticks, 1, 2 or 5 times a power of ten apart, about
// `count` of them. A flat range (one value) gets room around it.
export function niceScale(range, count = 5) {
  let { min, max } = range ?? { min: 0, max: 1 };
  if (max - min < 1e-12 * Math.max(1, Math.abs(max))) {
    const room = min === 0 ? 1 : Math.abs(min) * 0.1;
    min -= room;
    max += room;
  }
  const rough = (max - min) / Math.max(1, count);
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough) ?? 10 * power;
  // Rounded to twelve digits, so that 3.4 reads 3.4 and not 3.4000000000000004.
  const round = (value) => (Math.abs(value) < step / 1e6 ? 0 : Number(value.toPrecision(12)));
  const first = Math.floor(min / step);
  const last = Math.ceil(max / step);
  const ticks = [];
  for (let i = first; i <= last; i++) ticks.push(round(i * step));
  return { min: ticks[0], max: ticks[ticks.length - 1], step: round(step), ticks };
}

// The plot from `top` to `bottom` cut into `count` lanes, one per series with an axis of its
// own, `gap` pixels apart: [{top, bottom}], top first. Lanes never get thinner than a pixel.
export function cutLanes(top, bottom, count, gap = 18) {
  if (count <= 1) return [{ top, bottom }];
  const height = Math.max(1, (bottom - top - gap * (count - 1)) / count);
  return Array.from({ length: count }, (_, index) => {
    const laneTop = top + index * (height + gap);
    return { top: laneTop, bottom: laneTop + height };
  });
}

// The chosen keys that the browser kept, or null when it kept none (the panel then chooses
// for itself); anything unreadable counts as none.
export function readChoice(text) {
  if (text === null || text === undefined) return null;
  try {
    const parsed = JSON.parse(text);
    if (!Array.isArray(parsed?.keys)) return null;
    const keys = parsed.keys.filter((key) => typeof key === "string" && key.startsWith("/"));
    return [...new Set(keys)].slice(0, MAX_SERIES);
  } catch {
    return null;
  }
}

export function writeChoice(keys) {
  return JSON.stringify({ keys });
}
