// The clock panel: the host's clock (/sim/CLOCK/): real time or the manual clock, whether it
// is paused, its rate and the simulated time, with pause, step and rate controls for the
// manual clock; the Record button (record?, record_file) and how a replay stands.
//
// HostTime turns the page's time into the host's, for the timeline's axis: the last time the
// host published, carried on at the clock's pace while it runs, on the page's scale.

import { bindField, showField } from "./controls.js";

const $ = (id) => document.getElementById(id);

export const CLOCK = "/sim/CLOCK/";
export const ClockKeys = Object.freeze({
  mode: CLOCK + "mode",
  paused: CLOCK + "paused?",
  rate: CLOCK + "rate",
  step: CLOCK + "step_ms",
  now: CLOCK + "now_ms",
  record: CLOCK + "record?",
  recordFile: CLOCK + "record_file",
  replay: CLOCK + "replay",
  replayErrors: CLOCK + "replay_errors",
  replayMessage: CLOCK + "replay_message",
});

// How far past the host's last report the time is carried on; the host reports every 0.1 s
// while its clock runs, so a longer silence means it stopped (or lags).
const MAX_CARRY_MS = 500;

// "1:02.345", "12:00.000": minutes, seconds and milliseconds.
export function formatClockTime(ms) {
  if (ms === undefined || !Number.isFinite(ms)) return "–:––.–––";
  const whole = Math.max(0, Math.floor(ms));
  const minutes = Math.floor(whole / 60000);
  const seconds = Math.floor((whole % 60000) / 1000);
  return `${minutes}:${String(seconds).padStart(2, "0")}.${String(whole % 1000).padStart(3, "0")}`;
}

// "Real time", "Stepping", "Paused", "As fast as it goes", "2× real time", "0.5× real time".
// A step runs the clock as fast as it goes, whether it was paused or not, and pauses it at
// its end.
export function describeClock(mode, paused, rate, stepping) {
  if (mode === undefined) return "No clock table";
  if (mode !== "manual") return "Real time";
  if (stepping) return "Stepping";
  if (paused === true) return "Paused";
  if (rate === 0) return "As fast as it goes";
  return rate === undefined ? "Running" : `${rate}× real time`;
}

// The host's time on the page's scale at page time `now` (milliseconds), from its reports:
// report() with each now_ms as it arrives. It moves as the host's time moves, but starts where
// the page's own time stood at the first report, and never goes back, not even when the host
// restarts (its time starts again from 0): it then goes on from where it was.
export class HostTime {
  #base;
  #at;
  #reported;
  #offset;
  #rate;
  #last;

  constructor() {
    this.#base = undefined;  // the host's time at the last report, on the page's scale
    this.#at = 0;            // the page time it arrived
    this.#reported = undefined;  // the host's own figure, to tell a restart
    this.#offset = 0;
    this.#rate = 1;  // how fast it runs between reports: 1 real, 0 stands still
    this.#last = -Infinity;
  }

  report(hostMs, now) {
    if (this.#reported === undefined || hostMs < this.#reported) {
      this.#offset = this.now(now) - hostMs;
    }
    this.#reported = hostMs;
    this.#base = hostMs + this.#offset;
    this.#at = now;
  }

  // The pace between reports: 1 for real time; the manual clock's rate while it runs, 0 while
  // it is paused or runs as fast as it goes (no pace to follow).
  setPace(mode, paused, rate) {
    if (mode !== "manual") this.#rate = 1;
    else this.#rate = paused === true || !(rate > 0) ? 0 : rate;
  }

  now(now) {
    const time = this.#base === undefined
      ? now
      : this.#base + Math.min(now - this.#at, MAX_CARRY_MS) * this.#rate;
    this.#last = Math.max(this.#last, time);
    return this.#last;
  }
}

export class ClockPanel {
  #page;

  constructor(page) {
    this.#page = page;
    this.prefixes = [CLOCK];
    this.hostTime = new HostTime();
    $("clock-pause").addEventListener("click", () => {
      const paused = page.get(ClockKeys.paused, "boolean") === true;
      page.writeEntry(ClockKeys.paused, "boolean", !paused);
    });
    $("clock-step").addEventListener("click", () => {
      const ms = Number($("clock-step-ms").value);
      if (!(ms > 0)) {
        page.showNotice("Step: a number of milliseconds above 0");
        return;
      }
      page.writeEntry(ClockKeys.step, "double", ms);
    });
    bindField(page, $("clock-rate"), ClockKeys.rate, "double", (rate) =>
      rate >= 0 ? undefined : "0 (as fast as it goes) or more");
    $("clock-record").addEventListener("click", () => {
      const recording = page.get(ClockKeys.record, "boolean") === true;
      page.writeEntry(ClockKeys.record, "boolean", !recording);
    });
  }

  received(key, entry, now) {
    if (key === ClockKeys.now && entry.type === "double") this.hostTime.report(entry.value, now);
  }

  // The host's time on the page's scale at page time `now`.
  now(now) {
    const page = this.#page;
    this.hostTime.setPace(page.get(ClockKeys.mode, "string"), page.get(ClockKeys.paused, "boolean"),
      page.get(ClockKeys.rate, "double"));
    return this.hostTime.now(now);
  }

  render() {
    const page = this.#page;
    const mode = page.get(ClockKeys.mode, "string");
    const paused = page.get(ClockKeys.paused, "boolean");
    const rate = page.get(ClockKeys.rate, "double");
    const manual = mode === "manual";
    const stepping = (page.get(ClockKeys.step, "double") ?? 0) > 0;
    const state = $("clock-state");
    const described = describeClock(mode, paused, rate, stepping);
    // A live region: written only when it changes.
    if (state.textContent !== described) state.textContent = described;
    state.dataset.state = !manual ? "real" : paused && !stepping ? "paused" : "running";
    $("clock-time").textContent = formatClockTime(page.get(ClockKeys.now, "double"));

    $("clock-set").disabled = !page.isConnected() || !manual;
    $("clock-manual-hint").hidden = manual || mode === undefined;
    const pause = $("clock-pause");
    pause.textContent = paused === true ? "Run" : "Pause";
    pause.setAttribute("aria-pressed", String(paused === true));
    $("clock-step").disabled = stepping;
    showField($("clock-rate"), "double", rate);

    const recording = page.get(ClockKeys.record, "boolean") === true;
    const record = $("clock-record");
    record.disabled = !page.isConnected() || page.get(ClockKeys.record, "boolean") === undefined;
    record.textContent = recording ? "Stop recording" : "Record";
    record.setAttribute("aria-pressed", String(recording));
    const file = page.get(ClockKeys.recordFile, "string") ?? "";
    $("clock-record-file").textContent =
      file === "" ? "" : recording ? `Recording into ${file}` : `Recorded into ${file}`;

    const replay = page.get(ClockKeys.replay, "string");
    const replayText = $("clock-replay");
    replayText.hidden = replay === undefined || replay === "none";
    const refused = page.get(ClockKeys.replayErrors, "double") ?? 0;
    const message = page.get(ClockKeys.replayMessage, "string") ?? "";
    replayText.textContent = `Replay: ${replay}` +
      (refused > 0 ? `, ${refused} ${refused === 1 ? "line" : "lines"} refused (${message})` : "");
  }
}
