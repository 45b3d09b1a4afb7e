// The dashboard: drives the control table and shows what the table and the robot program
// hold. Every control writes its entry and is then drawn from the table's state alone, so a
// request that the table refuses or clamps snaps back on screen.

import { Connection } from "./connection.js";
import {
  DecodeEntry,
  DescribeMode,
  DescribeStation,
  EncodeSet,
  FormatMatchTime,
  FormatValue,
  Keys,
  ParseInput,
  RateMeter,
} from "./entries.js";
import { EntryTable } from "./entry-table.js";

const $ = (id) => document.getElementById(id);

// key -> {type, value}: what the table holds, as far as this connection knows.
const store = new Map();
const rateMeter = new RateMeter();
let dirty = new Set();
let frame = 0;
let noticeTimer = 0;
let countdownTimer = 0;

const connection = new Connection(
  `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`,
  { OnState: ShowConnection, OnMessage: HandleMessage },
);

const table = new EntryTable($("entry-rows"), {
  OnWrite: Write,
  OnInvalid: (key, error) => Notice(`${key}: ${error}`),
});

function Get(key, type) {
  const entry = store.get(key);
  return entry && entry.type === type ? entry.value : undefined;
}

function HandleMessage(message) {
  if (message.op === "snapshot") {
    for (const key of store.keys()) dirty.add(key);
    store.clear();
    rateMeter.Reset();
    Apply(message.entries);
  } else if (message.op === "update") {
    Apply(message.entries);
  } else if (message.op === "error") {
    // Nothing of the refused message was applied: start again from a fresh snapshot.
    Notice(`Refused by the table: ${String(message.message)}`);
    connection.Resync();
  }
}

function Apply(entries) {
  if (!Array.isArray(entries)) return;
  const now = performance.now();
  for (const entry of entries) {
    const decoded = DecodeEntry(entry);
    if (decoded === null) continue;
    store.set(entry.key, decoded);
    dirty.add(entry.key);
    if (entry.key === Keys.robotNewData && decoded.type === "double") {
      rateMeter.Add(decoded.value, now);
    }
  }
  ScheduleRender();
}

// Writes one entry. The table holds the value once the service has it, so it goes into the
// store at once; whatever the service writes back in answer arrives as an update.
function Write(key, type, value) {
  if (!connection.Send(EncodeSet(key, type, value))) {
    Notice("Not connected: nothing was sent.");
    ScheduleRender();
    return;
  }
  store.set(key, { type, value });
  dirty.add(key);
  ScheduleRender();
}

function SetBoolean(key, value) {
  Write(key, "boolean", value);
}

function Disable() {
  SetBoolean(Keys.enabled, false);
}

function EStop() {
  SetBoolean(Keys.estop, true);
}

function Notice(text) {
  const notice = $("notice");
  notice.textContent = text;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    notice.textContent = "";
  }, 6000);
}

function ScheduleRender() {
  if (frame === 0) frame = requestAnimationFrame(Render);
}

function Render() {
  frame = 0;
  const changed = dirty;
  dirty = new Set();
  table.Update(store, changed);
  $("entry-count").textContent = store.size ? `(${store.size})` : "";
  RenderControls();
  RenderRobot();
}

function Flag(value) {
  return value === undefined ? "—" : value ? "Yes" : "No";
}

function SetPressed(element, pressed) {
  element.setAttribute("aria-pressed", pressed ? "true" : "false");
}

function RenderControls() {
  for (const [mode, key] of [
    ["teleop", Keys.teleop],
    ["auto", Keys.auto],
    ["test", Keys.test],
  ]) {
    $(`mode-${mode}`).checked = Get(key, "boolean") === true;
  }
  const enabled = Get(Keys.enabled, "boolean");
  SetPressed($("enable"), enabled === true);
  SetPressed($("disable"), enabled === false);

  const estop = Get(Keys.estop, "boolean") === true;
  SetPressed($("estop"), estop);
  $("estop-text").textContent = estop ? "E-STOPPED" : "E-STOP";
  $("estop-clear").disabled = !estop;
  document.body.classList.toggle("estopped", estop);

  const red = Get(Keys.red, "boolean");
  $("alliance-red").checked = red === true;
  $("alliance-blue").checked = red === false;

  ShowNumber($("station"), Get(Keys.station, "double"));
  ShowNumber($("timing"), Get(Keys.timingHz, "double"));
}

function ShowNumber(input, value) {
  if (input.dataset.editing === "true") return;
  input.value = value === undefined ? "" : FormatValue("double", value);
}

