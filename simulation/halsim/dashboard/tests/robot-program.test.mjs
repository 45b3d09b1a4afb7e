// The dashboard in Debian's chromium against robot programs of one's own on the host library:
// the example robot (examples/robot/) started with no option, so with the default extensions,
// and the tests' robot program (halsim/tests/robot/) where a hook throws or blocks, or nothing
// drives it.
// The console, the telemetry chart, the robot code light and what the robot program sees.

import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

import { openPage, requireEnv, setEntryFromPython, startHost, waitUntil } from "./host.mjs";
import { SERIES_COLOURS } from "../telemetry.js";
import { chartLayout } from "../telemetry-panel.js";

const LAUNCH_ARGS = ["--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const TEST_TIMEOUT = { timeout: 60000 };
const CONTROL = "/sim/DS_CONTROL/";
const ROBOT = "/halsim/ds/";

let host;
let browser;
let context;
let page;
const problems = [];

before(async () => {
  // No extension given: the example robot loads those beside the host library.
  host = await startHost({ program: requireEnv("EXAMPLE_ROBOT"), extensions: [] });
  browser = await chromium.launch({ executablePath: requireEnv("CHROMIUM"), args: LAUNCH_ARGS,
    timeout: 30000 });
  context = await browser.newContext({ viewport: { width: 1366, height: 1000 } });
  page = await openPage(await context.newPage(), host.url, problems);
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// The console's lines as shown: [{stream, text}] of those not filtered out.
async function consoleLines(on = page) {
  return on.$$eval("#console-lines .console-line:not([hidden])", (lines) =>
    lines.map((line) => ({ stream: line.dataset.stream, text: line.textContent })));
}

async function consoleHas(text, stream = "out", on = page) {
  await waitUntil(`the console shows ${JSON.stringify(text)}`, async () =>
    (await consoleLines(on)).some((line) => line.stream === stream && line.text.includes(text)));
}

// The colour drawn on the telemetry chart `backMs` before its end at the height of `value`, in
// the chart's lane `lane` (the first, or the only one).
async function chartColourAt(value, backMs, lane = 0) {
  return page.evaluate(([value, backMs, layout, lane]) => {
    const canvas = document.getElementById("telemetry-chart");
    const { top, bottom, min, max } = JSON.parse(canvas.dataset.lanes)[lane];
    const x = layout.right - (backMs / 30000) * (layout.right - layout.left);
    const y = bottom - ((value - min) / (max - min)) * (bottom - top);
    const ratio = canvas.width / canvas.clientWidth;
    const [r, g, b] = canvas.getContext("2d")
      .getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data;
    return "#" + [r, g, b].map((c) => c.toString(16).padStart(2, "0")).join("");
  }, [value, backMs, await page.evaluate(() => {
    const canvas = document.getElementById("telemetry-chart");
    return { width: canvas.clientWidth, height: canvas.clientHeight };
  }).then(({ width, height }) => chartLayout(width, height)), lane]);
}

async function seriesKeys() {
  return page.$$eval("#telemetry-series li", (items) => items.map((item) => item.dataset.key));
}

describe("a robot program of one's own", () => {
  test("its view, code light and title show from its start, and follow an enable", TEST_TIMEOUT, async () => {
    await waitUntil("the code light is on", async () =>
      (await page.getAttribute("#robot-code", "data-state")) === "running");
    assert.equal(await page.isVisible("#no-driver-station"), false);
    assert.equal(await page.title(), "Disabled · Teleoperated — Driver Station");
    await page.click("#enable");
    await host.waitForValue(ROBOT + "enabled", true);
    await waitUntil("the robot card shows it enabled", async () =>
      (await page.textContent("#robot-state")).trim() === "Enabled");
    await waitUntil("the title follows", async () =>
      (await page.title()) === "Enabled · Teleoperated — Driver Station");
    await waitUntil("the match time runs", async () =>
      parseFloat(await page.textContent("#robot-match-time")) > 0.2);
    // What the robot reads of joystick 0, set by another client, shows in its slot.
    await setEntryFromPython(host.wsUrl, CONTROL + "joystick/0/axes", [0, -0.5], "double[]");
    await waitUntil("joystick 0's axis 1 shows", async () =>
      (await page.getAttribute('#joystick-0 .axis[data-index="1"]', "data-value")) === "-0.5");
  });

  test("the console shows its lines as they come, standard error marked", TEST_TIMEOUT, async () => {
    await consoleHas("robot: ready (red 1)");
    await consoleHas("robot: teleoperated (red 1)");
    await consoleHas("example_robot: loaded 2 default extensions", "err");
    const box = page.locator("#console-lines .console-line[data-stream=\"err\"]").first();
    assert.notEqual(await box.evaluate((line) => getComputedStyle(line).borderLeftColor),
      "rgba(0, 0, 0, 0)", "standard error is marked");
    // It follows the end.
    const atEnd = () => page.$eval("#console-lines",
      (list) => list.scrollHeight - list.scrollTop - list.clientHeight < 24);
    assert.equal(await atEnd(), true);

    // The filter shows only what holds its text; notes and the rest come back without it.
    await page.fill("#console-filter", "TELEOP");
    await waitUntil("only matching lines show", async () => {
      const lines = await consoleLines();
      return lines.length > 0 && lines.every((line) => /teleop/i.test(line.text));
    });
    await page.fill("#console-filter", "");

    // Clear empties the view only: the next line still comes.
    // Only a line printed since may show: the robot prints one every 100 teleoperated periods.
    await page.click("#console-clear");
    assert.equal((await consoleLines()).some((line) => /ready|teleoperated \(/.test(line.text)),
      false);
    await page.click("#disable");
    await consoleHas("robot: disabled (red 1)");
    assert.equal((await consoleLines()).some((line) => line.text.includes("ready")), false);
  });

  test("scrolled up, the console stays where it is until told to follow", TEST_TIMEOUT, async () => {
    // Enough lines to scroll: each enable and disable prints one.
    const scrolls = () => page.$eval("#console-lines",
      (list) => list.scrollHeight > list.clientHeight + 40);
    for (let i = 0; i < 100 && !(await scrolls()); i++) {
      await page.click("#enable");
      await host.waitForValue(ROBOT + "enabled", true);
      await page.click("#disable");
      await host.waitForValue(ROBOT + "enabled", false);
      await consoleHas("robot: disabled (red 1)");
    }
    await waitUntil("the console scrolls", scrolls);
    await page.$eval("#console-lines", (list) => list.scrollTo(0, 0));
    await page.waitForSelector("#console-follow:not([hidden])");
    await page.click("#enable");
    await consoleHas("robot: teleoperated (red 1)");
    assert.equal(await page.$eval("#console-lines", (list) => list.scrollTop), 0);
    await page.click("#console-follow");
    await waitUntil("it is at the end again", () => page.$eval("#console-lines",
      (list) => list.scrollHeight - list.scrollTop - list.clientHeight < 24));
    assert.equal(await page.isVisible("#console-follow"), false);
  });

  test("the telemetry chart draws a /robot/ value live, with its current value", TEST_TIMEOUT, async () => {
    // Nothing chosen yet: the robot's own entries show by themselves.
    await waitUntil("speed is charted", async () => (await seriesKeys()).includes("/robot/speed"));
    await page.click("#enable");
    await host.waitForValue(ROBOT + "enabled", true);
    await setEntryFromPython(host.wsUrl, CONTROL + "joystick/0/axes", [0, -0.75], "double[]");
    await host.waitForValue("/robot/speed", 0.75);
    const chip = page.locator('#telemetry-series li[data-key="/robot/speed"]');
    await waitUntil("its value shows", async () =>
      (await chip.locator(".series-value").textContent()) === "0.75");
    const colour = SERIES_COLOURS[(await seriesKeys()).indexOf("/robot/speed")];
    // The line holds 0.75 at the chart's end, on an axis that shows it.
    await waitUntil("the line is drawn at 0.75", async () =>
      (await chartColourAt(0.75, 300)) === colour);
    const { min, max } = await page.$eval("#telemetry-chart", (canvas) => canvas.dataset);
    assert.ok(Number(min) <= 0.75 && Number(max) >= 0.75 && Number(max) - Number(min) <= 200,
      `axis ${min} to ${max}`);

    // Paused, the chart stands still while values go on arriving; resumed, it moves on.
    await page.click("#telemetry-pause");
    assert.equal(await page.getAttribute("#telemetry-pause", "aria-pressed"), "true");
    const end = await page.$eval("#telemetry-chart", (canvas) => Number(canvas.dataset.end));
    await sleep(300);
    assert.equal(await page.$eval("#telemetry-chart", (canvas) => Number(canvas.dataset.end)), end);
    await page.click("#telemetry-pause");
    await waitUntil("the chart moves on", async () =>
      (await page.$eval("#telemetry-chart", (canvas) => Number(canvas.dataset.end))) > end);
    await setEntryFromPython(host.wsUrl, CONTROL + "joystick/0/axes", [], "double[]");
  });

  test("any number or boolean can be charted, and the choice survives a reload", TEST_TIMEOUT, async () => {
    await page.click("#enable");
    await page.click('#telemetry-series button[data-key="/robot/speed"]');
    // The list is drawn anew at the next frame.
    await waitUntil("speed is taken off", async () =>
      !(await seriesKeys()).includes("/robot/speed"));
    // The picker offers the robot's entries first, then every other one.
    await page.focus("#telemetry-add");
    const offered = () => page.$$eval("#telemetry-add option", (options) =>
      options.map((option) => option.value).filter((value) => value !== ""));
    await waitUntil("other entries are offered", async () =>
      (await offered()).includes(ROBOT + "match_time"));
    const groups = await page.$$eval("#telemetry-add optgroup", (found) => found.map((g) => g.label));
    assert.deepEqual(groups, ["The robot's telemetry (/robot/)", "Other entries"]);
    assert.equal((await offered())[0], "/robot/speed");
    await page.selectOption("#telemetry-add", ROBOT + "match_time");
    await waitUntil("the match time is charted", async () =>
      (await seriesKeys()).includes(ROBOT + "match_time"));
    const chosen = await seriesKeys();
    await waitUntil("the match time's value shows", async () => Number(await page.textContent(
      `#telemetry-series li[data-key="${ROBOT}match_time"] .series-value`)) > 0);

    await page.reload();
    await page.waitForSelector('#connection[data-state="open"]');
    await waitUntil("the same series come back", async () =>
      JSON.stringify(await seriesKeys()) === JSON.stringify(chosen));
    await page.click("#disable");
    assert.deepEqual(problems, []);
  });

  test("with axes of their own, a small value beside a counter draws at its height", TEST_TIMEOUT, async () => {
    for (const key of ["/robot/speed", "/robot/teleop_periods"]) {
      if ((await seriesKeys()).includes(key)) continue;
      await page.focus("#telemetry-add");
      await waitUntil(`${key} is offered`, () =>
        page.$(`#telemetry-add option[value="${key}"]`));
      await page.selectOption("#telemetry-add", key);
      await waitUntil(`${key} is charted`, async () => (await seriesKeys()).includes(key));
    }
    await page.click("#enable");
    await setEntryFromPython(host.wsUrl, CONTROL + "joystick/0/axes", [0, -0.5], "double[]");
    await host.waitForValue("/robot/speed", 0.5);
    await waitUntil("the counter is far past the speed", async () =>
      (await host.value("/robot/teleop_periods")) > 50);
    await page.click("#telemetry-lanes");
    assert.equal(await page.getAttribute("#telemetry-lanes", "aria-pressed"), "true");
    const keys = await seriesKeys();
    const speed = keys.indexOf("/robot/speed");
    const lanes = async () =>
      JSON.parse(await page.$eval("#telemetry-chart", (canvas) => canvas.dataset.lanes));
    await waitUntil("each series has a lane", async () => (await lanes()).length === keys.length);
    // The speed's own axis fits it, however far the counter beside it has gone.
    const { min, max } = (await lanes())[speed];
    assert.ok(min <= 0.5 && max >= 0.5 && max - min <= 2, `speed's axis ${min} to ${max}`);
    await waitUntil("the speed is drawn at 0.5 in its lane", async () =>
      (await chartColourAt(0.5, 300, speed)) === SERIES_COLOURS[speed]);

    await page.reload();
    await page.waitForSelector('#connection[data-state="open"]');
    assert.equal(await page.getAttribute("#telemetry-lanes", "aria-pressed"), "true");
    await page.click("#telemetry-lanes");
    await waitUntil("one axis again", async () => (await lanes()).length === 1);
    await setEntryFromPython(host.wsUrl, CONTROL + "joystick/0/axes", [], "double[]");
    await page.click("#disable");
  });

  test("the e-stop notice goes once the e-stop is cleared", TEST_TIMEOUT, async () => {
    await page.click("#estop");
    await host.waitForValue(ROBOT + "estop", true);
    await page.click("#enable");
    await waitUntil("the page says why it does not enable", async () =>
      /E-stopped/.test(await page.textContent("#notice")));
    await page.click("#estop-clear");
    await waitUntil("the notice is gone", async () => (await page.textContent("#notice")) === "");
    await page.click("#enable");
    await host.waitForValue(ROBOT + "enabled", true);
    assert.equal(await page.textContent("#notice"), "");
    await page.click("#disable");
  });
});

describe("programs whose code stops, or that nothing drives", () => {
  test("a hook that throws turns the code light off and says why in the console", TEST_TIMEOUT, async () => {
    const throwing = await startHost({ program: requireEnv("TEST_ROBOT"), extensions: [],
      env: { HALSIM_TEST_ROBOT: "throw" } });
    try {
      const other = await openPage(await context.newPage(), throwing.url, problems);
      await waitUntil("the code light is on", async () =>
        (await other.getAttribute("#robot-code", "data-state")) === "running");
      await other.click("#enable");
      await waitUntil("the code light is off", async () =>
        (await other.getAttribute("#robot-code", "data-state")) === "stopped");
      assert.equal((await other.textContent("#robot-code-text")).trim(), "No robot code");
      await consoleHas("the robot program stopped: TeleopPeriodic threw std::runtime_error: " +
        "no motors", "err", other);
      await other.close();
    } finally {
      await throwing.stop();
    }
  });

  test("a hook that does not return turns the code light amber, naming it, and counts the periods it skipped", TEST_TIMEOUT, async () => {
    const directory = await mkdtemp(path.join(tmpdir(), "dashboard-block-"));
    const release = path.join(directory, "release");
    const blocking = await startHost({ program: requireEnv("TEST_ROBOT"), extensions: [],
      env: { HALSIM_TEST_ROBOT: "block", HALSIM_TEST_RELEASE: release } });
    try {
      const other = await openPage(await context.newPage(), blocking.url, problems);
      await waitUntil("no period is skipped yet", async () =>
        (await other.textContent("#robot-skipped")) === "0");
      await other.click("#enable");
      await waitUntil("the code light says the code is stuck", async () =>
        (await other.getAttribute("#robot-code", "data-state")) === "stuck");
      assert.equal((await other.textContent("#robot-code-text")).trim(), "Robot code stuck");
      assert.match(await other.getAttribute("#robot-code", "title"), /^TeleopInit has run/);
      await writeFile(release, "");
      await waitUntil("the code light is green again", async () =>
        (await other.getAttribute("#robot-code", "data-state")) === "running");
      // The second and more that the hook held the robot skipped its periods.
      await waitUntil("the periods skipped are shown", async () =>
        Number(await other.textContent("#robot-skipped")) >= 40);
      assert.equal(await other.getAttribute("#robot-skipped", "data-skipped"), "true");
      await other.click("#disable");
      await other.close();
    } finally {
      await blocking.stop();
      await rm(directory, { recursive: true, force: true });
    }
  });

  test("a program that publishes 20,000 entries leaves the page usable, its rows in order", TEST_TIMEOUT, async () => {
    const many = await startHost({ program: requireEnv("TEST_ROBOT"), extensions: [],
      env: { HALSIM_TEST_ROBOT: "many" } });
    try {
      const other = await openPage(await context.newPage(), many.url, problems);
      const keys = () => other.$$eval("#entry-rows tr", (rows) => rows.map((row) => row.entryKey));
      await waitUntil("the table holds every entry", async () =>
        (await other.$$eval("#entry-rows tr", (rows) => rows.length)) >= 20000);
      const shown = await keys();
      assert.equal(shown.filter((key) => key.startsWith("/robot/many/")).length, 20000);
      assert.deepEqual(shown, [...shown].sort(), "the rows are sorted by key");
      await other.click("#enable");
      await waitUntil("the robot card shows it enabled", async () =>
        (await other.textContent("#robot-state")).trim() === "Enabled");
      await other.close();
    } finally {
      await many.stop();
    }
  });

  test("without a driver-station extension the page says nothing drives the robot", TEST_TIMEOUT, async () => {
    const undriven = await startHost({ program: requireEnv("TEST_ROBOT"), extensions: [],
      args: ["--no-default-extensions"] });
    try {
      const other = await openPage(await context.newPage(), undriven.url, problems);
      await other.waitForSelector("#no-driver-station:not([hidden])");
      assert.match(await other.textContent("#no-driver-station"),
        /No driver-station extension: nothing drives this robot/);
      assert.equal(await other.isDisabled("#enable"), true);
      assert.equal(await other.getAttribute("#enable", "aria-pressed"), "false");
      // The robot program still shows what it sees, and its console.
      await waitUntil("the robot card shows it disabled", async () =>
        (await other.textContent("#robot-state")).trim() === "Disabled");
      await consoleHas("warning: no driver-station extension", "err", other);
      await other.close();
    } finally {
      await undriven.stop();
    }
    assert.deepEqual(problems, []);
  });
});
