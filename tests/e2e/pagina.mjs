// The page in a real browser, end to end: the program runs on a terminal (as
// a user starts it from one) and prints its one-time entry link; Debian's
// chromium, driven headless by playwright-core, follows that link once, adds a
// recorder and a camera clip by path, synchronises them and fetches the xmeml
// through the page's own link; the audio tab improves a short recording and
// links the result. The settings screen keeps a key that an earlier version
// left in clear when the keychain refuses it, and says so. Then the program is
// stopped: the page must tell the user in Spanish, never with the browser's
// own error text; and when another program of ours then starts at the same
// address, the page says that its program is gone and how to get back in.
// Screenshots are left in the output folder for a person to look at.
//
// Usage: node pagina.mjs <korrelhaven program> <output folder with node_modules>
//
// Missing tools (chromium, ffmpeg, espeak-ng, playwright-core) make the test
// fail with a clear message: a silent skip would hide a broken set-up.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { CHROMIUM, argumentos, chromiumDe, correr, detener, entornoDeUsuario, fail, must, shellQuote } from "./comun.mjs";

const CAMERA_OFFSET = 14.0;   // where the camera's sound starts inside the recording
const CAMERA_LENGTH = 15;
const CAMERA_NAME = 'Cámara "A"';   // quotes must survive the page's markup
const RECORDER_LENGTH = 40;
const CLAVE_ANTERIOR = "AIza-e2e-anterior-5678";
const AVISO_LLAVERO = "Tu clave de YouTube no se ha podido guardar en el llavero del sistema; sigue donde estaba.";
const SIN_CONEXION = "Se ha perdido la conexión con Velmorante.";
const SESION_PERDIDA = SIN_CONEXION +
  " Vuelve a abrir Velmorante desde su icono, o usa el enlace de entrada que aparece en la terminal.";
// The first port browser mode tries when none is named, and how many after it.
const PUERTO_DEFECTO = 47811;
const PUERTOS_TRAS_EL_PRIMERO = 20;
// What browsers say when a request fails, and what leaks from a script error.
const TEXTO_CRUDO = /Failed to fetch|NetworkError|Load failed|network error|TypeError|SyntaxError|Unexpected token|undefined|\bError \d{3}\b|"error"/;

const [programa, salida] = argumentos("pagina.mjs");

function run(cmd, args) {
  try {
    execFileSync(cmd, args, { stdio: ["ignore", "pipe", "pipe"], timeout: 60000 });
  } catch (e) {
    fail(`${cmd} failed: ${e.stderr ? e.stderr.toString() : e.message}`);
  }
}

function requireTool(cmd, versionFlag) {
  try {
    execFileSync(cmd, [versionFlag], { stdio: "ignore", timeout: 20000 });
  } catch (e) {
    fail(`${cmd} is not usable (${e.code || e.message}); run scripts/install-deps`);
  }
}

