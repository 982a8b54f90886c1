// Tool jobs as the page shows them, in a real browser: a job over several
// files that meets one without sound names it and still links what it wrote
// before (improving recordings, tempo markers); the colour tab's text says the
// same figure as its bar, and the bar never goes back; a chooser that cannot
// open stops saying so once files came in by path, and a pasted path that does
// not exist is named whole; closing the program while
// a job runs asks first, naming the job, and once confirmed nothing half
// written is left beside the user's film.
//
// Usage: node trabajos.mjs <korrelhaven program> <output folder with node_modules>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  argumentos, arrancar, chromiumDe, correr, detener, entornoDeUsuario, entradaDe, fail, ffmpeg,
  must, navegador, until,
} from "./comun.mjs";

const TOKEN = "e2e-trabajos-token-0123456789";
const SIN_SELECTOR = /No se puede abrir aquí el selector de archivos/;

const [programa, salida] = argumentos("trabajos.mjs");

// Every file under `dir`, as paths relative to it.
function archivos(dir) {
  return fs.readdirSync(dir, { recursive: true }).map(String).filter((f) => fs.statSync(path.join(dir, f)).isFile());
}
const parciales = (dir) => archivos(dir).filter((f) => /\.parcial$/.test(f));

let p = null;
let context = null;

