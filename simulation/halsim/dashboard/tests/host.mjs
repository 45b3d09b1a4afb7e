// Starts and stops a real halsim-host (or another robot program on the host library) with the
// driver-station extension and the practice match beside it on a free loopback port, and
// reads its entries over HTTP.

import { spawn, execFile } from "node:child_process";
import net from "node:net";
import { isDeepStrictEqual } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";

const READY_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 10000;

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`environment variable ${name} is not set (ctest sets it)`);
  return value;
}

// A port that was free a moment ago: bind port 0, read it, close.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export class Host {
  #port;
  #program;
  #extensions;
  #args;
  #env;
  #cwd;
  #process;
  #exited;
  #output;

  // `program`: the robot program to run (halsim-host unless given), with `extensions` (none:
  // the host's default ones), more options in `args`, more variables in `env`, in the
  // directory `cwd` (this one unless given).
  constructor(port, { program, extensions, args, env, cwd } = {}) {
    this.#port = port;
    this.#program = program ?? requireEnv("HALSIM_HOST");
    this.#extensions = extensions ??
      [requireEnv("DS_EXTENSION"), requireEnv("MATCH_EXTENSION")];
    this.#args = args ?? [];
    this.#env = env ?? {};
    this.#cwd = cwd;
    this.#process = null;
    this.#exited = null;  // resolves with {code, signal} when the process ends
    this.#output = "";
  }

  get port() {
    return this.#port;
  }

  get url() {
    return `http://127.0.0.1:${this.#port}/`;
  }

  get wsUrl() {
    return `ws://127.0.0.1:${this.#port}/ws`;
  }

  // Starts the host and waits until it answers GET /api/entries with what it loaded.
  async start() {
    // The driver-station extension first: the practice match drives its control table.
    const args = [
      ...this.#extensions.flatMap((extension) => ["--extension", extension]),
      ...this.#args,
      "--listen", `127.0.0.1:${this.#port}`,
    ];
    // A token in the tester's environment would be the host's too: these hosts ask none.
    const child = spawn(this.#program, args, {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, KORVO_TOKEN: "", ...this.#env },
      cwd: this.#cwd,
    });
    this.#process = child;
    this.#exited = new Promise((resolve) => {
      child.once("exit", (code, signal) => resolve({ code, signal }));
    });
    for (const stream of [child.stdout, child.stderr]) {
      stream.on("data", (chunk) => {
        this.#output = (this.#output + chunk.toString()).slice(-20000);
      });
    }
    const deadline = Date.now() + READY_TIMEOUT_MS;
    let exitedEarly = null;
    this.#exited.then((status) => {
      exitedEarly = status;
    });
    while (Date.now() < deadline) {
      if (exitedEarly !== null) {
        this.#process = null;
        throw new Error(`halsim-host exited (${JSON.stringify(exitedEarly)}):\n${this.#output}`);
      }
      try {
        const entries = await this.entries();
        // The host publishes what it loaded once its extensions have published their tables.
        if (entries.has("/halsim/host/extensions")) return;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    await this.stop();
    throw new Error(`halsim-host did not serve within ${READY_TIMEOUT_MS} ms:\n${this.#output}`);
  }

  // Stops the host: SIGTERM, then SIGKILL if it has not exited in time.
  async stop() {
    const child = this.#process;
    if (child === null) return;
    this.#process = null;
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), STOP_TIMEOUT_MS);
    await this.#exited;
    clearTimeout(timer);
  }

  output() {
    return this.#output;
  }

  // Sends the running host `signal` ("SIGSTOP" freezes it as a debugger's breakpoint does).
  signal(signal) {
    this.#process?.kill(signal);
  }

  // key -> {type, value}, from GET /api/entries.
  async entries() {
    const response = await fetch(`${this.url}api/entries`, { signal: AbortSignal.timeout(3000) });
    if (!response.ok) throw new Error(`GET /api/entries: ${response.status}`);
    const body = await response.json();
    return new Map(body.entries.map((entry) => [entry.key, { type: entry.type, value: entry.value }]));
  }

  async value(key) {
    return (await this.entries()).get(key)?.value;
  }

  // Polls until `key` holds `expected` (arrays element by element); throws with the last
  // value seen after `timeoutMs`.
  async waitForValue(key, expected, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.value(key);
      if (isDeepStrictEqual(last, expected)) return;
      await sleep(50);
    }
    throw new Error(`${key} is ${JSON.stringify(last)}, expected ${JSON.stringify(expected)}`);
  }
}

// Writes one entry as another client would, through Debian's python3 and its websockets;
// `type` is needed for arrays.
export function setEntryFromPython(wsUrl, key, value, type) {
  return runSetEntry([wsUrl, key, JSON.stringify(value), ...(type ? [type] : [])]);
}

// Deletes one entry as another client would.
export function deleteEntryFromPython(wsUrl, key) {
  return runSetEntry([wsUrl, key, "--delete"]);
}

function runSetEntry(parameters) {
  const script = new URL("./set_entry.py", import.meta.url).pathname;
  const args = [script, ...parameters];
  return new Promise((resolve, reject) => {
    execFile("/usr/bin/python3", args,
      { timeout: 20000 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`set_entry.py failed: ${error.message}\n${stderr}`));
        else resolve();
      });
  });
}

// Starts a host on a free port, trying another port if the first was taken meanwhile;
// `options` as for Host.
export async function startHost(options) {
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const host = new Host(await freePort(), options);
    try {
      await host.start();
      return host;
    } catch (error) {
      lastError = error;
    }
  }
  throw lastError;
}

// Polls `probe` until it returns a truthy value; fails with `what` after `timeoutMs`.
export async function waitUntil(what, probe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const result = await probe();
    if (result) return result;
    await sleep(50);
  }
  throw new Error(`timed out waiting until ${what}`);
}

// Opens the dashboard at `url` in a new `page`, adds its errors and console errors to
// `problems`, and returns the page once it is connected.
export async function openPage(page, url, problems) {
  page.setDefaultTimeout(10000);
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  await page.goto(url);
  await page.waitForSelector('#connection[data-state="open"]');
  return page;
}
