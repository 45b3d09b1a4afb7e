// The page's conversions and counters, without a browser (the joysticks' are in
// joysticks.test.mjs).

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { describeClock, formatClockTime, HostTime } from "../clock-panel.js";
import { MAX_RETRY_MS, retryDelay } from "../connection.js";
import {
  decodeEntry,
  describeDsAttached,
  describeMatch,
  describeMode,
  describeStation,
  encodeBatch,
  encodeSet,
  formatCountdown,
  formatMatchTime,
  formatValue,
  hostRestarted,
  isReadOnly,
  Keys,
  parseInput,
  RateMeter,
  titleText,
} from "../entries.js";
import { gameMessageError } from "../field-panel.js";
import { ChordState, shortcutAction } from "../hotkeys.js";
import { buildBands, timelineLayout, TimelineModel, xOf } from "../timeline.js";
import { PageWill, WILL_ANSWER_MS, WILL_KEEPALIVE_MS, willEntries, WillKeeper } from "../will.js";

describe("wire values", () => {
  test("entries decode by their type; mismatched ones are dropped", () => {
    const cases = [
      [{ key: "/a", type: "boolean", value: true }, { type: "boolean", value: true }],
      [{ key: "/a", type: "double", value: 2.5 }, { type: "double", value: 2.5 }],
      [{ key: "/a", type: "double", value: "NaN" }, { type: "double", value: NaN }],
      [{ key: "/a", type: "double", value: "-Infinity" }, { type: "double", value: -Infinity }],
      [{ key: "/a", type: "string", value: "<b>x</b>" }, { type: "string", value: "<b>x</b>" }],
      [{ key: "/a", type: "double", value: "12" }, null],
      [{ key: "/a", type: "boolean", value: 1 }, null],
      [{ key: "/a", type: "raw", value: "x" }, null],
      [{ key: "/a", type: "boolean[]", value: [true, false] }, { type: "boolean[]", value: [true, false] }],
      [{ key: "/a", type: "double[]", value: [1.5, "NaN", "Infinity", "-Infinity"] },
        { type: "double[]", value: [1.5, NaN, Infinity, -Infinity] }],
      [{ key: "/a", type: "string[]", value: ["<b>", ""] }, { type: "string[]", value: ["<b>", ""] }],
      [{ key: "/a", type: "double[]", value: [] }, { type: "double[]", value: [] }],
      [{ key: "/a", type: "double[]", value: [1, "2"] }, null],
      [{ key: "/a", type: "boolean[]", value: [true, 0] }, null],
      [{ key: "/a", type: "string[]", value: "x" }, null],
      [{ key: "/a", type: "double[]", value: [null] }, null],
      [{ type: "boolean", value: true }, null],
      [null, null],
    ];
    for (const [entry, expected] of cases) {
      assert.deepEqual(decodeEntry(entry), expected, JSON.stringify(entry));
    }
  });

  test("non-finite doubles are sent by name, with their type", () => {
    assert.deepEqual(encodeSet("/a", "double", Infinity),
      { op: "set", key: "/a", type: "double", value: "Infinity" });
    assert.deepEqual(encodeSet("/a", "double", NaN),
      { op: "set", key: "/a", type: "double", value: "NaN" });
    assert.deepEqual(encodeSet("/a", "double", 7),
      { op: "set", key: "/a", type: "double", value: 7 });
    assert.deepEqual(encodeSet("/a", "boolean", false),
      { op: "set", key: "/a", type: "boolean", value: false });
    assert.deepEqual(encodeSet("/a", "double[]", [1, NaN, -Infinity]),
      { op: "set", key: "/a", type: "double[]", value: [1, "NaN", "-Infinity"] });
    assert.deepEqual(encodeSet("/a", "string[]", ["NaN"]),
      { op: "set", key: "/a", type: "string[]", value: ["NaN"] });
  });

  test("a batch carries each entry with its type, non-finite doubles by name", () => {
    assert.deepEqual(encodeBatch([
      { key: "/a", type: "double[]", value: [0.5, NaN] },
      { key: "/b", type: "boolean[]", value: [true] },
      { key: "/c", type: "string", value: "x" },
    ]), { op: "set", entries: [
      { key: "/a", type: "double[]", value: [0.5, "NaN"] },
      { key: "/b", type: "boolean[]", value: [true] },
      { key: "/c", type: "string", value: "x" },
    ] });
  });

  test("arrays are typed as JSON text and shown the same way", () => {
    const cases = [
      ["double[]", "[1, 2.5, \"NaN\", \"-Infinity\"]", { value: [1, 2.5, NaN, -Infinity] }],
      ["double[]", " [] ", { value: [] }],
      ["boolean[]", "[true,false]", { value: [true, false] }],
      ["string[]", "[\"a b\", \"\"]", { value: ["a b", ""] }],
      ["double[]", "[1e999]", { error: 'expected a JSON array of numbers, "NaN", "Infinity" or "-Infinity"' }],
      ["double[]", "[\"1\"]", { error: 'expected a JSON array of numbers, "NaN", "Infinity" or "-Infinity"' }],
      ["double[]", "1, 2", { error: 'expected a JSON array of numbers, "NaN", "Infinity" or "-Infinity"' }],
      ["boolean[]", "[1]", { error: "expected a JSON array of true and false" }],
      ["string[]", "{\"a\": 1}", { error: "expected a JSON array of strings" }],
      ["string[]", "[", { error: "expected a JSON array of strings" }],
    ];
    for (const [type, text, expected] of cases) {
      assert.deepEqual(parseInput(type, text), expected, `${type} ${text}`);
    }
    for (const [type, value] of [
      ["double[]", [0, -1e-7, NaN, Infinity, -Infinity]],
      ["boolean[]", [false, true]],
      ["string[]", ["<b>\"q\"</b>", ""]],
      ["double[]", []],
    ]) {
      assert.deepEqual(parseInput(type, formatValue(type, value)), { value }, type);
    }
    assert.equal(formatValue("double[]", [1, NaN]), '[1,"NaN"]');
  });

  test("the host's own prefix is read-only", () => {
    assert.equal(isReadOnly("/halsim/ds/enabled"), true);
    assert.equal(isReadOnly("/sim/DS_CONTROL/mode/enabled?"), false);
    assert.equal(isReadOnly("/halsimx/a"), false);
    assert.equal(isReadOnly("/sim/CLOCK/now_ms"), true);
    assert.equal(isReadOnly("/sim/CLOCK/rate"), false);
  });

  test("typed input parses by the entry's type", () => {
    const cases = [
      ["double", " 20 ", { value: 20 }],
      ["double", "-1.5e3", { value: -1500 }],
      ["double", ".5", { value: 0.5 }],
      ["double", "Infinity", { value: Infinity }],
      ["double", "", { error: "expected a number" }],
      ["double", "fast", { error: "expected a number" }],
      ["double", "0x10", { error: "expected a number" }],
      ["double", "1e", { error: "expected a number" }],
      ["boolean", "true", { value: true }],
      ["boolean", "False", { error: "expected true or false" }],
      ["string", " spaced <b> ", { value: " spaced <b> " }],
    ];
    for (const [type, text, expected] of cases) {
      const parsed = parseInput(type, text);
      if (Number.isNaN(expected.value)) assert.ok(Number.isNaN(parsed.value));
      else assert.deepEqual(parsed, expected, `${type} ${JSON.stringify(text)}`);
    }
    assert.ok(Number.isNaN(parseInput("double", "NaN").value));
  });

  test("values format back to what parses again", () => {
    for (const value of [0, 50, 2.5, -1e-7, 1e21, NaN, Infinity, -Infinity]) {
      const parsed = parseInput("double", formatValue("double", value)).value;
      assert.ok(Object.is(parsed, value), String(value));
    }
  });
});

