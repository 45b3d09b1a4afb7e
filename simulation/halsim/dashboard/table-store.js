// The table as the page knows it: what the server sent of the prefixes the page follows, the
// page's own writes applied at once, and what each unanswered write replaced, to put back
// should the server refuse it. No DOM and no connection here, so this runs under node as well.

import { decodeEntry, hostRestarted } from "./entries.js";

export class TableStore {
  constructor() {
    // key -> {type, value}
    this.entries = new Map();
    // Keys whose entry changed since takeDirty() last ran.
    this.dirty = new Set();
    this.prefixes = ["/"];
    // id -> {entries: [{key, previous}], tag}: writes not yet answered, with each entry as it
    // was before (undefined if there was none).
    this.pending = new Map();
    this.nextId = 1;
    // True from a reconnection until its first snapshot, and what the page held before it,
    // kept until the snapshot's last part: a large table comes in parts, and the part that
    // shows a restart may be any of them.
    this.awaitingSnapshot = false;
    this.heldBefore = null;
  }

  // The entry's value if it holds one of `type`.
  get(key, type) {
    const entry = this.entries.get(key);
    return entry && entry.type === type ? entry.value : undefined;
  }

  covers(key) {
    return this.prefixes.some((prefix) => key.startsWith(prefix));
  }

  // The page follows other prefixes: what they no longer cover goes, since the server sends
  // only what the new ones cover and the old ones did not.
  follow(prefixes) {
    this.prefixes = prefixes;
    for (const key of [...this.entries.keys()]) {
      if (!this.covers(key)) this.forget(key);
    }
  }

  // A connection opened; `again` when the page had one before, whose state it still shows.
  connected(again) {
    this.awaitingSnapshot = again;
  }

  // Unanswered writes are lost with the connection; the next snapshot tells what holds.
  disconnected() {
    this.pending.clear();
  }

  // A connection's first message: everything the host holds. Returns what arrived, as
  // [key, entry], and whether the host restarted while the page was away (known once the
  // snapshot's last part is in).
  takeSnapshot(message) {
    if (this.awaitingSnapshot) {
      this.awaitingSnapshot = false;
      // A connection lost among the parts leaves what the page held before them.
      this.heldBefore ??= this.entries;
    }
    for (const key of this.entries.keys()) this.dirty.add(key);
    this.entries = this.decode(message.entries);
    for (const key of this.entries.keys()) this.dirty.add(key);
    return { received: [...this.entries], restarted: this.partDone(message) };
  }

  // Any later snapshot (the answer to a subscribe) or update. A message's deletions come
  // before its entries: a key deleted and written again within it holds the value.
  takeUpdate(message) {
    for (const key of Array.isArray(message.deleted) ? message.deleted : []) {
      if (typeof key !== "string" || !this.entries.has(key)) continue;
      this.forget(key);
      this.settle(key, undefined);
    }
    const received = [...this.decode(message.entries)];
    for (const [key, entry] of received) {
      this.entries.set(key, entry);
      this.dirty.add(key);
      // The table holds this now: a refused write of the page's restores it.
      this.settle(key, entry);
    }
    return { received, restarted: this.partDone(message) };
  }

  // The id for the next request.
  newId() {
    return this.nextId++;
  }

  // The page sent [{key, type, value}] with `id`: the store holds the values at once, and
  // keeps `tag` for the answer.
  wrote(id, entries, tag) {
    this.pending.set(id, {
      entries: entries.map(({ key }) => ({ key, previous: this.entries.get(key) })),
      tag,
    });
    for (const { key, type, value } of entries) {
      this.entries.set(key, { type, value });
      this.dirty.add(key);
    }
  }

  // The server took the write with `id`: returns its tag, or undefined if it is not the
  // page's or was answered already.
  accepted(id) {
    const write = this.pending.get(id);
    this.pending.delete(id);
    return write?.tag;
  }

  // The server refused the write with `id`: nothing of it was applied, so each of its keys
  // shows what the table held before it (an earlier write's value, if one is unanswered), or
  // hands that on to a later write of the same key that is still unanswered. Returns its
  // tag, or undefined as accepted() does.
  refused(id) {
    const write = this.pending.get(id);
    if (write === undefined) return undefined;
    this.pending.delete(id);
    for (const { key, previous } of write.entries) {
      const later = this.laterWrite(key, id);
      if (later !== undefined) {
        later.previous = previous;
      } else if (previous === undefined) {
        this.forget(key);
      } else {
        this.entries.set(key, previous);
        this.dirty.add(key);
      }
    }
    return write.tag;
  }

  // The keys changed since the last call.
  takeDirty() {
    const dirty = this.dirty;
    this.dirty = new Set();
    return dirty;
  }

  // The entries of a message that the page follows, as key -> {type, value}.
  decode(entries) {
    const decoded = new Map();
    if (!Array.isArray(entries)) return decoded;
    for (const entry of entries) {
      const value = decodeEntry(entry);
      if (value !== null && this.covers(entry.key)) decoded.set(entry.key, value);
    }
    return decoded;
  }

  forget(key) {
    this.entries.delete(key);
    this.dirty.add(key);
  }

  // What the table holds of `key` now is what an unanswered write of it replaced.
  settle(key, entry) {
    for (const write of this.pending.values()) {
      for (const written of write.entries) {
        if (written.key === key) written.previous = entry;
      }
    }
  }

  // The first unanswered write of `key` sent after the one with `id`, as {key, previous}. An
  // earlier one does not count: the server may refuse a later write (at once) before it acks
  // an earlier one (once its listeners have run), and the earlier value is then what holds.
  laterWrite(key, id) {
    for (const [sent, write] of this.pending) {
      if (sent < id) continue;
      const same = write.entries.find((written) => written.key === key);
      if (same !== undefined) return same;
    }
    return undefined;
  }

  // The parts of a snapshot follow one another with nothing between them, so the first
  // message without "more" after a reconnection completes its first snapshot.
  partDone(message) {
    if (this.heldBefore === null || message.more === true) return false;
    const restarted = hostRestarted(this.heldBefore, this.entries);
    this.heldBefore = null;
    return restarted;
  }
}
