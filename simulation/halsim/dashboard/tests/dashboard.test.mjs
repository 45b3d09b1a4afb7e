// The dashboard in Debian's chromium against a real halsim-host with the driver-station
// extension. The tests run in order on one page and one host, each bringing the robot into
// the state it starts from through the page itself.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

import { RequireEnv, SetEntryFromPython, StartHost } from "./host.mjs";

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
const ROBOT = "/halsim/ds/";

let host;
let browser;
let page;
const problems = [];  // script errors and console errors, such as policy violations

before(async () => {
  host = await StartHost();
  browser = await chromium.launch({
    executablePath: RequireEnv("CHROMIUM"),
    args: LAUNCH_ARGS,
    timeout: 30000,
  });
  page = await browser.newPage({ viewport: { width: 1366, height: 900 } });
  page.setDefaultTimeout(10000);
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
});

after(async () => {
  await browser?.close();
  await host?.Stop();
});

async function Pressed(selector, pressed) {
  await page.waitForSelector(`${selector}[aria-pressed="${pressed}"]`);
}

async function Text(selector) {
  return (await page.textContent(selector)).trim();
}

// Polls `probe` until it returns a truthy value; fails with `what` after `timeoutMs`.
async function WaitUntil(what, probe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const result = await probe();
    if (result) return result;
    await sleep(50);
  }
  throw new Error(`timed out waiting until ${what}`);
}

// Clears any e-stop, disables, and selects teleoperated, all through the page.
async function Prepare() {
  if ((await page.getAttribute("#estop", "aria-pressed")) === "true") {
    await page.click("#estop-clear");
    await host.WaitForValue(CONTROL + "mode/estop?", false);
  }
  await page.click("#disable");
  await page.click("#mode-teleop");
  await host.WaitForValue(ROBOT + "enabled", false);
  await host.WaitForValue(ROBOT + "autonomous", false);
}

async function Enable() {
  await page.click("#enable");
  await host.WaitForValue(ROBOT + "enabled", true);
}

