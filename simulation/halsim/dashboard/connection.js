// One WebSocket to the table service that reopens itself: after a close it waits, doubling
// the wait from a short first delay up to a cap, and starts over once a connection opens.

export const FIRST_RETRY_MS = 250;
export const MAX_RETRY_MS = 4000;

export function RetryDelay(attempt) {
  return Math.min(MAX_RETRY_MS, FIRST_RETRY_MS * 2 ** Math.min(attempt, 16));
}

export class Connection {
  // handlers: OnState(state, detail), OnMessage(message); state is "connecting", "open" or
  // "closed" (detail then holds {retryAt, attempt}).
  constructor(url, handlers) {
    this.m_url = url;
    this.m_handlers = handlers;
    this.m_socket = null;
    this.m_attempt = 0;
    this.m_timer = null;
  }

  Start() {
    this.Open();
  }

  IsOpen() {
    return this.m_socket !== null && this.m_socket.readyState === WebSocket.OPEN;
  }

  // Sends one message; false when there is no open connection.
  Send(message) {
    if (!this.IsOpen()) return false;
    this.m_socket.send(JSON.stringify(message));
    return true;
  }

  // Skips the wait of a pending retry.
  RetryNow() {
    if (this.m_timer === null) return;
    clearTimeout(this.m_timer);
    this.Open();
  }

  Open() {
    this.m_timer = null;
    this.m_handlers.OnState("connecting", { attempt: this.m_attempt });
    let socket;
    try {
      socket = new WebSocket(this.m_url);
    } catch (error) {
      this.ScheduleRetry();
      return;
    }
    this.m_socket = socket;
    socket.addEventListener("open", () => {
      if (socket !== this.m_socket) return;
      this.m_attempt = 0;
      this.m_handlers.OnState("open", {});
    });
    socket.addEventListener("message", (event) => {
      if (socket !== this.m_socket || typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (error) {
        return;
      }
      if (message && typeof message === "object") this.m_handlers.OnMessage(message);
    });
    socket.addEventListener("close", () => {
      if (socket !== this.m_socket) return;
      this.m_socket = null;
      this.ScheduleRetry();
    });
  }

  ScheduleRetry() {
    const delay = RetryDelay(this.m_attempt);
    this.m_attempt += 1;
    this.m_handlers.OnState("closed", { retryAt: Date.now() + delay, attempt: this.m_attempt });
    this.m_timer = setTimeout(() => this.Open(), delay);
  }
}
