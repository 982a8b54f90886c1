// What both browser tests start from: Debian's Chromium driven by the
// playwright-core that npm put in the build folder, and a user of their own
// (home, data, settings, state and cache folders in a temporary folder).
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

export const CHROMIUM = "/usr/bin/chromium";

export function fail(msg) {
  throw new Error(msg);
}

export function must(cond, msg) {
  if (!cond) fail(msg);
}

export const shellQuote = (s) => "'" + s.replace(/'/g, "'\\''") + "'";

// Playwright's chromium launcher, once the program, the browser and
// playwright-core are there; a missing one fails the test and names it.
export function chromiumDe(programa, salida) {
  fs.mkdirSync(salida, { recursive: true });
  must(fs.existsSync(programa), `program not found: ${programa}`);
  must(fs.existsSync(CHROMIUM), `${CHROMIUM} is not installed; run scripts/install-deps (package chromium)`);
  try {
    return createRequire(path.join(path.resolve(salida), "package.json"))("playwright-core").chromium;
  } catch (e) {
    fail(`playwright-core is not installed in ${salida}/node_modules (npm ci there): ${e.message}`);
  }
}

// The environment of a user whose home is `home`, with `bin` first on PATH
// and without the variables named in `quitar`.
export function entornoDeUsuario(home, bin, quitar) {
  const env = { ...process.env };
  for (const k of quitar) delete env[k];
  return Object.assign(env, {
    PATH: `${bin}:${process.env.PATH || "/usr/bin:/bin"}`,
    HOME: home,
    XDG_STATE_HOME: path.join(home, ".local", "state"),
    XDG_DATA_HOME: path.join(home, ".local", "share"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
  });
}