// A recording of distinct events over quiet noise: irregular noise bursts,
// tone blips and two spoken sentences, so that any 15 s stretch of it has
// one clear alignment.
function makeMedia(dir) {
  const speech = path.join(dir, "voz.wav");
  run("espeak-ng", ["-v", "es", "-s", "150", "-w", speech,
    "Buenas tardes a todos. Hoy celebramos la boda de Lucía y Martín en la ermita del pueblo."]);
  const recorder = path.join(dir, "grabadora.wav");
  const bursts = [[1.2, 1.5], [4.1, 4.3], [9.7, 10.2], [15.3, 15.45], [18.8, 19.4], [23.5, 23.7],
    [29.9, 30.5], [33.2, 33.3], [36.6, 37.1]]
    .map(([a, b]) => `between(t,${a},${b})`).join("+");
  const blips = [[2.6, 2.9], [7.2, 7.35], [12.4, 12.9], [20.5, 20.6], [26.1, 26.5], [31.8, 32.0], [38.2, 38.6]]
    .map(([a, b]) => `between(t,${a},${b})`).join("+");
  run("ffmpeg", ["-nostdin", "-v", "error", "-y",
    "-f", "lavfi", "-i", `anoisesrc=d=${RECORDER_LENGTH}:c=pink:a=0.5:r=48000:seed=11`,
    "-f", "lavfi", "-i", `sine=f=880:d=${RECORDER_LENGTH}:r=48000`,
    "-f", "lavfi", "-i", `anoisesrc=d=${RECORDER_LENGTH}:c=white:a=0.01:r=48000:seed=5`,
    "-i", speech,
    "-filter_complex",
    `[0]volume='0.6*(${bursts})':eval=frame[b];` +
    `[1]volume='0.5*(${blips})':eval=frame[t];` +
    `[3]aresample=48000,asplit[s1][s2];[s1]adelay=5000:all=1[v1];[s2]adelay=21000:all=1[v2];` +
    `[b][t][2][v1][v2]amix=inputs=5:duration=first:dropout_transition=0,volume=5,` +
    `atrim=0:${RECORDER_LENGTH},aformat=sample_fmts=s16:channel_layouts=mono[out]`,
    "-map", "[out]", "-c:a", "pcm_s16le", recorder]);
  const camera = path.join(dir, "camara.mp4");
  run("ffmpeg", ["-nostdin", "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=s=640x360:r=25:d=${CAMERA_LENGTH}`,
    "-ss", String(CAMERA_OFFSET), "-t", String(CAMERA_LENGTH), "-i", recorder,
    "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2", "-shortest", camera]);
  return { recorder, camera };
}

// The entry link the program prints on its terminal.
function waitForEntryLink(child, output, ms) {
  const re = /http:\/\/127\.0\.0\.1:(\d+)\/entrar\?c=[A-Za-z0-9_-]+/;
  return new Promise((resolve, reject) => {
    const check = () => {
      const m = re.exec(output());
      if (m) { done(); resolve({ link: m[0], port: Number(m[1]) }); }
    };
    const ended = () => { done(); reject(new Error(`korrelhaven ended early with code ${child.exitCode}`)); };
    const timer = setTimeout(() => { done(); reject(new Error(`no entry link on the terminal after ${ms} ms`)); }, ms);
    function done() {
      clearTimeout(timer);
      child.stdout.off("data", check);
      child.off("exit", ended);
    }
    child.stdout.on("data", check);
    child.once("exit", ended);
    check();
  });
}