describe("what the robot sees", () => {
  test("alliance station ids name colour and station", () => {
    const cases = [
      [0, { red: true, station: 1 }],
      [2, { red: true, station: 3 }],
      [3, { red: false, station: 1 }],
      [5, { red: false, station: 3 }],
      [6, null],
      [-1, null],
      [1.5, null],
      [undefined, null],
    ];
    for (const [id, expected] of cases) assert.deepEqual(describeStation(id), expected, String(id));
  });

  test("mode follows the autonomous and test flags", () => {
    assert.equal(describeMode(false, false), "Teleoperated");
    assert.equal(describeMode(true, false), "Autonomous");
    assert.equal(describeMode(false, true), "Test");
    assert.equal(describeMode(undefined, false), null);
  });

  test("match time shows in seconds", () => {
    assert.equal(formatMatchTime(15020), "15.0 s");
    assert.equal(formatMatchTime(0), "0.0 s");
    assert.equal(formatMatchTime(undefined), null);
    assert.equal(formatMatchTime(NaN), null);
  });
});

describe("what the page says", () => {
  test("the title tells the state", () => {
    const cases = [
      [{ connected: true, enabled: true, estop: false, mode: "Teleoperated" },
        "Enabled · Teleoperated — Driver Station"],
      [{ connected: true, enabled: false, estop: false, mode: "Autonomous" },
        "Disabled · Autonomous — Driver Station"],
      [{ connected: true, enabled: false, estop: true, mode: "Test" },
        "E-stopped · Test — Driver Station"],
      [{ connected: true, enabled: true, estop: false, mode: "Autonomous",
        phase: "autonomous", remaining: 12.2 }, "Enabled · Autonomous · 0:13 — Driver Station"],
      [{ connected: true, enabled: false, estop: false, mode: "Teleoperated",
        phase: "done", remaining: 0 }, "Disabled · Teleoperated — Driver Station"],
      [{ connected: false, enabled: true, estop: false, mode: "Teleoperated" },
        "Disconnected — Driver Station"],
      [{ connected: true }, "Driver Station"],
    ];
    for (const [state, title] of cases) assert.equal(titleText(state), title, JSON.stringify(state));
  });

  test("the countdown rounds up to whole seconds", () => {
    const cases = [[135, "2:15"], [0.2, "0:01"], [0, "0:00"], [-3, "0:00"], [59.5, "1:00"],
      [600, "10:00"], [NaN, null], [undefined, null]];
    for (const [seconds, text] of cases) assert.equal(formatCountdown(seconds), text, String(seconds));
  });

  test("DS attached says why it is false", () => {
    assert.equal(describeDsAttached(true, true), "Yes");
    assert.equal(describeDsAttached(false, true), "No — no driver-station command yet");
    assert.equal(describeDsAttached(false, undefined), "No — no driver-station command yet");
    assert.equal(describeDsAttached(false, false), "No (detached)");
    assert.equal(describeDsAttached(undefined, true), null);
  });

  test("the match is named by type, number and replay", () => {
    const cases = [
      [["qualification", 12, 0], "Qualification 12"],
      [["elimination", 3, 2], "Elimination 3, replay 2"],
      [["none", 0, 0], "No match"],
      [["practice", undefined, undefined], "Practice"],
      [["finals", 1, 0], "finals 1"],
      [[undefined, 1, 1], null],
    ];
    for (const [args, text] of cases) assert.equal(describeMatch(...args), text, JSON.stringify(args));
  });

  test("a game message holds at most 64 bytes", () => {
    assert.equal(gameMessageError("L".repeat(64)), undefined);
    assert.equal(gameMessageError("L".repeat(65)), "at most 64 bytes (this is 65)");
    assert.equal(gameMessageError("é".repeat(33)), "at most 64 bytes (this is 66)");
  });

  test("a host restart shows in the robot's new-data count", () => {
    const count = (value) => new Map([[Keys.robotNewData, { type: "double", value }]]);
    const cases = [
      [count(500), count(20), true, "count went down"],
      [count(500), new Map(), true, "count gone"],
      [count(500), count(700), false, "count grew"],
      [count(500), count(500), false, "count unchanged"],
      [new Map(), count(3), false, "nothing seen before"],
    ];
    for (const [before, after, restarted, what] of cases) {
      assert.equal(hostRestarted(before, after), restarted, what);
    }
  });
});

