// The practice match panel: the three durations, Start and Abort, the phase and a large
// countdown. The host runs the match; the countdown is its remaining_s as received, so a
// page in a background tab can neither stall nor skew it.

import { BindField, ShowField } from "./controls.js";
import { DescribePhase, FormatCountdown, IsRunningPhase, Keys, MATCH } from "./entries.js";

const $ = (id) => document.getElementById(id);

export class PracticeMatchPanel {
  #page;

  constructor(page) {
    this.#page = page;
    this.prefixes = [MATCH];
    BindField(page, $("match-auto"), Keys.practiceAuto, "double");
    BindField(page, $("match-pause"), Keys.practicePause, "double");
    BindField(page, $("match-teleop"), Keys.practiceTeleop, "double");
    $("match-start").addEventListener("click", () => this.Command("start"));
    $("match-abort").addEventListener("click", () => this.Command("abort"));
  }

  Command(command) {
    this.#page.Write(Keys.practiceCommand, "string", command);
  }

  Render() {
    const page = this.#page;
    const phase = page.Get(Keys.practicePhase, "string");
    const running = IsRunningPhase(phase);
    // Without a phase the host runs no practice match: nothing to drive.
    $("match-set").disabled = !page.IsConnected() || phase === undefined;
    $("match-start").disabled = running;
    $("match-abort").disabled = !running;

    const phaseBox = $("match-phase");
    // A live region: written only when it changes, so that a screen reader says it once.
    const phaseText = phase === undefined ? "Not available" : DescribePhase(phase);
    if (phaseBox.textContent !== phaseText) phaseBox.textContent = phaseText;
    phaseBox.dataset.phase = phase ?? "";
    const countdown = $("match-countdown");
    countdown.textContent =
      FormatCountdown(page.Get(Keys.practiceRemaining, "double")) ?? "–:––";
    countdown.dataset.phase = phase ?? "";

    ShowField($("match-auto"), "double", page.Get(Keys.practiceAuto, "double"));
    ShowField($("match-pause"), "double", page.Get(Keys.practicePause, "double"));
    ShowField($("match-teleop"), "double", page.Get(Keys.practiceTeleop, "double"));
    $("match-message").textContent = page.Get(Keys.practiceMessage, "string") ?? "";
  }
}
