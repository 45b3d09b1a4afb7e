// The driver-station hotkeys. Keys are told apart by their place on the keyboard
// (KeyboardEvent.code), so the enable chord sits where operators expect it on any layout.
// No DOM here, so the chord logic runs under node as well.

// Held together, these enable.
export const ENABLE_CHORD = Object.freeze(["BracketLeft", "BracketRight", "Backslash"]);

// What a key press asks for: "disable", "estop", or null.
export function shortcutAction(event) {
  if (event.key === "Escape" || event.key === "Enter") return "disable";
  if (event.key === " " || event.code === "Space") return "estop";
  return null;
}

// Follows which keys of the enable chord are held. down() answers true once per chord: when
// the last of its keys goes down while the others are held.
export class ChordState {
  #codes;
  #held;

  constructor(codes = ENABLE_CHORD) {
    this.#codes = new Set(codes);
    this.#held = new Set();
  }

  isChordKey(code) {
    return this.#codes.has(code);
  }

  down(code) {
    if (!this.#codes.has(code) || this.#held.has(code)) return false;
    this.#held.add(code);
    return this.#held.size === this.#codes.size;
  }

  up(code) {
    this.#held.delete(code);
  }

  // Forgets every held key, for when the page loses the keyboard and would miss the key-ups.
  clear() {
    this.#held.clear();
  }
}
