// The dashboard: drives the control table and shows what the table and the robot program
// hold. Every control writes its entry and is then drawn from the table's state alone, so a
// request that the table refuses or clamps snaps back on screen.
//
// Panels beyond the control and robot cards are modules (field-panel.js, match-panel.js,
// clock-panel.js, joystick-panel.js, console-panel.js, telemetry-panel.js, status-panel.js):
// a panel is built
// with `page` below, lists the entry prefixes it shows in `prefixes` (calling
// page.Resubscribe() when they change), draws itself from the store in Render(), and may take
// Connected() when a connection opens, Disconnected() when it is lost and Received(key, entry,
// now) for each value as it arrives. Adding one is an import and a line in `panels`.

import { Connection } from "./connection.js";
import {
  CONTROL,
  DecodeEntry,
  DescribeDsAttached,
  DescribeMatch,
  DescribeMode,
  DescribeStation,
  EncodeBatch,
  EncodeSet,
  FormatMatchTime,
  FormatValue,
  HostRestarted,
  IsRunningPhase,
  Keys,
  MATCH,
  ROBOT,
  RateMeter,
  TitleText,
} from "./entries.js";
import { EntryTable } from "./entry-table.js";
import { BindField, ShowField } from "./controls.js";
import { ClockPanel } from "./clock-panel.js";
import { FieldPanel } from "./field-panel.js";
import { ChordState, ShortcutAction } from "./hotkeys.js";
import { ConsolePanel } from "./console-panel.js";
import { JoystickPanel } from "./joystick-panel.js";
import { PracticeMatchPanel } from "./match-panel.js";
import { StatusPanel } from "./status-panel.js";
import { TelemetryPanel } from "./telemetry-panel.js";
import { ROWS, TimelineModel, TimelineView } from "./timeline.js";
import { WillEntries, WillKeeper } from "./will.js";

const $ = (id) => document.getElementById(id);

// key -> {type, value}: what the table holds, as far as this connection knows.
let store = new Map();
// id -> {entries: [{key, previous}], OnRefused}: writes not yet answered, with each entry as it
// was before (undefined if there was none), to restore if the server refuses the write.
const pending = new Map();
let nextId = 1;
const rateMeter = new RateMeter();
const timeline = new TimelineModel();
const chord = new ChordState();
let dirty = new Set();
let frame = 0;
let noticeTimer = 0;
let noticeOver = null;
let countdownTimer = 0;
let connected = false;
// True from a connection's opening until its first snapshot, which tells whether the host
// restarted while the page was away.
let awaitingSnapshot = false;
// What the page held before it reconnected, kept until the last part of the first snapshot:
// a large table comes in parts, and the part that shows a restart may be any of them.
let heldBeforeSnapshot = null;
let everConnected = false;
// Whether this page enabled the robot and it has stayed enabled since, and whether a practice
// match that it started runs: the page's will then disables the robot should the page go.
let enabledByPage = false;
let matchByPage = false;
// Starts of a match sent and not yet answered: the will covers them from before they go, since
// the match may enable the robot before the answer comes back.
let startsSent = 0;
const will = new WillKeeper((message) => connection.Send({ ...message, id: nextId++, ack: true }));

// A page opened with the host's token in its address has its cookie now, which carries the
// token for the page's other requests: the address bar need not show it.
if (new URLSearchParams(location.search).has("token")) {
  history.replaceState(null, "", location.pathname + location.hash);
}

const connection = new Connection(
  `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`,
  { OnState: ShowConnection, OnMessage: HandleMessage },
);

const table = new EntryTable($("entry-rows"), {
  OnWrite: Write,
  OnInvalid: (key, error) => Notice(`${key}: ${error}`),
});

// What panels see of the page.
const page = {
  Get,
  Entries: () => store,
  Write,
  WriteEntries,
  Notice,
  ScheduleRender,
  IsConnected: () => connected,
  // A panel's prefixes changed: the page subscribes anew.
  Resubscribe: () => {
    if (connected) Subscribe();
  },
  // Whether the focused control uses typed keys itself (text, numbers, a list's options).
  TakesKeys: TakesEnter,
};