async function main() {
  const chromium = chromiumDe(programa, salida);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kh-e2e-trabajos-"));
  const home = path.join(tmp, "home");
  const medios = path.join(tmp, "medios");
  const peli = path.join(tmp, "pelicula");
  for (const d of [home, medios, peli]) fs.mkdirSync(d, { recursive: true });
  const logPath = path.join(home, ".local", "state", "Korrelhaven", "Korrelhaven.log");
  try {
    const voz = path.join(medios, "voz.wav");
    const mudo = path.join(medios, "mudo.mp4");
    const clics = path.join(medios, "clics.wav");
    const corta = path.join(medios, "C0001.mp4");
    const larga = path.join(peli, "C0002.mov");
    ffmpeg(["-f", "lavfi", "-i", "sine=f=330:d=3:r=48000", "-f", "lavfi", "-i", "anoisesrc=d=3:a=0.05:r=48000:seed=3",
      "-filter_complex", "amix=inputs=2", voz]);
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=2", "-c:v", "mpeg4", mudo]);
    ffmpeg(["-f", "lavfi", "-i", "aevalsrc='if(lt(mod(t,0.5),0.02),sin(2*PI*1000*t),0)':d=8:s=44100", clics]);
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=30", "-c:v", "mpeg4", "-q:v", "8", corta]);
    // Long enough that its graded copy is still being written when the program is closed.
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=240", "-c:v", "mpeg4", "-q:v", "31", larga]);

    const env = entornoDeUsuario(home, path.join(tmp, "bin"), ["KORRELHAVEN_PORT", "DISPLAY", "WAYLAND_DISPLAY"]);
    env.KORRELHAVEN_TOKEN = TOKEN;
    p = arrancar(programa, env);
    const entrada = await entradaDe(p);
    const { base } = entrada;
    const estadoTool = async () => (await fetch(base + "/api/tool_status", { headers: { "X-KH-Token": TOKEN } })).json();

    context = await navegador(chromium, path.join(tmp, "chromium-profile"));
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    await page.goto(entrada.link);
    await page.waitForFunction(() => /^Velmorante \d/.test(document.getElementById("estado").textContent), null,
      { timeout: 10000 });
    const texto = (sel) => page.textContent(sel);

    // The chooser cannot open here; files added by path answer its message.
    await page.getByRole("button", { name: "Elegir archivos…" }).click();
    await page.waitForFunction(() => document.getElementById("fallo").textContent !== "", null, { timeout: 10000 });
    must(SIN_SELECTOR.test(await texto("#fallo")), `choosing files said: "${await texto("#fallo")}"`);
    await page.fill("#rutas", voz);
    await page.getByRole("button", { name: "Añadir rutas" }).click();
    await page.waitForSelector("#grupos .grupo", { timeout: 10000 });
    must((await texto("#fallo")) === "", `after adding by path the sync tab still says: "${await texto("#fallo")}"`);
    // A mistyped path is named whole, as one that does not exist.
    const noHay = path.join(medios, "no existe.mp4");
    await page.fill("#rutas", noHay);
    await page.getByRole("button", { name: "Añadir rutas" }).click();
    await page.waitForFunction(() => document.getElementById("saltados").textContent !== "", null, { timeout: 10000 });
    must((await texto("#saltados")) === `No existe «${noHay}».`, `a path that does not exist: "${await texto("#saltados")}"`);

    // A job over several files stops at the one without sound: the failure
    // names it, and what the files before it produced is linked.
    const fallaEn = async (tab, rutas, fallo, enlace) => {
      await page.click(`#tab-${tab}`);
      await page.fill(`#${tab}-rutas`, rutas.join("\n"));
      await page.locator(`#vista-${tab}`).getByRole("button", { name: "Añadir rutas" }).click();
      await page.waitForFunction(([t, n]) => document.querySelectorAll(`#${t}-lista li`).length === n,
        [tab, rutas.length], { timeout: 15000 }).catch(async () => fail(`adding to ${tab}: "${await texto(`#${tab}-fallo`)}"`));
      await page.click(`#${tab}-empezar`);
      await page.waitForFunction((t) => document.getElementById(`${t}-fallo`).textContent !== "", tab,
        { timeout: 40000 }).catch(async () => fail(`${tab} did not fail: "${await texto(`#${tab}-mensaje`)}"`));
      must((await texto(`#${tab}-fallo`)) === fallo, `${tab} failed with "${await texto(`#${tab}-fallo`)}", expected "${fallo}"`);
      await page.waitForSelector(`#${tab}-resultado:not(.oculto)`, { timeout: 5000 }).catch(() =>
        fail(`${tab}: what was written before the failure is not shown`));
      const enlaces = await page.$$eval(`#${tab}-enlaces a`, (as) => as.map((a) => ({ t: a.textContent, href: a.href })));
      const e = enlaces.find((x) => x.t === enlace);
      must(e, `${tab}: no link "${enlace}" in ${JSON.stringify(enlaces)}`);
      const st = await page.evaluate(async (u) => (await fetch(u)).status, e.href);
      must(st === 200, `${tab}: the link "${enlace}" answered ${st}`);
      await page.screenshot({ path: path.join(salida, `trabajos-${tab}.png`), fullPage: true });
    };
    await fallaEn("audio", [voz, mudo], "mudo.mp4: el archivo no tiene audio", "voz - mejorado Velmorante.wav");
    await fallaEn("tempo", [clics, mudo], "mudo.mp4: ese archivo no tiene sonido", "Secuencia XML");

    // The colour tab grades a copy of a film: whenever its text tells a
    // percentage it is the bar's, and the bar only goes forward.
    await page.click("#tab-color");
    await page.check("#color-modo-look");
    await page.selectOption("#color-salida", "video");
    await page.fill("#color-ruta", corta);
    await page.evaluate(() => {
      window.vistos = [];
      const bar = document.getElementById("color-progreso");
      const msg = document.getElementById("color-mensaje");
      const ob = new MutationObserver(() => window.vistos.push([parseFloat(bar.style.width) || 0, msg.textContent]));
      ob.observe(bar, { attributes: true, attributeFilter: ["style"] });
      ob.observe(msg, { childList: true, characterData: true, subtree: true });
    });
    await page.click("#color-empezar");
    await page.waitForFunction(() => document.getElementById("color-mensaje").textContent === "Hecho.", null,
      { timeout: 60000 }).catch(async () => fail(`grading did not finish: "${await texto("#color-mensaje")}" / ` +
      `"${await texto("#color-fallo")}"`));
    const vistos = await page.evaluate(() => window.vistos);
    const conCifra = vistos.filter(([, t]) => / \d+ %$/.test(t));
    must(conCifra.length > 0, `the colour tab never told a percentage: ${JSON.stringify(vistos)}`);
    for (const [w, t] of conCifra)
      must(Number(/ (\d+) %$/.exec(t)[1]) === w, `the colour bar at ${w} % says "${t}"`);
    vistos.forEach(([w], i) => must(i === 0 || w >= vistos[i - 1][0],
      `the colour bar went back: ${vistos.map(([x]) => x).join(", ")}`));

    // Closing while a long grading runs: the page asks, naming the job; the
    // user may go on working; once confirmed the program ends and the copy
    // it was writing is gone from beside the film.
    await page.fill("#color-ruta", larga);
    await page.click("#color-empezar");
    await until(async () => parciales(peli).length > 0, 60000, "the graded copy being written");
    await page.click("#tab-ajustes");
    await page.getByRole("button", { name: "Cerrar Velmorante" }).click();
    await page.waitForSelector("#cerrar-aviso[open]", { timeout: 10000 }).catch(() =>
      fail("closing during a job asked nothing"));
    const pregunta = await texto("#cerrar-aviso-texto");
    must(/la corrección de color/.test(pregunta), `the question does not name the job: "${pregunta}"`);
    await page.screenshot({ path: path.join(salida, "trabajos-cerrar.png"), fullPage: true });
    await page.click("#cerrar-no");
    must(!(await page.isVisible("#cerrar-aviso")), "the question stays after \"Seguir trabajando\"");
    const sigue = await estadoTool();
    must(sigue.running && sigue.kind === "color" && p.child.exitCode === null, `after "Seguir trabajando": ${JSON.stringify(sigue)}`);
    await page.getByRole("button", { name: "Cerrar Velmorante" }).click();
    await page.waitForSelector("#cerrar-aviso[open]", { timeout: 10000 });
    await page.click("#cerrar-si");
    const code = await Promise.race([p.ended, new Promise((r) => setTimeout(() => r("timeout"), 40000))]);
    must(code === 0, `closing did not end the program (${code})`);
    await page.waitForSelector("#aviso-pagina:not(.oculto)", { timeout: 5000 });
    must(/se ha cerrado/.test(await texto("#aviso-pagina-texto")), "the page does not say it closed");
    must(parciales(peli).length === 0, `left beside the film: ${parciales(peli).join(", ")}`);
    const coloreados = archivos(peli).filter((f) => /coloreado/.test(f));
    must(coloreados.length === 0, `a graded copy was left: ${coloreados.join(", ")}`);
    must(pageErrors.length === 0, `errors in the page: ${pageErrors.join(" | ")}`);
    console.log("ok: trabajos");
  } catch (e) {
    if (p) console.error("--- korrelhaven terminal ---\n" + p.out);
    if (fs.existsSync(logPath)) console.error("--- korrelhaven log ---\n" + fs.readFileSync(logPath, "utf8"));
    throw e;
  } finally {
    if (context) await context.close().catch(() => {});
    if (p) await detener(p.child);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

correr(main, () => [p && p.child], 150);
