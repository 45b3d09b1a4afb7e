// Form fields bound to one entry each. A field commits on change (Enter or leaving it) and is
// otherwise drawn from the table, except while the user is typing in it.

import { formatValue, parseInput } from "./entries.js";

// Binds a text or number input to `key` of `type` ("double" or "string"). `check`, if given,
// returns an error text for a parsed value that the page should not send.
export function bindField(page, input, key, type, check) {
  input.addEventListener("input", () => {
    input.dataset.editing = "true";
  });
  input.addEventListener("change", () => {
    delete input.dataset.editing;
    const parsed = parseInput(type, input.value);
    const error = parsed.error ?? check?.(parsed.value);
    if (error === undefined) {
      page.writeEntry(key, type, parsed.value);
    } else {
      page.showNotice(`${key}: ${error}`);
    }
    page.scheduleRender();
  });
  input.addEventListener("blur", () => {
    delete input.dataset.editing;
    page.scheduleRender();
  });
}

// Shows `value` in a bound field unless the user is typing in it.
export function showField(input, type, value) {
  if (input.dataset.editing === "true") return;
  input.value = value === undefined ? "" : formatValue(type, value);
}
