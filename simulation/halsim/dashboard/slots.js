// Which source drives each joystick slot: none, a keyboard joystick, one of the browser's
// gamepads by its place, or, for a slot locked to a gamepad, that gamepad wherever the
// browser puts it. A lock keeps a gamepad in its slot when it disconnects and comes back,
// and is saved, so it survives a reload. No DOM here, so this runs under node as well.

import { MAX_AXES, MAX_BUTTONS, NAME_MAX_BYTES, SLOT_COUNT, truncateUtf8 } from "./joysticks.js";

// The places that navigator.getGamepads() has.
export const GAMEPAD_COUNT = 4;
const MAX_POVS = 12;
// A browser's gamepad ids are short; a longer saved one is not a gamepad's.
const MAX_ID_LENGTH = 256;

// A source as its parts: {kind: "none" | "keyboard" | "gamepad" | "locked", index}.
export function parseSource(source) {
  const match = /^(keyboard|gamepad)-(\d+)$/.exec(source);
  if (match) return { kind: match[1], index: Number(match[2]) };
  return { kind: source === "locked" ? "locked" : "none", index: -1 };
}

function connected(gamepad) {
  return gamepad?.connected === true;
}

// What a locked slot writes while its gamepad is away: the shape it had, at rest.
export function lockedNeutral(lock) {
  return {
    axes: Array(lock.axes).fill(0),
    buttons: Array(lock.buttons).fill(false),
    povs: Array(lock.povs).fill(-1),
    name: lock.name,
    gamepad: lock.gamepad,
  };
}

function isCount(value, most) {
  return Number.isInteger(value) && value >= 0 && value <= most;
}

// A saved lock, or null if it does not fit.
function readLock(saved, count) {
  if (saved === null || typeof saved !== "object") return null;
  const { slot, id, index, name, axes, buttons, povs, gamepad } = saved;
  if (!isCount(slot, count - 1) || typeof id !== "string" || id.length === 0 ||
    id.length > MAX_ID_LENGTH || !isCount(index, GAMEPAD_COUNT - 1) || typeof name !== "string" ||
    !isCount(axes, MAX_AXES) || !isCount(buttons, MAX_BUTTONS) || !isCount(povs, MAX_POVS) ||
    typeof gamepad !== "boolean") {
    return null;
  }
  return { slot, lock: { id, index, name: truncateUtf8(name, NAME_MAX_BYTES), axes, buttons, povs, gamepad } };
}

export class SlotSources {
  #sources;
  #locks;

  constructor(count = SLOT_COUNT) {
    this.#sources = Array(count).fill("none");
    // Per slot: null, or {id, index (where its gamepad was last), name, axes, buttons, povs,
    // gamepad}: the gamepad's id and the shape it writes while away.
    this.#locks = Array(count).fill(null);
  }

  get count() {
    return this.#sources.length;
  }

  source(slot) {
    return this.#sources[slot];
  }

  lockOf(slot) {
    return this.#locks[slot];
  }

