// The telemetry panel: a live line chart of chosen numeric or boolean entries over the last
// 30 s, each series with its current value, a pause button and an axis scaled to what it
// shows: one axis for all, or ("Own axes") a lane per series with an axis of its own, so that
// a value near 1 beside a counter in the hundreds does not draw flat. The robot program's own entries (/robot/, from RobotBase::Publish) are offered first
// and, until the user chooses, shown by themselves; the choice is kept in the browser.
// telemetry.js holds the samples and the scale; this module draws them.

import { prepareCanvas } from "./canvas.js";
import { load, save } from "./storage.js";
import {
  CHART_WINDOW_MS,
  CHOICE_STORAGE,
  chartableKeys,
  formatNumber,
  formatSample,
  LANES_STORAGE,
  cutLanes,
  MAX_SERIES,
  niceScale,
  readChoice,
  SERIES_COLOURS,
  sampleValue,
  seriesLabel,
  SeriesStore,
  TELEMETRY,
  visibleRange,
  writeChoice,
} from "./telemetry.js";

const $ = (id) => document.getElementById(id);

// How many of the robot's entries the panel shows by itself until the user chooses.
const AUTOMATIC_SERIES = 3;
// The height a lane of its own is given, in CSS pixels, once there are more than two.
const LANE_HEIGHT = 90;
const GRID = "#2e3640";
const LABEL = "#8d98a6";
const PLOT = "#161b21";

// Where the plot lies on a canvas of `width` x `height` CSS pixels.
export function chartLayout(width, height) {
  return { left: 58, right: Math.max(59, width - 14), top: 10, bottom: Math.max(11, height - 24) };
}

export class TelemetryPanel {
  #page;
  #samples;
  #chosen;
  #automatic;
  #paused;
  #pausedAt;
  #lanes;
  #picking;
  #offered;
  #shownSeries;
  #frame;
  #canvas;