const joystickPanel = new JoystickPanel(page);
const clockPanel = new ClockPanel(page);
const panels = [
  new StatusPanel(page),
  new PracticeMatchPanel(page),
  clockPanel,
  new FieldPanel(page),
  joystickPanel,
  new ConsolePanel(page),
  new TelemetryPanel(page),
];
const timelineView = new TimelineView($("timeline"), timeline);
// The timeline keeps to the host's time, which stands still while its manual clock is paused.
const TimelineNow = () => clockPanel.Now(performance.now());

function Get(key, type) {
  const entry = store.get(key);
  return entry && entry.type === type ? entry.value : undefined;
}

// What the page subscribes to. The entry table lists every entry, so while it is open the
// page follows "/" (everything); while it is closed, only what the cards show. The robot
// program may publish much more under "/halsim/" than the driver station's part.
function Prefixes() {
  if ($("entries-details").open) return ["/"];
  return [...new Set([CONTROL, MATCH, ROBOT, ...panels.flatMap((panel) => panel.prefixes)])];
}

let subscribed = Prefixes();

function Covered(key) {
  return subscribed.some((prefix) => key.startsWith(prefix));
}

// The server answers with a snapshot of what the new prefixes cover and the old ones did
// not; what they no longer cover the page drops itself.
function Subscribe() {
  subscribed = Prefixes();
  for (const key of [...store.keys()]) {
    if (!Covered(key)) {
      store.delete(key);
      dirty.add(key);
    }
  }
  connection.Send({ op: "subscribe", prefixes: subscribed, id: nextId++ });
  ScheduleRender();
}

function HandleMessage(message) {
  if (message.op === "snapshot" && message.id === undefined) {
    // A connection's first message: everything the host holds, sent before the page's
    // subscription took effect.
    const entries = Decode(message.entries);
    if (awaitingSnapshot) {
      awaitingSnapshot = false;
      // A connection lost among the parts leaves what the page held before them.
      heldBeforeSnapshot ??= store;
    }
    for (const key of store.keys()) dirty.add(key);
    store = entries;
    const now = performance.now();
    for (const [key, entry] of store) {
      dirty.add(key);
      Received(key, entry, now);
    }
    rateMeter.Reset();
    SnapshotPartDone(message);
    Applied();
  } else if (message.op === "snapshot" || message.op === "update") {
    const now = performance.now();
    // A message's deletions come before its entries: a key deleted and written again within
    // it holds the value.
    for (const key of Array.isArray(message.deleted) ? message.deleted : []) {
      if (typeof key !== "string" || !store.has(key)) continue;
      store.delete(key);
      dirty.add(key);
      for (const write of pending.values()) {
        for (const written of write.entries) {
          if (written.key === key) written.previous = undefined;
        }
      }
    }
    for (const [key, entry] of Decode(message.entries)) {
      store.set(key, entry);
      dirty.add(key);
      // The table holds this now: a refused write of ours restores it.
      for (const write of pending.values()) {
        for (const written of write.entries) {
          if (written.key === key) written.previous = entry;
        }
      }
      if (key === Keys.robotNewData && entry.type === "double") rateMeter.Add(entry.value, now);
      Received(key, entry, now);
    }
    SnapshotPartDone(message);
    Applied();
  } else if (message.op === "ack") {
    const write = pending.get(message.id);
    pending.delete(message.id);
    // The host took the write but refused the value, and what it keeps has arrived already.
    if (typeof message.refused === "string") {
      Notice(`Refused: ${message.refused}`);
    } else if (write?.startsMatch) {
      // The match it started drives the robot for the page, which its will then disables.
      matchByPage = true;
    }
    if (write?.startsMatch) {
      startsSent--;
      UpdateWill();
    }
  } else if (message.op === "error") {
    const write = pending.get(message.id);
    Notice(`Refused by the table: ${String(message.message)}`);
    if (write !== undefined) {
      pending.delete(message.id);
      Restore(write);
      write.OnRefused?.();
      if (write.startsMatch) {
        startsSent--;
        UpdateWill();
      }
    }
  }
}

