// The dashboard in Debian's chromium against a real halsim-host with the driver-station
// extension. The tests run in order on one page and one host, each bringing the robot into
// the state it starts from through the page itself.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

import {
  deleteEntryFromPython, requireEnv, setEntryFromPython, startHost, waitUntil,
} from "./host.mjs";
import { timelineLayout, ROW_BACKGROUND, ROWS, WINDOW_MS } from "../timeline.js";

const LAUNCH_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const TEST_TIMEOUT = { timeout: 60000 };
const CONTROL = "/sim/DS_CONTROL/";
const MATCH = "/sim/MATCH/";
const ROBOT = "/halsim/ds/";

let host;
let browser;
let page;
const problems = [];  // script errors and console errors, such as policy violations
const sentMessages = [];  // what the page sent on its connections, parsed, in order

before(async () => {
  host = await startHost();
  browser = await chromium.launch({
    executablePath: requireEnv("CHROMIUM"),
    args: LAUNCH_ARGS,
    timeout: 30000,
  });
  page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  page.setDefaultTimeout(10000);
  page.on("websocket", (socket) => socket.on("framesent", ({ payload }) => {
    try {
      sentMessages.push(JSON.parse(payload));
    } catch {
      problems.push(`the page sent a frame that is not JSON: ${payload}`);
    }
  }));
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

async function waitPressed(selector, pressed) {
  await page.waitForSelector(`${selector}[aria-pressed="${pressed}"]`);
}

async function textOf(selector) {
  return (await page.textContent(selector)).trim();
}

// Clears any e-stop, disables, and selects teleoperated, all through the page.
async function prepare() {
  if ((await page.getAttribute("#estop", "aria-pressed")) === "true") {
    await page.click("#estop-clear");
    await host.waitForValue(CONTROL + "mode/estop?", false);
  }
  await page.click("#disable");
  await page.click("#mode-teleop");
  await host.waitForValue(ROBOT + "enabled", false);
  await host.waitForValue(ROBOT + "autonomous", false);
}

async function enable() {
  await page.click("#enable");
  await host.waitForValue(ROBOT + "enabled", true);
}

// The row of the entry table that shows `key`.
function rowOf(key) {
  return page.locator("#entry-rows tr").filter({
    has: page.locator("td.key", { hasText: new RegExp(`^${key.replace(/[?/[\]]/g, "\\$&")}$`) }),
  });
}

async function pageNow() {
  return page.evaluate(() => performance.now());
}

// The colour drawn on the timeline in `row` at page time `t`, as "#rrggbb".
async function timelineColour(row, t) {
  const { width, height } = await page.evaluate(() => {
    const canvas = document.getElementById("timeline");
    return { width: canvas.clientWidth, height: canvas.clientHeight };
  });
  const layout = timelineLayout(width, height);
  const { top, height: rowHeight } = layout.rows[row];
  return page.evaluate(([t, y, layout, span]) => {
    const canvas = document.getElementById("timeline");
    const end = Number(canvas.dataset.end);
    const x = layout.left + ((t - (end - span)) / span) * (layout.right - layout.left);
    const ratio = canvas.width / canvas.clientWidth;
    const [r, g, b] = canvas.getContext("2d")
      .getImageData(Math.round(x * ratio), Math.round(y * ratio), 1, 1).data;
    return "#" + [r, g, b].map((c) => c.toString(16).padStart(2, "0")).join("");
  }, [t, top + rowHeight / 2, layout, WINDOW_MS]);
}

function colourOf(row, value) {
  return ROWS.find((candidate) => candidate.id === row).colours[String(value)];
}

// From now on, every set message that `target` sends, with its time of sending: take() hands
// over those since the last call, restore() stops recording.
async function recordSends(target) {
  await target.evaluate(() => {
    const send = WebSocket.prototype.send;
    window.recordedSends = [];
    window.restoreSend = () => {
      WebSocket.prototype.send = send;
    };
    WebSocket.prototype.send = function (text) {
      const message = JSON.parse(text);
      if (message.op === "set") window.recordedSends.push({ t: performance.now(), message });
      return send.call(this, text);
    };
  });
  return {
    take: () => target.evaluate(() => window.recordedSends.splice(0)),
    restore: () => target.evaluate(() => window.restoreSend()),
  };
}

// The values written to `key` in `sends`, in order.
function valuesOf(sends, key) {
  return sends.flatMap(({ message }) =>
    (message.entries ?? []).filter((entry) => entry.key === key).map((entry) => entry.value));
}

async function setRamp(target, seconds) {
  await target.fill("#joystick-ramp", String(seconds));
  await target.press("#joystick-ramp", "Enter");
  await target.focus("#disable");
}

// A page whose browser gamepads the test sets: testGamepads[place] is a gamepad or null, and
// each gamepad's vibration actuator records what it is asked to play in window.effects.
async function pageWithGamepads() {
  const second = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  await second.addInitScript(() => {
    window.testGamepads = [null, null, null, null];
    window.effects = [];
    Navigator.prototype.getGamepads = () => window.testGamepads;
  });
  return second;
}

// Puts a standard gamepad with `id`, `axes` and the buttons `pressed` at `place` of the
// page's gamepads (null takes it away), and tells the page with `event` if given.
function setGamepad(target, place, pad, event) {
  return target.evaluate(([place, pad, event]) => {
    if (pad !== null) {
      pad.index = place;
      pad.connected = true;
      pad.mapping = pad.mapping ?? "standard";
      pad.timestamp = 1;
      pad.buttons = Array.from({ length: 17 }, (_, index) =>
        ({ pressed: pad.pressed.includes(index), value: pad.pressed.includes(index) ? 1 : 0 }));
      pad.vibrationActuator = {
        type: "dual-rumble",
        playEffect: (type, params) => {
          window.effects.push({ place, type, ...params });
          return Promise.resolve("complete");
        },
        reset: () => {
          window.effects.push({ place, type: "reset" });
          return Promise.resolve("complete");
        },
      };
    }
    window.testGamepads[place] = pad;
    if (event) window.dispatchEvent(new Event(event));
  }, [place, pad, event]);
}

describe("dashboard", () => {
  test("loads under the host's content policy, connects and shows the table", TEST_TIMEOUT, async () => {
    const response = await page.goto(host.url);
    assert.equal(response.status(), 200);
    assert.match(response.headers()["content-security-policy"] ?? "", /'self'/);
    await page.waitForSelector('#connection[data-state="open"]');
    // Before any client has written, the robot program has seen no driver station.
    await waitUntil("the robot's DS attached shows", async () =>
      (await textOf("#robot-ds")) === "No — no driver-station command yet");
    assert.equal(await page.title(), "Disabled · Teleoperated — Driver Station");

    // The page's subscription was taken: nothing refused.
    assert.equal(await textOf("#notice"), "");
    // The entry table is folded away until opened; open, it lists everything.
    assert.equal(await page.isVisible("#entry-table"), false);
    await page.click("#entries-details summary");
    await waitUntil("the entry table lists the control table", async () =>
      (await page.locator("#entry-rows td.key").allTextContents()).includes(CONTROL + "timing_hz"));
    const keys = await page.locator("#entry-rows td.key").allTextContents();
    for (const key of ["timing_hz", "mode/teleop?", "mode/auto?", "mode/test?", "mode/enabled?",
      "mode/estop?", "alliance/station", "alliance/red?"]) {
      assert.ok(keys.includes(CONTROL + key), `${CONTROL + key} listed`);
    }
    // The robot program publishes the signal count from the first tick, the rest once the
    // extension has set it.
    await waitUntil("what the robot sees is listed", async () =>
      (await page.locator("#entry-rows td.key").allTextContents()).includes(ROBOT + "new_data_count"));
    assert.deepEqual(keys, [...keys].sort(), "rows sorted by key");

    assert.equal(await page.isChecked("#mode-teleop"), true);
    assert.equal(await page.inputValue("#timing"), "50");
    assert.equal(await page.inputValue("#station"), "1");
    assert.equal(await page.isChecked("#alliance-red"), true);
    await waitPressed("#disable", "true");
    const shortcuts = await textOf(".shortcuts");
    assert.match(shortcuts, /Space\s*E-stop/);
    assert.match(shortcuts, /Enter\s*or\s*Esc\s*Disable/);
    assert.match(shortcuts, /\[\s*\]\s*\\\s*held together Enable/);
  });

  test("what the host publishes shows without an editor", TEST_TIMEOUT, async () => {
    for (const key of [ROBOT + "enabled", ROBOT + "alliance_station_id"]) {
      await waitUntil(`${key} is listed`, async () => (await rowOf(key).count()) === 1);
      assert.equal(await rowOf(key).locator("input, button").count(), 0, key);
      assert.match(await rowOf(key).locator("td.value .read-only").textContent(), /^(true|false|\d+)$/);
    }
    assert.equal(await rowOf(CONTROL + "timing_hz").locator("input").count(), 1);
  });

  test("Enable makes the robot enabled and the match clock run", TEST_TIMEOUT, async () => {
    await prepare();
    const before = sentMessages.length;
    await enable();
    // The will that disables goes first: a connection lost between the two leaves the robot
    // disabled.
    const sent = sentMessages.slice(before);
    const willAt = sent.findIndex((message) => message.op === "will" &&
      message.entries.some(({ key, value }) => key === CONTROL + "mode/enabled?" && value === false));
    const enableAt = sent.findIndex((message) => message.op === "set" &&
      (message.entries ?? [message]).some(({ key, value }) =>
        key === CONTROL + "mode/enabled?" && value === true));
    assert.ok(enableAt >= 0 && willAt >= 0 && willAt < enableAt, JSON.stringify(sent));
    await waitPressed("#enable", "true");
    await page.waitForSelector('#robot-state[data-state="enabled"]');
    assert.equal(await textOf("#robot-mode"), "Teleoperated");
    assert.equal(await textOf("#robot-ds"), "Yes");
    await waitUntil("the title tells the state", async () =>
      (await page.title()) === "Enabled · Teleoperated — Driver Station");
    assert.equal(await textOf("#robot-fms"), "No");
    await waitUntil("the match time advances", async () =>
      parseFloat(await textOf("#robot-match-time")) > 0);
    await waitUntil("a new-data rate shows", async () =>
      /^\d+\.\d per second$/.test(await textOf("#robot-new-data")) &&
      parseFloat(await textOf("#robot-new-data")) > 0);
  });

  test("choosing Autonomous while enabled disables the robot", TEST_TIMEOUT, async () => {
    await prepare();
    await enable();
    await page.click("#mode-auto");
    await host.waitForValue(ROBOT + "autonomous", true);
    await host.waitForValue(ROBOT + "enabled", false);
    await waitPressed("#enable", "false");
    assert.equal(await page.isChecked("#mode-auto"), true);
    assert.equal(await page.isChecked("#mode-teleop"), false);
    await waitUntil("the robot is shown in autonomous", async () =>
      (await textOf("#robot-mode")) === "Autonomous");
    assert.equal(await host.value(CONTROL + "mode/teleop?"), false);
  });

  test("e-stop holds the robot disabled; clearing it does not enable", TEST_TIMEOUT, async () => {
    await prepare();
    await enable();
    // Space is the e-stop even with the Enable button focused: it must not press the button.
    await page.focus("#enable");
    await page.keyboard.press("Space");
    await host.waitForValue(CONTROL + "mode/estop?", true);
    await host.waitForValue(ROBOT + "estop", true);
    await host.waitForValue(ROBOT + "enabled", false);
    await waitPressed("#estop", "true");
    assert.equal(await textOf("#estop-text"), "E-STOPPED");
    await page.waitForSelector('#robot-state[data-state="estop"]');

    await page.click("#enable");
    assert.match(await textOf("#notice"), /E-stopped: the robot stays disabled until the e-stop is cleared/);
    await waitPressed("#enable", "false");
    await host.waitForValue(CONTROL + "mode/enabled?", false);
    assert.equal(await page.title(), "E-stopped · Teleoperated — Driver Station");
    // Nor does the enable chord.
    for (const key of ["BracketLeft", "BracketRight", "Backslash"]) await page.keyboard.down(key);
    for (const key of ["BracketLeft", "BracketRight", "Backslash"]) await page.keyboard.up(key);
    await sleep(300);
    assert.equal(await host.value(ROBOT + "enabled"), false);
    assert.equal(await page.getAttribute("#enable", "aria-pressed"), "false");

    await page.click("#estop-clear");
    await host.waitForValue(ROBOT + "estop", false);
    await waitPressed("#estop", "false");
    await page.waitForSelector('#robot-state[data-state="disabled"]');
    assert.equal(await host.value(ROBOT + "enabled"), false);
    assert.equal(await page.isDisabled("#estop-clear"), true);
  });

  test("Escape disables from anywhere, Enter outside fields, and the chord enables", TEST_TIMEOUT, async () => {
    // Enter on the focused Enable button disables; it must not press the button.
    const cases = [
      { focus: "#timing", key: "Escape" },
      { focus: "#enable", key: "Enter" },
      { focus: "#estop-clear", key: "Enter" },
    ];
    for (const { focus, key } of cases) {
      await prepare();
      await enable();
      await page.focus(focus);
      await page.keyboard.press(key);
      await host.waitForValue(ROBOT + "enabled", false);
      await waitPressed("#disable", "true");
    }

    // [ ] and \ held together enable, in any order; one or two of them do nothing.
    await prepare();
    await page.focus("#disable");
    await page.keyboard.down("BracketRight");
    await page.keyboard.down("Backslash");
    await sleep(300);
    assert.equal(await host.value(CONTROL + "mode/enabled?"), false);
    await page.keyboard.down("BracketLeft");
    await host.waitForValue(ROBOT + "enabled", true);
    for (const key of ["BracketLeft", "BracketRight", "Backslash"]) await page.keyboard.up(key);

    // Chord keys held when the page loses the keyboard are forgotten, since their key-ups
    // never come: the last key alone afterwards does not enable.
    const losses = [
      { what: "the window loses focus", act: () => window.dispatchEvent(new Event("blur")) },
      {
        what: "its context menu opens",
        act: () => document.body.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })),
      },
    ];
    for (const { what, act } of losses) {
      await page.keyboard.press("Escape");
      await host.waitForValue(ROBOT + "enabled", false);
      await page.focus("#disable");
      await page.keyboard.down("BracketLeft");
      await page.keyboard.down("BracketRight");
      await page.evaluate(act);
      const before = sentMessages.length;
      await page.keyboard.down("Backslash");
      // Escape's disable follows whatever the chord sent.
      await page.keyboard.press("Escape");
      const sent = await waitUntil("the disable goes out", async () => {
        const since = sentMessages.slice(before).filter((message) => message.op === "set");
        return since.some((message) => message.key === CONTROL + "mode/enabled?") && since;
      });
      assert.equal(sent.some((message) => message.value === true), false,
        `${what}: ${JSON.stringify(sent)}`);
      for (const key of ["BracketLeft", "BracketRight", "Backslash"]) await page.keyboard.up(key);
    }
    await enable();

    // In a number field Enter commits the value and keeps the robot enabled.
    await page.fill("#timing", "50");
    await page.press("#timing", "Enter");
    await sleep(300);
    assert.equal(await host.value(ROBOT + "enabled"), true);
    await page.keyboard.press("Escape");
    await host.waitForValue(ROBOT + "enabled", false);
  });

  test("clamped requests snap back to what the table holds", TEST_TIMEOUT, async () => {
    const cases = [
      { input: "#station", key: "alliance/station", typed: "0", held: 1 },
      { input: "#station", key: "alliance/station", typed: "7", held: 3 },
      { input: "#timing", key: "timing_hz", typed: "250", held: 100 },
      { input: "#timing", key: "timing_hz", typed: "0.5", held: 1 },
      { input: "#timing", key: "timing_hz", typed: "50", held: 50 },
    ];
    for (const { input, key, typed, held } of cases) {
      await page.fill(input, typed);
      await page.press(input, "Enter");
      await host.waitForValue(CONTROL + key, held);
      await waitUntil(`${input} shows ${held} after ${typed}`, async () =>
        (await page.inputValue(input)) === String(held));
    }
  });

  test("the alliance shown follows red and blue", TEST_TIMEOUT, async () => {
    await page.fill("#station", "3");
    await page.press("#station", "Enter");
    await host.waitForValue(CONTROL + "alliance/station", 3);
    const cases = [
      { click: "#alliance-blue", shown: "Blue 3", alliance: "blue", id: 5 },
      { click: "#alliance-red", shown: "Red 3", alliance: "red", id: 2 },
    ];
    for (const { click, shown, alliance, id } of cases) {
      await page.click(click);
      await host.waitForValue(ROBOT + "alliance_station_id", id);
      await waitUntil(`the station shows ${shown}`, async () =>
        (await textOf("#robot-station")) === shown);
      assert.equal(await page.getAttribute("#robot-station", "data-alliance"), alliance);
      assert.equal(await page.isChecked(click), true);
    }
  });

  test("entries are edited in the table by their type", TEST_TIMEOUT, async () => {
    const row = rowOf;

    const timing = row(CONTROL + "timing_hz").locator("input");
    await timing.fill("20");
    await timing.press("Enter");
    await host.waitForValue(CONTROL + "timing_hz", 20);
    await waitUntil("the tick rate control follows", async () =>
      (await page.inputValue("#timing")) === "20");

    await timing.fill("fast");
    await timing.press("Enter");
    assert.match(await textOf("#notice"), /expected a number/);
    await timing.press("Escape");
    assert.equal(await timing.inputValue(), "20");
    assert.equal(await host.value(CONTROL + "timing_hz"), 20);

    const red = row(CONTROL + "alliance/red?").locator("button");
    await red.click();
    await host.waitForValue(CONTROL + "alliance/red?", false);
    await page.waitForSelector("#alliance-blue:checked");
    await red.click();
    await host.waitForValue(CONTROL + "alliance/red?", true);

    // A string typed with spaces: Space in a text field types, it does not e-stop.
    const key = "/dashboard/test/note";
    await setEntryFromPython(host.wsUrl, key, "hello");
    const note = row(key).locator("input");
    await waitUntil("the string entry appears", async () =>
      (await note.count()) === 1 && (await note.inputValue()) === "hello");
    assert.equal(await row(key).locator("td.type").textContent(), "string");
    await note.fill("");
    await note.pressSequentially("hello world");
    await note.press("Enter");
    await host.waitForValue(key, "hello world");
    assert.equal(await host.value(CONTROL + "mode/estop?"), false);

    await timing.fill("50");
    await timing.press("Enter");
    await host.waitForValue(CONTROL + "timing_hz", 50);
  });

  test("arrays show as JSON text and are edited as such", TEST_TIMEOUT, async () => {
    const cases = [
      { key: "/dashboard/test/doubles", type: "double[]", wire: [1.5, "NaN", "-Infinity"],
        shown: '[1.5,"NaN","-Infinity"]', typed: '[2, "Infinity"]', held: [2, "Infinity"] },
      { key: "/dashboard/test/flags", type: "boolean[]", wire: [true, false],
        shown: "[true,false]", typed: "[false]", held: [false] },
      { key: "/dashboard/test/names", type: "string[]", wire: ["a", "<b>"],
        shown: '["a","<b>"]', typed: "[]", held: [] },
    ];
    for (const { key, type, wire, shown, typed, held } of cases) {
      await setEntryFromPython(host.wsUrl, key, wire, type);
      const input = rowOf(key).locator("input");
      await waitUntil(`${key} shows`, async () =>
        (await input.count()) === 1 && (await input.inputValue()) === shown);
      assert.equal(await rowOf(key).locator("td.type").textContent(), type);
      await input.fill(typed);
      await input.press("Enter");
      await waitUntil(`${key} holds ${typed}`, async () =>
        JSON.stringify(await host.value(key)) === JSON.stringify(held));
    }
    const doubles = rowOf("/dashboard/test/doubles").locator("input");
    await doubles.fill("[1, 2");
    await doubles.press("Enter");
    assert.match(await textOf("#notice"), /expected a JSON array of numbers/);
    await doubles.press("Escape");
    assert.deepEqual(await host.value("/dashboard/test/doubles"), [2, "Infinity"]);
  });

  test("the page follows every entry only while the entry table is open", TEST_TIMEOUT, async () => {
    const key = "/dashboard/test/later";
    await page.click("#entries-details summary");
    await waitUntil("entries outside the cards' prefixes are dropped", async () =>
      (await rowOf("/dashboard/test/note").count()) === 0);
    assert.equal(await rowOf(CONTROL + "timing_hz").count(), 1);
    // Written while the page does not follow it: it arrives with the subscription to "/".
    await setEntryFromPython(host.wsUrl, key, "written while folded");
    await sleep(300);
    assert.equal(await rowOf(key).count(), 0);
    await page.click("#entries-details summary");
    await waitUntil("the entry arrives once the table is open", async () =>
      (await rowOf(key).count()) === 1 &&
      (await rowOf(key).locator("input").inputValue()) === "written while folded");
    assert.equal(await rowOf("/dashboard/test/note").count(), 1);
    // Deleted by another client, it leaves the table.
    await deleteEntryFromPython(host.wsUrl, key);
    await waitUntil("the deleted entry leaves the table", async () =>
      (await rowOf(key).count()) === 0);
  });

  test("keys and values holding markup are shown as text", TEST_TIMEOUT, async () => {
    const key = "/dashboard/<b>bold</b>/<img src=x onerror=\"document.title='key'\">";
    const value = "<script>document.title='value'</script><img src=x onerror=\"document.title='value'\">";
    await setEntryFromPython(host.wsUrl, key, value);
    await waitUntil("the entry appears", async () =>
      (await page.locator("#entry-rows td.key").allTextContents()).includes(key));
    const input = page.locator("#entry-rows tr").filter({
      has: page.locator("td.key", { hasText: "bold" }),
    }).locator("input");
    assert.equal(await input.inputValue(), value);
    assert.equal(await page.locator("#entry-rows b, #entry-rows img, #entry-rows script").count(), 0);
    assert.doesNotMatch(await page.title(), /key|value/);
  });

  test("the timeline shows an enable and an e-stop where they happened", TEST_TIMEOUT, async () => {
    await prepare();
    await sleep(1500);
    const enabledAt = await pageNow();
    await enable();
    await sleep(2000);
    const estopAt = await pageNow();
    await page.click("#estop");
    await host.waitForValue(ROBOT + "estop", true);
    await sleep(2000);
    // A second either side of each moment lies well inside its band (about 4 pixels a second).
    const cases = [
      { row: "enabled", t: enabledAt - 1000, colour: colourOf("enabled", false) },
      { row: "enabled", t: enabledAt + 1000, colour: colourOf("enabled", true) },
      { row: "mode", t: enabledAt + 1000, colour: colourOf("mode", "Teleoperated") },
      { row: "estop", t: estopAt - 1000, colour: ROW_BACKGROUND },
      { row: "estop", t: estopAt + 1000, colour: colourOf("estop", true) },
      { row: "enabled", t: estopAt + 1000, colour: colourOf("enabled", false) },
    ];
    for (const { row, t, colour } of cases) {
      assert.equal(await timelineColour(row, t), colour, `${row} ${Math.round(t - enabledAt)} ms after the enable`);
    }
    await page.click("#estop-clear");
    await host.waitForValue(ROBOT + "estop", false);
  });

  test("the field panel sets what the robot program sees", TEST_TIMEOUT, async () => {
    await page.fill("#field-game-message", "LRL");
    await page.press("#field-game-message", "Enter");
    await host.waitForValue(ROBOT + "game_message", "LRL");
    await waitUntil("the game message shows", async () => (await textOf("#robot-game-message")) === "LRL");

    // 33 characters, within the field's length, but 66 bytes.
    await page.fill("#field-game-message", "é".repeat(33));
    await page.press("#field-game-message", "Enter");
    assert.match(await textOf("#notice"), /at most 64 bytes/);
    assert.equal(await host.value(CONTROL + "match/game_message"), "LRL");

    await page.selectOption("#field-match-type", "qualification");
    await page.fill("#field-match-number", "12");
    await page.press("#field-match-number", "Enter");
    await waitUntil("the match shows", async () => (await textOf("#robot-match")) === "Qualification 12");

    await page.check("#field-fms");
    await host.waitForValue(ROBOT + "fms_attached", true);
    await waitUntil("FMS attached shows", async () => (await textOf("#robot-fms")) === "Yes");
    await page.uncheck("#field-fms");
    await host.waitForValue(ROBOT + "fms_attached", false);

    await page.uncheck("#field-ds");
    await host.waitForValue(ROBOT + "ds_attached", false);
    await waitUntil("DS attached says it was detached", async () =>
      (await textOf("#robot-ds")) === "No (detached)");
    // The bridge would refuse an enable now: the page says why and sends nothing. The page's
    // next write, DS attached on, marks where an enable sent before it would be.
    const before = sentMessages.length;
    await page.click("#enable");
    assert.match(await textOf("#notice"), /DS attached is off: the robot stays disabled/);
    await page.check("#field-ds");
    await host.waitForValue(ROBOT + "ds_attached", true);
    const writes = (key) => (message) => message.op === "set" &&
      (message.entries ?? [message]).some((entry) => entry.key === key);
    await waitUntil("the page's write of ds? is seen", async () =>
      sentMessages.slice(before).some(writes(CONTROL + "ds?")));
    const sent = sentMessages.slice(before);
    assert.ok(!sent.some(writes(CONTROL + "mode/enabled?")), JSON.stringify(sent));
    assert.equal(await host.value(ROBOT + "enabled"), false);
  });

  test("a practice match runs its phases with the host's countdown", TEST_TIMEOUT, async () => {
    await prepare();
    for (const [input, seconds] of [["#match-auto", "2"], ["#match-pause", "1"], ["#match-teleop", "3"]]) {
      await page.fill(input, seconds);
      await page.press(input, "Enter");
    }
    await host.waitForValue(MATCH + "teleop_s", 3);
    await page.click("#match-start");
    await waitUntil("autonomous starts", async () => (await textOf("#match-phase")) === "Autonomous");
    assert.match(await textOf("#match-countdown"), /^0:0[12]$/);
    await waitUntil("the title shows the match", async () =>
      /^Enabled · Autonomous · 0:0[12] — Driver Station$/.test(await page.title()));
    assert.equal(await page.isDisabled("#match-start"), true);
    await waitUntil("teleoperated follows", async () => (await textOf("#match-phase")) === "Teleoperated");
    await waitUntil("the match ends", async () => (await textOf("#match-phase")) === "Done", 15000);
    assert.equal(await textOf("#match-countdown"), "0:00");
    await host.waitForValue(ROBOT + "enabled", false);
    const end = await pageNow();
    assert.equal(await timelineColour("phase", end - 1000), colourOf("phase", "teleoperated"));

    await page.click("#match-start");
    await waitUntil("a second match starts", async () => (await textOf("#match-phase")) === "Autonomous");
    await page.click("#match-abort");
    await waitUntil("the match is aborted", async () => (await textOf("#match-phase")) === "Aborted");
    await host.waitForValue(ROBOT + "enabled", false);
    for (const [input, seconds] of [["#match-auto", "15"], ["#match-pause", "1"], ["#match-teleop", "135"]]) {
      await page.fill(input, seconds);
      await page.press(input, "Enter");
    }
  });

  test("a keyboard joystick drives what the robot program reads, shown live", TEST_TIMEOUT, async () => {
    // Keys move their axes at once until the ramp is tried below.
    await page.fill("#joystick-ramp", "0");
    await page.press("#joystick-ramp", "Enter");
    const before = sentMessages.length;
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await host.waitForValue(ROBOT + "joystick/0/name", "Keyboard 1");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
    // The will that sets the slot neutral goes before its first write: a connection lost
    // between the two leaves the slot at rest.
    const sent = sentMessages.slice(before);
    const willAt = sent.findIndex((message) => message.op === "will" &&
      message.entries.some(({ key }) => key === CONTROL + "joystick/0/axes"));
    const writeAt = sent.findIndex((message) => message.op === "set" &&
      (message.entries ?? [message]).some(({ key }) => key.startsWith(CONTROL + "joystick/0/")));
    assert.ok(writeAt >= 0 && willAt >= 0 && willAt < writeAt, JSON.stringify(sent));
    await page.focus("#disable");
    const rest = { axes: [0, 0, 0], buttons: [false, false, false, false], povs: [-1] };
    const cases = [
      { keys: ["KeyD", "KeyW"], axes: [1, -1, 0] },
      { keys: ["KeyA", "KeyS", "KeyR"], axes: [-1, 1, 1] },
      { keys: ["KeyE", "KeyX", "KeyV"], axes: [0, 0, -1], buttons: [false, true, false, true] },
      { keys: ["Numpad6"], povs: [90] },
      { keys: ["Numpad8", "Numpad4"], povs: [315] },
    ];
    for (const { keys, ...held } of cases) {
      const expected = { ...rest, ...held };
      for (const key of keys) await page.keyboard.down(key);
      for (const field of ["axes", "buttons", "povs"]) {
        await host.waitForValue(ROBOT + `joystick/0/${field}`, expected[field]);
      }
      // The page draws what the robot program read.
      await waitUntil(`the page shows ${keys.join(" ")}`, async () => (await page.evaluate(() => {
        const slot = document.getElementById("joystick-0");
        return JSON.stringify({
          axes: [...slot.querySelectorAll(".axis")].map((axis) => Number(axis.dataset.value)),
          buttons: [...slot.querySelectorAll(".joystick-button")].map((box) => box.dataset.pressed === "true"),
          povs: [...slot.querySelectorAll(".pov")].map((dial) => Number(dial.dataset.angle)),
        });
      })) === JSON.stringify(expected));
      for (const key of keys) await page.keyboard.up(key);
      await host.waitForValue(ROBOT + "joystick/0/axes", rest.axes);
      await host.waitForValue(ROBOT + "joystick/0/buttons", rest.buttons);
      await host.waitForValue(ROBOT + "joystick/0/povs", rest.povs);
    }
    assert.equal(await textOf("#joystick-0 .joystick-name"), "Keyboard 1");
    assert.match(await textOf("#joystick-0 .joystick-status"), /^A\/D axis 0, W\/S axis 1, E\/R axis 2/);
    // Numbered from 0, as the robot base's GetButton(slot, 0) reads the first.
    assert.deepEqual(await page.locator("#joystick-0 .joystick-button").allTextContents(),
      ["0", "1", "2", "3"]);
    // The hotkeys stay what they are.
    await enable();
    await page.keyboard.press("Space");
    await host.waitForValue(ROBOT + "estop", true);
    await page.click("#estop-clear");
    await host.waitForValue(ROBOT + "estop", false);
  });

  test("keys are inert in fields and while their keyboard joystick drives no slot", TEST_TIMEOUT, async () => {
    await page.selectOption("#joystick-0-source", "keyboard-0");
    // D goes down in the field, S outside it: the robot program sees S alone.
    for (const field of ["#field-event-name", "#timing", "#field-match-type", "#joystick-0-source"]) {
      await page.focus(field);
      await page.keyboard.down("KeyD");
      await page.focus("#disable");
      await page.keyboard.down("KeyS");
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, 1, 0]);
      await page.keyboard.up("KeyS");
      await page.keyboard.up("KeyD");
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
      assert.equal(await page.inputValue("#joystick-0-source"), "keyboard-0", field);
    }
    // It typed there instead.
    assert.equal(await page.inputValue("#field-event-name"), "d");
    await page.fill("#field-event-name", "");
    await page.press("#field-event-name", "Enter");
    await host.waitForValue(CONTROL + "match/event_name", "");
    await page.focus("#disable");

    // Keyboard 2's keys while it drives no slot: nothing, not even an entry of slot 1.
    await page.keyboard.down("KeyL");
    await page.keyboard.down("KeyS");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 1, 0]);
    await page.keyboard.up("KeyS");
    await page.keyboard.up("KeyL");
    assert.deepEqual(await host.value(CONTROL + "joystick/1/axes"), []);

    // A keyboard joystick drives one slot: given to another, the first is left with nothing.
    await page.selectOption("#joystick-1-source", "keyboard-0");
    for (const field of ["axes", "buttons", "povs"]) {
      await host.waitForValue(ROBOT + `joystick/0/${field}`, []);
    }
    await host.waitForValue(ROBOT + "joystick/0/name", "");
    assert.equal(await page.inputValue("#joystick-0-source"), "none");
    await waitUntil("slot 0 shows no joystick", async () =>
      (await textOf("#joystick-0 .joystick-name")) === "No joystick" &&
      (await page.locator("#joystick-0 .axis").count()) === 0);
    await host.waitForValue(ROBOT + "joystick/1/name", "Keyboard 1");
    await page.focus("#disable");
    await page.keyboard.down("KeyD");
    await host.waitForValue(ROBOT + "joystick/1/axes", [1, 0, 0]);
    await page.keyboard.up("KeyD");
    await host.waitForValue(ROBOT + "joystick/1/axes", [0, 0, 0]);
    assert.deepEqual(await host.value(CONTROL + "joystick/0/axes"), []);

    await page.selectOption("#joystick-1-source", "none");
    await host.waitForValue(ROBOT + "joystick/1/name", "");
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await host.waitForValue(ROBOT + "joystick/0/name", "Keyboard 1");
  });

  test("key changes go out as acked batches of the slot's entries, at most one per 20 ms", TEST_TIMEOUT, async () => {
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await host.waitForValue(ROBOT + "joystick/0/name", "Keyboard 1");
    await page.focus("#disable");
    // Every set message the page sends from here on, with the page's time of sending.
    await page.evaluate(() => {
      const send = WebSocket.prototype.send;
      window.joystickSends = [];
      window.restoreSend = () => {
        WebSocket.prototype.send = send;
      };
      WebSocket.prototype.send = function (text) {
        const message = JSON.parse(text);
        if (message.op === "set") window.joystickSends.push({ t: performance.now(), message });
        return send.call(this, text);
      };
    });
    const takeSends = () => page.evaluate(() => window.joystickSends.splice(0));
    const pressKey = (type, code) => document.body.dispatchEvent(
      new KeyboardEvent(type, { code, bubbles: true, cancelable: true }));
    try {
      // A hundred changes at once, ending on W alone: the first goes out, then the latest.
      await page.evaluate((pressKey) => {
        const press = new Function(`return ${pressKey}`)();
        for (let i = 0; i < 50; i++) {
          press("keydown", "KeyD");
          press("keyup", "KeyD");
        }
        press("keydown", "KeyW");
      }, pressKey.toString());
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, -1, 0]);
      let sends = await takeSends();
      const axes = CONTROL + "joystick/0/axes";
      assert.deepEqual(sends.map(({ message }) => message.entries),
        [[{ key: axes, type: "double[]", value: [1, 0, 0] }],
          [{ key: axes, type: "double[]", value: [0, -1, 0] }]]);
      assert.ok(sends[1].t - sends[0].t >= 20, `${sends[1].t - sends[0].t} ms apart`);
      for (const { message } of sends) {
        assert.equal(message.ack, true);
        assert.equal(typeof message.id, "number");
        assert.equal(message.key, undefined, "a batch, not a single set");
      }

      // Changes every 2 ms for half a second: never two writes within 20 ms.
      await page.evaluate(async (pressKey) => {
        const press = new Function(`return ${pressKey}`)();
        press("keyup", "KeyW");
        for (let i = 0; i < 250; i++) {
          press(i % 2 ? "keyup" : "keydown", "KeyZ");
          await new Promise((resolve) => setTimeout(resolve, 2));
        }
        press("keydown", "KeyC");
        press("keyup", "KeyZ");
      }, pressKey.toString());
      await host.waitForValue(ROBOT + "joystick/0/buttons", [false, false, true, false]);
      sends = await takeSends();
      assert.ok(sends.length >= 2);
      for (let i = 1; i < sends.length; i++) {
        assert.ok(sends[i].t - sends[i - 1].t >= 20, `writes ${i - 1} and ${i}: ${sends[i].t - sends[i - 1].t} ms apart`);
      }
      const last = sends.at(-1).message.entries;
      assert.deepEqual(last.find(({ key }) => key.endsWith("/buttons")).value, [false, false, true, false]);
      for (const { message } of sends) {
        for (const { key } of message.entries) assert.ok(key.startsWith(CONTROL + "joystick/0/"), key);
      }
      await page.evaluate((pressKey) => new Function(`return ${pressKey}`)()("keyup", "KeyC"), pressKey.toString());
      await host.waitForValue(ROBOT + "joystick/0/buttons", [false, false, false, false]);
    } finally {
      await page.evaluate(() => window.restoreSend());
    }
  });

  test("losing the keyboard returns keyboard joysticks to neutral", TEST_TIMEOUT, async () => {
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await page.selectOption("#joystick-2-source", "keyboard-2");
    await host.waitForValue(ROBOT + "joystick/2/name", "Keyboard 3");
    const cases = [
      { what: "the window loses focus", act: () => window.dispatchEvent(new Event("blur")) },
      {
        what: "its context menu opens",
        act: () => document.body.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true })),
      },
      {
        what: "the page is hidden",
        act: () => {
          Object.defineProperty(document, "hidden", { value: true, configurable: true });
          Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
          document.dispatchEvent(new Event("visibilitychange"));
          delete document.hidden;
          delete document.visibilityState;
        },
      },
    ];
    for (const { what, act } of cases) {
      await page.focus("#disable");
      for (const key of ["KeyD", "KeyZ", "Numpad2", "ArrowUp", "End"]) await page.keyboard.down(key);
      await host.waitForValue(ROBOT + "joystick/0/axes", [1, 0, 0]);
      await host.waitForValue(ROBOT + "joystick/0/povs", [180]);
      await host.waitForValue(ROBOT + "joystick/2/axes", [0, -1]);
      await host.waitForValue(ROBOT + "joystick/2/buttons", [false, false, false, false, true, false]);
      // The key-ups never arrive.
      await page.evaluate(act);
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
      await host.waitForValue(ROBOT + "joystick/0/buttons", [false, false, false, false]);
      await host.waitForValue(ROBOT + "joystick/0/povs", [-1]);
      await host.waitForValue(ROBOT + "joystick/2/axes", [0, 0]);
      await host.waitForValue(ROBOT + "joystick/2/buttons", Array(6).fill(false));
      assert.equal(await host.value(ROBOT + "joystick/0/name"), "Keyboard 1", what);
      // They come as the browser lets go of the keys: nothing changes.
      for (const key of ["KeyD", "KeyZ", "Numpad2", "ArrowUp", "End"]) await page.keyboard.up(key);
      // And a key pressed once the page has the keyboard again counts.
      await page.keyboard.down("KeyW");
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, -1, 0]);
      await page.keyboard.up("KeyW");
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
    }
    await page.selectOption("#joystick-2-source", "none");
    await host.waitForValue(ROBOT + "joystick/2/name", "");
  });

  test("an edited key map drives any axis, is kept across a reload, and resets to the defaults", TEST_TIMEOUT, async () => {
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
    await page.click("#joystick-0 .joystick-keys");
    await page.waitForSelector('#joystick-0 .joystick-keys[aria-expanded="true"]');
    const editor = page.locator("#joystick-0 .keymap");
    assert.deepEqual((await editor.locator(".keymap-row").allTextContents()).slice(0, 2),
      ["Axis 0 −A×", "Axis 0 +D×"]);

    // Space while the editor waits for a key: it is the e-stop still, and is not mapped.
    await editor.locator(".keymap-action").selectOption("axis 4 +");
    await editor.locator(".keymap-map").click();
    await waitUntil("the editor waits for a key", async () =>
      /Press a key for Axis 4 \+/.test(await editor.locator(".keymap-prompt").textContent()));
    await page.keyboard.press("Space");
    await host.waitForValue(ROBOT + "estop", true);
    assert.match(await editor.locator(".keymap-prompt").textContent(), /Space cannot be mapped: Space is the e-stop/);
    await page.click("#estop-clear");
    await host.waitForValue(ROBOT + "estop", false);

    await editor.locator(".keymap-map").click();
    await page.keyboard.press("KeyG");
    await waitUntil("G is mapped", async () =>
      (await editor.locator(".keymap-prompt").textContent()) === "G now does Axis 4 +");
    // The slot takes its new shape at once, and G drives axis 4.
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0, 0, 0]);
    await page.focus("#disable");
    await page.keyboard.down("KeyG");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0, 0, 1]);
    await page.keyboard.up("KeyG");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0, 0, 0]);
    await waitUntil("the status tells G", async () =>
      /–\/G axis 4/.test(await textOf("#joystick-0 .joystick-status")));

    // A key button maps its action anew; × takes a key away.
    await editor.locator('.keymap-row[data-action="button 0"] .keymap-key').click();
    await page.keyboard.press("KeyB");
    await waitUntil("B is button 0", async () =>
      (await editor.locator('.keymap-row[data-action="button 0"] .keymap-key').textContent()) === "B");
    await editor.locator('.keymap-row[data-action="axis 2 -"] .keymap-remove').click();
    await waitUntil("E does nothing", async () =>
      (await editor.locator('.keymap-row[data-action="axis 2 -"]').count()) === 0);
    await page.focus("#disable");
    await page.keyboard.down("KeyB");
    await host.waitForValue(ROBOT + "joystick/0/buttons", [true, false, false, false]);
    await page.keyboard.up("KeyB");
    await page.keyboard.down("KeyE");
    await page.keyboard.down("KeyR");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 1, 0, 0]);
    await page.keyboard.up("KeyR");
    await page.keyboard.up("KeyE");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0, 0, 0]);

    // Kept in the browser: after a reload the keyboard joystick has the edited keys.
    await page.reload();
    await page.waitForSelector('#connection[data-state="open"]');
    assert.equal(await page.inputValue("#joystick-ramp"), "0");
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await host.waitForValue(ROBOT + "joystick/0/name", "Keyboard 1");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0, 0, 0]);
    await waitUntil("the status tells the edited keys", async () =>
      /^A\/D axis 0, W\/S axis 1, –\/R axis 2, –\/G axis 4, B X C V buttons 0–3/.test(
        await textOf("#joystick-0 .joystick-status")));

    await page.click("#joystick-0 .joystick-keys");
    await page.click("#joystick-0 .keymap-reset");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
    await waitUntil("the status tells the default keys", async () =>
      /^A\/D axis 0, W\/S axis 1, E\/R axis 2, Z X C V/.test(await textOf("#joystick-0 .joystick-status")));
    await page.click("#joystick-0 .joystick-keys");
    assert.equal(await page.locator("#joystick-0 .keymap").count(), 0);
  });

  test("a held key ramps its axis through the values between, and Shift gives half travel", TEST_TIMEOUT, async () => {
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
    await setRamp(page, 0.3);
    const axes = CONTROL + "joystick/0/axes";
    const sends = await recordSends(page);
    try {
      // Pushed all the way and let go: up through the values between and back down, each
      // write at least 20 ms after the one before.
      await page.keyboard.down("KeyD");
      await host.waitForValue(ROBOT + "joystick/0/axes", [1, 0, 0]);
      await page.keyboard.up("KeyD");
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
      const sent = await sends.take();
      const values = valuesOf(sent, axes).map((written) => written[0]);
      const top = values.indexOf(1);
      assert.ok(top > 0, `${values}`);
      const up = values.slice(0, top + 1);
      const down = values.slice(top);
      assert.ok(up.filter((value) => value > 0 && value < 1).length >= 3, `up: ${up}`);
      assert.ok(down.filter((value) => value > 0 && value < 1).length >= 3, `down: ${down}`);
      assert.ok(up.every((value, index) => index === 0 || value > up[index - 1]), `up: ${up}`);
      assert.ok(down.every((value, index) => index === 0 || value < down[index - 1]), `down: ${down}`);
      assert.equal(values.at(-1), 0);
      for (let i = 1; i < sent.length; i++) {
        assert.ok(sent[i].t - sent[i - 1].t >= 20, `writes ${i - 1} and ${i}: ${sent[i].t - sent[i - 1].t} ms apart`);
      }

      // With Shift held: half travel, and on to full once Shift is let go.
      await page.keyboard.down("Shift");
      await page.keyboard.down("KeyW");
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, -0.5, 0]);
      const half = valuesOf(await sends.take(), axes).map((written) => written[1]);
      assert.ok(half.every((value) => value >= -0.5 && value < 0), `${half}`);
      assert.ok(half.length >= 3, `${half}`);
      await page.keyboard.up("Shift");
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, -1, 0]);
      await page.keyboard.up("KeyW");
      await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
    } finally {
      await sends.restore();
    }
    // Kept in the browser, as the key maps are.
    await page.reload();
    await page.waitForSelector('#connection[data-state="open"]');
    assert.equal(await page.inputValue("#joystick-ramp"), "0.3");
    await setRamp(page, 0);
    await page.selectOption("#joystick-0-source", "keyboard-0");
  });

  test("a dragged source moves to another slot, and the robot program sees the slots change", TEST_TIMEOUT, async () => {
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await page.selectOption("#joystick-4-source", "keyboard-2");
    await host.waitForValue(ROBOT + "joystick/4/name", "Keyboard 3");
    // Onto an empty slot: the source moves, and the slot it left writes that nothing is there.
    await page.dragAndDrop("#joystick-0 .joystick-grip", "#joystick-2");
    await host.waitForValue(ROBOT + "joystick/2/name", "Keyboard 1");
    await host.waitForValue(ROBOT + "joystick/2/axes", [0, 0, 0]);
    await host.waitForValue(ROBOT + "joystick/0/name", "");
    await host.waitForValue(ROBOT + "joystick/0/axes", []);
    assert.equal(await page.inputValue("#joystick-2-source"), "keyboard-0");
    assert.equal(await page.inputValue("#joystick-0-source"), "none");
    await waitUntil("the robot program reports the new shapes", async () =>
      host.output().includes('robot: joystick 2: axes=3 buttons=4 povs=1 name="Keyboard 1"') &&
      host.output().includes('robot: joystick 0: axes=0 buttons=0 povs=0 name=""'));
    await page.focus("#disable");
    await page.keyboard.down("KeyD");
    await host.waitForValue(ROBOT + "joystick/2/axes", [1, 0, 0]);
    await page.keyboard.up("KeyD");
    await host.waitForValue(ROBOT + "joystick/2/axes", [0, 0, 0]);
    // Onto a slot with a source: the two swap.
    await page.dragAndDrop("#joystick-4 .joystick-grip", "#joystick-2");
    await host.waitForValue(ROBOT + "joystick/2/name", "Keyboard 3");
    await host.waitForValue(ROBOT + "joystick/4/name", "Keyboard 1");
    assert.equal(await page.inputValue("#joystick-4-source"), "keyboard-0");
    await page.focus("#disable");
    await page.keyboard.down("ArrowLeft");
    await host.waitForValue(ROBOT + "joystick/2/axes", [-1, 0]);
    await page.keyboard.up("ArrowLeft");
    await host.waitForValue(ROBOT + "joystick/2/axes", [0, 0]);

    await page.selectOption("#joystick-2-source", "none");
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await host.waitForValue(ROBOT + "joystick/4/name", "");
    await host.waitForValue(ROBOT + "joystick/2/name", "");
    await host.waitForValue(ROBOT + "joystick/0/name", "Keyboard 1");
  });

  test("the slots read as labelled groups with meters, pressed buttons and dials", TEST_TIMEOUT, async () => {
    await page.selectOption("#joystick-0-source", "keyboard-0");
    await page.focus("#disable");
    for (const key of ["KeyW", "KeyX", "Numpad6"]) await page.keyboard.down(key);
    await host.waitForValue(ROBOT + "joystick/0/povs", [90]);
    const slot = page.getByRole("group", { name: "Joystick 0", exact: true });
    const axis = slot.getByRole("meter", { name: "Axis 1", exact: true });
    await waitUntil("axis 1 reads -1", async () => (await axis.getAttribute("aria-valuenow")) === "-1");
    assert.equal(await axis.getAttribute("aria-valuemin"), "-1");
    assert.equal(await axis.getAttribute("aria-valuemax"), "1");
    await slot.getByRole("button", { name: "Button 1", pressed: true }).waitFor();
    assert.equal(await slot.getByRole("button", { name: "Button 0", pressed: false }).count(), 1);
    await slot.getByRole("img", { name: "POV 0: 90°" }).waitFor();
    // What a screen reader reads of the slot, in order.
    const tree = await slot.ariaSnapshot();
    for (const line of ['combobox "Joystick 0 source"', 'meter "Axis 1"', 'button "Button 1" [disabled] [pressed]',
      'button "Button 0" [disabled]', 'img "POV 0: 90°"']) {
      assert.ok(tree.includes(line), `${line} in\n${tree}`);
    }
    for (const key of ["KeyW", "KeyX", "Numpad6"]) await page.keyboard.up(key);
    await slot.getByRole("img", { name: "POV 0: centred" }).waitFor();
    for (let index = 0; index < 6; index++) {
      assert.equal(await page.getByRole("group", { name: `Joystick ${index}`, exact: true }).count(), 1);
    }

    // The robot card's headline and the practice match's phase and countdown.
    assert.equal((await page.getByRole("status", { name: "Robot state" }).textContent()).trim(), "Disabled");
    assert.match(await page.getByRole("status", { name: "Match phase" }).textContent(), /\w/);
    assert.match(await page.getByRole("timer", { name: "Time left in the phase" }).textContent(), /\d:\d\d/);
  });

  test("a locked gamepad comes back to its slot when it reconnects, and after a reload", TEST_TIMEOUT, async () => {
    const second = await pageWithGamepads();
    const errors = [];
    second.on("pageerror", (error) => errors.push(error.message));
    const slot = ROBOT + "joystick/1/";
    const padA = (axes, pressed = []) => ({ id: "Pad A (STANDARD GAMEPAD)", axes, pressed });
    const padB = (axes, pressed = []) => ({ id: "Pad B (STANDARD GAMEPAD)", axes, pressed });
    try {
      await second.goto(host.url);
      await second.waitForSelector('#connection[data-state="open"]');
      await setGamepad(second, 0, padA([0, 0.5, 0, 0]), "gamepadconnected");
      await second.selectOption("#joystick-1-source", "gamepad-0");
      await host.waitForValue(slot + "axes", [0, 0.5, 0, 0, 0, 0]);
      await host.waitForValue(CONTROL + "joystick/1/gamepad?", true);
      await second.click("#joystick-1 .joystick-lock");
      await second.waitForSelector('#joystick-1 .joystick-lock[aria-pressed="true"]');
      assert.equal(await second.inputValue("#joystick-1-source"), "locked");
      assert.match(await second.textContent("#joystick-1-source option:checked"), /Locked: Pad A/);

      // Gone: neutral at once with its shape and name, and shown so.
      await setGamepad(second, 0, null, "gamepaddisconnected");
      await host.waitForValue(slot + "axes", [0, 0, 0, 0, 0, 0]);
      assert.equal(await host.value(slot + "name"), "Pad A (STANDARD GAMEPAD)");
      await second.waitForSelector('#joystick-1[data-connected="false"]');
      assert.match(await second.textContent("#joystick-1 .joystick-status"), /Not connected: neutral until it is back/);

      // Another gamepad takes its place; Pad A comes back at another: slot 1 is Pad A's.
      await setGamepad(second, 0, padB([1, 1, 1, 1]), "gamepadconnected");
      await setGamepad(second, 1, padA([0, -1, 0, 0], [0]), "gamepadconnected");
      await host.waitForValue(slot + "axes", [0, -1, 0, 0, 0, 0]);
      await host.waitForValue(slot + "buttons", [true, ...Array(9).fill(false)]);
      await second.waitForSelector('#joystick-1[data-connected="true"]');
      assert.equal(await host.value(slot + "name"), "Pad A (STANDARD GAMEPAD)");

      // After a reload the slot is still Pad A's: neutral until the browser shows it again.
      await setGamepad(second, 1, padA([0, 0.25, 0, 0]));
      await host.waitForValue(slot + "axes", [0, 0.25, 0, 0, 0, 0]);
      await second.reload();
      await second.waitForSelector('#connection[data-state="open"]');
      assert.equal(await second.inputValue("#joystick-1-source"), "locked");
      await host.waitForValue(slot + "axes", [0, 0, 0, 0, 0, 0]);
      assert.match(await second.textContent("#joystick-1 .joystick-status"), /Not connected/);
      await setGamepad(second, 2, padA([0.75, 0, 0, 0]), "gamepadconnected");
      await host.waitForValue(slot + "axes", [0.75, 0, 0, 0, 0, 0]);

      // Unlocked, it stays at the place it has; a slot set to that place takes it from there.
      await second.click("#joystick-1 .joystick-lock");
      await second.waitForSelector('#joystick-1 .joystick-lock[aria-pressed="false"]');
      assert.equal(await second.inputValue("#joystick-1-source"), "gamepad-2");
      await second.reload();
      await second.waitForSelector('#connection[data-state="open"]');
      assert.equal(await second.inputValue("#joystick-1-source"), "none", "no lock is kept");
      await setGamepad(second, 2, padA([0.75, 0, 0, 0]), "gamepadconnected");
      await second.selectOption("#joystick-1-source", "gamepad-2");
      await host.waitForValue(slot + "axes", [0.75, 0, 0, 0, 0, 0]);
      await second.selectOption("#joystick-1-source", "none");
      await host.waitForValue(slot + "name", "");
      await host.waitForValue(CONTROL + "joystick/1/gamepad?", false);
      assert.deepEqual(errors, []);
    } finally {
      await second.close();
    }
  });

  test("a rumble set by the example robot shows on the slot and plays on the gamepad", TEST_TIMEOUT, async () => {
    // The example robot (examples/robot/) rumbles joystick 0 while its button 0 is held.
    const robot = await startHost({ program: requireEnv("EXAMPLE_ROBOT"),
      extensions: [requireEnv("DS_EXTENSION")] });
    const second = await pageWithGamepads();
    const errors = [];
    second.on("pageerror", (error) => errors.push(error.message));
    const pad = (pressed) => ({ id: "Rumble Pad (STANDARD GAMEPAD)", axes: [0, 0, 0, 0], pressed });
    const rumble = ROBOT + "joystick/0/rumble";
    const takeEffects = () => second.evaluate(() => window.effects.splice(0));
    try {
      await second.goto(robot.url);
      await second.waitForSelector('#connection[data-state="open"]');
      await setGamepad(second, 0, pad([]), "gamepadconnected");
      await second.selectOption("#joystick-0-source", "gamepad-0");
      await robot.waitForValue(ROBOT + "joystick/0/name", "Rumble Pad (STANDARD GAMEPAD)");
      await second.click("#enable");
      await robot.waitForValue(ROBOT + "enabled", true);
      assert.deepEqual(await robot.value(rumble), [0, 0]);
      assert.equal(await second.isVisible("#joystick-0 .joystick-rumble"), false);
      assert.deepEqual(await takeEffects(), []);

      await setGamepad(second, 0, pad([0]));
      await robot.waitForValue(rumble, [1, 0.5]);
      await second.waitForSelector("#joystick-0 .joystick-rumble:not([hidden])");
      const slot = second.getByRole("group", { name: "Joystick 0", exact: true });
      const motor = (side) => slot.getByRole("meter", { name: `Joystick 0 rumble ${side}` });
      await waitUntil("the rumble meters show it", async () =>
        (await motor("left").getAttribute("aria-valuenow")) === "1" &&
        (await motor("right").getAttribute("aria-valuenow")) === "0.5");
      await waitUntil("the gamepad's actuator plays it", async () => {
        const effects = await second.evaluate(() => window.effects);
        return effects.some((effect) => effect.type === "dual-rumble" && effect.place === 0 &&
          effect.strongMagnitude === 1 && effect.weakMagnitude === 0.5 && effect.duration > 0);
      });

      // Let go: the robot stops it, and so does the page.
      await setGamepad(second, 0, pad([]));
      await robot.waitForValue(rumble, [0, 0]);
      await waitUntil("the actuator is reset", async () =>
        (await second.evaluate(() => window.effects.at(-1)?.type)) === "reset");
      await second.waitForSelector("#joystick-0 .joystick-rumble[hidden]", { state: "attached" });
      await second.click("#disable");
      await robot.waitForValue(ROBOT + "enabled", false);
      assert.deepEqual(errors, []);
    } finally {
      await second.close();
      await robot.stop();
    }
  });

  test("a gamepad drives its slot and goes neutral when it disconnects", TEST_TIMEOUT, async () => {
    const second = await browser.newPage({ viewport: { width: 1366, height: 900 } });
    const errors = [];
    second.on("pageerror", (error) => errors.push(error.message));
    // The browser's gamepads, as the test sets them.
    await second.addInitScript(() => {
      window.testGamepads = [null, null, null, null];
      Navigator.prototype.getGamepads = () => window.testGamepads;
    });
    const setGamepad = (pad, event) => second.evaluate(([pad, event]) => {
      if (pad !== null) {
        pad.buttons = Array.from({ length: 17 }, (_, index) =>
          ({ pressed: pad.pressed.includes(index), value: pad.pressed.includes(index) ? 1 : 0 }));
      }
      window.testGamepads[0] = pad;
      if (event) window.dispatchEvent(new Event(event));
    }, [pad, event]);
    const makePad = (axes, pressed, connected = true) =>
      ({ id: "Test Pad (STANDARD GAMEPAD)", index: 0, connected, mapping: "standard", timestamp: 1, axes, pressed });
    const slot = ROBOT + "joystick/3/";
    try {
      await second.goto(host.url);
      await second.waitForSelector('#connection[data-state="open"]');
      await second.selectOption("#joystick-3-source", "gamepad-0");
      await waitUntil("the status asks for a button press", async () =>
        /Not connected: press a button/.test(await second.textContent("#joystick-3 .joystick-status")));

      await setGamepad(makePad([0, -0.5, 0.25, 0], [0, 5, 15]), "gamepadconnected");
      await host.waitForValue(slot + "axes", [0, -0.5, 0.25, 0, 0, 0]);
      // The robot program is told that it is a gamepad (IsGamepad), as it is not of a keyboard.
      await host.waitForValue(slot + "gamepad", true);
      assert.equal(await host.value(ROBOT + "joystick/0/gamepad"), false);
      await host.waitForValue(slot + "buttons", [true, false, false, false, false, true, false, false, false, false]);
      await host.waitForValue(slot + "povs", [90]);
      await host.waitForValue(slot + "name", "Test Pad (STANDARD GAMEPAD)");
      await waitUntil("the gamepad is listed by its name", async () =>
        (await second.locator("#joystick-3-source option:checked").textContent()) ===
          "Gamepad 1: Test Pad (STANDARD GAMEPAD)");
      // Both pages show what the robot program read, whichever wrote it.
      for (const shown of [page, second]) {
        await waitUntil("the stick, the button and the d-pad show", async () =>
          (await shown.getAttribute('#joystick-3 .axis[data-index="1"]', "data-value")) === "-0.5" &&
          (await shown.getAttribute('#joystick-3 .joystick-button[data-index="0"]', "data-pressed")) === "true" &&
          (await shown.getAttribute('#joystick-3 .pov[data-index="0"]', "data-angle")) === "90");
      }

      // Moved while held: a trigger, another button, the d-pad up and left.
      await setGamepad(makePad([1, 0, 0, -1], [7, 3, 12, 14]));
      await host.waitForValue(slot + "axes", [1, 0, 0, -1, 0, 1]);
      await host.waitForValue(slot + "buttons", [false, false, false, true, false, false, false, false, false, false]);
      await host.waitForValue(slot + "povs", [315]);

      // Gone in either way the browser tells it: neutral values, the same shape and name.
      for (const gone of [null, makePad([1, 0, 0, -1], [7], false)]) {
        await setGamepad(gone, "gamepaddisconnected");
        await host.waitForValue(slot + "axes", [0, 0, 0, 0, 0, 0]);
        await host.waitForValue(slot + "buttons", Array(10).fill(false));
        await host.waitForValue(slot + "povs", [-1]);
        assert.equal(await host.value(slot + "name"), "Test Pad (STANDARD GAMEPAD)");
        await waitUntil("the status says it is gone", async () =>
          /Not connected/.test(await second.textContent("#joystick-3 .joystick-status")));
        await setGamepad(makePad([0, 1, 0, 0], [1]), "gamepadconnected");
        await host.waitForValue(slot + "axes", [0, 1, 0, 0, 0, 0]);
      }
      // While the page is hidden, or its window is in the background, its gamepad is read late
      // or not at all: the slot goes neutral, and the gamepad drives it again once the page is
      // in front. The browser tells it as it would, the stick still held.
      const away = [
        {
          what: "the page is hidden",
          set: (hidden) => {
            Object.defineProperty(document, "hidden", { value: hidden, configurable: true });
            Object.defineProperty(document, "visibilityState",
              { value: hidden ? "hidden" : "visible", configurable: true });
            document.dispatchEvent(new Event("visibilitychange"));
          },
        },
        {
          what: "the window loses the focus",
          set: (unfocused) => {
            Document.prototype.hasFocus = unfocused ? () => false : window.realHasFocus;
            window.dispatchEvent(new Event(unfocused ? "blur" : "focus"));
          },
        },
      ];
      await second.evaluate(() => {
        window.realHasFocus = Document.prototype.hasFocus;
        window.gamepadReads = 0;
        Navigator.prototype.getGamepads = () => {
          window.gamepadReads++;
          return window.testGamepads;
        };
      });
      for (const { what, set } of away) {
        await second.evaluate(set, true);
        await host.waitForValue(slot + "axes", [0, 0, 0, 0, 0, 0]);
        await host.waitForValue(slot + "buttons", Array(10).fill(false));
        assert.equal(await host.value(slot + "name"), "Test Pad (STANDARD GAMEPAD)", what);
        // The stick held while away, read several times over, does not drive.
        await setGamepad(makePad([0, 1, 0, 0], [1]));
        const reads = await second.evaluate(() => window.gamepadReads);
        await waitUntil("the page reads its gamepads", async () =>
          (await second.evaluate(() => window.gamepadReads)) >= reads + 5);
        assert.deepEqual(await host.value(slot + "axes"), [0, 0, 0, 0, 0, 0], what);
        await waitUntil(`the status says why it is neutral while ${what}`, async () =>
          /not in front/.test(await second.textContent("#joystick-3 .joystick-status")));
        await second.evaluate(set, false);
        await host.waitForValue(slot + "axes", [0, 1, 0, 0, 0, 0]);
      }
      // A device the browser does not map is no gamepad.
      await setGamepad({ ...makePad([0.5, 0.5], []), mapping: "" });
      await host.waitForValue(slot + "axes", [0.5, 0.5]);
      await host.waitForValue(slot + "gamepad", false);
      await second.selectOption("#joystick-3-source", "none");
      await host.waitForValue(slot + "name", "");
      await host.waitForValue(slot + "axes", []);
      // The slots this page never drove are the first page's, and are left alone.
      assert.equal(await host.value(CONTROL + "joystick/0/name"), "Keyboard 1");
      assert.deepEqual(errors, []);
    } finally {
      await second.close();
    }
  });

  test("a refused write restores the value shown, without reconnecting", TEST_TIMEOUT, async () => {
    // A second page whose one write goes to the host's read-only prefix instead, as if the
    // page had sent it there; the server refuses it with the write's id.
    const second = await browser.newPage({ viewport: { width: 1366, height: 900 } });
    let connections = 0;
    await second.routeWebSocket(/\/ws$/, (socket) => {
      connections++;
      const server = socket.connectToServer();
      socket.onMessage((text) => {
        const message = JSON.parse(text);
        if (message.op === "set" && message.key === CONTROL + "timing_hz" && message.value === 33) {
          message.key = ROBOT + "match_time";
        }
        server.send(JSON.stringify(message));
      });
    });
    try {
      await second.goto(host.url);
      await second.waitForSelector('#connection[data-state="open"]');
      await waitUntil("the tick rate shows", async () => (await second.inputValue("#timing")) === "50");
      await second.fill("#timing", "33");
      await second.press("#timing", "Enter");
      await waitUntil("the refusal shows", async () =>
        /Refused by the table: .*\/halsim\/ds\/match_time/.test(await second.textContent("#notice")));
      await waitUntil("the tick rate shows 50 again", async () =>
        (await second.inputValue("#timing")) === "50");
      assert.equal(await host.value(CONTROL + "timing_hz"), 50);
      // Still the same connection, which goes on taking writes.
      assert.equal(connections, 1);
      await second.fill("#timing", "40");
      await second.press("#timing", "Enter");
      await host.waitForValue(CONTROL + "timing_hz", 40);
      await second.fill("#timing", "50");
      await second.press("#timing", "Enter");
      await host.waitForValue(CONTROL + "timing_hz", 50);
      assert.equal(connections, 1);
    } finally {
      await second.close();
    }
  });

  test("a refused joystick batch is undone on the page, and the next change sends it whole", TEST_TIMEOUT, async () => {
    // A second page whose first write of slot 4's buttons alone goes to the host's read-only
    // prefix instead, so the server refuses the whole batch.
    const second = await browser.newPage({ viewport: { width: 1366, height: 900 } });
    const buttons = CONTROL + "joystick/4/buttons";
    let refused = false;
    await second.routeWebSocket(/\/ws$/, (socket) => {
      const server = socket.connectToServer();
      socket.onMessage((text) => {
        const message = JSON.parse(text);
        if (!refused && message.entries?.length === 1 && message.entries[0].key === buttons) {
          refused = true;
          message.entries[0].key = ROBOT + "joystick/4/buttons";
        }
        server.send(JSON.stringify(message));
      });
    });
    try {
      await second.goto(host.url);
      await second.waitForSelector('#connection[data-state="open"]');
      await second.click("#entries-details summary");
      await second.selectOption("#joystick-4-source", "keyboard-1");
      await host.waitForValue(ROBOT + "joystick/4/name", "Keyboard 2");
      await second.focus("#disable");
      await second.keyboard.down("KeyM");
      await waitUntil("the refusal shows", async () =>
        /Refused by the table: .*\/halsim\/ds\/joystick\/4\/buttons/.test(await second.textContent("#notice")));
      assert.equal(refused, true);
      const row = second.locator("#entry-rows tr").filter({
        has: second.locator("td.key", { hasText: new RegExp(`^${buttons}$`) }),
      });
      await waitUntil("the table's buttons show again", async () =>
        (await row.locator("input").inputValue()) === "[false,false,false,false]");
      assert.deepEqual(await host.value(buttons), [false, false, false, false]);

      // Only the stick moves now, but the button held goes with it.
      await second.keyboard.down("KeyL");
      await host.waitForValue(ROBOT + "joystick/4/axes", [1, 0]);
      await host.waitForValue(ROBOT + "joystick/4/buttons", [true, false, false, false]);
      await second.keyboard.up("KeyL");
      await second.keyboard.up("KeyM");
      await host.waitForValue(ROBOT + "joystick/4/buttons", [false, false, false, false]);
      await second.selectOption("#joystick-4-source", "none");
      await host.waitForValue(ROBOT + "joystick/4/name", "");
    } finally {
      await second.close();
    }
  });

  test("a reconnect to the same host with a large table says nothing of a restart", TEST_TIMEOUT, async () => {
    // Over 256 KiB that sorts before /halsim/ds/: the snapshot comes in parts, and the robot
    // program's new-data count is in a later one.
    const big = Array.from({ length: 6 }, (_, index) => `/dashboard/test/big/${index}`);
    for (const key of big) await setEntryFromPython(host.wsUrl, key, "x".repeat(60000));
    const second = await browser.newPage({ viewport: { width: 1366, height: 900 } });
    // How many parts each connection's first snapshot came in, counted as the page receives
    // them (before the page's own handler, in the same event).
    await second.addInitScript(() => {
      window.snapshotParts = [];
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          let parts = 0;
          this.addEventListener("message", (event) => {
            if (parts < 0) return;
            parts++;
            if (JSON.parse(event.data).more !== true) {
              window.snapshotParts.push(parts);
              parts = -1;
            }
          });
        }
      };
    });
    let route = null;
    await second.routeWebSocket(/\/ws$/, (socket) => {
      route = socket;
      socket.connectToServer();
    });
    const takeParts = () => second.evaluate(() => window.snapshotParts);
    try {
      await second.goto(host.url);
      await waitUntil("the first snapshot is in", async () => (await takeParts()).length === 1);
      await route.close();
      await waitUntil("the page has reconnected and read the whole snapshot", async () =>
        (await takeParts()).length === 2);
      assert.ok((await takeParts())[1] > 1, `the snapshot came in ${(await takeParts())[1]} part(s)`);
      assert.equal(await second.isVisible("#reset-banner"), false);
    } finally {
      await second.close();
      for (const key of big) await setEntryFromPython(host.wsUrl, key, "");
    }
  });

  test("a running match looks right (screenshot) and raised no script errors", TEST_TIMEOUT, async () => {
    await prepare();
    await page.click("#alliance-blue");
    await page.fill("#station", "2");
    await page.press("#station", "Enter");
    await enable();
    await waitUntil("the match time passes 1 s", async () =>
      parseFloat(await textOf("#robot-match-time")) > 1);
    const directory = requireEnv("ARTIFACT_DIR");
    await mkdir(directory, { recursive: true });
    await page.locator(".table-wrap").evaluate((element) => element.scrollTo(0, 0));
    // Joystick 0 with a stick, a button and the hat held.
    await page.focus("#disable");
    for (const key of ["KeyD", "KeyW", "KeyX", "Numpad9"]) await page.keyboard.down(key);
    await waitUntil("joystick 0 shows the keys held", async () =>
      (await page.getAttribute('#joystick-0 .pov[data-index="0"]', "data-angle")) === "45");
    await page.screenshot({ path: path.join(directory, "dashboard.png"), fullPage: true });
    for (const key of ["KeyD", "KeyW", "KeyX", "Numpad9"]) await page.keyboard.up(key);
    await page.setViewportSize({ width: 420, height: 900 });
    await page.screenshot({ path: path.join(directory, "dashboard-narrow.png"), fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the narrow page scrolls sideways by ${overflow} px`);
    await page.setViewportSize({ width: 1366, height: 900 });
    await page.click("#disable");
    await host.waitForValue(ROBOT + "enabled", false);
    assert.deepEqual(problems, []);
  });

  test("marks the state stale while disconnected and says it was reset after a restart", TEST_TIMEOUT, async () => {
    await prepare();
    assert.equal(await page.isVisible("#reset-banner"), false);
    await host.stop();
    await page.waitForSelector('#connection[data-state="closed"]');
    assert.match(await textOf("#connection-text"), /Disconnected/);
    assert.equal(await page.isDisabled("#enable"), true);
    await page.waitForSelector('body[data-stale="true"]');
    assert.match(await textOf("#stale-banner"), /last state it received/);
    assert.equal(await page.title(), "Disconnected — Driver Station");

    await host.start();
    await page.waitForSelector('#connection[data-state="open"]', { timeout: 20000 });
    await page.waitForSelector('body[data-stale="false"]');
    assert.equal(await page.isVisible("#stale-banner"), false);
    await page.waitForSelector("#reset-banner:not([hidden])");
    assert.match(await textOf("#reset-banner"), /host restarted/);
    await page.click("#reset-dismiss");
    assert.equal(await page.isVisible("#reset-banner"), false);
    // A fresh snapshot replaced everything the old host held.
    await waitUntil("the new host's defaults show", async () =>
      (await page.inputValue("#station")) === "1" && (await page.isChecked("#alliance-red")));
    assert.equal(await page.locator("#entry-rows td.key", { hasText: "bold" }).count(), 0);
    await enable();
    await waitPressed("#enable", "true");
    await page.click("#disable");
    await host.waitForValue(ROBOT + "enabled", false);
    // The new host gets the joystick that the page drives without a key being pressed.
    await host.waitForValue(ROBOT + "joystick/0/name", "Keyboard 1");
    await host.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0]);
    assert.deepEqual(await host.value(CONTROL + "joystick/1/name"), "");
  });

  // A host that stops answering leaves its socket open: the page finds it out by its silence
  // while it waits on the host (here its will's pings), says so and reconnects, and the host,
  // once it runs again, sees the page go and writes its will.
  test("a host that stops answering is taken for lost, and its robot is left disabled", TEST_TIMEOUT, async () => {
    await prepare();
    await enable();
    await waitPressed("#enable", "true");
    host.signal("SIGSTOP");
    try {
      await page.waitForSelector('#connection:not([data-state="open"])', { timeout: 10000 });
      assert.match(await textOf("#notice"), /not answered/);
      await page.waitForSelector('body[data-stale="true"]');
      assert.equal(await page.isDisabled("#enable"), true);
    } finally {
      host.signal("SIGCONT");
    }
    await page.waitForSelector('#connection[data-state="open"]', { timeout: 20000 });
    await host.waitForValue(ROBOT + "enabled", false);
    await waitPressed("#enable", "false");
    // The same host: nothing of a restart.
    assert.equal(await page.isVisible("#reset-banner"), false);
  });

  // The page's will: a browser killed while the page drives (it enabled the robot and holds a
  // keyboard stick, or it started a practice match), or a page whose script hangs, leaves the
  // robot disabled and the stick at rest, as a real robot that loses its driver station. On a
  // host and browsers of its own.
  test("killing the browser of a page that drives disables the robot", TEST_TIMEOUT, async () => {
    const driven = await startHost();
    // Kills the browser, its network process included, as a crash or kill -9 takes it.
    const kill = async (driver, server) => {
      try {
        process.kill(-server.process().pid, "SIGKILL");
      } catch {
        server.process().kill("SIGKILL");
      }
    };
    // Opens the page in a browser of its own, lets `drive` make it drive, then loses the page
    // with `lose` (kill, by default).
    const killWhileDriving = async (drive, lose = kill) => {
      // Launched as a server, which tells its process.
      const server = await chromium.launchServer({
        executablePath: requireEnv("CHROMIUM"), args: LAUNCH_ARGS, timeout: 30000,
      });
      try {
        const driver = await (await chromium.connect(server.wsEndpoint())).newPage();
        await driver.goto(driven.url);
        await driver.waitForSelector('#connection[data-state="open"]');
        await drive(driver);
        const killedAt = Date.now();
        await lose(driver, server);
        await driven.waitForValue(ROBOT + "enabled", false, 8000);
        return Date.now() - killedAt;
      } finally {
        await server.kill().catch(() => {});
      }
    };
    try {
      let took = await killWhileDriving(async (driver) => {
        await driver.selectOption("#joystick-0-source", "keyboard-0");
        await driven.waitForValue(ROBOT + "joystick/0/name", "Keyboard 1");
        await driver.click("#enable");
        await driven.waitForValue(ROBOT + "enabled", true);
        await driver.focus("#disable");
        await driver.keyboard.down("KeyW");
        await driven.waitForValue(ROBOT + "joystick/0/axes", [0, -1, 0]);
      });
      await driven.waitForValue(ROBOT + "joystick/0/axes", [0, 0, 0], 5000);
      // About a second at most: the keep-alive, should the socket outlive the browser.
      assert.ok(took < 2000, `the robot was disabled ${took} ms after the browser was killed`);
      assert.equal(await driven.value(CONTROL + "mode/enabled?"), false);

      took = await killWhileDriving(async (driver) => {
        await driver.fill("#match-auto", "60");
        await driver.press("#match-auto", "Enter");
        await driven.waitForValue(MATCH + "auto_s", 60);
        await driver.click("#match-start");
        await driven.waitForValue(ROBOT + "enabled", true);
      });
      assert.ok(took < 2000, `the robot was disabled ${took} ms after the browser was killed`);
      await driven.waitForValue(MATCH + "phase", "aborted");

      // Killed in the match's pause, with the robot disabled already: the match is aborted
      // all the same, rather than left to enable the robot for teleoperated with no page.
      await killWhileDriving(async (driver) => {
        for (const [input, seconds] of [["#match-auto", "0"], ["#match-pause", "60"]]) {
          await driver.fill(input, seconds);
          await driver.press(input, "Enter");
        }
        await driven.waitForValue(MATCH + "pause_s", 60);
        await driver.click("#match-start");
        await driven.waitForValue(MATCH + "phase", "pause");
      });
      await driven.waitForValue(MATCH + "phase", "aborted", 5000);
      assert.equal(await driven.value(CONTROL + "mode/enabled?"), false);

      // Enabled from the entry table rather than the Enable button: the page enabled it all
      // the same.
      took = await killWhileDriving(async (driver) => {
        await driver.click("#entries-details summary");
        const enabledRow = driver.locator("#entry-rows tr").filter({
          has: driver.locator("td.key", { hasText: /^\/sim\/DS_CONTROL\/mode\/enabled\?$/ }),
        });
        await enabledRow.locator("button").click();
        await driven.waitForValue(ROBOT + "enabled", true);
      });
      assert.ok(took < 2000, `the robot was disabled ${took} ms after the browser was killed`);

      // A page whose script hangs in a loop: its browser lives on and answers the host's
      // WebSocket pings, but the page answers no ping message, so its will is written all the
      // same.
      await killWhileDriving(async (driver) => {
        await driver.click("#enable");
        await driven.waitForValue(ROBOT + "enabled", true);
      }, async (driver) => {
        await driver.evaluate(() => { setTimeout(() => { for (;;) {} }, 0); });
      });
      assert.equal(await driven.value(CONTROL + "mode/enabled?"), false);
    } finally {
      await driven.stop();
    }
  });
});
