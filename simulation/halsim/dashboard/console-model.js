// The console panel's model: the robot program's output as the host publishes it under
// /halsim/console/ (its last lines, oldest first, and the count of lines so far), turned into
// the lines the page shows as they come. No DOM here, so it runs under node as well.

export const CONSOLE = "/halsim/console/";
export const CONSOLE_LINES = CONSOLE + "lines";
export const CONSOLE_TOTAL = CONSOLE + "total";
// How the host marks a line of standard error.
export const ERROR_MARK = "[stderr] ";
// The most lines the page keeps on screen; older ones go.
export const VIEW_LINES = 2000;

// A published line as {stream: "out" or "err", text}.
export function parseConsoleLine(line) {
  if (line.startsWith(ERROR_MARK)) return { stream: "err", text: line.slice(ERROR_MARK.length) };
  return { stream: "out", text: line };
}

// Whether a shown item passes the filter: its text holds the filter's text, in any case. A
// note (lines missed, a restart) always shows.
export function passesFilter(item, filter) {
  if (item.kind !== "line" || filter === "") return true;
  return item.text.toLowerCase().includes(filter.toLowerCase());
}

// What a note says.
export function describeNote(item) {
  if (item.kind === "restart") return "The host restarted: its console starts again.";
  const lines = item.count === 1 ? "line" : "lines";
  return item.earlier
    ? `${item.count} earlier ${lines} not shown`
    : `${item.count} ${lines} missed: they came faster than the page received them`;
}

export class ConsoleModel {
  #maxItems;
  #total;
  #items;
  #nextId;

  constructor(maxItems = VIEW_LINES) {
    this.#maxItems = maxItems;
    this.#total = null;  // the host's count as of the last update taken
    this.#items = [];    // {id, kind: "line" | "missed" | "restart", ...}
    this.#nextId = 1;
  }

  // Takes what the host holds: its last `lines` and `total`. Returns {added}, the items
  // added (the lines that are new since the last update, after a note when some could not be
  // shown), or null when nothing is new. Items past the limit are dropped from the front.
  update(lines, total) {
    if (!Array.isArray(lines) || !Number.isFinite(total) || total < 0) return null;
    if (total === this.#total) return null;
    const added = [];
    let fresh;
    if (this.#total === null) {
      fresh = total;
    } else if (total < this.#total) {
      // The count went back: a new host, whose lines all are new.
      added.push({ kind: "restart" });
      fresh = total;
    } else {
      fresh = total - this.#total;
    }
    const shown = Math.min(fresh, lines.length);
    if (fresh > shown) {
      added.push({ kind: "missed", count: fresh - shown, earlier: this.#total === null });
    }
    for (const line of lines.slice(lines.length - shown)) {
      added.push({ kind: "line", ...parseConsoleLine(String(line)) });
    }
    this.#total = total;
    for (const item of added) item.id = this.#nextId++;
    this.#items.push(...added);
    const dropped = this.#items.length - this.#maxItems;
    if (dropped > 0) this.#items.splice(0, dropped);
    return { added };
  }

  // Empties what is shown; lines that come later still show.
  clear() {
    this.#items = [];
  }

  items() {
    return this.#items;
  }
}
