// What the browser tests start from: Debian's Chromium driven by the
// playwright-core that npm put in the build folder, a user of their own
// (home, data, settings, state and cache folders in a temporary folder), and
// the program started on a terminal and stopped at the end.
import { execFileSync, spawn } from "node:child_process";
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

// The test's arguments: the program and the output folder; without them it
// says how it is called and ends.
export function argumentos(guion) {
  const [programa, salida] = process.argv.slice(2);
  if (!programa || !salida) {
    console.error(`uso: node ${guion} <programa korrelhaven> <carpeta de salida>`);
    process.exit(2);
  }
  return [programa, salida];
}

// ffmpeg with `args`, given up after `segundos`; a failure fails the test.
export function ffmpeg(args, segundos = 60) {
  try {
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", ...args],
      { stdio: ["ignore", "pipe", "pipe"], timeout: segundos * 1000 });
  } catch (e) {
    fail(`ffmpeg failed (${e.code || ""}): ${e.stderr ? e.stderr.toString() : e.message}; run scripts/install-deps`);
  }
}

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

// A headless browser with its profile in `perfil`, which talks to nothing
// but the program.
export function navegador(chromium, perfil) {
  return chromium.launchPersistentContext(perfil, {
    executablePath: CHROMIUM, headless: true, viewport: { width: 1200, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-proxy-server",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    timeout: 30000,
  });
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

export async function until(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// One program on a pseudo-terminal (util-linux's script), as a user starts it
// from a terminal; its input stays open so that nothing reaches the program.
export function arrancar(programa, env) {
  const p = { out: "", child: null };
  p.child = spawn("script", ["-qfec", `exec ${shellQuote(programa)} --no-browser`, "/dev/null"],
    { env, stdio: ["pipe", "pipe", "pipe"] });
  p.child.stdout.on("data", (d) => { p.out += d; });
  p.child.stderr.on("data", (d) => { p.out += d; });
  p.child.on("error", (e) => { p.out += `spawn error: ${e.message}\n`; });
  p.ended = new Promise((r) => p.child.once("exit", (code) => r(code)));
  return p;
}

// The entry link that program `p` prints on its terminal, and its address.
export async function entradaDe(p) {
  await until(() => /\/entrar\?c=[A-Za-z0-9_-]+\s/.test(p.out) || p.child.exitCode !== null, 20000,
    "the entry link on the terminal").catch(() => fail(`no entry link:\n${p.out}`));
  const m = /http:\/\/127\.0\.0\.1:(\d+)\/entrar\?c=[A-Za-z0-9_-]+/.exec(p.out);
  must(m, `no entry link:\n${p.out}`);
  return { link: m[0], base: `http://127.0.0.1:${m[1]}` };
}

// SIGTERM, and SIGKILL when the process is still there 3 s later.
export function detener(hijo) {
  return new Promise((r) => {
    if (!hijo || hijo.exitCode !== null || hijo.signalCode !== null) return r();
    const t = setTimeout(() => { hijo.kill("SIGKILL"); r(); }, 3000);
    hijo.once("exit", () => { clearTimeout(t); r(); });
    hijo.kill("SIGTERM");
  });
}

// Runs a test's main: a guard kills what `hijos()` still has running and
// fails when it has not ended after `segundos`. Ends at once either way: the
// browser's and the HTTP client's idle connections would otherwise keep node
// waiting for a minute after the last check.
export function correr(main, hijos, segundos) {
  const guard = setTimeout(() => {
    console.error(`e2e: no end after ${segundos} s`);
    for (const c of hijos()) if (c && c.exitCode === null) c.kill("SIGKILL");
    process.exit(1);
  }, segundos * 1000);
  main().then(() => { clearTimeout(guard); process.exit(0); }, (e) => {
    console.error(`FAIL: ${e.message}`);
    process.exit(1);
  });
}