// Panels that follow values as they come (a chart) take each one with the time it arrived.
function Received(key, entry, now) {
  for (const panel of panels) panel.Received?.(key, entry, now);
}

// The parts of a snapshot follow one another with nothing between them, so the first message
// without "more" after a reconnect completes the first snapshot.
function SnapshotPartDone(message) {
  if (heldBeforeSnapshot === null || message.more === true) return;
  if (HostRestarted(heldBeforeSnapshot, store)) ShowReset();
  heldBeforeSnapshot = null;
}

// The entries of a message that the page follows, as key -> {type, value}.
function Decode(entries) {
  const decoded = new Map();
  if (!Array.isArray(entries)) return decoded;
  for (const entry of entries) {
    const value = DecodeEntry(entry);
    if (value !== null && Covered(entry.key)) decoded.set(entry.key, value);
  }
  return decoded;
}

// Nothing of a refused write was applied: each of its keys shows what the table held before
// it, or hands that on to a later write of the same key that is still unanswered.
function Restore(write) {
  for (const written of write.entries) RestoreKey(written);
  ScheduleRender();
}

function RestoreKey({ key, previous }) {
  for (const later of pending.values()) {
    const same = later.entries.find((written) => written.key === key);
    if (same !== undefined) {
      same.previous = previous;
      return;
    }
  }
  if (previous === undefined) store.delete(key);
  else store.set(key, previous);
  dirty.add(key);
}

// After the store changed: the timeline and the title follow at once, since neither may wait
// for an animation frame that a background tab never gets.
function Applied() {
  UpdateWill();
  RecordTimeline(TimelineNow());
  UpdateTitle();
  ScheduleRender();
}

function RecordTimeline(now) {
  timeline.Record("enabled", now, Get(Keys.robotEnabled, "boolean"));
  timeline.Record("mode", now, RobotMode());
  timeline.Record("estop", now, Get(Keys.robotEstop, "boolean"));
  timeline.Record("phase", now, Get(Keys.practicePhase, "string"));
  timeline.RecordLevel(now, Get(Keys.robotMatchTime, "double"));
}

function RobotMode() {
  return DescribeMode(Get(Keys.robotAutonomous, "boolean"), Get(Keys.robotTest, "boolean")) ??
    undefined;
}

function UpdateTitle() {
  const title = TitleText({
    connected,
    enabled: Get(Keys.robotEnabled, "boolean"),
    estop: Get(Keys.robotEstop, "boolean"),
    mode: RobotMode(),
    phase: Get(Keys.practicePhase, "string"),
    remaining: Get(Keys.practiceRemaining, "double"),
  });
  if (document.title !== title) document.title = title;
}

// Writes one entry and asks for an answer: an ack once applied, or an error with the same
// id. The table holds the value once the service has it, so it goes into the store at once;
// whatever the service writes back in answer arrives as an update.
function Write(key, type, value) {
  Send(EncodeSet(key, type, value), [{ key, type, value }]);
}

// Writes [{key, type, value}] as one message, applied all or nothing, with an answer as for
// Write; OnRefused, if given, is called when the server refuses it. Answers whether it was
// sent.
function WriteEntries(entries, OnRefused) {
  return Send(EncodeBatch(entries), entries, OnRefused);
}

function Send(message, entries, OnRefused) {
  const id = nextId++;
  const startsMatch =
    entries.some(({ key, value }) => key === Keys.practiceCommand && value === "start");
  if (startsMatch && connected) {
    startsSent++;
    UpdateWill();
  }
  if (!connection.Send({ ...message, id, ack: true })) {
    if (startsMatch && connected) {
      startsSent--;
      UpdateWill();
    }
    Notice("Not connected: nothing was sent.");
    ScheduleRender();
    return false;
  }
  pending.set(id, {
    entries: entries.map(({ key }) => ({ key, previous: store.get(key) })),
    OnRefused,
    startsMatch,
  });
  for (const { key, type, value } of entries) {
    store.set(key, { type, value });
    dirty.add(key);
  }
  ScheduleRender();
  return true;
}

function SetBoolean(key, value) {
  Write(key, "boolean", value);
}

