// The console panel: the robot program's output (/halsim/console/), following the end unless
// the user scrolls up, with a filter, standard error marked, a note where lines were missed,
// and a clear button that clears the view only. console-model.js decides what is new.

import {
  CONSOLE,
  CONSOLE_LINES,
  CONSOLE_TOTAL,
  ConsoleModel,
  DescribeNote,
  PassesFilter,
} from "./console-model.js";

const $ = (id) => document.getElementById(id);

// How near the end, in pixels, the view counts as at the end: it then follows new lines.
const FOLLOW_SLACK_PX = 24;

export class ConsolePanel {
  constructor(page) {
    this.m_page = page;
    this.prefixes = [CONSOLE];
    this.m_model = new ConsoleModel();
    this.m_list = $("console-lines");
    this.m_filter = $("console-filter");
    this.m_follow = true;
    this.m_list.addEventListener("scroll", () => {
      const list = this.m_list;
      this.SetFollow(list.scrollHeight - list.scrollTop - list.clientHeight <= FOLLOW_SLACK_PX);
    });
    this.m_filter.addEventListener("input", () => this.ApplyFilter());
    $("console-clear").addEventListener("click", () => {
      this.m_model.Clear();
      this.m_list.replaceChildren();
      this.SetFollow(true);
    });
    $("console-follow").addEventListener("click", () => {
      this.SetFollow(true);
      this.ScrollToEnd();
    });
  }

  SetFollow(follow) {
    this.m_follow = follow;
    $("console-follow").hidden = follow;
  }

  ScrollToEnd() {
    this.m_list.scrollTop = this.m_list.scrollHeight;
  }

  ApplyFilter() {
    const filter = this.m_filter.value;
    const items = this.m_model.Items();
    const elements = this.m_list.children;
    for (let i = 0; i < items.length && i < elements.length; i++) {
      elements[i].hidden = !PassesFilter(items[i], filter);
    }
    if (this.m_follow) this.ScrollToEnd();
  }

  Render() {
    const page = this.m_page;
    const lines = page.Get(CONSOLE_LINES, "string[]");
    const total = page.Get(CONSOLE_TOTAL, "double");
    $("console-count").textContent = total === undefined ? "" : `(${total} lines)`;
    $("console-empty").hidden = total !== undefined || this.m_model.Items().length > 0;
    if (lines === undefined || total === undefined) return;
    const update = this.m_model.Update(lines, total);
    // Lines that wrap anew (the card resized) move the end too.
    if (update === null) {
      if (this.m_follow) this.ScrollToEnd();
      return;
    }
    const filter = this.m_filter.value;
    const fragment = document.createDocumentFragment();
    for (const item of update.added) {
      const element = document.createElement("div");
      if (item.kind === "line") {
        element.className = "console-line";
        element.dataset.stream = item.stream;
        element.textContent = item.text;
      } else {
        element.className = "console-note";
        element.textContent = DescribeNote(item);
      }
      element.hidden = !PassesFilter(item, filter);
      fragment.append(element);
    }
    this.m_list.append(fragment);
    // The model keeps a bounded number of items: the DOM drops the same, from the front.
    while (this.m_list.children.length > this.m_model.Items().length) {
      this.m_list.firstChild.remove();
    }
    if (this.m_follow) this.ScrollToEnd();
  }
}
