// The console and telemetry panels' models, without a browser.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  ConsoleModel,
  describeNote,
  parseConsoleLine,
  passesFilter,
} from "../console-model.js";
import { describeCode, driverStationMissing } from "../entries.js";
import {
  chartableKeys,
  formatNumber,
  formatSample,
  cutLanes,
  MAX_SERIES,
  niceScale,
  readChoice,
  sampleValue,
  seriesLabel,
  SeriesStore,
  visibleRange,
  writeChoice,
} from "../telemetry.js";

// The texts of the items, notes as "(note text)".
function texts(items) {
  return items.map((item) => (item.kind === "line" ? item.text : `(${describeNote(item)})`));
}

describe("console", () => {
  test("lines of standard error are told by their mark", () => {
    assert.deepEqual(parseConsoleLine("[stderr] it broke"), { stream: "err", text: "it broke" });
    assert.deepEqual(parseConsoleLine("all fine"), { stream: "out", text: "all fine" });
    // The host escapes a "[" that would fake the mark on standard output.
    assert.deepEqual(parseConsoleLine("\\u005bstderr] x"), { stream: "out", text: "\\u005bstderr] x" });
  });

  test("each update adds the lines that came since the last one, by the host's count", () => {
    const model = new ConsoleModel();
    assert.deepEqual(texts(model.update(["a", "b"], 2).added), ["a", "b"]);
    assert.equal(model.update(["a", "b"], 2), null, "nothing new");
    assert.deepEqual(texts(model.update(["a", "b", "c", "[stderr] d"], 4).added), ["c", "d"]);
    assert.equal(model.items().at(-1).stream, "err");
    // The host keeps its last lines only: what scrolled out before the page saw it is missed.
    assert.deepEqual(texts(model.update(["x", "y"], 10).added),
      ["(4 lines missed: they came faster than the page received them)", "x", "y"]);
    assert.deepEqual(texts(model.items()), ["a", "b", "c", "d",
      "(4 lines missed: they came faster than the page received them)", "x", "y"]);
  });

  test("a page that comes late says how many lines came before the ones it shows", () => {
    const model = new ConsoleModel();
    assert.deepEqual(texts(model.update(["y", "z"], 1200).added),
      ["(1198 earlier lines not shown)", "y", "z"]);
  });

  test("a count that goes back is a new host, whose lines are all new", () => {
    const model = new ConsoleModel();
    model.update(["a", "b", "c"], 3);
    assert.deepEqual(texts(model.update(["fresh"], 1).added),
      ["(The host restarted: its console starts again.)", "fresh"]);
  });

  test("clearing empties the view but later lines still come", () => {
    const model = new ConsoleModel();
    model.update(["a", "b"], 2);
    model.clear();
    assert.deepEqual(model.items(), []);
    assert.equal(model.update(["a", "b"], 2), null, "the cleared lines do not come back");
    assert.deepEqual(texts(model.update(["a", "b", "c"], 3).added), ["c"]);
    assert.deepEqual(texts(model.items()), ["c"]);
  });

  test("the view keeps a bounded number of items, dropping the oldest", () => {
    const model = new ConsoleModel(3);
    model.update(["1", "2"], 2);
    model.update(["1", "2", "3", "4"], 4);
    assert.deepEqual(texts(model.items()), ["2", "3", "4"]);
  });

  test("what the host did not send whole is refused", () => {
    const model = new ConsoleModel();
    for (const [lines, total] of [[undefined, 1], [["a"], NaN], [["a"], -1], ["a", 1]]) {
      assert.equal(model.update(lines, total), null, JSON.stringify([lines, total]));
    }
  });

  test("the filter matches text in any case and always shows notes", () => {
    const line = { kind: "line", text: "Motor Stalled" };
    assert.equal(passesFilter(line, ""), true);
    assert.equal(passesFilter(line, "stall"), true);
    assert.equal(passesFilter(line, "battery"), false);
    assert.equal(passesFilter({ kind: "missed", count: 3 }, "battery"), true);
    assert.equal(describeNote({ kind: "missed", count: 1, earlier: false }),
      "1 line missed: they came faster than the page received them");
  });
});

describe("the code light and the driver station", () => {
  test("the light says whether the robot program's hooks run", () => {
    assert.equal(describeCode(true, true).state, "running");
    assert.deepEqual([describeCode(true, false).state, describeCode(true, false).text],
      ["stopped", "No robot code"]);
    assert.equal(describeCode(true, undefined).state, "unknown");
    assert.equal(describeCode(false, true).state, "unknown", "not while disconnected");
    const stuck = describeCode(true, true, "TeleopPeriodic");
    assert.deepEqual([stuck.state, stuck.text], ["stuck", "Robot code stuck"]);
    assert.match(stuck.title, /^TeleopPeriodic has run for over a second/);
    assert.equal(describeCode(true, true, "").state, "running", "no hook is stuck");
    assert.equal(describeCode(true, false, "TeleopPeriodic").state, "stopped",
      "a robot that stopped has no hook running");
  });

  test("only a host that says so has no driver-station extension", () => {
    assert.equal(driverStationMissing(false), true);
    assert.equal(driverStationMissing(true), false);
    assert.equal(driverStationMissing(undefined), false);
  });
});

