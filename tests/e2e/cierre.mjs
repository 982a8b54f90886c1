// The program ends under an open page, as when the user presses Ctrl+C in
// its terminal during a synchronisation: within seconds the page says that
// Velmorante has closed, that the job stopped and nothing half-written was
// kept, and how to open it again; the job's bar and «Cancelar» stop. A second
// page whose last answer about the job came just before the end (the job
// shown cancelled, nothing asked about it afterwards) learns it too. The
// terminal says in Spanish why the program ends. Before that, the openers
// (the manual, the AudD panel) say the same: that they are opening while the
// program watches the opener start, then that it opened.
//
// Usage: node cierre.mjs <korrelhaven program> <output folder with node_modules>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  argumentos, arrancar, chromiumDe, correr, detener, entornoDeUsuario, entradaDe, fail, ffmpeg,
  must, navegador, shellQuote, until,
} from "./comun.mjs";

const LINEA_TERMINAL =
  "Velmorante se cierra porque se ha pulsado Ctrl+C: el trabajo en marcha se detiene y no se guarda nada a medias.";
const DETENIDO = "Se ha detenido porque Velmorante se ha cerrado.";
// What browsers say when a request fails, and what leaks from a script error.
const TEXTO_CRUDO = /Failed to fetch|NetworkError|Load failed|network error|TypeError|undefined/;

const [programa, salida] = argumentos("cierre.mjs");


let p = null;
let context = null;