// The bridge holds an e-stopped robot disabled, so an enable then would change nothing: the
// page says why instead of sending it.
function Enable() {
  if (Get(Keys.estop, "boolean") === true) {
    Notice("E-stopped: the robot stays disabled until the e-stop is cleared. " +
      "Clear the e-stop, then enable.", () => Get(Keys.estop, "boolean") !== true);
    return;
  }
  enabledByPage = true;
  SetBoolean(Keys.enabled, true);
  UpdateWill();
}

function Disable() {
  SetBoolean(Keys.enabled, false);
}

function EStop() {
  SetBoolean(Keys.estop, true);
}

// Shows `text` for a few seconds, or until `over()` (looked at on each render) says that
// what it tells no longer holds.
function Notice(text, over) {
  const notice = $("notice");
  notice.textContent = text;
  noticeOver = over ?? null;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(ClearNotice, 6000);
}

function ClearNotice() {
  $("notice").textContent = "";
  noticeOver = null;
  clearTimeout(noticeTimer);
}

function ShowReset() {
  $("reset-banner").hidden = false;
  timeline.Mark(TimelineNow(), "host restarted");
}

function ScheduleRender() {
  if (frame === 0) frame = requestAnimationFrame(Render);
}

// The will follows what the page holds: the robot it enabled, the joysticks it drives.
function UpdateWill() {
  if (Get(Keys.enabled, "boolean") !== true) enabledByPage = false;
  // The acknowledgement of a start comes after the phase it began.
  if (!IsRunningPhase(Get(Keys.practicePhase, "string"))) matchByPage = false;
  if (connected) {
    will.Update(WillEntries(enabledByPage || matchByPage || startsSent > 0,
      joystickPanel.HeldSlots()));
  }
}

function Render() {
  frame = 0;
  UpdateWill();
  const changed = dirty;
  dirty = new Set();
  table.Update(store, changed);
  $("entry-count").textContent = store.size ? `(${store.size})` : "";
  if (noticeOver?.()) ClearNotice();
  RenderControls();
  RenderRobot();
  for (const panel of panels) panel.Render();
  timelineView.Draw(TimelineNow());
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

  ShowField($("station"), "double", Get(Keys.station, "double"));
  ShowField($("timing"), "double", Get(Keys.timingHz, "double"));
}

function RenderRobot() {
  const enabled = Get(Keys.robotEnabled, "boolean");
  const estop = Get(Keys.robotEstop, "boolean");
  const state = $("robot-state");
  const [shown, text] = estop === true ? ["estop", "E-stopped"] :
    enabled === undefined ? ["unknown", "—"] :
      enabled ? ["enabled", "Enabled"] : ["disabled", "Disabled"];
  state.dataset.state = shown;
  // A live region: written only when it changes, so that a screen reader says it once.
  if (state.textContent !== text) state.textContent = text;

  $("robot-mode").textContent = RobotMode() ?? "—";
  $("robot-estop").textContent = Flag(estop);
  const ds = Get(Keys.robotDs, "boolean");
  $("robot-ds").textContent = DescribeDsAttached(ds, Get(Keys.ds, "boolean")) ?? "—";
  $("robot-ds").dataset.attached = ds === undefined ? "" : String(ds);
  $("robot-fms").textContent = Flag(Get(Keys.robotFms, "boolean"));

  const station = DescribeStation(Get(Keys.robotStation, "double"));
  const stationTile = $("robot-station");
  stationTile.textContent = station ? `${station.red ? "Red" : "Blue"} ${station.station}` : "—";
  stationTile.dataset.alliance = station ? (station.red ? "red" : "blue") : "";

  $("robot-match-time").textContent =
    FormatMatchTime(Get(Keys.robotMatchTime, "double")) ?? "—";
  $("robot-match").textContent = DescribeMatch(
    store.get(Keys.robotMatchType)?.value,
    Get(Keys.robotMatchNumber, "double"),
    Get(Keys.robotReplayNumber, "double"),
  ) ?? "—";
  const message = Get(Keys.robotGameMessage, "string");
  $("robot-game-message").textContent = message === undefined ? "—" : message || "(none)";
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
  const wasConnected = connected;
  connected = state === "open";
  for (const fieldset of document.querySelectorAll("fieldset.needs-connection")) {
    fieldset.disabled = !connected;
  }
  $("retry-now").hidden = state !== "closed";
  // What the page shows while away is the last state it had: say so.
  const stale = !connected && store.size > 0;
  document.body.dataset.stale = String(stale);
  $("stale-banner").hidden = !stale;
  if (wasConnected && !connected) {
    // Unanswered writes are lost with the connection; the next snapshot tells what holds.
    pending.clear();
    startsSent = 0;
    will.Reset();
    timeline.Forget(TimelineNow());
    for (const panel of panels) panel.Disconnected?.();
  }
  if (connected) {
    awaitingSnapshot = everConnected;
    everConnected = true;
    Subscribe();
    for (const panel of panels) panel.Connected?.();
  }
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
  UpdateTitle();
  ScheduleRender();
}