describe("telemetry", () => {
  test("numbers and booleans can be charted, the robot's own first", () => {
    const store = new Map([
      ["/sim/DS_CONTROL/timing_hz", { type: "double", value: 50 }],
      ["/robot/speed", { type: "double", value: 0.5 }],
      ["/robot/arm/up", { type: "boolean", value: true }],
      ["/robot/state", { type: "string", value: "driving" }],
      ["/robot/wheels", { type: "double[]", value: [1, 2] }],
      ["/halsim/ds/enabled", { type: "boolean", value: false }],
    ]);
    assert.deepEqual(chartableKeys(store), ["/robot/arm/up", "/robot/speed",
      "/halsim/ds/enabled", "/sim/DS_CONTROL/timing_hz"]);
    assert.equal(seriesLabel("/robot/arm/up"), "arm/up");
    assert.equal(seriesLabel("/halsim/ds/enabled"), "/halsim/ds/enabled");
  });

  test("a sample is a finite number, a boolean as 1 or 0, or nothing", () => {
    const cases = [
      [{ type: "double", value: -2.5 }, -2.5],
      [{ type: "boolean", value: true }, 1],
      [{ type: "boolean", value: false }, 0],
      [{ type: "double", value: NaN }, null],
      [{ type: "double", value: Infinity }, null],
      [{ type: "string", value: "1" }, null],
      [undefined, null],
    ];
    for (const [entry, value] of cases) assert.equal(sampleValue(entry), value, JSON.stringify(entry));
  });

  test("a series keeps the sample in force at the window's start, and no more before it", () => {
    const series = new SeriesStore(1000);
    for (const t of [0, 100, 200, 1500, 1900]) series.add("/robot/x", t, t);
    series.trim(2000);  // the window starts at 1000
    assert.deepEqual(series.samples("/robot/x").map((s) => s.t), [200, 1500, 1900]);
    series.remove("/robot/x");
    assert.deepEqual(series.samples("/robot/x"), []);
  });

  test("the range is what the window draws", () => {
    const a = [{ t: 0, value: -5 }, { t: 100, value: 1 }, { t: 600, value: 3 }, { t: 900, value: 50 }];
    const b = [{ t: 500, value: null }, { t: 700, value: -2 }];
    // -5 was replaced before the window (200 to 800) starts; 50 comes after it ends.
    assert.deepEqual(visibleRange([a, b], 200, 800), { min: -2, max: 3 });
    assert.equal(visibleRange([[], [{ t: 0, value: null }]], 0, 10), null);
  });

  test("the axis takes round ticks around what it shows, and room around a flat line", () => {
    const cases = [
      [{ min: 0, max: 1 }, { min: 0, max: 1, step: 0.2 }],
      [{ min: 0, max: 267 }, { min: 0, max: 300, step: 100 }],
      [{ min: -0.75, max: 0.5 }, { min: -1, max: 0.5, step: 0.5 }],
      [{ min: 3, max: 3 }, { min: 2.6, max: 3.4, step: 0.2 }],
      [{ min: 0, max: 0 }, { min: -1, max: 1, step: 0.5 }],
      [null, { min: 0, max: 1, step: 0.2 }],
    ];
    for (const [range, expected] of cases) {
      const scale = niceScale(range);
      assert.deepEqual({ min: scale.min, max: scale.max, step: scale.step }, expected,
        JSON.stringify(range));
      assert.equal(scale.ticks[0], scale.min);
      assert.equal(scale.ticks.at(-1), scale.max);
      assert.ok(scale.ticks.length >= 3 && scale.ticks.length <= 11, JSON.stringify(scale.ticks));
    }
  });

  test("lanes share the plot evenly, top first, with a gap between", () => {
    assert.deepEqual(cutLanes(10, 210, 1), [{ top: 10, bottom: 210 }]);
    assert.deepEqual(cutLanes(10, 210, 2, 10), [{ top: 10, bottom: 105 }, { top: 115, bottom: 210 }]);
    const many = cutLanes(0, 30, 6, 10);
    assert.equal(many.length, 6);
    for (const lane of many) assert.ok(lane.bottom - lane.top >= 1, JSON.stringify(lane));
  });

  test("values read as numbers of a sensible length", () => {
    const cases = [[0.5, "0.5"], [267, "267"], [1 / 3, "0.3333"], [-1234.5678, "-1235"],
      [0.00001234, "1.23e-5"], [0, "0"], [2.5e12, "2.50e+12"]];
    for (const [value, shown] of cases) assert.equal(formatNumber(value), shown, String(value));
    assert.equal(formatSample({ type: "boolean", value: false }), "false");
    assert.equal(formatSample(undefined), "—");
  });

  test("the kept choice survives only as a list of keys", () => {
    assert.deepEqual(readChoice(writeChoice(["/robot/a", "/b"])), ["/robot/a", "/b"]);
    assert.equal(readChoice(null), null, "nothing kept: the panel chooses");
    assert.deepEqual(readChoice(writeChoice([])), [], "an empty choice is a choice");
    for (const bad of ["{", "[]", '{"keys": 3}', '"x"']) assert.equal(readChoice(bad), null, bad);
    const many = Array.from({ length: 10 }, (_, i) => `/robot/k${i}`);
    assert.equal(readChoice(writeChoice([...many, "/robot/k0", "no slash", 5])).length, MAX_SERIES);
    assert.deepEqual(readChoice('{"keys": ["/a", "/a", 5, "b"]}'), ["/a"]);
  });
});