function RenderRobot() {
  const enabled = Get(Keys.robotEnabled, "boolean");
  const estop = Get(Keys.robotEstop, "boolean");
  const state = $("robot-state");
  if (estop === true) {
    state.dataset.state = "estop";
    state.textContent = "E-stopped";
  } else if (enabled === undefined) {
    state.dataset.state = "unknown";
    state.textContent = "—";
  } else {
    state.dataset.state = enabled ? "enabled" : "disabled";
    state.textContent = enabled ? "Enabled" : "Disabled";
  }

  const mode = DescribeMode(
    Get(Keys.robotAutonomous, "boolean"),
    Get(Keys.robotTest, "boolean"),
  );
  $("robot-mode").textContent = mode ?? "—";
  $("robot-estop").textContent = Flag(estop);
  $("robot-ds").textContent = Flag(Get(Keys.robotDs, "boolean"));
  $("robot-fms").textContent = Flag(Get(Keys.robotFms, "boolean"));

  const station = DescribeStation(Get(Keys.robotStation, "double"));
  const stationTile = $("robot-station");
  stationTile.textContent = station ? `${station.red ? "Red" : "Blue"} ${station.station}` : "—";
  stationTile.dataset.alliance = station ? (station.red ? "red" : "blue") : "";

  $("robot-match-time").textContent =
    FormatMatchTime(Get(Keys.robotMatchTime, "double")) ?? "—";
  RenderRate();
}

function RenderRate() {
  const rate = rateMeter.Rate(performance.now());
  $("robot-new-data").textContent = rate === null ? "—" : `${rate.toFixed(1)} per second`;
}

function ShowConnection(state, detail) {
  const box = $("connection");
  box.dataset.state = state;
  document.body.dataset.connection = state;
  $("control-set").disabled = state !== "open";
  $("retry-now").hidden = state !== "closed";
  clearInterval(countdownTimer);
  const text = $("connection-text");
  if (state === "open") {
    text.textContent = `Connected to ${location.host}`;
  } else if (state === "connecting") {
    text.textContent = detail.attempt ? "Reconnecting…" : "Connecting…";
  } else {
    const show = () => {
      const seconds = Math.max(0, Math.ceil((detail.retryAt - Date.now()) / 1000));
      text.textContent = `Disconnected, retrying in ${seconds} s`;
    };
    show();
    countdownTimer = setInterval(show, 250);
  }
}

function Bind() {
  for (const radio of document.querySelectorAll('input[name="mode"]')) {
    radio.addEventListener("change", () => {
      SetBoolean(Keys[radio.value], true);
    });
  }
  $("enable").addEventListener("click", () => SetBoolean(Keys.enabled, true));
  $("disable").addEventListener("click", Disable);
  $("estop").addEventListener("click", EStop);
  $("estop-clear").addEventListener("click", () => SetBoolean(Keys.estop, false));
  $("alliance-red").addEventListener("change", () => SetBoolean(Keys.red, true));
  $("alliance-blue").addEventListener("change", () => SetBoolean(Keys.red, false));
  BindNumber($("station"), Keys.station);
  BindNumber($("timing"), Keys.timingHz);
  $("retry-now").addEventListener("click", () => connection.RetryNow());

  // Space anywhere but in a text field is the e-stop; Escape disables from anywhere. Both
  // are taken before the focused control sees them, so Space never presses a focused button.
  window.addEventListener("keydown", OnShortcut, true);
  window.addEventListener("keyup", (event) => {
    if (IsSpace(event) && !IsTextField(event.target)) event.preventDefault();
  }, true);
  setInterval(RenderRate, 500);
}

function IsSpace(event) {
  return event.key === " " || event.code === "Space";
}

function IsTextField(target) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement &&
    ["text", "search", "url", "email", "tel", "password"].includes(target.type);
}

function OnShortcut(event) {
  if (event.key === "Escape") {
    event.preventDefault();
    if (!event.repeat) Disable();
  } else if (IsSpace(event) && !IsTextField(event.target)) {
    event.preventDefault();
    if (!event.repeat) EStop();
  }
}

function BindNumber(input, key) {
  input.addEventListener("input", () => {
    input.dataset.editing = "true";
  });
  input.addEventListener("change", () => {
    delete input.dataset.editing;
    const parsed = ParseInput("double", input.value);
    if (parsed.error === undefined) {
      Write(key, "double", parsed.value);
    } else {
      Notice(`${key}: ${parsed.error}`);
    }
    ScheduleRender();
  });
  input.addEventListener("blur", () => {
    delete input.dataset.editing;
    ScheduleRender();
  });
}

Bind();
connection.Start();
