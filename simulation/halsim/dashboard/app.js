// The dashboard's wiring: the connection, the table store (table-store.js), the panels, the
// page's will, the timeline, the title, the notices and the hotkeys. Every control writes its
// entry and is then drawn from the store alone, so a request that the table refuses or clamps
// snaps back on screen.
//
// Each card is a panel module (control-panel.js, robot-panel.js, field-panel.js,
// match-panel.js, clock-panel.js, joystick-panel.js, console-panel.js, telemetry-panel.js,
// status-panel.js): a panel is built with `page` below, lists the entry prefixes it shows in `prefixes` (calling
// page.resubscribe() when they change), draws itself from the store in render(), and may take
// connected() when a connection opens, disconnected() when it is lost and received(key, entry,
// now) for each value as it arrives. Adding one is an import and a line in `panels`.

import { Connection } from "./connection.js";
import { CONTROL, encodeBatch, encodeSet, Keys, titleText } from "./entries.js";
import { EntryTable } from "./entry-table.js";
import { ClockPanel } from "./clock-panel.js";
import { ControlPanel } from "./control-panel.js";
import { FieldPanel } from "./field-panel.js";
import { bindHotkeys, takesEnter } from "./hotkey-input.js";
import { ConsolePanel } from "./console-panel.js";
import { JoystickPanel } from "./joystick-panel.js";
import { PracticeMatchPanel } from "./match-panel.js";
import { robotMode, RobotPanel } from "./robot-panel.js";
import { StatusPanel } from "./status-panel.js";
import { TableStore } from "./table-store.js";
import { TelemetryPanel } from "./telemetry-panel.js";
import { buildLegend, TimelineModel, TimelineView } from "./timeline.js";
import { PageWill, WillKeeper } from "./will.js";

const $ = (id) => document.getElementById(id);
const JOYSTICK_PREFIX = `${CONTROL}joystick/`;

const store = new TableStore();
const timeline = new TimelineModel();
let frame = 0;
let noticeTimer = 0;
let noticeOver = null;
let countdownTimer = 0;
let connected = false;
let everConnected = false;
// A host that stops answering (its process stopped in a debugger, a cable pulled on its side)
// can leave the connection open for minutes, and the page would show a state that no longer
// holds and take writes that never arrive. While the page waits on the host (for a write's
// answer, or for the ping that its will asks of the host about once a second), this long a
// silence ends the connection: the page shows itself disconnected and tries again, and the
// host, which sees the page go, writes its will.
const HOST_SILENCE_MS = 3000;
let heardAt = 0;  // when the host last sent anything
let waitingSince = null;  // since when the page has been seen waiting on the host
const will = new PageWill(new WillKeeper(
  (message) => connected && connection.send({ ...message, id: store.newId(), ack: true })));

// A page opened with the host's token in its address has its cookie now, which carries the
// token for the page's other requests: the address bar need not show it.
if (new URLSearchParams(location.search).has("token")) {
  history.replaceState(null, "", location.pathname + location.hash);
}

const connection = new Connection(
  `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`,
  { onState: showConnection, onMessage: handleMessage },
);

const table = new EntryTable($("entry-rows"), {
  onWrite: writeEntry,
  onInvalid: (key, error) => showNotice(`${key}: ${error}`),
});

// What panels see of the page.
const page = {
  get,
  entries: () => store.entries,
  writeEntry,
  writeEntries,
  showNotice,
  scheduleRender,
  isConnected: () => connected,
  // A panel's prefixes changed: the page subscribes anew.
  resubscribe: () => {
    if (connected) subscribe();
  },
  // Whether the focused control uses typed keys itself (text, numbers, a list's options).
  takesKeys: takesEnter,
};

