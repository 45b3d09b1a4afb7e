// The field panel: what a field management system would set — FMS and DS attached, the
// game-specific message, the event, the match type and number.

import { BindField, ShowField } from "./controls.js";
import { Keys } from "./entries.js";

const $ = (id) => document.getElementById(id);

export const GAME_MESSAGE_MAX_BYTES = 64;

export function GameMessageError(text) {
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
        page.Write(key, "boolean", $(id).checked);
      });
    }
    BindField(page, $("field-game-message"), Keys.gameMessage, "string", GameMessageError);
    BindField(page, $("field-event-name"), Keys.eventName, "string");
    BindField(page, $("field-match-number"), Keys.matchNumber, "double");
    BindField(page, $("field-replay-number"), Keys.replayNumber, "double");
    $("field-match-type").addEventListener("change", () => {
      page.Write(Keys.matchType, "string", $("field-match-type").value);
    });
  }

  Render() {
    const page = this.#page;
    $("field-fms").checked = page.Get(Keys.fms, "boolean") === true;
    $("field-ds").checked = page.Get(Keys.ds, "boolean") === true;
    ShowField($("field-game-message"), "string", page.Get(Keys.gameMessage, "string"));
    ShowField($("field-event-name"), "string", page.Get(Keys.eventName, "string"));
    ShowField($("field-match-number"), "double", page.Get(Keys.matchNumber, "double"));
    ShowField($("field-replay-number"), "double", page.Get(Keys.replayNumber, "double"));
    const type = page.Get(Keys.matchType, "string");
    const select = $("field-match-type");
    if (type !== undefined && select.value !== type) select.value = type;
  }
}
