// The console panel: the robot program's output (/halsim/console/), following the end unless
// the user scrolls up, with a filter, standard error marked, a note where lines were missed,
// and a clear button that clears the view only. console-model.js decides what is new.

import {
  CONSOLE,
  CONSOLE_LINES,
  CONSOLE_TOTAL,
  ConsoleModel,
  describeNote,
  passesFilter,
} from "./console-model.js";

const $ = (id) => document.getElementById(id);

// How near the end, in pixels, the view counts as at the end: it then follows new lines.
const FOLLOW_SLACK_PX = 24;

export class ConsolePanel {
  #page;
  #model;
  #list;
  #filter;
  #follow;

  constructor(page) {
    this.#page = page;
    this.prefixes = [CONSOLE];
    this.#model = new ConsoleModel();
    this.#list = $("console-lines");
    this.#filter = $("console-filter");
    this.#follow = true;
    this.#list.addEventListener("scroll", () => {
      const list = this.#list;
      this.setFollow(list.scrollHeight - list.scrollTop - list.clientHeight <= FOLLOW_SLACK_PX);
    });
    this.#filter.addEventListener("input", () => this.applyFilter());
    $("console-clear").addEventListener("click", () => {
      this.#model.clear();
      this.#list.replaceChildren();
      this.setFollow(true);
    });
    $("console-follow").addEventListener("click", () => {
      this.setFollow(true);
      this.scrollToEnd();
    });
  }

  setFollow(follow) {
    this.#follow = follow;
    $("console-follow").hidden = follow;
  }

  scrollToEnd() {
    this.#list.scrollTop = this.#list.scrollHeight;
  }

  applyFilter() {
    const filter = this.#filter.value;
    const items = this.#model.items();
    const elements = this.#list.children;
    for (let i = 0; i < items.length && i < elements.length; i++) {
      elements[i].hidden = !passesFilter(items[i], filter);
    }
    if (this.#follow) this.scrollToEnd();
  }

  render() {
    const page = this.#page;
    const lines = page.get(CONSOLE_LINES, "string[]");
    const total = page.get(CONSOLE_TOTAL, "double");
    $("console-count").textContent = total === undefined ? "" : `(${total} lines)`;
    $("console-empty").hidden = total !== undefined || this.#model.items().length > 0;
    if (lines === undefined || total === undefined) return;
    const update = this.#model.update(lines, total);
    // Lines that wrap anew (the card resized) move the end too.
    if (update === null) {
      if (this.#follow) this.scrollToEnd();
      return;
    }
    const filter = this.#filter.value;
    const fragment = document.createDocumentFragment();
    for (const item of update.added) {
      const element = document.createElement("div");
      if (item.kind === "line") {
        element.className = "console-line";
        element.dataset.stream = item.stream;
        element.textContent = item.text;
      } else {
        element.className = "console-note";
        element.textContent = describeNote(item);
      }
      element.hidden = !passesFilter(item, filter);
      fragment.append(element);
    }
    this.#list.append(fragment);
    // The model keeps a bounded number of items: the DOM drops the same, from the front.
    while (this.#list.children.length > this.#model.items().length) {
      this.#list.firstChild.remove();
    }
    if (this.#follow) this.scrollToEnd();
  }
}