const controlPanel = new ControlPanel(page);
const robotPanel = new RobotPanel(page);
const joystickPanel = new JoystickPanel(page);
const clockPanel = new ClockPanel(page);
const panels = [
  controlPanel,
  robotPanel,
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
const timelineNow = () => clockPanel.now(performance.now());

function get(key, type) {
  return store.get(key, type);
}

// What the page subscribes to. The entry table lists every entry, so while it is open the
// page follows "/" (everything); while it is closed, only what the cards show. The robot
// program may publish much more under "/halsim/" than the driver station's part.
function prefixes() {
  if ($("entries-details").open) return ["/"];
  return [...new Set(panels.flatMap((panel) => panel.prefixes))];
}

store.follow(prefixes());

// The server answers with a snapshot of what the new prefixes cover and the old ones did
// not; what they no longer cover the store drops itself.
function subscribe() {
  store.follow(prefixes());
  connection.send({ op: "subscribe", prefixes: store.prefixes, id: store.newId() });
  scheduleRender();
}

function handleMessage(message) {
  heardAt = performance.now();
  if (message.op === "snapshot" && message.id === undefined) {
    // A connection's first message: everything the host holds, sent before the page's
    // subscription took effect.
    arrived(store.takeSnapshot(message));
  } else if (message.op === "snapshot" || message.op === "update") {
    arrived(store.takeUpdate(message));
  } else if (message.op === "ack") {
    const write = store.accepted(message.id);
    // The host took the write but refused the value, and what it keeps has arrived already.
    const refused = typeof message.refused === "string";
    if (refused) showNotice(`Refused: ${message.refused}`);
    if (write?.startsMatch) will.startAnswered(!refused);
    if (write?.enables) will.enableAnswered();
    if (write?.startsMatch || write?.enables) updateWill();
  } else if (message.op === "ping") {
    // The page's will asks for these: the answer tells the host that this script still runs.
    connection.send({ op: "pong" });
  } else if (message.op === "error") {
    showNotice(`Refused by the table: ${String(message.message)}`);
    const write = store.refused(message.id);
    scheduleRender();
    write?.onRefused?.();
    if (write?.startsMatch) will.startAnswered(false);
    if (write?.enables) will.enableAnswered();
    if (write?.startsMatch || write?.enables) updateWill();
  }
}

// Panels that follow values as they come (a chart) take each one with the time it arrived.
function arrived({ received, restarted }) {
  const now = performance.now();
  for (const [key, entry] of received) {
    for (const panel of panels) panel.received?.(key, entry, now);
  }
  if (restarted) showReset();
  applied();
}

// After the store changed: the timeline and the title follow at once, since neither may wait
// for an animation frame that a background tab never gets.
function applied() {
  updateWill();
  recordTimeline(timelineNow());
  updateTitle();
  scheduleRender();
}

function recordTimeline(now) {
  timeline.record("enabled", now, get(Keys.robotEnabled, "boolean"));
  timeline.record("mode", now, robotMode(page));
  timeline.record("estop", now, get(Keys.robotEstop, "boolean"));
  timeline.record("phase", now, get(Keys.practicePhase, "string"));
  timeline.recordLevel(now, get(Keys.robotMatchTime, "double"));
}

function updateTitle() {
  const title = titleText({
    connected,
    enabled: get(Keys.robotEnabled, "boolean"),
    estop: get(Keys.robotEstop, "boolean"),
    mode: robotMode(page),
    phase: get(Keys.practicePhase, "string"),
    remaining: get(Keys.practiceRemaining, "double"),
  });
  if (document.title !== title) document.title = title;
}

// Writes one entry and asks for an answer: an ack once applied, or an error with the same
// id. The table holds the value once the service has it, so it goes into the store at once;
// whatever the service writes back in answer arrives as an update.
function writeEntry(key, type, value) {
  send(encodeSet(key, type, value), [{ key, type, value }]);
}

// Writes [{key, type, value}] as one message, applied all or nothing, with an answer as for
// writeEntry; onRefused, if given, is called when the server refuses it. Answers whether it was
// sent.
function writeEntries(entries, onRefused) {
  return send(encodeBatch(entries), entries, onRefused);
}

function send(message, entries, onRefused) {
  const id = store.newId();
  const startsMatch =
    entries.some(({ key, value }) => key === Keys.practiceCommand && value === "start");
  // An enable from any of the page's controls (the entries table's too).
  const enables = entries.some(({ key, value }) => key === Keys.enabled && value === true);
  // A write of a joystick slot that the page drives (a slot the page takes starts with one).
  const drives = entries.some(({ key }) => key.startsWith(JOYSTICK_PREFIX));
  // The will covers a start, an enable or a slot the page drives from before it goes: the
  // match may enable the robot before the answer comes back, and a connection lost right
  // after an enable or a slot's first write must not leave the robot enabled or driving.
  if (startsMatch) will.startSent();
  if (enables) will.enableSent();
  if (startsMatch || enables || drives) updateWill();
  if (!connection.send({ ...message, id, ack: true })) {
    if (startsMatch) will.startAnswered(false);
    if (enables) will.enableAnswered();
    if (startsMatch || enables) updateWill();
    showNotice("Not connected: nothing was sent.");
    scheduleRender();
    return false;
  }
  store.wrote(id, entries, { onRefused, startsMatch, enables });
  if (enables) {
    will.enabled();
    updateWill();
  }
  scheduleRender();
  return true;
}

// Looked at twice a second (less often in a background tab, which changes nothing but how
// soon a silent host is found out).
function watchHost() {
  if (!connected || (store.pending.size === 0 && !will.holds())) {
    waitingSince = null;
    return;
  }
  const now = performance.now();
  waitingSince ??= now;
  if (now - Math.max(waitingSince, heardAt) < HOST_SILENCE_MS) return;
  waitingSince = null;
  connection.drop();
  showNotice(`The host has not answered for ${HOST_SILENCE_MS / 1000} s: reconnecting.`);
}

// Shows `text` for a few seconds, or until `over()` (looked at on each render) says that
// what it tells no longer holds.
function showNotice(text, over) {
  const notice = $("notice");
  notice.textContent = text;
  noticeOver = over ?? null;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(clearNotice, 6000);
}

function clearNotice() {
  $("notice").textContent = "";
  noticeOver = null;
  clearTimeout(noticeTimer);
}

function showReset() {
  $("reset-banner").hidden = false;
  timeline.mark(timelineNow(), "host restarted");
}

function scheduleRender() {
  if (frame === 0) frame = requestAnimationFrame(render);
}

// The will follows what the page holds: the robot it enabled, the joysticks it drives.
function updateWill() {
  will.update(get, joystickPanel.heldSlots());
}

function render() {
  frame = 0;
  updateWill();
  table.update(store.entries, store.takeDirty());
  $("entry-count").textContent = store.entries.size ? `(${store.entries.size})` : "";
  if (noticeOver?.()) clearNotice();
  for (const panel of panels) panel.render();
  timelineView.draw(timelineNow());
}

function showConnection(state, detail) {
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
  const stale = !connected && store.entries.size > 0;
  document.body.dataset.stale = String(stale);
  $("stale-banner").hidden = !stale;
  if (wasConnected && !connected) {
    store.disconnected();
    will.reset();
    timeline.forget(timelineNow());
    for (const panel of panels) panel.disconnected?.();
  }
  if (connected) {
    heardAt = performance.now();
    store.connected(everConnected);
    everConnected = true;
    subscribe();
    for (const panel of panels) panel.connected?.();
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
  updateTitle();
  scheduleRender();
}

function bind() {
  $("retry-now").addEventListener("click", () => connection.retryNow());
  $("reset-dismiss").addEventListener("click", () => {
    $("reset-banner").hidden = true;
  });
  $("entries-details").addEventListener("toggle", () => {
    if (connected) subscribe();
  });
  buildLegend($("timeline-legend"));
  bindHotkeys(controlPanel);
  setInterval(watchHost, 500);
  // The timeline scrolls with time even when nothing arrives.
  setInterval(() => {
    robotPanel.renderRate();
    timelineView.draw(timelineNow());
  }, 500);
}

bind();
connection.start();
