// The live table of entries: key, type and a value editor typed by the entry's type (arrays
// are edited as JSON text). Entries under a read-only prefix show their value without an
// editor. Keys and values only ever reach the page as text.

import { formatValue, isReadOnly, parseInput } from "./entries.js";

export class EntryTable {
  #body;
  #handlers;
  #rows;
  #order;

  // handlers: onWrite(key, type, value), onInvalid(key, error)
  constructor(body, handlers) {
    this.#body = body;
    this.#handlers = handlers;
    this.#rows = new Map();  // key -> {row, typeCell, valueCell, type, editor}
    this.#order = [];  // the rows' keys, sorted, as the rows stand in the body
  }

  // Brings the rows of `changed` keys in line with `store` (key -> {type, value}).
  update(store, changed) {
    for (const key of changed) {
      const entry = store.get(key);
      if (entry === undefined) {
        this.remove(key);
      } else {
        this.show(key, entry);
      }
    }
  }

  remove(key) {
    const row = this.#rows.get(key);
    if (row === undefined) return;
    row.row.remove();
    this.#rows.delete(key);
    this.#order.splice(this.#position(key), 1);
  }

  show(key, entry) {
    let row = this.#rows.get(key);
    if (row === undefined) {
      row = this.makeRow(key);
      this.#rows.set(key, row);
      this.insert(key, row.row);
    }
    if (row.type !== entry.type) {
      row.type = entry.type;
      row.typeCell.textContent = entry.type;
      row.editor = this.makeEditor(key, entry.type);
      row.valueCell.replaceChildren(row.editor.element);
    }
    row.editor.show(entry.value);
  }

  makeRow(key) {
    const row = document.createElement("tr");
    const keyCell = document.createElement("td");
    keyCell.className = "key";
    keyCell.textContent = key;
    const typeCell = document.createElement("td");
    typeCell.className = "type";
    const valueCell = document.createElement("td");
    valueCell.className = "value";
    row.append(keyCell, typeCell, valueCell);
    row.entryKey = key;
    return { row, typeCell, valueCell, type: null, editor: null };
  }

  // Keeps the rows sorted by key. Found by a binary search, not by walking the rows: a robot
  // program may publish tens of thousands of entries at once, and a walk for each would hold
  // the page for minutes.
  insert(key, row) {
    const at = this.#position(key);
    const next = this.#order[at];
    this.#order.splice(at, 0, key);
    if (next === undefined) {
      this.#body.append(row);
    } else {
      this.#body.insertBefore(row, this.#rows.get(next).row);
    }
  }

  // Where `key` stands, or would stand, in #order.
  #position(key) {
    let low = 0;
    let high = this.#order.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (this.#order[middle] < key) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }

  makeEditor(key, type) {
    if (isReadOnly(key)) return this.makeReadOnly(type);
    if (type === "boolean") return this.makeToggle(key);
    return this.makeField(key, type);
  }

  makeReadOnly(type) {
    const text = document.createElement("span");
    text.className = "read-only";
    return {
      element: text,
      show(value) {
        text.textContent = formatValue(type, value);
        text.title = "Published by the host: read-only";
      },
    };
  }

  makeToggle(key) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "toggle";
    button.setAttribute("aria-label", `Value of ${key}`);
    let current = false;
    button.addEventListener("click", () => this.#handlers.onWrite(key, "boolean", !current));
    return {
      element: button,
      show(value) {
        current = value;
        button.textContent = formatValue("boolean", value);
        button.setAttribute("aria-pressed", value ? "true" : "false");
      },
    };
  }

  makeField(key, type) {
    const input = document.createElement("input");
    input.type = "text";
    input.spellcheck = false;
    input.autocomplete = "off";
    input.className = `field ${type.replace("[]", "-array")}`;
    input.setAttribute("aria-label", `Value of ${key}`);
    let current = null;
    let editing = false;
    const show = () => {
      const text = formatValue(type, current);
      input.value = text;
      input.title = text;
      input.classList.remove("invalid");
    };
    input.addEventListener("input", () => {
      editing = true;
    });
    input.addEventListener("change", () => {
      editing = false;
      const parsed = parseInput(type, input.value);
      if (parsed.error !== undefined) {
        this.#handlers.onInvalid(key, parsed.error);
        editing = true;
        input.classList.add("invalid");
        return;
      }
      this.#handlers.onWrite(key, type, parsed.value);
    });
    input.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        editing = false;
        show();
      }
    });
    input.addEventListener("blur", () => {
      editing = false;
      show();
    });
    return {
      element: input,
      show(value) {
        current = value;
        if (!editing) show();
      },
    };
  }
}