  constructor(page) {
    this.#page = page;
    this.#samples = new SeriesStore();
    const saved = readChoice(load(CHOICE_STORAGE));
    this.#chosen = saved ?? [];
    // Until the user adds or removes a series, the robot's entries show as they appear.
    this.#automatic = saved === null;
    this.#paused = false;
    this.#pausedAt = 0;
    this.#lanes = load(LANES_STORAGE) === "true";
    // While the picker has the focus the page follows every entry, to offer them all.
    this.#picking = false;
    this.#offered = "";
    this.#shownSeries = null;
    this.#frame = 0;
    this.#canvas = $("telemetry-chart");

    const picker = $("telemetry-add");
    picker.addEventListener("focus", () => this.setPicking(true));
    picker.addEventListener("blur", () => this.setPicking(false));
    picker.addEventListener("change", () => {
      if (picker.value !== "") this.add(picker.value);
      picker.value = "";
    });
    $("telemetry-pause").addEventListener("click", () => this.setPaused(!this.#paused));
    $("telemetry-lanes").addEventListener("click", () => this.setLanes(!this.#lanes));
    this.showLanes();
    $("telemetry-series").addEventListener("click", (event) => {
      const button = event.target.closest("button[data-key]");
      if (button) this.remove(button.dataset.key);
    });
  }

  get prefixes() {
    return this.#picking ? ["/"] : [TELEMETRY, ...this.#chosen];
  }

  setPicking(picking) {
    this.#picking = picking;
    this.#page.resubscribe();
  }

  setPaused(paused) {
    this.#paused = paused;
    this.#pausedAt = performance.now();
    const button = $("telemetry-pause");
    button.setAttribute("aria-pressed", String(paused));
    button.textContent = paused ? "Resume" : "Pause";
    this.schedule();
  }

  setLanes(lanes) {
    this.#lanes = lanes;
    save(LANES_STORAGE, String(lanes));
    this.showLanes();
    this.schedule();
  }

  showLanes() {
    $("telemetry-lanes").setAttribute("aria-pressed", String(this.#lanes));
  }

  // Each value as it arrives, with the time it did: a background tab draws nothing, but
  // misses nothing either.
  received(key, entry, now) {
    if (this.#chosen.includes(key)) this.#samples.add(key, now, sampleValue(entry));
  }

  // While away nothing is known: each line breaks where the connection was lost.
  disconnected() {
    const now = performance.now();
    for (const key of this.#chosen) this.#samples.add(key, now, null);
  }

  add(key) {
    if (this.#chosen.includes(key) || this.#chosen.length >= MAX_SERIES) return;
    this.#chosen.push(key);
    this.#samples.add(key, performance.now(), sampleValue(this.entry(key)));
    this.chose();
  }

  remove(key) {
    this.#chosen = this.#chosen.filter((chosen) => chosen !== key);
    this.#samples.remove(key);
    this.chose();
  }

  chose() {
    this.#automatic = false;
    save(CHOICE_STORAGE, writeChoice(this.#chosen));
    this.#page.resubscribe();
    this.#page.scheduleRender();
  }

  // The entry of `key` in the page's store, a number or a boolean; undefined for another.
  entry(key) {
    for (const type of ["double", "boolean"]) {
      const value = this.#page.get(key, type);
      if (value !== undefined) return { type, value };
    }
    return undefined;
  }

  render() {
    const keys = chartableKeys(this.#page.entries());
    if (this.#automatic) this.chooseAutomatically(keys);
    this.renderPicker(keys);
    this.renderSeries();
    $("telemetry-empty").hidden = this.#chosen.length > 0;
    this.schedule();
  }

  chooseAutomatically(keys) {
    for (const key of keys) {
      if (this.#chosen.length >= AUTOMATIC_SERIES || !key.startsWith(TELEMETRY)) break;
      if (this.#chosen.includes(key)) continue;
      this.#chosen.push(key);
      this.#samples.add(key, performance.now(), sampleValue(this.entry(key)));
      this.#page.resubscribe();
    }
  }

  // The picker's options: the robot's entries, then every other one, less those shown. They
  // are rebuilt only when the list changes, so that an open list does not jump.
  renderPicker(keys) {
    const offered = keys.filter((key) => !this.#chosen.includes(key));
    const full = this.#chosen.length >= MAX_SERIES;
    const signature = `${full}|${offered.join("\n")}`;
    if (signature === this.#offered) return;
    this.#offered = signature;
    const picker = $("telemetry-add");
    const prompt = new Option(full ? `At most ${MAX_SERIES} series` : "Add a series…", "");
    const groups = [
      ["The robot's telemetry (/robot/)", offered.filter((key) => key.startsWith(TELEMETRY))],
      ["Other entries", offered.filter((key) => !key.startsWith(TELEMETRY))],
    ];
    const children = [prompt];
    for (const [label, members] of groups) {
      if (members.length === 0) continue;
      const group = document.createElement("optgroup");
      group.label = label;
      for (const key of members) group.append(new Option(key, key));
      children.push(group);
    }
    picker.replaceChildren(...children);
    picker.value = "";
    picker.disabled = full;
  }

  // The series' chips: made anew only when the choice changes, so that a click on one is
  // never lost to a redraw; their values follow each render.
  renderSeries() {
    const list = $("telemetry-series");
    const signature = this.#chosen.join("\n");
    if (signature !== this.#shownSeries) {
      this.#shownSeries = signature;
      this.buildSeries(list);
    }
    for (const item of list.children) {
      const value = formatSample(this.entry(item.dataset.key));
      const output = item.querySelector(".series-value");
      if (output.textContent !== value) output.textContent = value;
    }
  }

  buildSeries(list) {
    const items = this.#chosen.map((key, index) => {
      const item = document.createElement("li");
      item.dataset.key = key;
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      // Set through the style object, which the page's content policy allows.
      swatch.style.backgroundColor = SERIES_COLOURS[index % SERIES_COLOURS.length];
      const label = document.createElement("span");
      label.className = "series-key";
      label.textContent = seriesLabel(key);
      label.title = key;
      const value = document.createElement("output");
      value.className = "series-value";
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "link";
      remove.dataset.key = key;
      remove.textContent = "×";
      remove.setAttribute("aria-label", `Remove ${key}`);
      item.append(swatch, label, value, remove);
      return item;
    });
    list.replaceChildren(...items);
  }

  // Draws now, and on every frame while a live chart has something to show.
  schedule() {
    if (this.#frame !== 0) return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = 0;
      this.draw(performance.now());
      if (!this.#paused && this.#chosen.length > 0) this.schedule();
    });
  }

  // Draws the window that ends at `now` (or where the chart was paused). The canvas notes the
  // window's end and the axis in data attributes, so that a test can tell where a value lies.
  draw(now) {
    const canvas = this.#canvas;
    // Lanes of their own get room: the chart grows with them.
    const laneCount = this.#lanes ? this.#chosen.length : 1;
    const tall = laneCount > 2 ? `${LANE_HEIGHT * laneCount}px` : "";
    if (canvas.style.height !== tall) canvas.style.height = tall;
    const prepared = prepareCanvas(canvas);
    if (prepared === null) return;
    const { context, width, height } = prepared;

    const end = this.#paused ? this.#pausedAt : now;
    this.#samples.trim(now);
    const start = end - CHART_WINDOW_MS;
    const layout = chartLayout(width, height);
    const series = this.#chosen.map((key) => this.#samples.samples(key));
    const x = (t) =>
      layout.left + ((t - start) / CHART_WINDOW_MS) * (layout.right - layout.left);
    // One lane for all on a shared axis, or one per series on its own.
    const lanes = this.#lanes && series.length > 1
      ? cutLanes(layout.top, layout.bottom, series.length).map((lane, index) => ({
        ...lane, members: [index], scale: niceScale(visibleRange([series[index]], start, end), 2),
      }))
      : [{ top: layout.top, bottom: layout.bottom, members: series.map((_, index) => index),
        scale: niceScale(visibleRange(series, start, end)) }];
    for (const lane of lanes) {
      const { top, bottom, scale } = lane;
      lane.y = (value) => bottom - ((value - scale.min) / (scale.max - scale.min)) * (bottom - top);
    }
    // The window's end and each lane's place and axis, so that a test can tell where a value
    // lies; `min` and `max` are the first lane's.
    Object.assign(canvas.dataset, {
      end: String(end), min: String(lanes[0].scale.min), max: String(lanes[0].scale.max),
      lanes: JSON.stringify(lanes.map(({ top, bottom, scale }) =>
        ({ top, bottom, min: scale.min, max: scale.max }))),
    });

    context.font = "11px system-ui, sans-serif";
    context.lineWidth = 1;
    for (const lane of lanes) {
      context.fillStyle = PLOT;
      context.fillRect(layout.left, lane.top, layout.right - layout.left, lane.bottom - lane.top);
      context.strokeStyle = GRID;
      // A lane of its own labels its axis in its series' colour.
      context.fillStyle = lanes.length > 1
        ? SERIES_COLOURS[lane.members[0] % SERIES_COLOURS.length] : LABEL;
      context.textAlign = "right";
      context.textBaseline = "middle";
      for (const tick of lane.scale.ticks) {
        const at = Math.round(lane.y(tick)) + 0.5;
        context.beginPath();
        context.moveTo(layout.left, at);
        context.lineTo(layout.right, at);
        context.stroke();
        context.fillText(formatNumber(tick), layout.left - 8, at);
      }
    }
    context.strokeStyle = GRID;
    context.fillStyle = LABEL;
    context.textAlign = "center";
    context.textBaseline = "top";
    for (let seconds = 30; seconds >= 0; seconds -= 10) {
      const at = Math.round(x(end - seconds * 1000)) + 0.5;
      for (const lane of lanes) {
        context.beginPath();
        context.moveTo(at, lane.top);
        context.lineTo(at, lane.bottom);
        context.stroke();
      }
      context.fillText(seconds === 0 ? (this.#paused ? "paused" : "now") : `−${seconds} s`, at,
        layout.bottom + 6);
    }

    for (const lane of lanes) {
      context.save();
      context.beginPath();
      // Half a line beyond the lane, so that a value on the axis's end is drawn whole.
      context.rect(layout.left, lane.top - 1, layout.right - layout.left,
        lane.bottom - lane.top + 2);
      context.clip();
      for (const index of lane.members) {
        const stepped = this.entry(this.#chosen[index])?.type === "boolean";
        drawSeries(context, series[index], { start, end, x, y: lane.y, stepped },
          SERIES_COLOURS[index % SERIES_COLOURS.length]);
      }
      context.restore();
    }
  }
}

// One series as a line: each value holds until the next (booleans step, numbers slope to the
// next sample), the last one up to the window's end; a null value breaks the line.
function drawSeries(context, samples, { start, end, x, y, stepped }, colour) {
  context.strokeStyle = colour;
  context.lineWidth = 2;
  context.lineJoin = "round";
  context.beginPath();
  let drawing = false;
  let last = null;
  for (let i = 0; i < samples.length; i++) {
    const { t, value } = samples[i];
    if (t > end) break;
    const next = samples[i + 1];
    if (next !== undefined && next.t <= start) continue;
    if (value === null) {
      drawing = false;
      last = null;
      continue;
    }
    const at = x(Math.max(t, start));
    if (!drawing) {
      context.moveTo(at, y(value));
      drawing = true;
    } else {
      if (stepped) context.lineTo(at, y(last));
      context.lineTo(at, y(value));
    }
    last = value;
  }
  if (drawing) context.lineTo(x(end), y(last));
  context.stroke();
  if (drawing) {
    context.fillStyle = colour;
    context.beginPath();
    context.arc(x(end) - 1, y(last), 3, 0, 2 * Math.PI);
    context.fill();
  }
}