describe("hotkeys", () => {
  test("Enter and Escape disable, Space e-stops", () => {
    const cases = [
      [{ key: "Enter", code: "Enter" }, "disable"],
      [{ key: "Enter", code: "NumpadEnter" }, "disable"],
      [{ key: "Escape", code: "Escape" }, "disable"],
      [{ key: " ", code: "Space" }, "estop"],
      [{ key: "a", code: "KeyA" }, null],
      [{ key: "[", code: "BracketLeft" }, null],
    ];
    for (const [event, action] of cases) assert.equal(shortcutAction(event), action, event.code);
  });

  test("[ ] and \\ held together enable once per chord", () => {
    const chord = new ChordState();
    assert.equal(chord.down("BracketLeft"), false);
    assert.equal(chord.down("BracketRight"), false);
    assert.equal(chord.down("KeyA"), false);
    assert.equal(chord.down("Backslash"), true);
    assert.equal(chord.down("Backslash"), false, "a key repeat is no new chord");
    chord.up("BracketRight");
    assert.equal(chord.down("Backslash"), false);
    assert.equal(chord.down("BracketRight"), true, "the chord again, in another order");
    chord.clear();
    assert.equal(chord.down("BracketLeft"), false);
    assert.equal(chord.down("Backslash"), false, "keys held before a Clear are forgotten");
    assert.equal(chord.isChordKey("Backslash"), true);
    assert.equal(chord.isChordKey("Enter"), false);
  });
});

