// The page's conversions and counters, without a browser.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { MAX_RETRY_MS, RetryDelay } from "../connection.js";
import {
  DecodeEntry,
  DescribeMode,
  DescribeStation,
  EncodeSet,
  FormatMatchTime,
  FormatValue,
  ParseInput,
  RateMeter,
} from "../entries.js";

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
      [{ type: "boolean", value: true }, null],
      [null, null],
    ];
    for (const [entry, expected] of cases) {
      assert.deepEqual(DecodeEntry(entry), expected, JSON.stringify(entry));
    }
  });

  test("non-finite doubles are sent by name, with their type", () => {
    assert.deepEqual(EncodeSet("/a", "double", Infinity),
      { op: "set", key: "/a", type: "double", value: "Infinity" });
    assert.deepEqual(EncodeSet("/a", "double", NaN),
      { op: "set", key: "/a", type: "double", value: "NaN" });
    assert.deepEqual(EncodeSet("/a", "double", 7),
      { op: "set", key: "/a", type: "double", value: 7 });
    assert.deepEqual(EncodeSet("/a", "boolean", false),
      { op: "set", key: "/a", type: "boolean", value: false });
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
      const parsed = ParseInput(type, text);
      if (Number.isNaN(expected.value)) assert.ok(Number.isNaN(parsed.value));
      else assert.deepEqual(parsed, expected, `${type} ${JSON.stringify(text)}`);
    }
    assert.ok(Number.isNaN(ParseInput("double", "NaN").value));
  });

  test("values format back to what parses again", () => {
    for (const value of [0, 50, 2.5, -1e-7, 1e21, NaN, Infinity, -Infinity]) {
      const parsed = ParseInput("double", FormatValue("double", value)).value;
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
    for (const [id, expected] of cases) assert.deepEqual(DescribeStation(id), expected, String(id));
  });

  test("mode follows the autonomous and test flags", () => {
    assert.equal(DescribeMode(false, false), "Teleoperated");
    assert.equal(DescribeMode(true, false), "Autonomous");
    assert.equal(DescribeMode(false, true), "Test");
    assert.equal(DescribeMode(undefined, false), null);
  });

  test("match time shows in seconds", () => {
    assert.equal(FormatMatchTime(15020), "15.0 s");
    assert.equal(FormatMatchTime(0), "0.0 s");
    assert.equal(FormatMatchTime(undefined), null);
    assert.equal(FormatMatchTime(NaN), null);
  });
});

describe("new-data rate", () => {
  test("counts per second over the window", () => {
    const meter = new RateMeter(2000);
    assert.equal(meter.Rate(0), null);
    for (let t = 0; t <= 1000; t += 20) meter.Add(t / 20, t);
    assert.equal(meter.Rate(1000), 50);
  });

  test("old samples leave the window", () => {
    const meter = new RateMeter(2000);
    for (let t = 0; t <= 1000; t += 100) meter.Add(t / 100, t);  // 10 per second
    for (let t = 1100; t <= 4000; t += 100) meter.Add(10 + (t - 1000) / 20, t);  // 50 per second
    assert.equal(meter.Rate(4000), 50);
  });

  test("a count that stops reads 0, one that goes down starts over", () => {
    const meter = new RateMeter(2000);
    meter.Add(0, 0);
    meter.Add(50, 1000);
    assert.equal(meter.Rate(1000), 50);
    assert.equal(meter.Rate(2500), 0);
    meter.Add(3, 2600);
    assert.equal(meter.Rate(2600), null);
    meter.Add(13, 2800);
    assert.equal(meter.Rate(2800), 50);
  });
});

test("reconnect delays double up to a bound", () => {
  const delays = Array.from({ length: 12 }, (_, attempt) => RetryDelay(attempt));
  for (let i = 1; i < delays.length; i++) assert.ok(delays[i] >= delays[i - 1]);
  assert.ok(delays[0] > 0 && delays[0] <= 500);
  assert.equal(delays.at(-1), MAX_RETRY_MS);
  assert.equal(RetryDelay(1000), MAX_RETRY_MS);
});
