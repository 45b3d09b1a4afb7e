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

import { openPage, requireEnv, startHost, waitUntil } from "./host.mjs";

const LAUNCH_ARGS = ["--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const TEST_TIMEOUT = { timeout: 60000 };
const CLOCK = "/sim/CLOCK/";

let browser;
const problems = [];

before(async () => {
  browser = await chromium.launch({ executablePath: requireEnv("CHROMIUM"), args: LAUNCH_ARGS,
    timeout: 30000 });
});

after(async () => {
  await browser?.close();
});

const newPage = () => browser.newPage({ viewport: { width: 1366, height: 1000 } });

const textOf = async (page, selector) => (await page.textContent(selector)).trim();

describe("the clock panel", () => {
  test("pauses, steps and runs the manual clock, and the timeline keeps to it", TEST_TIMEOUT, async () => {
    const directory = await mkdtemp(path.join(os.tmpdir(), "halsim-clock-"));
    const host = await startHost({ program: requireEnv("EXAMPLE_ROBOT"),
      args: ["--clock", "manual"], cwd: directory });
    const page = await openPage(await newPage(), host.url, problems);
    try {
      const clock = page.getByRole("status", { name: "Clock", exact: true });
      await waitUntil("the clock shows paused", async () => (await clock.textContent()) === "Paused");
      assert.equal(await textOf(page, "#clock-time"), "0:00.000");
      assert.equal(await page.isEnabled("#clock-pause"), true);
      assert.equal(await page.isVisible("#clock-manual-hint"), false);

      // A step: the time moves that far and stands, and so does the timeline's end.
      const timelineEnd = () => page.$eval("#timeline", (canvas) => Number(canvas.dataset.end));
      const before = await timelineEnd();
      await page.fill("#clock-step-ms", "1500");
      await page.click("#clock-step");
      await host.waitForValue(CLOCK + "now_ms", 1500);
      await host.waitForValue(CLOCK + "step_ms", 0);
      await waitUntil("the time shows the step", async () =>
        (await textOf(page, "#clock-time")) === "0:01.500");
      await waitUntil("the timeline's end moves with the step", async () =>
        (await timelineEnd()) === before + 1500);
      await sleep(600);
      assert.equal(await timelineEnd(), before + 1500, "paused, the timeline stands");

      // As fast as it goes, then paused again.
      await page.fill("#clock-rate", "0");
      await page.press("#clock-rate", "Enter");
      await host.waitForValue(CLOCK + "rate", 0);
      await page.click("#clock-pause");
      await host.waitForValue(CLOCK + "paused?", false);
      await waitUntil("the clock shows it runs", async () =>
        (await clock.textContent()) === "As fast as it goes");
      await waitUntil("the time runs", async () => (await host.value(CLOCK + "now_ms")) > 5000);
      await page.click("#clock-pause");
      await host.waitForValue(CLOCK + "paused?", true);
      await waitPressed(page, "#clock-pause", "true");
      assert.equal(await textOf(page, "#clock-pause"), "Run");

      // A step runs the clock, though paused? stays true until it ends: a year's step shows
      // as stepping, and Run ends it where the clock stands.
      await page.fill("#clock-step-ms", String(365 * 24 * 3600 * 1000));
      await page.click("#clock-step");
      await waitUntil("the clock shows the step", async () =>
        (await clock.textContent()) === "Stepping");
      await page.click("#clock-pause");
      await host.waitForValue(CLOCK + "step_ms", 0);
      await host.waitForValue(CLOCK + "paused?", false);
      await page.click("#clock-pause");
      await host.waitForValue(CLOCK + "paused?", true);
      await waitUntil("the clock shows paused again", async () =>
        (await clock.textContent()) === "Paused");

      // A refused rate snaps back to the one in force.
      await page.fill("#clock-rate", "-2");
      await page.press("#clock-rate", "Enter");
      await waitUntil("the rate shows 0 again", async () =>
        (await page.inputValue("#clock-rate")) === "0");

      // Record: a file of its own in the host's directory, with what the page wrote into it.
      await page.click("#clock-record");
      await host.waitForValue(CLOCK + "record?", true);
      await waitUntil("the page names the file", async () =>
        (await textOf(page, "#clock-record-file")).startsWith("Recording into halsim-recording-"));
      await page.click("#match-start");
      await host.waitForValue("/sim/MATCH/phase", "autonomous");
      await page.click("#clock-record");
      await host.waitForValue(CLOCK + "record?", false);
      await waitUntil("the page says where it went", async () =>
        (await textOf(page, "#clock-record-file")).startsWith("Recorded into halsim-recording-"));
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
      await host.stop();
      await rm(directory, { recursive: true, force: true });
    }
  });

  test("on the real clock the panel shows real time and offers no controls", TEST_TIMEOUT, async () => {
    const host = await startHost();
    const page = await openPage(await newPage(), host.url, problems);
    try {
      await waitUntil("the clock shows real time", async () =>
        (await textOf(page, "#clock-state")) === "Real time");
      assert.equal(await page.isDisabled("#clock-pause"), true);
      assert.equal(await page.isVisible("#clock-manual-hint"), true);
      // The time follows the host's.
      await waitUntil("the time moves", async () => (await textOf(page, "#clock-time")) !== "0:00.000");
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      await host.stop();
    }
  });
});

async function waitPressed(page, selector, pressed) {
  await page.waitForSelector(`${selector}[aria-pressed="${pressed}"]`);
}