describe("timeline", () => {
  test("bands cover each value's time inside the window", () => {
    const samples = [
      { t: 0, value: false },
      { t: 100, value: true },
      { t: 300, value: true },
      { t: 400, value: undefined },
      { t: 500, value: false },
    ];
    assert.deepEqual(buildBands(samples, 50, 600), [
      { from: 50, to: 100, value: false },
      { from: 100, to: 400, value: true },
      { from: 500, to: 600, value: false },
    ]);
    assert.deepEqual(buildBands(samples, 150, 350), [{ from: 150, to: 350, value: true }]);
    assert.deepEqual(buildBands(samples, 700, 800), [{ from: 700, to: 800, value: false }]);
    assert.deepEqual(buildBands([], 0, 10), []);
  });

  test("the model records changes, forgets on disconnect and trims old samples", () => {
    const model = new TimelineModel(1000);
    model.record("enabled", 0, false);
    model.record("enabled", 100, false);
    model.record("enabled", 200, true);
    model.record("estop", 0, false);
    model.forget(600);
    model.record("enabled", 700, true);
    assert.deepEqual(model.bands("enabled", 0, 800), [
      { from: 0, to: 200, value: false },
      { from: 200, to: 600, value: true },
      { from: 700, to: 800, value: true },
    ]);
    model.trim(1500);
    assert.deepEqual(model.bands("enabled", 500, 1500), [
      { from: 500, to: 600, value: true },
      { from: 700, to: 1500, value: true },
    ]);
    assert.deepEqual(model.bands("estop", 500, 1500), [{ from: 500, to: 600, value: false }]);
  });

  test("match time is thinned while it climbs; a jump back is kept", () => {
    const model = new TimelineModel();
    for (let t = 0; t <= 200; t += 20) model.recordLevel(t, t);
    model.recordLevel(210, 0);
    model.recordLevel(220, 20);
    assert.deepEqual(model.levels().map((level) => level.t), [0, 100, 200, 210]);
    assert.equal(model.levels().at(-1).value, 0);
  });

  test("times map onto the plot from its left edge (window start) to its right (now)", () => {
    const layout = timelineLayout(800, 170);
    assert.equal(xOf(1000, 181000, 180000, layout), layout.left);
    assert.equal(xOf(181000, 181000, 180000, layout), layout.right);
    assert.ok(layout.level.top > layout.rows.phase.top + layout.rows.phase.height);
    assert.ok(layout.axisTop > layout.level.top);
  });
});

describe("new-data rate", () => {
  test("counts per second over the window", () => {
    const meter = new RateMeter(2000);
    assert.equal(meter.rate(0), null);
    for (let t = 0; t <= 1000; t += 20) meter.add(t / 20, t);
    assert.equal(meter.rate(1000), 50);
  });

  test("old samples leave the window", () => {
    const meter = new RateMeter(2000);
    for (let t = 0; t <= 1000; t += 100) meter.add(t / 100, t);  // 10 per second
    for (let t = 1100; t <= 4000; t += 100) meter.add(10 + (t - 1000) / 20, t);  // 50 per second
    assert.equal(meter.rate(4000), 50);
  });

  test("a count that stops reads 0, one that goes down starts over", () => {
    const meter = new RateMeter(2000);
    meter.add(0, 0);
    meter.add(50, 1000);
    assert.equal(meter.rate(1000), 50);
    assert.equal(meter.rate(2500), 0);
    meter.add(3, 2600);
    assert.equal(meter.rate(2600), null);
    meter.add(13, 2800);
    assert.equal(meter.rate(2800), 50);
  });
});

