// One WebSocket to the table service that reopens itself: after a close it waits, doubling
// the wait from a short first delay up to a cap, and starts over once a connection opens.

export const FIRST_RETRY_MS = 250;
export const MAX_RETRY_MS = 4000;

export function retryDelay(attempt) {
  return Math.min(MAX_RETRY_MS, FIRST_RETRY_MS * 2 ** Math.min(attempt, 16));
}

export class Connection {
  #url;
  #handlers;
  #socket;
  #attempt;
  #timer;

  // handlers: onState(state, detail), onMessage(message); state is "connecting", "open" or
  // "closed" (detail then holds {retryAt, attempt}).
  constructor(url, handlers) {
    this.#url = url;
    this.#handlers = handlers;
    this.#socket = null;
    this.#attempt = 0;
    this.#timer = null;
  }

  start() {
    this.open();
  }

  isOpen() {
    return this.#socket !== null && this.#socket.readyState === WebSocket.OPEN;
  }

  // Sends one message; false when there is no open connection.
  send(message) {
    if (!this.isOpen()) return false;
    this.#socket.send(JSON.stringify(message));
    return true;
  }

  // Gives up the open connection as lost (its host has stopped answering) and tries again
  // after the usual wait; the old socket's close, whenever it comes, is its own.
  drop() {
    const socket = this.#socket;
    if (socket === null) return;
    this.#socket = null;
    socket.close();
    this.scheduleRetry();
  }

  // Skips the wait of a pending retry.
  retryNow() {
    if (this.#timer === null) return;
    clearTimeout(this.#timer);
    this.open();
  }

  open() {
    this.#timer = null;
    this.#handlers.onState("connecting", { attempt: this.#attempt });
    let socket;
    try {
      socket = new WebSocket(this.#url);
    } catch (error) {
      this.scheduleRetry();
      return;
    }
    this.#socket = socket;
    socket.addEventListener("open", () => {
      if (socket !== this.#socket) return;
      this.#attempt = 0;
      this.#handlers.onState("open", {});
    });
    socket.addEventListener("message", (event) => {
      if (socket !== this.#socket || typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (error) {
        return;
      }
      if (message && typeof message === "object") this.#handlers.onMessage(message);
    });
    socket.addEventListener("close", () => {
      if (socket !== this.#socket) return;
      this.#socket = null;
      this.scheduleRetry();
    });
  }

  scheduleRetry() {
    const delay = retryDelay(this.#attempt);
    this.#attempt += 1;
    this.#handlers.onState("closed", { retryAt: Date.now() + delay, attempt: this.#attempt });
    this.#timer = setTimeout(() => this.open(), delay);
  }
}
