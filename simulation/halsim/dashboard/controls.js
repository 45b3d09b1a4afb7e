// Form fields bound to one entry each. A field commits on change (Enter or leaving it) and is
// otherwise drawn from the table, except while the user is typing in it.

import { FormatValue, ParseInput } from "./entries.js";

// Binds a text or number input to `key` of `type` ("double" or "string"). `check`, if given,
// returns an error text for a parsed value that the page should not send.
export function BindField(page, input, key, type, check) {
  input.addEventListener("input", () => {
    input.dataset.editing = "true";
  });
  input.addEventListener("change", () => {
    delete input.dataset.editing;
    const parsed = ParseInput(type, input.value);
    const error = parsed.error ?? check?.(parsed.value);
    if (error === undefined) {
      page.Write(key, type, parsed.value);
    } else {
      page.Notice(`${key}: ${error}`);
    }
    page.ScheduleRender();
  });
  input.addEventListener("blur", () => {
    delete input.dataset.editing;
    page.ScheduleRender();
  });
}

// Shows `value` in a bound field unless the user is typing in it.
export function ShowField(input, type, value) {
  if (input.dataset.editing === "true") return;
  input.value = value === undefined ? "" : FormatValue(type, value);
}
