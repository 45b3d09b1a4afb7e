// The match timeline: a strip chart of the last three minutes as the page received them,
// with enabled, mode, e-stop and the practice match's phase as coloured bands and the robot's
// match time as a line. TimelineModel and the layout are plain functions of their inputs (they
// run under node); TimelineView draws them on a canvas. Times are milliseconds of the host's
// time as the page follows it (clock-panel.js's HostTime).

import { prepareCanvas } from "./canvas.js";

export const WINDOW_MS = 180000;

// Band rows, top to bottom, with the colour of each value. A value without a colour (or no
// value, while disconnected) draws no band.
export const ROWS = Object.freeze([
  {
    id: "enabled",
    label: "Enabled",
    colours: { true: "#27a35a", false: "#454f5c" },
    names: { true: "Enabled", false: "Disabled" },
  },
  {
    id: "mode",
    label: "Mode",
    colours: { Teleoperated: "#3c7be0", Autonomous: "#e0a526", Test: "#9b6ad6" },
  },
  {
    id: "estop",
    label: "E-stop",
    colours: { true: "#d93a3a" },
    names: { true: "E-stopped" },
  },
  {
    id: "phase",
    label: "Match",
    colours: {
      autonomous: "#e0a526",
      pause: "#7d8794",
      teleoperated: "#3c7be0",
      done: "#2f6f4a",
      aborted: "#8c2f2f",
    },
    names: {
      autonomous: "Autonomous",
      pause: "Pause",
      teleoperated: "Teleoperated",
      done: "Done",
      aborted: "Aborted",
    },
  },
]);

// Where a row has no band.
export const ROW_BACKGROUND = "#222831";
export const LINE_COLOUR = "#e7ebf0";
export const MARK_COLOUR = "#ffd24a";
const LEVEL_MIN_INTERVAL_MS = 100;

// The bands of one row between `start` and `end` from its samples ({t, value}, oldest
// first; each value holds until the next sample): [{from, to, value}], with runs of one value
// merged and unknown values (undefined) left out.
export function buildBands(samples, start, end) {
  const bands = [];
  for (let i = 0; i < samples.length; i++) {
    const { t, value } = samples[i];
    const from = Math.max(t, start);
    const to = Math.min(i + 1 < samples.length ? samples[i + 1].t : end, end);
    if (to <= from || value === undefined) continue;
    const last = bands[bands.length - 1];
    if (last && last.value === value && last.to === from) last.to = to;
    else bands.push({ from, to, value });
  }
  return bands;
}

export class TimelineModel {
  #windowMs;
  #rows;
  #levels;
  #marks;

  constructor(windowMs = WINDOW_MS) {
    this.#windowMs = windowMs;
    this.#rows = new Map(ROWS.map((row) => [row.id, []]));
    this.#levels = [];  // the robot's match time, {t, value}
    this.#marks = [];  // {t, label}
  }

  get windowMs() {
    return this.#windowMs;
  }

  // Notes a row's value from `t` on; a repeat of the value in force is no change.
  record(row, t, value) {
    const samples = this.#rows.get(row);
    const last = samples[samples.length - 1];
    if (last && last.value === value) return;
    samples.push({ t, value });
  }