test("reconnect delays double up to a bound", () => {
  const delays = Array.from({ length: 12 }, (_, attempt) => retryDelay(attempt));
  for (let i = 1; i < delays.length; i++) assert.ok(delays[i] >= delays[i - 1]);
  assert.ok(delays[0] > 0 && delays[0] <= 500);
  assert.equal(delays.at(-1), MAX_RETRY_MS);
  assert.equal(retryDelay(1000), MAX_RETRY_MS);
});

describe("the page's will", () => {
  const stick = { axes: [0.5, -1], buttons: [true], povs: [90], name: "Keyboard 1", gamepad: false };

  test("holds nothing while the page holds nothing", () => {
    assert.deepEqual(willEntries(false, []), []);
  });

  test("disables the robot and sets the joysticks it drives neutral in their shape", () => {
    assert.deepEqual(willEntries(true, []), [
      { key: "/sim/DS_CONTROL/mode/enabled?", type: "boolean", value: false },
    ]);
    // A match the page runs is aborted first, which a disable in its pause would not do.
    assert.deepEqual(willEntries(false, [], true), [
      { key: "/sim/MATCH/command", type: "string", value: "abort" },
      { key: "/sim/DS_CONTROL/mode/enabled?", type: "boolean", value: false },
    ]);
    const entries = willEntries(false, [{ slot: 2, state: stick }]);
    assert.deepEqual(entries, [
      { key: "/sim/DS_CONTROL/mode/enabled?", type: "boolean", value: false },
      { key: "/sim/DS_CONTROL/joystick/2/axes", type: "double[]", value: [0, 0] },
      { key: "/sim/DS_CONTROL/joystick/2/buttons", type: "boolean[]", value: [false] },
      { key: "/sim/DS_CONTROL/joystick/2/povs", type: "double[]", value: [-1] },
      { key: "/sim/DS_CONTROL/joystick/2/name", type: "string", value: "Keyboard 1" },
      { key: "/sim/DS_CONTROL/joystick/2/gamepad?", type: "boolean", value: false },
    ]);
  });

  test("is sent when it changes, cleared with no entries, and again after a reconnect", () => {
    const sent = [];
    let open = true;
    const keeper = new WillKeeper((message) => open && sent.push(message) > 0);
    keeper.update(willEntries(true, []));
    keeper.update(willEntries(true, []));
    assert.equal(sent.length, 1);
    assert.equal(sent[0].op, "will");
    assert.equal(sent[0].keepalive_ms, WILL_KEEPALIVE_MS);
    assert.equal(sent[0].answer_ms, WILL_ANSWER_MS);
    keeper.update([]);
    assert.deepEqual(sent[1], { op: "will", entries: [] });
    // Not sent while closed: tried again with the next update.
    keeper.update(willEntries(true, []));
    open = false;
    keeper.reset();
    keeper.update(willEntries(true, [{ slot: 0, state: stick }]));
    assert.equal(sent.length, 3);
    open = true;
    keeper.update(willEntries(true, [{ slot: 0, state: stick }]));
    assert.equal(sent.length, 4);
    // A new connection without a will: a page that holds nothing sends nothing.
    keeper.reset();
    keeper.update([]);
    assert.equal(sent.length, 4);
  });

  // What the page answers for: each case is a series of steps and whether the will disables
  // the robot after each ("abort": and aborts the practice match). A step is "sending enable" (the page is about to send an enable),
  // "enable" (the page sent it, which its store holds at once), "enable answered" (the host's
  // answer to it), "send" (the page is sending a start), "took" or "refused" (the host's
  // answer to it), "lost" (the connection went) or the table's enabled? and phase as
  // {enabled, phase}.
  const cases = [
    { name: "a robot the page enabled, until another disables it",
      steps: [{ enabled: true }, "enable", { enabled: true }, { enabled: false },
        { enabled: true }],
      disables: [false, true, true, false, false] },
    // The match may enable the robot before the answer comes back.
    { name: "a match the page starts, from the sending while it runs",
      steps: ["send", { phase: "autonomous" }, "took", { phase: "pause" },
        { phase: "teleoperated" }, { phase: "done" }, { phase: "autonomous" }],
      disables: ["abort", "abort", "abort", "abort", "abort", false, false] },
    { name: "a start refused, once its answer comes",
      steps: [{ phase: "done" }, "send", "refused", { phase: "autonomous" }],
      disables: [false, "abort", false, false] },
    { name: "a start whose answer the lost connection took",
      steps: ["send", "lost", { phase: "autonomous" }],
      disables: ["abort", false, false] },
    // The will goes before the enable: a connection lost between the two disables the robot.
    { name: "an enable, from before it goes",
      steps: ["sending enable", "enable", "enable answered", { enabled: false }],
      disables: [true, true, true, false] },
    { name: "an enable that the table wrote back, until its answer comes",
      steps: ["sending enable", "enable", { enabled: false }, "enable answered"],
      disables: [true, true, true, false] },
    { name: "an enable whose answer the lost connection took",
      steps: ["sending enable", "lost", { enabled: false }],
      disables: [true, false, false] },
    { name: "a start taken after its match was over",
      steps: [{ phase: "done" }, "send", "took", { phase: "done" }],
      disables: [false, "abort", false, false] },
  ];
  for (const c of cases) {
    test(`covers ${c.name}`, () => {
      let entries = [];
      const will = new PageWill({ update: (given) => { entries = given; }, reset: () => {} });
      const table = { [Keys.enabled]: false, [Keys.practicePhase]: undefined };
      const get = (key) => table[key];
      const disables = c.steps.map((step) => {
        if (step === "sending enable") will.enableSent();
        else if (step === "enable") {
          table[Keys.enabled] = true;
          will.enabled();
        } else if (step === "enable answered") will.enableAnswered();
        else if (step === "send") will.startSent();
        else if (step === "took") will.startAnswered(true);
        else if (step === "refused") will.startAnswered(false);
        else if (step === "lost") will.reset();
        else {
          if ("enabled" in step) table[Keys.enabled] = step.enabled;
          if ("phase" in step) table[Keys.practicePhase] = step.phase;
        }
        will.update(get, []);
        if (entries.length === 0) return false;
        return entries.some(({ key }) => key === Keys.practiceCommand) ? "abort" : true;
      });
      assert.deepEqual(disables, c.disables);
    });
  }
});