async function main() {
  const chromium = chromiumDe(programa, salida);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kh-e2e-cierre-"));
  const home = path.join(tmp, "home");
  const medios = path.join(tmp, "medios");
  for (const d of [home, medios]) fs.mkdirSync(d, { recursive: true });
  try {
    // A long recording and a camera clip from inside it: long enough that
    // the synchronisation is still running when the program is stopped.
    const grabadora = path.join(medios, "grabadora.flac");
    const camara = path.join(medios, "camara.mp4");
    ffmpeg(["-f", "lavfi", "-i", "anoisesrc=d=4500:c=pink:a=0.4:r=48000:seed=7", "-ac", "1", grabadora], 120);
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=60", "-ss", "700", "-t", "60", "-i", grabadora,
      "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-q:v", "20", "-c:a", "aac", "-shortest", camara], 120);

    // On a pseudo-terminal, as a user runs it; a Ctrl+C typed there reaches it
    // as it does from a real one.
    // A display, and an opener that stays open as a browser does.
    const bin = path.join(tmp, "bin");
    const abiertas = path.join(tmp, "abiertas.txt");
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\necho "$1" >> ${shellQuote(abiertas)}\nexec sleep 20 >/dev/null 2>&1\n`,
      { mode: 0o755 });
    const env = entornoDeUsuario(home, bin, ["KORRELHAVEN_PORT", "WAYLAND_DISPLAY"]);
    env.DISPLAY = ":97";
    p = arrancar(programa, env);
    const entrada = await entradaDe(p);

    context = await navegador(chromium, path.join(tmp, "chromium-profile"));
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    await page.goto(entrada.link);
    await page.waitForFunction(() => /^Velmorante \d/.test(document.getElementById("estado").textContent), null,
      { timeout: 10000 });
    // Every opener tells the same, during the watch and after it.
    for (const [tab, boton, msg, url] of [["ajustes", "Abrir el manual", "#ayuda-msg", /manual/],
      ["canciones", "Abrir el panel de AudD", "#canc-clave-msg", /^https:\/\/dashboard\.audd\.io\/$/]]) {
      await page.click(`#tab-${tab}`);
      await page.getByRole("button", { name: boton }).click();
      await page.waitForFunction((m) => document.querySelector(m).textContent === "Abriendo en tu navegador…", msg,
        { timeout: 2000 }).catch(async () => fail(`"${boton}" says "${await page.textContent(msg)}" while it opens`));
      await page.waitForFunction((m) => document.querySelector(m).textContent === "Se ha abierto en tu navegador.", msg,
        { timeout: 15000 }).catch(async () => fail(`"${boton}" says "${await page.textContent(msg)}" once opened`));
      const ultima = fs.readFileSync(abiertas, "utf8").trim().split("\n").pop();
      must(url.test(ultima), `"${boton}" opened ${ultima}`);
    }
    await page.click("#tab-sinc");

    // One device per added batch of paths, each added once the one before is in.
    for (const [i, [ruta, nombre]] of [[grabadora, "Grabadora"], [camara, "Cámara"]].entries()) {
      await page.fill("#rutas", ruta);
      await page.fill("#nombre-grupo", nombre);
      await page.getByRole("button", { name: "Añadir rutas" }).click();
      await page.waitForFunction((n) => document.querySelectorAll("#grupos .grupo").length === n, i + 1, { timeout: 30000 })
        .catch(async () => fail(`adding ${nombre}: "${await page.textContent("#saltados")}" / "${await page.textContent("#fallo")}"`));
    }
    await page.click("#empezar");
    const enMarcha = (pg) => pg.waitForFunction(() => !document.getElementById("cancelar").disabled &&
      parseFloat(document.getElementById("progreso").style.width) > 0, null, { timeout: 30000 });
    await enMarcha(page).catch(async () => fail(`the sync is not running: "${await page.textContent("#mensaje")}" / ` +
      `"${await page.textContent("#fallo")}"`));

    // A second page of the same user follows the same job; its answers about
    // the job are held from the Ctrl+C on, and the last one it gets is the
    // one the program gives while it ends: the job cancelled, the program
    // closing. It asks nothing more about the job after that.
    const page2 = await context.newPage();
    page2.on("pageerror", (e) => pageErrors.push(e.message));
    let retener = false;
    const retenidas = [];
    await page2.route("**/api/status", (ruta) => (retener ? retenidas.push(ruta) : ruta.continue()));
    await page2.goto(new URL(entrada.link).origin + "/");
    await enMarcha(page2).catch(async () => fail(`the second page does not follow the sync: "${await page2.textContent("#mensaje")}"`));

    // Its question is held before the Ctrl+C: one still on its way to the
    // program when it ends would fail instead, which is the other page's case.
    retener = true;
    await until(() => retenidas.length > 0, 10000, "the second page's question about the job");
    p.child.stdin.write("\x03");
    const code = await Promise.race([p.ended, new Promise((r) => setTimeout(() => r("timeout"), 30000))]);
    must(code === 0, `Ctrl+C did not end the program (${code}):\n${p.out}`);
    const fin = Date.now();
    must(p.out.includes(LINEA_TERMINAL), `the terminal does not say why the program ended:\n${p.out}`);
    const ultimo = await page2.evaluate(() => parseFloat(document.getElementById("progreso").style.width) / 100);
    for (const r of retenidas.splice(0))
      await r.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify({ running: false, progress: ultimo, message: "Cancelado.", error: null, result: null, cerrando: true }) });
    await page2.unroute("**/api/status");

    for (const [nombre, pg] of [["the page", page], ["the page whose last answer came before the end", page2]]) {
      await pg.waitForSelector("#cerrada:not(.oculto)", { timeout: 10000 }).catch(async () =>
        fail(`${nombre} does not say that Velmorante closed: "${await pg.textContent("#mensaje")}" / ` +
          `"${await pg.textContent("#fallo")}"`));
      const aviso = await pg.textContent("#cerrada");
      for (const re of [/^Velmorante se ha cerrado\./, /\(la sincronización\) se ha detenido/, /no se ha guardado nada a medias/,
        /vuelve a abrir Velmorante desde su icono o desde la terminal/])
        must(re.test(aviso), `${nombre} says "${aviso}", without ${re}`);
      must(await pg.isVisible("#cerrada"), `${nombre}: the notice is not visible`);
      // The job's controls stop where a new start is possible.
      const ctl = await pg.evaluate(() => ({
        cancelar: document.getElementById("cancelar").disabled, empezar: document.getElementById("empezar").disabled,
        barra: document.getElementById("progreso").style.width, mensaje: document.getElementById("mensaje").textContent }));
      must(ctl.cancelar && !ctl.empezar && ctl.barra === "0%" && ctl.mensaje === DETENIDO,
        `${nombre}: the job's controls after the end: ${JSON.stringify(ctl)}`);
      const visible = await pg.evaluate(() => document.body.innerText);
      must(!TEXTO_CRUDO.test(visible), `${nombre} shows a raw error: ${TEXTO_CRUDO.exec(visible)}`);
    }
    console.log(`the pages knew within ${((Date.now() - fin) / 1000).toFixed(1)} s`);
    await page.screenshot({ path: path.join(salida, "cierre.png"), fullPage: true });
    must(pageErrors.length === 0, `errors in the page: ${pageErrors.join(" | ")}`);
    console.log("ok: cierre");
  } catch (e) {
    if (p) console.error("--- korrelhaven terminal ---\n" + p.out);
    throw e;
  } finally {
    if (context) await context.close().catch(() => {});
    if (p) await detener(p.child);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

correr(main, () => [p && p.child], 150);