  // Drives `slot` from `source` ("none", "keyboard-K" or "gamepad-G"), which leaves its own
  // lock behind. One source drives one slot: the slot that had it, or the slot locked to the
  // gamepad now at that place, is left with none. Answers the slots whose source changed.
  assign(slot, source, gamepads) {
    const changed = new Set();
    const { kind, index } = parseSource(source);
    const places = kind === "gamepad" ? this.gamepadIndices(gamepads) : [];
    for (let other = 0; other < this.count; other++) {
      if (other === slot) continue;
      const taken = (kind !== "none" && this.#sources[other] === source) ||
        (kind === "gamepad" && this.#locks[other] !== null && places[other] === index);
      if (taken) {
        this.set(other, "none", null);
        changed.add(other);
      }
    }
    if (this.#sources[slot] !== source || this.#locks[slot] !== null) changed.add(slot);
    this.set(slot, source, null);
    return [...changed];
  }

  // Swaps two slots' sources, each with its lock: how a source is dragged to another slot.
  swap(a, b) {
    if (a === b || (this.#sources[a] === this.#sources[b] && this.#locks[a] === this.#locks[b])) {
      return [];
    }
    const [source, lock] = [this.#sources[a], this.#locks[a]];
    this.set(a, this.#sources[b], this.#locks[b]);
    this.set(b, source, lock);
    return [a, b];
  }

  // Locks `slot` to the connected gamepad that drives it, whose read state is `state`;
  // answers whether it did.
  lock(slot, gamepads, state) {
    const { kind, index } = parseSource(this.#sources[slot]);
    const gamepad = kind === "gamepad" ? gamepads[index] : null;
    if (!connected(gamepad) || typeof gamepad.id !== "string" || gamepad.id.length === 0 ||
      gamepad.id.length > MAX_ID_LENGTH) {
      return false;
    }
    this.set(slot, "locked", { id: gamepad.id, index, ...lockShape(state) });
    return true;
  }

  // Ends the lock: the slot goes on with the gamepad at the place its gamepad had last.
  unlock(slot) {
    const lock = this.#locks[slot];
    if (lock === null) return false;
    this.set(slot, `gamepad-${lock.index}`, null);
    return true;
  }

  // A locked slot's lock takes the shape its gamepad has now; answers whether it changed.
  updateLockShape(slot, state) {
    const lock = this.#locks[slot];
    if (lock === null) return false;
    const shape = lockShape(state);
    if (Object.entries(shape).every(([field, value]) => lock[field] === value)) return false;
    this.#locks[slot] = { ...lock, ...shape };
    return true;
  }

  // The place of the browser's gamepad that drives each slot now, or -1. Each locked slot
  // takes the gamepad of its id at its last place if it is there, or else the first place
  // with one that no other locked slot took; two gamepads of one id, which the browser cannot
  // tell apart, fill the slots locked to that id in turn. A slot set to a place drives what is
  // there, unless a locked slot took it.
  gamepadIndices(gamepads) {
    const indices = Array(this.count).fill(-1);
    const taken = new Set();
    const fits = (lock, place) =>
      !taken.has(place) && connected(gamepads[place]) && gamepads[place].id === lock.id;
    const locked = this.#locks.flatMap((lock, slot) => (lock === null ? [] : [slot]));
    for (const slot of locked) {
      const { index } = this.#locks[slot];
      if (fits(this.#locks[slot], index)) {
        indices[slot] = index;
        taken.add(index);
      }
    }
    for (const slot of locked) {
      if (indices[slot] >= 0) continue;
      for (let place = 0; place < GAMEPAD_COUNT; place++) {
        if (fits(this.#locks[slot], place)) {
          indices[slot] = place;
          taken.add(place);
          break;
        }
      }
    }
    this.#sources.forEach((source, slot) => {
      const { kind, index } = parseSource(source);
      if (kind === "gamepad" && !taken.has(index)) indices[slot] = index;
    });
    return indices;
  }

  // After the browser's gamepads came or went: each locked slot's gamepad is where it is now,
  // and a slot set to a place that a locked slot's gamepad took is left with none. Answers
  // the slots whose source changed.
  follow(gamepads) {
    const indices = this.gamepadIndices(gamepads);
    const changed = [];
    this.#locks.forEach((lock, slot) => {
      if (lock !== null && indices[slot] >= 0 && indices[slot] !== lock.index) {
        this.#locks[slot] = { ...lock, index: indices[slot] };
      }
    });
    this.#sources.forEach((source, slot) => {
      if (parseSource(source).kind === "gamepad" && indices[slot] < 0) {
        this.set(slot, "none", null);
        changed.push(slot);
      }
    });
    return changed;
  }

  // The locks as they are saved.
  saveLocks() {
    return JSON.stringify({
      locks: this.#locks.flatMap((lock, slot) => (lock === null ? [] : [{ slot, ...lock }])),
    });
  }

  // Locks the slots that `text` (from SaveLocks) names; what does not fit is left out, so a
  // damaged saved text never stops the page. Answers the slots locked.
  loadLocks(text) {
    let saved = null;
    try {
      saved = JSON.parse(text ?? "null");
    } catch {
      return [];
    }
    const locks = Array.isArray(saved?.locks) ? saved.locks : [];
    const loaded = [];
    for (const entry of locks) {
      const read = readLock(entry, this.count);
      if (read === null || loaded.includes(read.slot)) continue;
      this.set(read.slot, "locked", read.lock);
      loaded.push(read.slot);
    }
    return loaded;
  }

  set(slot, source, lock) {
    this.#sources[slot] = source;
    this.#locks[slot] = lock;
  }
}

// The shape of a gamepad's read state that a lock keeps.
function lockShape(state) {
  return {
    name: state.name,
    axes: state.axes.length,
    buttons: state.buttons.length,
    povs: state.povs.length,
    gamepad: state.gamepad === true,
  };
}