  // Every row unknown from `t` on, as while disconnected.
  forget(t) {
    for (const row of this.#rows.keys()) this.record(row, t, undefined);
    this.recordLevel(t, undefined);
  }

  // Notes the match time. While it climbs, samples closer together than a tenth of a second
  // are left out; a jump back (it restarts at 0 on enable) is always kept.
  recordLevel(t, value) {
    const last = this.#levels[this.#levels.length - 1];
    if (last && last.value === value) return;
    const climbing = last !== undefined && last.value !== undefined && value !== undefined &&
      value >= last.value;
    if (climbing && t - last.t < LEVEL_MIN_INTERVAL_MS) return;
    this.#levels.push({ t, value });
  }

  mark(t, label) {
    this.#marks.push({ t, label });
  }

  // Drops what lies wholly before the window ending at `now`; a row keeps the sample in force
  // at the window's start.
  trim(now) {
    const start = now - this.#windowMs;
    const trim = (samples) => {
      let drop = 0;
      while (drop + 1 < samples.length && samples[drop + 1].t <= start) drop++;
      if (drop) samples.splice(0, drop);
    };
    for (const samples of this.#rows.values()) trim(samples);
    trim(this.#levels);
    while (this.#marks.length && this.#marks[0].t < start) this.#marks.shift();
  }

  bands(row, start, end) {
    return buildBands(this.#rows.get(row), start, end);
  }

  levels() {
    return this.#levels;
  }

  marks() {
    return this.#marks;
  }
}

// Where things go on a canvas of `width` x `height` CSS pixels: the plot's left and right
// edges, each band row's top and height, and the match-time area.
export function timelineLayout(width, height) {
  const left = 96;
  const right = Math.max(left + 1, width - 10);
  const rowHeight = 18;
  const gap = 5;
  const rows = {};
  let y = 8;
  for (const row of ROWS) {
    rows[row.id] = { top: y, height: rowHeight };
    y += rowHeight + gap;
  }
  const axis = 18;
  const level = { top: y + 2, height: Math.max(16, height - axis - y - 4) };
  return { left, right, rows, level, axisTop: height - axis + 4 };
}

// The x of time `t` in a window of `windowMs` ending at `end`.
export function xOf(t, end, windowMs, layout) {
  return layout.left + ((t - (end - windowMs)) / windowMs) * (layout.right - layout.left);
}

// Fills the list `legend` with a swatch and a name for each row's values.
export function buildLegend(legend) {
  for (const row of ROWS) {
    for (const [value, colour] of Object.entries(row.colours)) {
      const item = document.createElement("li");
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      // Set through the style object, which the page's content policy allows.
      swatch.style.backgroundColor = colour;
      item.append(swatch, `${row.label}: ${row.names?.[value] ?? value}`);
      legend.append(item);
    }
  }
}

export class TimelineView {
  #canvas;
  #model;

  constructor(canvas, model) {
    this.#canvas = canvas;
    this.#model = model;
  }

  // Draws the window that ends at `now`. The canvas notes `now` in data-end, so that a test
  // can tell where a moment lies on it.
  draw(now) {
    const canvas = this.#canvas;
    const prepared = prepareCanvas(canvas);
    if (prepared === null) return;
    const { context, width, height } = prepared;

    const model = this.#model;
    model.trim(now);
    const span = model.windowMs;
    const start = now - span;
    const layout = timelineLayout(width, height);
    const x = (t) => xOf(t, now, span, layout);

    context.font = "12px system-ui, sans-serif";
    context.textBaseline = "middle";
    for (const row of ROWS) {
      const { top, height: rowHeight } = layout.rows[row.id];
      context.fillStyle = "#8d98a6";
      context.fillText(row.label, 8, top + rowHeight / 2);
      context.fillStyle = ROW_BACKGROUND;
      context.fillRect(layout.left, top, layout.right - layout.left, rowHeight);
      for (const band of model.bands(row.id, start, now)) {
        const colour = row.colours[String(band.value)];
        if (colour === undefined) continue;
        context.fillStyle = colour;
        const from = Math.round(x(band.from));
        context.fillRect(from, top, Math.max(1, Math.round(x(band.to)) - from), rowHeight);
      }
    }
    this.drawLevels(context, layout, start, now, x);
    this.drawAxis(context, layout, now, span, x);
    for (const mark of model.marks()) {
      const at = Math.round(x(mark.t)) + 0.5;
      context.strokeStyle = MARK_COLOUR;
      context.lineWidth = 1;
      context.beginPath();
      context.moveTo(at, layout.rows[ROWS[0].id].top);
      context.lineTo(at, layout.level.top + layout.level.height);
      context.stroke();
    }
    canvas.dataset.end = String(now);
  }

  // The robot's match time as a line scaled to the largest value in view (15 s at least).
  drawLevels(context, layout, start, now, x) {
    const { top, height } = layout.level;
    context.fillStyle = "#8d98a6";
    context.fillText("Match time", 8, top + height / 2);
    context.fillStyle = "#1d2229";
    context.fillRect(layout.left, top, layout.right - layout.left, height);
    const levels = this.#model.levels();
    let max = 15000;
    for (const level of levels) {
      if (level.value !== undefined && level.value > max) max = level.value;
    }
    const y = (value) => top + height - 1 - (value / max) * (height - 2);
    context.strokeStyle = LINE_COLOUR;
    context.lineWidth = 1.5;
    context.beginPath();
    let drawing = false;
    for (let i = 0; i < levels.length; i++) {
      const { t, value } = levels[i];
      const until = i + 1 < levels.length ? levels[i + 1].t : now;
      if (value === undefined || until < start) {
        drawing = false;
        continue;
      }
      const from = x(Math.max(t, start));
      if (drawing) context.lineTo(from, y(value));
      else context.moveTo(from, y(value));
      drawing = true;
      // The value holds until the next sample, where the line steps or climbs to it.
      const next = levels[i + 1];
      if (next === undefined || next.value === undefined || next.value < value) {
        context.lineTo(x(until), y(value));
      }
    }
    context.stroke();
    context.fillStyle = "#8d98a6";
    context.textBaseline = "top";
    context.fillText(`${(max / 1000).toFixed(0)} s`, layout.right - 34, top + 2);
    context.textBaseline = "middle";
  }

  drawAxis(context, layout, now, span, x) {
    context.fillStyle = "#8d98a6";
    context.textBaseline = "top";
    context.textAlign = "center";
    // A label each 30 s, or each minute where that would crowd them.
    const step = layout.right - layout.left < 480 ? 60000 : 30000;
    for (let ago = span; ago >= 0; ago -= step) {
      const at = x(now - ago);
      const seconds = ago / 1000;
      const label = ago === 0 ? "now"
        : `−${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
      context.fillText(label, Math.min(Math.max(at, layout.left + 14), layout.right - 14),
        layout.axisTop);
    }
    context.textAlign = "left";
    context.textBaseline = "middle";
  }
}