// Whether nothing listens on 127.0.0.1:port now.
function libre(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

// A port no other program of ours takes while this test runs: one started
// without a port named tries PUERTO_DEFECTO and the ports after it, then lets
// the system choose one of its range for ports handed out on request; this
// one is below both, and free now. Other instances starting and stopping on
// this machine then never answer this test's page.
async function puertoPropio() {
  const [bajo] = fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
  const desde = 10000;
  const hasta = Math.min(bajo, PUERTO_DEFECTO) - PUERTOS_TRAS_EL_PRIMERO;
  must(hasta > desde, `no room for a port of the test below ${hasta}`);
  for (let i = 0; i < 200; ++i) {
    const p = desde + Math.floor(Math.random() * (hasta - desde));
    if (await libre(p)) return p;
  }
  fail(`no free port between ${desde} and ${hasta}`);
}

// The program on a terminal, as a user starts it from one: util-linux's
// script gives it a pseudo-terminal (and hands a SIGTERM on to it); its input
// stays open so that nothing reaches the program.
function arrancar(env, anotar) {
  const p = spawn("script", ["-qfec", `exec ${shellQuote(programa)} --no-browser`, "/dev/null"],
    { env, stdio: ["pipe", "pipe", "pipe"] });
  p.stdout.on("data", anotar);
  p.stderr.on("data", anotar);
  p.on("error", (e) => anotar(`spawn error: ${e.message}\n`));
  return p;
}

let child = null;
let childOut = "";
let otro = null;    // the program started after this one, at its address
let otroOut = "";

async function main() {
  const chromium = chromiumDe(programa, salida);
  requireTool("ffmpeg", "-version");
  requireTool("espeak-ng", "--version");

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kh-e2e-"));
  const home = path.join(tmp, "home");
  const media = path.join(tmp, "medios");
  for (const d of [home, media]) fs.mkdirSync(d, { recursive: true });
  const stateHome = path.join(home, ".local", "state");
  const logPath = path.join(stateHome, "Korrelhaven", "Korrelhaven.log");

  let context = null;
  let page = null;
  const pageErrors = [];
  try {
    const { recorder, camera } = makeMedia(media);

    // A settings file of an earlier version, with a key in clear, and a
    // keychain tool that finds no Secret Service.
    const datos = path.join(home, ".local", "share", "Korrelhaven");
    const ajustes = path.join(datos, "ajustes.json");
    fs.mkdirSync(datos, { recursive: true, mode: 0o700 });
    fs.writeFileSync(ajustes, `{"youtube_clave": "${CLAVE_ANTERIOR}", "idioma": "es"}`, { mode: 0o600 });
    const bin = path.join(tmp, "bin");
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, "secret-tool"),
      "#!/bin/sh\ncat >/dev/null\necho 'secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY' >&2\nexit 1\n",
      { mode: 0o755 });

    const puerto = String(await puertoPropio());
    const env = { ...entornoDeUsuario(home, bin, ["KORRELHAVEN_TOKEN"]), KORRELHAVEN_PORT: puerto };
    child = arrancar(env, (d) => { childOut += d; });
    let entry;
    try {
      entry = await waitForEntryLink(child, () => childOut, 20000);
    } catch (e) {
      fail(`${e.message}\nprogram output:\n${childOut}`);
    }
    const base = `http://127.0.0.1:${entry.port}`;

    context = await chromium.launchPersistentContext(path.join(tmp, "chromium-profile"), {
      executablePath: CHROMIUM,
      headless: true,
      acceptDownloads: true,
      viewport: { width: 1200, height: 900 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      timeout: 30000,
    });
    page = context.pages()[0] || await context.newPage();
    page.on("pageerror", (e) => pageErrors.push(e.message));
    page.on("console", (m) => {
      if (m.type() === "error") pageErrors.push(`${m.text()} (${m.location().url || "?"})`);
    });

    // The printed link, followed once, answers 303 to a working page.
    const entrada = await page.goto(entry.link);
    must(entrada && entrada.ok(), `entering failed: ${entrada && entrada.status()}`);
    must(page.url() === `${base}/`, `entering led to ${page.url()}, not ${base}/`);
    await page.waitForFunction(() => /^Velmorante \d/.test(document.getElementById("estado").textContent),
      null, { timeout: 10000 }).catch(async () =>
      fail(`status element says "${await page.textContent("#estado")}" after entering`));
    // It works once: anyone who follows it afterwards is turned away.
    const otra = await fetch(entry.link, { redirect: "manual" });
    must(otra.status === 403, `the entry link answered ${otra.status} when used a second time`);

    // A wedding folder chosen whole comes as its devices (the chooser stands
    // in with the program's listing of such a folder): each is one device on
    // the page, the loose files without a name, and what each could not read
    // is named until that device is removed.
    const [d1, d2] = await Promise.all([recorder, camera].map((r) =>
      page.evaluate(async (x) => (await api("/api/describe", { paths: [x] })).files, r)));
    const boda = {
      files: d1.concat(d2), skipped: ["roto.wav"], carpetas: [], label: "Boda",
      grupos: [{ files: d1, skipped: ["roto.wav"], label: "Zoom", sueltos: false },
        { files: d2, skipped: [], label: null, sueltos: true }],
    };
    await page.route("**/api/choose_folder", (r) => r.fulfill({ json: boda }));
    await page.click("button[onclick='elegirCarpeta()']");
    await page.waitForFunction(() => document.querySelectorAll("#grupos .grupo").length === 2, null,
      { timeout: 10000 }).catch(async () => fail(`the wedding folder shows ${await page.locator("#grupos .grupo").count()} devices`));
    await page.unroute("**/api/choose_folder");
    const deBoda = await page.$$eval("#grupos .grupo input", (ins) => ins.map((i) => [i.value, i.placeholder]));
    must(deBoda[0][0] === "Zoom" && deBoda[1][0] === "" && deBoda[1][1].startsWith("Archivos sueltos"),
      `the wedding folder's devices: ${JSON.stringify(deBoda)}`);
    must((await page.textContent("#saltados")) === "No se han podido leer: roto.wav",
      `the wedding folder's unreadable files: "${await page.textContent("#saltados")}"`);
    for (let n = 2; n > 0; --n) await page.locator("#grupos .grupo").first().getByRole("button", { name: "Quitar" }).click();
    must((await page.textContent("#saltados")) === "", `after removing its devices: "${await page.textContent("#saltados")}"`);

    // One device per added batch of paths, each with a file nothing can read:
    // every one stays named while its device is there, and the result names
    // them too.
    const rotos = [path.join(media, "roto1.wav"), path.join(media, "roto2.mp4")];
    for (const r of rotos) fs.writeFileSync(r, "z".repeat(2048));
    const lotes = [[recorder, "Grabadora", rotos[0]], [camera, CAMERA_NAME, rotos[1]]];
    const anadirLote = async ([ruta, nombre, roto]) => {
      await page.fill("#rutas", ruta + "\n" + roto);
      await page.fill("#nombre-grupo", nombre);
      const antes = await page.locator("#grupos .grupo").count();
      await page.getByRole("button", { name: "Añadir rutas" }).click();
      await page.waitForFunction((n) => document.querySelectorAll("#grupos .grupo").length === n + 1, antes,
        { timeout: 15000 }).catch(async () =>
        fail(`adding ${ruta} did not show a device: "${await page.textContent("#fallo")}" / ` +
          `"${await page.textContent("#saltados")}"`));
    };
    for (const lote of lotes) await anadirLote(lote);
    const NO_LEIDOS = "No se han podido leer: roto1.wav, roto2.mp4";
    must((await page.textContent("#saltados")) === NO_LEIDOS,
      `unreadable files shown after both devices: "${await page.textContent("#saltados")}"`);
    const grupos = await page.locator("#grupos .grupo").allInnerTexts();
    must(grupos.length === 2 && grupos[0].includes("grabadora.wav") && grupos[1].includes("camara.mp4"),
      `devices shown: ${JSON.stringify(grupos)}`);
    const nombres = await page.$$eval("#grupos .grupo input", (ins) => ins.map((i) => i.value));
    must(JSON.stringify(nombres) === JSON.stringify(["Grabadora", CAMERA_NAME]), `device names: ${JSON.stringify(nombres)}`);

    // Follow the progress bar while the job runs.
    const anchos = new Set();
    must((await page.textContent("#empezar")) === "Sincronizar", "the start button is not \"Sincronizar\"");
    await page.click("#empezar");
    const hasta = Date.now() + 45000;
    let mensaje = "";
    while (Date.now() < hasta) {
      anchos.add(await page.$eval("#progreso", (el) => el.style.width));
      mensaje = await page.textContent("#mensaje");
      const fallo = await page.textContent("#fallo");
      must(!fallo, `the page shows an error: ${fallo}`);
      if (mensaje.startsWith("Hecho.")) break;
      await page.waitForTimeout(150);
    }
    must(mensaje.startsWith("Hecho. XML guardado en"), `synchronising did not finish; last message: "${mensaje}"`);
    await page.waitForSelector("#resultado:not(.oculto) #enlace-xml", { timeout: 10000 });
    const final = await page.$eval("#progreso", (el) => el.style.width);
    must(final === "100%", "the progress bar is not full at the end");
    // The last poll may land between reading the bar and reading the message.
    anchos.add(final);
    must(anchos.size >= 2, `the progress bar never moved: ${[...anchos].join(", ")}`);
    must(await page.isEnabled("#empezar") && !(await page.isEnabled("#cancelar")),
      "start/cancel buttons not back to idle after the job");

    // Both clips placed, the camera by its sound, where its sound was cut.
    const filas = await page.$$eval("#clips tbody tr", (trs) => trs.map((tr) =>
      [...tr.querySelectorAll("td")].map((td) => td.textContent)));
    must(filas.length === 2, `result rows: ${JSON.stringify(filas)}`);
    const cam = filas.find((f) => f[0] === "camara.mp4");
    const rec = filas.find((f) => f[0] === "grabadora.wav");
    must(cam && rec, `result rows: ${JSON.stringify(filas)}`);
    must(cam[4] === "por el sonido" && rec[4] === "por el sonido", `placement: ${JSON.stringify(filas)}`);
    // Times read in Spanish: "0:14,0".
    for (const f of [cam, rec]) must(/^-?\d+:\d\d,\d$/.test(f[2]), `a start not written in Spanish: ${JSON.stringify(f)}`);
    const inicio = (s) => s.split(":").reduce((acc, x) => acc * 60 + Number(x.replace(",", ".")), 0);
    const diff = inicio(cam[2]) - inicio(rec[2]);
    must(Math.abs(diff - CAMERA_OFFSET) <= 0.1, `camera placed ${diff} s after the recorder, expected ${CAMERA_OFFSET}`);
    must(cam[1] === CAMERA_NAME && rec[1] === "Grabadora", `devices: ${JSON.stringify(filas)}`);
    const avisos = await page.$$eval("#avisos p", (ps) => ps.map((p) => p.textContent));
    must(avisos.includes("2 archivos no se han podido leer y se han dejado fuera de la secuencia: roto1.wav, roto2.mp4"),
      `the result does not name the unreadable files: ${JSON.stringify(avisos)}`);
    // A device removed takes its unreadable file off the line, and only its.
    await page.locator("#grupos .grupo").nth(1).getByRole("button", { name: "Quitar" }).click();
    must((await page.textContent("#saltados")) === "No se han podido leer: roto1.wav",
      `unreadable files shown after removing the camera: "${await page.textContent("#saltados")}"`);
    await anadirLote(lotes[1]);
    must((await page.textContent("#saltados")) === NO_LEIDOS,
      `unreadable files shown after adding the camera again: "${await page.textContent("#saltados")}"`);

    // The xmeml through its link: fetched by the page with its cookie, and
    // downloaded by clicking it.
    const enlace = page.locator("#enlace-xml");
    must((await enlace.textContent()) === "Secuencia XML", "the xmeml link is not labelled \"Secuencia XML\"");
    const href = await enlace.evaluate((a) => a.href);
    const xml = await page.evaluate(async (u) => {
      const r = await fetch(u);
      return { status: r.status, type: r.headers.get("Content-Type"), body: await r.text() };
    }, href);
    must(xml.status === 200, `fetching ${href} answered ${xml.status}`);
    must(xml.body.startsWith("<?xml") && xml.body.includes("<xmeml"), `not an xmeml: ${xml.body.slice(0, 200)}`);
    must(xml.body.includes("camara.mp4") && xml.body.includes("grabadora.wav"), "the xmeml lacks the clips");
    // Every other link of the result names a file the program produced.
    const otros = await page.$$eval("#enlaces a:not(#enlace-xml)", (as) => as.map((a) => [a.textContent, a.href]));
    must(otros.some(([t]) => t === "Informe"), `result links: ${JSON.stringify(otros)}`);
    for (const [t, u] of otros) {
      const st = await page.evaluate(async (x) => (await fetch(x)).status, u);
      must(st === 200, `the "${t}" link answered ${st}`);
    }
    const [descarga] = await Promise.all([page.waitForEvent("download", { timeout: 15000 }), enlace.click()]);
    const bajado = await descarga.path();
    must(fs.readFileSync(bajado, "utf8") === xml.body, "the downloaded xmeml differs from the fetched one");
    must(descarga.suggestedFilename().endsWith(".xml"), `download named ${descarga.suggestedFilename()}`);

    // The report is linked only when the result lists it (a report that could
    // not be written is no produced file): the same result without it.
    const sinInforme = await page.evaluate(async () => {
      const s = await (await fetch("/api/status")).json();
      pintarResultado(Object.assign({}, s.result, { informe_name: "" }));
      const textos = [...document.querySelectorAll("#enlaces a")].map((a) => a.textContent);
      pintarResultado(s.result);
      return textos;
    });
    must(!sinInforme.includes("Informe") && sinInforme.includes("Secuencia XML"),
      `links of a result without its report: ${JSON.stringify(sinInforme)}`);
    await page.screenshot({ path: path.join(salida, "finished.png"), fullPage: true });

    // The audio tab improves a short noisy recording (medium noise reduction,
    // the default) as a tool job and links the improved WAV, which the
    // program serves.
    const corta = path.join(media, "corta.wav");
    run("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=330:d=3:r=48000",
      "-f", "lavfi", "-i", "anoisesrc=d=3:a=0.05:r=48000:seed=3", "-filter_complex", "amix=inputs=2", corta]);
    await page.click("#tab-audio");
    await page.fill("#audio-rutas", corta);
    await page.locator("#vista-audio").getByRole("button", { name: "Añadir rutas" }).click();
    await page.waitForSelector("#audio-lista li", { timeout: 15000 }).catch(async () =>
      fail(`adding ${corta} to the audio tab: "${await page.textContent("#audio-fallo")}"`));
    await page.click("#audio-empezar");
    await page.waitForSelector("#audio-resultado:not(.oculto) #audio-enlaces a", { timeout: 40000 }).catch(async () =>
      fail(`improving did not finish: "${await page.textContent("#audio-mensaje")}" / ` +
        `"${await page.textContent("#audio-fallo")}"`));
    must((await page.textContent("#audio-mensaje")) === "Hecho.", "the audio tab does not say \"Hecho.\"");
    must((await page.$eval("#audio-progreso", (el) => el.style.width)) === "100%", "the audio progress bar is not full");
    const mejorado = await page.$eval("#audio-enlaces a", (a) => ({ texto: a.textContent, href: a.href }));
    must(mejorado.texto.endsWith(".wav") && mejorado.texto !== "corta.wav", `improved file link: ${mejorado.texto}`);
    const wav = await page.evaluate(async (u) => {
      const r = await fetch(u);
      const b = new Uint8Array(await r.arrayBuffer());
      return { status: r.status, riff: String.fromCharCode(...b.slice(0, 4)), n: b.length };
    }, mejorado.href);
    must(wav.status === 200 && wav.riff === "RIFF" && wav.n > 3 * 48000, `the improved WAV: ${JSON.stringify(wav)}`);
    await page.screenshot({ path: path.join(salida, "audio.png"), fullPage: true });

    // ---- messages and progress of a tool tab (begin) ----
    // A second improvement, now with a loudness preset, of a longer recording
    // and the short one: every width the page gives the bar, from the start
    // on, is at least the one before (no step nor file takes it back), and so
    // is every progress the page could read meanwhile (asked far more often
    // than the page asks, so that each step is seen).
    const larga = path.join(media, "larga.wav");
    run("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=220:d=120:r=48000",
      "-f", "lavfi", "-i", "anoisesrc=d=120:a=0.05:r=48000:seed=4", "-filter_complex", "amix=inputs=2", larga]);
    await page.fill("#audio-rutas", larga);
    await page.locator("#vista-audio").getByRole("button", { name: "Añadir rutas" }).click();
    await page.waitForFunction(() => document.querySelectorAll("#audio-lista li").length === 2, null,
      { timeout: 15000 }).catch(async () => fail(`adding ${larga}: "${await page.textContent("#audio-fallo")}"`));
    await page.selectOption("#audio-master", "tv");
    await page.evaluate(() => {
      empezarAudio();   // the tab is cleared before the request goes out
      const el = document.getElementById("audio-progreso");
      window.anchosMejora = [];
      new MutationObserver(() => window.anchosMejora.push(parseFloat(el.style.width) || 0))
        .observe(el, { attributes: true, attributeFilter: ["style"] });
    });
    const leidas = page.evaluate(async () => {
      const v = [];
      for (let t = 0; t < 3000; ++t) {
        const s = await (await fetch("/api/tool_status")).json();
        if (s.kind === "audio") v.push(s.progress);
        if (!s.running && v.length) break;
        await new Promise((r) => setTimeout(r, 10));
      }
      return v;
    });
    await page.waitForFunction(() => document.getElementById("audio-mensaje").textContent === "Hecho.", null,
      { timeout: 40000 }).catch(async () =>
      fail(`the second improvement did not finish: "${await page.textContent("#audio-mensaje")}" / ` +
        `"${await page.textContent("#audio-fallo")}"`));
    const anchosMejora = await page.evaluate(() => window.anchosMejora);
    must(anchosMejora.length >= 2 && anchosMejora[anchosMejora.length - 1] === 100,
      `the improvement's bar: ${anchosMejora.join(", ")}`);
    anchosMejora.forEach((w, i) => must(i === 0 || w >= anchosMejora[i - 1],
      `the improvement's bar went back: ${anchosMejora.join(", ")}`));
    const progresos = await leidas;
    progresos.forEach((f, i) => must(i === 0 || f >= progresos[i - 1],
      `the improvement's progress went back: ${progresos.map((x) => x.toFixed(3)).join(", ")}`));
    await page.waitForSelector("#audio-resultado:not(.oculto)", { timeout: 10000 });

    // A start the program refuses (no file left) clears the last run's
    // message and result: only the new error stays.
    while (await page.locator("#audio-lista li button").count())
      await page.locator("#audio-lista li button").first().click();
    await page.click("#audio-empezar");
    await page.waitForFunction(() => document.getElementById("audio-fallo").textContent !== "", null,
      { timeout: 10000 }).catch(() => fail("a start without files was not refused"));
    must((await page.textContent("#audio-fallo")) === "Añade al menos un archivo.",
      `the refusal: "${await page.textContent("#audio-fallo")}"`);
    must((await page.textContent("#audio-mensaje")) === "", `the old message stays: "${await page.textContent("#audio-mensaje")}"`);
    must(await page.$eval("#audio-resultado", (el) => el.classList.contains("oculto")), "the old result stays on screen");
    must((await page.$eval("#audio-progreso", (el) => el.style.width)) === "0%", "the old bar stays full");
    // The browser logs the refusal's 400 answer; it is the one expected there.
    for (let i = pageErrors.length - 1; i >= 0; i--)
      if (/status of 400 .*\/api\/audio\/start/.test(pageErrors[i])) pageErrors.splice(i, 1);

    // A page opened again while a tool job runs shows that tool's tab with
    // the job's files, and can still cancel it.
    const muyLarga = path.join(media, "muy-larga.wav");
    run("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=600:a=0.05:r=48000:seed=6",
      muyLarga]);
    await page.fill("#audio-rutas", muyLarga);
    await page.locator("#vista-audio").getByRole("button", { name: "Añadir rutas" }).click();
    await page.waitForSelector("#audio-lista li", { timeout: 15000 });
    await page.click("#audio-empezar");
    await page.waitForFunction(() => !document.getElementById("audio-cancelar").disabled, null, { timeout: 10000 })
      .catch(() => fail("the long improvement did not start"));
    await page.reload();
    await page.waitForFunction(() => !document.getElementById("vista-audio").classList.contains("oculto") &&
      document.getElementById("audio-lista").textContent.includes("muy-larga.wav") &&
      !document.getElementById("audio-cancelar").disabled, null, { timeout: 10000 }).catch(async () =>
      fail(`the page opened again does not show the running improvement: tab audio hidden ` +
        `${await page.$eval("#vista-audio", (el) => el.classList.contains("oculto"))}, list ` +
        `"${await page.textContent("#audio-lista")}"`));
    await page.click("#audio-cancelar");
    await page.waitForFunction(() => document.getElementById("audio-mensaje").textContent === "Cancelado.", null,
      { timeout: 20000 }).catch(async () => fail(`cancelling after reopening: "${await page.textContent("#audio-mensaje")}"`));
    // ---- messages and progress of a tool tab (end) ----

    // Settings: the key of the earlier version stays in the file, and the
    // page says why, on opening, after saving and after a reset.
    const avisoAjustes = async (que, esperado) => {
      await page.waitForFunction((t) => document.getElementById("ajustes-msg").textContent === t, esperado,
        { timeout: 10000 }).catch(async () =>
        fail(`${que}: the settings say "${await page.textContent("#ajustes-msg")}", expected "${esperado}"`));
      const f = fs.readFileSync(ajustes, "utf8");
      must(f.includes(`"youtube_clave": "${CLAVE_ANTERIOR}"`), `${que}: the stored key is gone: ${f}`);
    };
    await page.click("#tab-ajustes");
    await avisoAjustes("opening the settings", AVISO_LLAVERO);
    await page.getByRole("button", { name: "Guardar ajustes" }).click();
    await avisoAjustes("saving", `Guardado. ${AVISO_LLAVERO}`);
    await page.getByRole("button", { name: "Restablecer" }).click();
    await avisoAjustes("resetting", `Restablecido. ${AVISO_LLAVERO}`);
    must(!fs.readFileSync(ajustes, "utf8").includes("idioma"), "the reset kept a preference");
    await page.screenshot({ path: path.join(salida, "ajustes.png"), fullPage: true });
    must(pageErrors.length === 0, `errors in the page: ${pageErrors.join(" | ")}`);

    // The program goes away: every action says so in Spanish.
    await new Promise((r) => {
      child.once("exit", r);
      child.kill("SIGTERM");
    });
    await page.getByRole("button", { name: "Guardar ajustes" }).click();
    await page.waitForFunction((t) => document.getElementById("ajustes-msg").textContent === t, SIN_CONEXION,
      { timeout: 10000 }).catch(async () =>
      fail(`saving without the program: "${await page.textContent("#ajustes-msg")}"`));
    await page.click("#tab-sinc");
    for (const [boton, selector] of [["Mostrar en la carpeta", "#enlaces button"], ["Sincronizar", "#empezar"]]) {
      await page.evaluate(() => { document.getElementById("fallo").textContent = ""; });
      await page.click(selector);
      await page.waitForFunction((t) => document.getElementById("fallo").textContent === t, SIN_CONEXION,
        { timeout: 10000 }).catch(async () =>
        fail(`"${boton}" without the program: "${await page.textContent("#fallo")}"`));
    }
    const visible = await page.evaluate(() => document.body.innerText);
    must(!TEXTO_CRUDO.test(visible), `the page shows a raw error: ${TEXTO_CRUDO.exec(visible)}`);
    await page.screenshot({ path: path.join(salida, "sin-conexion.png"), fullPage: true });

    // Another program of ours starts at the same address, as one started
    // without a port named does once this one's port is free. It does not
    // know this page: the page says its program is gone, not that a request
    // was refused.
    const otraCasa = path.join(tmp, "otra-casa");
    fs.mkdirSync(otraCasa);
    otro = arrancar({ ...entornoDeUsuario(otraCasa, bin, ["KORRELHAVEN_TOKEN"]), KORRELHAVEN_PORT: puerto },
      (d) => { otroOut += d; });
    let otraEntrada;
    try {
      otraEntrada = await waitForEntryLink(otro, () => otroOut, 20000);
    } catch (e) {
      fail(`the second program: ${e.message}\nprogram output:\n${otroOut}`);
    }
    must(otraEntrada.port === entry.port, `the second program took port ${otraEntrada.port}, not ${entry.port}`);
    const diceSesionPerdida = async (boton, pulsar, donde) => {
      await page.evaluate((d) => { document.getElementById(d).textContent = ""; }, donde);
      await pulsar();
      await page.waitForFunction(([d, t]) => document.getElementById(d).textContent === t, [donde, SESION_PERDIDA],
        { timeout: 10000 }).catch(async () =>
        fail(`"${boton}" with another program at its address: "${await page.textContent("#" + donde)}"`));
    };
    await diceSesionPerdida("Sincronizar", () => page.click("#empezar"), "fallo");
    await page.click("#tab-ajustes");
    await diceSesionPerdida("Guardar ajustes", () => page.getByRole("button", { name: "Guardar ajustes" }).click(),
      "ajustes-msg");
    await page.screenshot({ path: path.join(salida, "otro-programa.png"), fullPage: true });
    console.log(`ok: ${mensaje}`);
  } catch (e) {
    if (page) await page.screenshot({ path: path.join(salida, "failed.png"), fullPage: true }).catch(() => {});
    console.error("--- korrelhaven terminal ---\n" + childOut);
    if (otro) console.error("--- the second korrelhaven's terminal ---\n" + otroOut);
    if (fs.existsSync(logPath)) console.error("--- korrelhaven log ---\n" + fs.readFileSync(logPath, "utf8"));
    if (pageErrors.length) console.error("--- page errors ---\n" + pageErrors.join("\n"));
    throw e;
  } finally {
    if (context) await context.close().catch(() => {});
    await detener(child);
    await detener(otro);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

correr(main, () => [child, otro], 100);
