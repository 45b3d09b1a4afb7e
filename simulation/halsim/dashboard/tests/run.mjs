// Runs the browser tests with the chromium found on PATH. Exits 77 (a skip for ctest) when
// there is none; fails when playwright-core has not been installed with `npm ci`.

import { spawnSync } from "node:child_process";
import { accessSync, constants, existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));

function findOnPath(names) {
  for (const directory of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(directory || ".", name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

const chromium = findOnPath(["chromium", "chromium-browser"]);
if (chromium === null) {
  console.error("SKIP: no chromium on PATH; install Debian's chromium package " +
    "(scripts/test does) to run the dashboard's browser tests");
  process.exit(SKIP);
}
if (!existsSync(path.join(here, "node_modules", "playwright-core"))) {
  console.error(`error: playwright-core is not installed; run \`npm ci\` in ${here} ` +
    "(scripts/test does)");
  process.exit(1);
}

const result = spawnSync(process.execPath,
  ["--test", "--test-reporter=spec", path.join(here, "dashboard.test.mjs"),
    path.join(here, "robot-program.test.mjs"), path.join(here, "clock.test.mjs")],
  { stdio: "inherit", env: { ...process.env, CHROMIUM: chromium } });
if (result.error) {
  console.error(`error: cannot run node: ${result.error.message}`);
  process.exit(1);
}
process.exit(result.status ?? 1);