describe("host clock", () => {
  test("times and states read as the panel shows them", () => {
    const times = [[0, "0:00.000"], [1234.9, "0:01.234"], [151000, "2:31.000"],
      [-5, "0:00.000"], [undefined, "–:––.–––"], [NaN, "–:––.–––"]];
    for (const [ms, text] of times) assert.equal(formatClockTime(ms), text, String(ms));
    const states = [[undefined, undefined, undefined, false, "No clock table"],
      ["real", false, 1, false, "Real time"], ["manual", true, 1, false, "Paused"],
      ["manual", false, 0, false, "As fast as it goes"],
      ["manual", false, 10, false, "10× real time"],
      // A step runs the clock whether it was paused or running.
      ["manual", true, 1, true, "Stepping"], ["manual", false, 10, true, "Stepping"],
      ["real", false, 1, true, "Real time"]];
    for (const [mode, paused, rate, stepping, text] of states) {
      assert.equal(describeClock(mode, paused, rate, stepping), text, text);
    }
  });

  test("the host's time carries on at the clock's pace between reports, and never goes back", () => {
    const time = new HostTime();
    assert.equal(time.now(5000), 5000, "the page's own time before any report");
    // The first report: the page's scale goes on from where it was, at the host's pace.
    time.report(20000, 6000);
    time.setPace("real", undefined, undefined);
    assert.equal(time.now(6100), 6100);
    // Past half a second of silence the host is taken to have stopped.
    assert.equal(time.now(9000), 6500);
    time.setPace("manual", false, 10);
    time.report(30000, 9000);
    assert.equal(time.now(9050), 16500, "10 s of the host's later, at ten times real time");
    time.setPace("manual", true, 10);
    assert.equal(time.now(9900), 16500, "paused, it stands");
    time.setPace("manual", false, 0);
    time.report(90000, 10000);
    assert.equal(time.now(10400), 76000, "at rate 0 only the reports move it");
    // The host restarted: its time begins again, the page's goes on.
    time.report(0, 11000);
    assert.equal(time.now(11000), 76000);
    time.report(2000, 11100);
    assert.equal(time.now(11100), 78000);
  });
});