function Bind() {
  for (const radio of document.querySelectorAll('input[name="mode"]')) {
    radio.addEventListener("change", () => {
      SetBoolean(Keys[radio.value], true);
    });
  }
  $("enable").addEventListener("click", Enable);
  $("disable").addEventListener("click", Disable);
  $("estop").addEventListener("click", EStop);
  $("estop-clear").addEventListener("click", () => SetBoolean(Keys.estop, false));
  $("alliance-red").addEventListener("change", () => SetBoolean(Keys.red, true));
  $("alliance-blue").addEventListener("change", () => SetBoolean(Keys.red, false));
  BindField(page, $("station"), Keys.station, "double");
  BindField(page, $("timing"), Keys.timingHz, "double");
  $("retry-now").addEventListener("click", () => connection.RetryNow());
  $("reset-dismiss").addEventListener("click", () => {
    $("reset-banner").hidden = true;
  });
  $("entries-details").addEventListener("toggle", () => {
    if (connected) Subscribe();
  });
  BuildLegend();

  // The hotkeys are taken before the focused control sees them, so Space or Enter never
  // presses a focused button.
  window.addEventListener("keydown", OnKeyDown, true);
  window.addEventListener("keyup", OnKeyUp, true);
  window.addEventListener("blur", () => chord.Clear());
  // The timeline scrolls with time even when nothing arrives.
  setInterval(() => {
    RenderRate();
    timelineView.Draw(TimelineNow());
  }, 500);
}

function BuildLegend() {
  const legend = $("timeline-legend");
  for (const row of ROWS) {
    for (const [value, colour] of Object.entries(row.colours)) {
      const item = document.createElement("li");
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      // Set through the style object, which the page's content policy allows.
      swatch.style.backgroundColor = colour;
      item.append(swatch, `${row.label}: ${row.names?.[value] ?? value}`);
      legend.append(item);
    }
  }
}

// Fields that take typed text: Space and the chord's keys type there.
function TypesText(target) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement &&
    ["text", "search", "url", "email", "tel", "password"].includes(target.type);
}

// Fields where Enter commits what was typed (or picks an option) instead of disabling.
function TakesEnter(target) {
  return TypesText(target) || target instanceof HTMLSelectElement ||
    (target instanceof HTMLInputElement && target.type === "number");
}

// Escape disables from anywhere, Enter wherever it commits no field; Space is the e-stop
// outside text fields; the chord enables.
function OnKeyDown(event) {
  const target = event.target;
  if (chord.IsChordKey(event.code) && !TypesText(target)) {
    event.preventDefault();
    if (chord.Down(event.code)) Enable();
    return;
  }
  const action = ShortcutAction(event);
  if (action === null) return;
  if (action === "estop" && TypesText(target)) return;
  if (event.key === "Enter" && TakesEnter(target)) return;
  event.preventDefault();
  if (event.repeat) return;
  if (action === "estop") EStop();
  else Disable();
}

function OnKeyUp(event) {
  chord.Up(event.code);
  // A button that kept focus would otherwise click on Space's release.
  if (ShortcutAction(event) === "estop" && !TypesText(event.target)) event.preventDefault();
}

Bind();
connection.Start();
