// The page's table store without a browser: what arrives, what the page writes, and what a
// refusal puts back.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { Keys } from "../entries.js";
import { TableStore } from "../table-store.js";

const wire = (key, value) => ({ key, type: "double", value });
const entry = (value) => ({ type: "double", value });

// A store that followed "/" and received {"/a": 1, "/b": 2}.
function filled() {
  const store = new TableStore();
  store.takeSnapshot({ op: "snapshot", entries: [wire("/a", 1), wire("/b", 2)] });
  store.takeDirty();
  return store;
}

describe("a refused write", () => {
  // Each case: what the page writes (one write per element, with its id in order), what
  // arrives from the server meanwhile, which writes are refused, in order, and what the store
  // holds of "/a" then (undefined for nothing).
  const cases = [
    { name: "puts back what the entry held", writes: [5], refuse: [0], a: 1 },
    { name: "of a key the table did not have removes it", key: "/new", writes: [5], refuse: [0],
      a: 1, fresh: undefined },
    { name: "leaves a later write of the key in place", writes: [5, 6], refuse: [0], a: 6 },
    { name: "hands the value before on to the later write", writes: [5, 6], refuse: [0, 1], a: 1 },
    // The server refuses a write at once but acks one only once its listeners have run, so
    // a later write's refusal can come first.
    { name: "sent after another of the key shows the earlier value", writes: [5, 6],
      refuse: [1], a: 5 },
    { name: "refused after the later one puts back the first value", writes: [5, 6],
      refuse: [1, 0], a: 1 },
    { name: "puts back what arrived after it was sent", writes: [5],
      arrive: { entries: [wire("/a", 7)] }, refuse: [0], a: 7 },
    { name: "of an entry deleted meanwhile leaves nothing", writes: [5],
      arrive: { deleted: ["/a"] }, refuse: [0], a: undefined },
    { name: "that was accepted already changes nothing", writes: [5], accept: [0], refuse: [0],
      a: 5 },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const store = filled();
      const key = c.key ?? "/a";
      const ids = c.writes.map((value) => {
        const id = store.newId();
        store.wrote(id, [{ key, type: "double", value }], { value });
        return id;
      });
      assert.equal(store.get(key, "double"), c.writes.at(-1));
      if (c.arrive) store.takeUpdate({ op: "update", ...c.arrive });
      for (const index of c.accept ?? []) {
        assert.deepEqual(store.accepted(ids[index]), { value: c.writes[index] });
      }
      for (const index of c.refuse) {
        const tag = store.refused(ids[index]);
        if (!(c.accept ?? []).includes(index)) assert.deepEqual(tag, { value: c.writes[index] });
        else assert.equal(tag, undefined);
      }
      assert.equal(store.get("/a", "double"), c.a);
      if ("fresh" in c) assert.equal(store.entries.has(key), false);
      assert.ok(store.takeDirty().has(key));
    });
  }

  test("of several entries puts back each of them, and only them", () => {
    const store = filled();
    const id = store.newId();
    store.wrote(id, [{ key: "/a", type: "double", value: 5 }, { key: "/c", type: "string",
      value: "x" }]);
    store.refused(id);
    assert.deepEqual([...store.entries], [["/a", entry(1)], ["/b", entry(2)]]);
  });

  test("after the connection was lost puts nothing back", () => {
    const store = filled();
    const id = store.newId();
    store.wrote(id, [{ key: "/a", type: "double", value: 5 }]);
    store.disconnected();
    assert.equal(store.refused(id), undefined);
    assert.equal(store.get("/a", "double"), 5);
  });
});

describe("what arrives", () => {
  test("only what the page follows is kept, and following less drops the rest", () => {
    const store = new TableStore();
    store.follow(["/sim/", "/halsim/ds/"]);
    const { received } = store.takeSnapshot({
      op: "snapshot",
      entries: [wire("/sim/x", 1), wire("/halsim/ds/y", 2), wire("/robot/z", 3)],
    });
    assert.deepEqual(received.map(([key]) => key), ["/sim/x", "/halsim/ds/y"]);
    store.takeDirty();
    store.follow(["/sim/"]);
    assert.deepEqual([...store.entries.keys()], ["/sim/x"]);
    assert.deepEqual([...store.takeDirty()], ["/halsim/ds/y"]);
  });

  test("a deletion comes before the message's entries, and a value of the wrong kind is dropped",
    () => {
      const store = filled();
      const { received } = store.takeUpdate({
        op: "update",
        deleted: ["/a", "/b", "/gone", 7],
        entries: [wire("/a", 3), { key: "/c", type: "double", value: "12" }],
      });
      assert.deepEqual(received, [["/a", entry(3)]]);
      assert.deepEqual([...store.entries], [["/a", entry(3)]]);
      assert.deepEqual([...store.takeDirty()].sort(), ["/a", "/b"]);
    });

  test("a first snapshot replaces everything the page held", () => {
    const store = filled();
    store.takeSnapshot({ op: "snapshot", entries: [wire("/c", 3)] });
    assert.deepEqual([...store.entries], [["/c", entry(3)]]);
    assert.deepEqual([...store.takeDirty()].sort(), ["/a", "/b", "/c"]);
  });
});

describe("a restarted host", () => {
  const count = (value) => wire(Keys.robotNewData, value);
  // Each case: the new-data count held before the reconnection, the snapshot's parts, and
  // whether each part tells of a restart.
  const cases = [
    { name: "a count that went down", before: 50, parts: [[count(3)]], restarted: [true] },
    { name: "a count that went on", before: 50, parts: [[count(60)]], restarted: [false] },
    { name: "no count any more", before: 50, parts: [[wire("/x", 1)]], restarted: [true] },
    { name: "known only at the last part", before: 50,
      parts: [[wire("/x", 1)], [count(70)], [wire("/y", 2)]], restarted: [false, false, false] },
    { name: "a lower count in the middle part", before: 50,
      parts: [[wire("/x", 1)], [count(2)], [wire("/y", 2)]], restarted: [false, false, true] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const store = new TableStore();
      store.takeSnapshot({ op: "snapshot", entries: [count(c.before)] });
      store.connected(true);
      const told = c.parts.map((entries, index) => {
        const message = { op: index === 0 ? "snapshot" : "update", entries,
          more: index < c.parts.length - 1 };
        return (index === 0 ? store.takeSnapshot(message) : store.takeUpdate(message)).restarted;
      });
      assert.deepEqual(told, c.restarted);
    });
  }

  test("the first connection tells of none", () => {
    const store = new TableStore();
    store.connected(false);
    assert.equal(store.takeSnapshot({ op: "snapshot", entries: [] }).restarted, false);
  });
});
