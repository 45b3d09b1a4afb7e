// The dashboard's clock panel in Debian's chromium: the example robot on the manual clock,
// paused, stepped, run at rate 0 and paused again from the page, with the timeline on the
// host's time; the Record button recording a match's start into a file of its own; and a host
// on the real clock, where the controls stand aside.

import assert from "node:assert/strict";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

import { RequireEnv, StartHost } from "./host.mjs";

const LAUNCH_ARGS = ["--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const TEST_TIMEOUT = { timeout: 60000 };
const CLOCK = "/sim/CLOCK/";

let browser;
const problems = [];

before(async () => {
  browser = await chromium.launch({ executablePath: RequireEnv("CHROMIUM"), args: LAUNCH_ARGS,
    timeout: 30000 });
});

after(async () => {
  await browser?.close();
});

async function OpenPage(url) {
  const page = await browser.newPage({ viewport: { width: 1366, height: 1000 } });
  page.setDefaultTimeout(10000);
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  await page.goto(url);
  await page.waitForSelector('#connection[data-state="open"]');
  return page;
}

async function WaitUntil(what, probe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const result = await probe();
    if (result) return result;
    await sleep(50);
  }
  throw new Error(`timed out waiting until ${what}`);
}

const Text = async (page, selector) => (await page.textContent(selector)).trim();

describe("the clock panel", () => {
  test("pauses, steps and runs the manual clock, and the timeline keeps to it", TEST_TIMEOUT, async () => {
    const directory = await mkdtemp(path.join(os.tmpdir(), "halsim-clock-"));
    const host = await StartHost({ program: RequireEnv("EXAMPLE_ROBOT"),
      args: ["--clock", "manual"], cwd: directory });
    const page = await OpenPage(host.url);
    try {
      const clock = page.getByRole("status", { name: "Clock", exact: true });
      await WaitUntil("the clock shows paused", async () => (await clock.textContent()) === "Paused");
      assert.equal(await Text(page, "#clock-time"), "0:00.000");
      assert.equal(await page.isEnabled("#clock-pause"), true);
      assert.equal(await page.isVisible("#clock-manual-hint"), false);

      // A step: the time moves that far and stands, and so does the timeline's end.
      const TimelineEnd = () => page.$eval("#timeline", (canvas) => Number(canvas.dataset.end));
      const before = await TimelineEnd();
      await page.fill("#clock-step-ms", "1500");
      await page.click("#clock-step");
      await host.WaitForValue(CLOCK + "now_ms", 1500);
      await host.WaitForValue(CLOCK + "step_ms", 0);
      await WaitUntil("the time shows the step", async () =>
        (await Text(page, "#clock-time")) === "0:01.500");
      await WaitUntil("the timeline's end moves with the step", async () =>
        (await TimelineEnd()) === before + 1500);
      await sleep(600);
      assert.equal(await TimelineEnd(), before + 1500, "paused, the timeline stands");

      // As fast as it goes, then paused again.
      await page.fill("#clock-rate", "0");
      await page.press("#clock-rate", "Enter");
      await host.WaitForValue(CLOCK + "rate", 0);
      await page.click("#clock-pause");
      await host.WaitForValue(CLOCK + "paused?", false);
      await WaitUntil("the clock shows it runs", async () =>
        (await clock.textContent()) === "As fast as it goes");
      await WaitUntil("the time runs", async () => (await host.Value(CLOCK + "now_ms")) > 5000);
      await page.click("#clock-pause");
      await host.WaitForValue(CLOCK + "paused?", true);
      await Pressed(page, "#clock-pause", "true");
      assert.equal(await Text(page, "#clock-pause"), "Run");

      // A refused rate snaps back to the one in force.
      await page.fill("#clock-rate", "-2");
      await page.press("#clock-rate", "Enter");
      await WaitUntil("the rate shows 0 again", async () =>
        (await page.inputValue("#clock-rate")) === "0");

      // Record: a file of its own in the host's directory, with what the page wrote into it.
      await page.click("#clock-record");
      await host.WaitForValue(CLOCK + "record?", true);
      await WaitUntil("the page names the file", async () =>
        (await Text(page, "#clock-record-file")).startsWith("Recording into halsim-recording-"));
      await page.click("#match-start");
      await host.WaitForValue("/sim/MATCH/phase", "autonomous");
      await page.click("#clock-record");
      await host.WaitForValue(CLOCK + "record?", false);
      await WaitUntil("the page says where it went", async () =>
        (await Text(page, "#clock-record-file")).startsWith("Recorded into halsim-recording-"));
      const files = (await readdir(directory)).filter((name) => name.endsWith(".jsonl"));
      assert.equal(files.length, 1, String(files));
      const lines = (await readFile(path.join(directory, files[0]), "utf8")).trim().split("\n")
        .map((line) => JSON.parse(line));
      assert.equal(lines[0].format, "korvo-recording");
      assert.ok(lines.some((line) => line.key === "/sim/MATCH/command" && line.value === "start"),
        JSON.stringify(lines));
      assert.equal(lines.at(-1).end, true);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await host.Stop();
      await rm(directory, { recursive: true, force: true });
    }
  });

  test("on the real clock the panel shows real time and offers no controls", TEST_TIMEOUT, async () => {
    const host = await StartHost();
    const page = await OpenPage(host.url);
    try {
      await WaitUntil("the clock shows real time", async () =>
        (await Text(page, "#clock-state")) === "Real time");
      assert.equal(await page.isDisabled("#clock-pause"), true);
      assert.equal(await page.isVisible("#clock-manual-hint"), true);
      // The time follows the host's.
      await WaitUntil("the time moves", async () => (await Text(page, "#clock-time")) !== "0:00.000");
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await host.Stop();
    }
  });
});

async function Pressed(page, selector, pressed) {
  await page.waitForSelector(`${selector}[aria-pressed="${pressed}"]`);
}
