// The field panel: what a field management system would set — FMS and DS attached, the
// game-specific message, the event, the match type and number.

import { bindField, showField } from "./controls.js";
import { Keys } from "./entries.js";

const $ = (id) => document.getElementById(id);

export const GAME_MESSAGE_MAX_BYTES = 64;

export function gameMessageError(text) {
  const bytes = new TextEncoder().encode(text).length;
  return bytes > GAME_MESSAGE_MAX_BYTES
    ? `at most ${GAME_MESSAGE_MAX_BYTES} bytes (this is ${bytes})`
    : undefined;
}

export class FieldPanel {
  #page;

  constructor(page) {
    this.#page = page;
    // Its entries lie in the control table, which the page always follows.
    this.prefixes = [];
    for (const [id, key] of [["field-fms", Keys.fms], ["field-ds", Keys.ds]]) {
      $(id).addEventListener("change", () => {
        page.writeEntry(key, "boolean", $(id).checked);
      });
    }
    bindField(page, $("field-game-message"), Keys.gameMessage, "string", gameMessageError);
    bindField(page, $("field-event-name"), Keys.eventName, "string");
    bindField(page, $("field-match-number"), Keys.matchNumber, "double");
    bindField(page, $("field-replay-number"), Keys.replayNumber, "double");
    $("field-match-type").addEventListener("change", () => {
      page.writeEntry(Keys.matchType, "string", $("field-match-type").value);
    });
  }

  render() {
    const page = this.#page;
    $("field-fms").checked = page.get(Keys.fms, "boolean") === true;
    $("field-ds").checked = page.get(Keys.ds, "boolean") === true;
    showField($("field-game-message"), "string", page.get(Keys.gameMessage, "string"));
    showField($("field-event-name"), "string", page.get(Keys.eventName, "string"));
    showField($("field-match-number"), "double", page.get(Keys.matchNumber, "double"));
    showField($("field-replay-number"), "double", page.get(Keys.replayNumber, "double"));
    const type = page.get(Keys.matchType, "string");
    const select = $("field-match-type");
    if (type !== undefined && select.value !== type) select.value = type;
  }
}