describe("dashboard", () => {
  test("loads under the host's content policy, connects and shows the table", TEST_TIMEOUT, async () => {
    const response = await page.goto(host.url);
    assert.equal(response.status(), 200);
    assert.match(response.headers()["content-security-policy"] ?? "", /'self'/);
    await page.waitForSelector('#connection[data-state="open"]');

    const keys = await page.locator("#entry-rows td.key").allTextContents();
    for (const key of ["timing_hz", "mode/teleop?", "mode/auto?", "mode/test?", "mode/enabled?",
      "mode/estop?", "alliance/station", "alliance/red?"]) {
      assert.ok(keys.includes(CONTROL + key), `${CONTROL + key} listed`);
    }
    // The robot program publishes the signal count from the first tick, the rest once the
    // extension has set it.
    await WaitUntil("what the robot sees is listed", async () =>
      (await page.locator("#entry-rows td.key").allTextContents()).includes(ROBOT + "new_data_count"));
    assert.deepEqual(keys, [...keys].sort(), "rows sorted by key");

    assert.equal(await page.isChecked("#mode-teleop"), true);
    assert.equal(await page.inputValue("#timing"), "50");
    assert.equal(await page.inputValue("#station"), "1");
    assert.equal(await page.isChecked("#alliance-red"), true);
    await Pressed("#disable", "true");
    const shortcuts = await Text(".shortcuts");
    assert.match(shortcuts, /Space\s*E-stop/);
    assert.match(shortcuts, /Esc\s*Disable/);
  });

  test("Enable makes the robot enabled and the match clock run", TEST_TIMEOUT, async () => {
    await Prepare();
    await Enable();
    await Pressed("#enable", "true");
    await page.waitForSelector('#robot-state[data-state="enabled"]');
    assert.equal(await Text("#robot-mode"), "Teleoperated");
    assert.equal(await Text("#robot-ds"), "Yes");
    assert.equal(await Text("#robot-fms"), "No");
    await WaitUntil("the match time advances", async () =>
      parseFloat(await Text("#robot-match-time")) > 0);
    await WaitUntil("a new-data rate shows", async () =>
      /^\d+\.\d per second$/.test(await Text("#robot-new-data")) &&
      parseFloat(await Text("#robot-new-data")) > 0);
  });

  test("choosing Autonomous while enabled disables the robot", TEST_TIMEOUT, async () => {
    await Prepare();
    await Enable();
    await page.click("#mode-auto");
    await host.WaitForValue(ROBOT + "autonomous", true);
    await host.WaitForValue(ROBOT + "enabled", false);
    await Pressed("#enable", "false");
    assert.equal(await page.isChecked("#mode-auto"), true);
    assert.equal(await page.isChecked("#mode-teleop"), false);
    await WaitUntil("the robot is shown in autonomous", async () =>
      (await Text("#robot-mode")) === "Autonomous");
    assert.equal(await host.Value(CONTROL + "mode/teleop?"), false);
  });

  test("e-stop holds the robot disabled; clearing it does not enable", TEST_TIMEOUT, async () => {
    await Prepare();
    await Enable();
    // Space is the e-stop even with the Enable button focused: it must not press the button.
    await page.focus("#enable");
    await page.keyboard.press("Space");
    await host.WaitForValue(CONTROL + "mode/estop?", true);
    await host.WaitForValue(ROBOT + "estop", true);
    await host.WaitForValue(ROBOT + "enabled", false);
    await Pressed("#estop", "true");
    assert.equal(await Text("#estop-text"), "E-STOPPED");
    await page.waitForSelector('#robot-state[data-state="estop"]');

    await page.click("#enable");
    await Pressed("#enable", "false");
    await host.WaitForValue(CONTROL + "mode/enabled?", false);
    await sleep(300);
    assert.equal(await host.Value(ROBOT + "enabled"), false);
    assert.equal(await page.getAttribute("#enable", "aria-pressed"), "false");

    await page.click("#estop-clear");
    await host.WaitForValue(ROBOT + "estop", false);
    await Pressed("#estop", "false");
    await page.waitForSelector('#robot-state[data-state="disabled"]');
    assert.equal(await host.Value(ROBOT + "enabled"), false);
    assert.equal(await page.isDisabled("#estop-clear"), true);
  });

  test("Escape disables from anywhere on the page", TEST_TIMEOUT, async () => {
    await Prepare();
    await Enable();
    await page.focus("#timing");
    await page.keyboard.press("Escape");
    await host.WaitForValue(ROBOT + "enabled", false);
    await Pressed("#disable", "true");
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
      await host.WaitForValue(CONTROL + key, held);
      await WaitUntil(`${input} shows ${held} after ${typed}`, async () =>
        (await page.inputValue(input)) === String(held));
    }
  });

  test("the alliance shown follows red and blue", TEST_TIMEOUT, async () => {
    await page.fill("#station", "3");
    await page.press("#station", "Enter");
    await host.WaitForValue(CONTROL + "alliance/station", 3);
    const cases = [
      { click: "#alliance-blue", shown: "Blue 3", alliance: "blue", id: 5 },
      { click: "#alliance-red", shown: "Red 3", alliance: "red", id: 2 },
    ];
    for (const { click, shown, alliance, id } of cases) {
      await page.click(click);
      await host.WaitForValue(ROBOT + "alliance_station_id", id);
      await WaitUntil(`the station shows ${shown}`, async () =>
        (await Text("#robot-station")) === shown);
      assert.equal(await page.getAttribute("#robot-station", "data-alliance"), alliance);
      assert.equal(await page.isChecked(click), true);
    }
  });

  test("entries are edited in the table by their type", TEST_TIMEOUT, async () => {
    const row = (key) => page.locator("#entry-rows tr").filter({
      has: page.locator("td.key", { hasText: new RegExp(`^${key.replace(/[?/]/g, "\\$&")}$`) }),
    });

    const timing = row(CONTROL + "timing_hz").locator("input");
    await timing.fill("20");
    await timing.press("Enter");
    await host.WaitForValue(CONTROL + "timing_hz", 20);
    await WaitUntil("the tick rate control follows", async () =>
      (await page.inputValue("#timing")) === "20");

    await timing.fill("fast");
    await timing.press("Enter");
    assert.match(await Text("#notice"), /expected a number/);
    await timing.press("Escape");
    assert.equal(await timing.inputValue(), "20");
    assert.equal(await host.Value(CONTROL + "timing_hz"), 20);

    const red = row(CONTROL + "alliance/red?").locator("button");
    await red.click();
    await host.WaitForValue(CONTROL + "alliance/red?", false);
    await page.waitForSelector("#alliance-blue:checked");
    await red.click();
    await host.WaitForValue(CONTROL + "alliance/red?", true);

    // A string typed with spaces: Space in a text field types, it does not e-stop.
    const key = "/dashboard/test/note";
    await SetEntryFromPython(host.wsUrl, key, "hello");
    const note = row(key).locator("input");
    await WaitUntil("the string entry appears", async () =>
      (await note.count()) === 1 && (await note.inputValue()) === "hello");
    assert.equal(await row(key).locator("td.type").textContent(), "string");
    await note.fill("");
    await note.pressSequentially("hello world");
    await note.press("Enter");
    await host.WaitForValue(key, "hello world");
    assert.equal(await host.Value(CONTROL + "mode/estop?"), false);

    await timing.fill("50");
    await timing.press("Enter");
    await host.WaitForValue(CONTROL + "timing_hz", 50);
  });

  test("keys and values holding markup are shown as text", TEST_TIMEOUT, async () => {
    const key = "/dashboard/<b>bold</b>/<img src=x onerror=\"document.title='key'\">";
    const value = "<script>document.title='value'</script><img src=x onerror=\"document.title='value'\">";
    await SetEntryFromPython(host.wsUrl, key, value);
    await WaitUntil("the entry appears", async () =>
      (await page.locator("#entry-rows td.key").allTextContents()).includes(key));
    const input = page.locator("#entry-rows tr").filter({
      has: page.locator("td.key", { hasText: "bold" }),
    }).locator("input");
    assert.equal(await input.inputValue(), value);
    assert.equal(await page.locator("#entry-rows b, #entry-rows img, #entry-rows script").count(), 0);
    assert.equal(await page.title(), "Driver Station");
  });

  test("a running match looks right (screenshot) and raised no script errors", TEST_TIMEOUT, async () => {
    await Prepare();
    await page.click("#alliance-blue");
    await page.fill("#station", "2");
    await page.press("#station", "Enter");
    await Enable();
    await WaitUntil("the match time passes 1 s", async () =>
      parseFloat(await Text("#robot-match-time")) > 1);
    const directory = RequireEnv("ARTIFACT_DIR");
    await mkdir(directory, { recursive: true });
    await page.locator(".table-wrap").evaluate((element) => element.scrollTo(0, 0));
    await page.screenshot({ path: path.join(directory, "dashboard.png"), fullPage: true });
    await page.click("#disable");
    await host.WaitForValue(ROBOT + "enabled", false);
    assert.deepEqual(problems, []);
  });

  test("reconnects by itself after the host restarts", TEST_TIMEOUT, async () => {
    await host.Stop();
    await page.waitForSelector('#connection[data-state="closed"]');
    assert.match(await Text("#connection-text"), /Disconnected/);
    assert.equal(await page.isDisabled("#enable"), true);

    await host.Start();
    await page.waitForSelector('#connection[data-state="open"]', { timeout: 20000 });
    // A fresh snapshot replaced everything the old host held.
    await WaitUntil("the new host's defaults show", async () =>
      (await page.inputValue("#station")) === "1" && (await page.isChecked("#alliance-red")));
    assert.equal(await page.locator("#entry-rows td.key", { hasText: "bold" }).count(), 0);
    await Enable();
    await Pressed("#enable", "true");
    await page.click("#disable");
    await host.WaitForValue(ROBOT + "enabled", false);
  });
});
