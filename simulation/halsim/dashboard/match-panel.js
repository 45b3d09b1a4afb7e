// The practice match panel: the three durations, Start and Abort, the phase and a large
// countdown. The host runs the match; the countdown is its remaining_s as received, so a
// page in a background tab can neither stall nor skew it.

import { bindField, showField } from "./controls.js";
import { describePhase, formatCountdown, isRunningPhase, Keys, MATCH } from "./entries.js";

const $ = (id) => document.getElementById(id);

export class PracticeMatchPanel {
  #page;

  constructor(page) {
    this.#page = page;
    this.prefixes = [MATCH];
    bindField(page, $("match-auto"), Keys.practiceAuto, "double");
    bindField(page, $("match-pause"), Keys.practicePause, "double");
    bindField(page, $("match-teleop"), Keys.practiceTeleop, "double");
    $("match-start").addEventListener("click", () => this.command("start"));
    $("match-abort").addEventListener("click", () => this.command("abort"));
  }

  command(command) {
    this.#page.writeEntry(Keys.practiceCommand, "string", command);
  }

  render() {
    const page = this.#page;
    const phase = page.get(Keys.practicePhase, "string");
    const running = isRunningPhase(phase);
    // Without a phase the host runs no practice match: nothing to drive.
    $("match-set").disabled = !page.isConnected() || phase === undefined;
    $("match-start").disabled = running;
    $("match-abort").disabled = !running;

    const phaseBox = $("match-phase");
    // A live region: written only when it changes, so that a screen reader says it once.
    const phaseText = phase === undefined ? "Not available" : describePhase(phase);
    if (phaseBox.textContent !== phaseText) phaseBox.textContent = phaseText;
    phaseBox.dataset.phase = phase ?? "";
    const countdown = $("match-countdown");
    countdown.textContent =
      formatCountdown(page.get(Keys.practiceRemaining, "double")) ?? "–:––";
    countdown.dataset.phase = phase ?? "";

    showField($("match-auto"), "double", page.get(Keys.practiceAuto, "double"));
    showField($("match-pause"), "double", page.get(Keys.practicePause, "double"));
    showField($("match-teleop"), "double", page.get(Keys.practiceTeleop, "double"));
    $("match-message").textContent = page.get(Keys.practiceMessage, "string") ?? "";
  }
}
