// Getting in and staying in, in a real browser: server-only mode on a
// terminal offers the entry link first; the bare address says how to get in
// instead of showing a form; the page reaches the AI module (its install with
// progress, and on this system the answer that there is none to install
// yet), the update check, the manual and the download page, and closing the
// program; while a tool job runs no tool tab invites another start; a chooser
// that cannot open says that paths can be pasted. A tool job outlives the
// closed tab: the idle watchdog (a short time through its test seam) ends the
// program only after the job, and says so on the terminal and in the log.
//
// The AI module's server is reached through a proxy on 127.0.0.1 that the
// test controls: it holds a request (a job that runs as long as the test
// wants) or refuses it (no server). Nothing leaves the machine.
//
// Usage: node acceso.mjs <korrelhaven program> <output folder with node_modules>
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import {
  CHROMIUM, argumentos, arrancar, chromiumDe, correr, detener, entornoDeUsuario, entradaDe, fail,
  must, navegador, shellQuote, until,
} from "./comun.mjs";

const INACTIVIDAD = 2;   // seconds, through KORRELHAVEN_INACTIVIDAD
const TOKEN = "e2e-acceso-token-0123456789";
const SIN_ACCESO = "Abre Velmorante desde su icono, o usa el enlace de entrada que aparece en la terminal.";
const CIERRE = "Velmorante se ha cerrado porque la página lleva 5 minutos cerrada.";
const SIN_MODULO = /todavía no hay un módulo de IA que instalar en este sistema/i;
const SIN_SELECTOR = /No se puede abrir aquí el selector de archivos.*pega las rutas/;
const BOTONES = ["audio-empezar", "separar-empezar", "master-empezar", "canciones-empezar", "lista-empezar",
  "lista-empezar-yt", "tempo-empezar", "mezcla-empezar", "musica-empezar", "color-empezar", "looks-empezar"];

const [programa, salida] = argumentos("acceso.mjs");

// The proxy: each connection is held until released, or refused at once.
function proxy() {
  const held = [];
  let hold = true;
  const srv = net.createServer((s) => {
    s.on("error", () => {});
    if (hold) held.push(s);
    else s.destroy();
  });
  return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => resolve({
    port: srv.address().port,
    holding: () => held.length,
    refuse() {
      hold = false;
      for (const s of held.splice(0)) s.destroy();
    },
    hold() { hold = true; },
    close() {
      for (const s of held.splice(0)) s.destroy();
      srv.close();
    },
  })));
}

async function api(base, ruta, cuerpo) {
  const r = await fetch(base + ruta, cuerpo === undefined ? { headers: { "X-KH-Token": TOKEN } } : {
    method: "POST", headers: { "X-KH-Token": TOKEN, "Content-Type": "application/json" }, body: JSON.stringify(cuerpo),
  });
  return { status: r.status, body: await r.json().catch(() => null) };
}

let procesos = [];
let context = null;

async function main() {
  const chromium = chromiumDe(programa, salida);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kh-e2e-acceso-"));
  const home = path.join(tmp, "home");
  const bin = path.join(tmp, "bin");
  for (const d of [home, bin]) fs.mkdirSync(d, { recursive: true });
  const stateHome = path.join(home, ".local", "state");
  const logPath = path.join(stateHome, "Korrelhaven", "Korrelhaven.log");
  const abiertas = path.join(tmp, "abiertas.txt");
  // The browser the program opens pages in: it only notes what it was given.
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\necho "$@" >> ${shellQuote(abiertas)}\n`, { mode: 0o755 });
  const px = await proxy();
  let p = null;
  try {
    const env = entornoDeUsuario(home, bin,
      ["KORRELHAVEN_PORT", "DISPLAY", "WAYLAND_DISPLAY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"]);
    Object.assign(env, {
      KORRELHAVEN_TOKEN: TOKEN,
      KORRELHAVEN_INACTIVIDAD: String(INACTIVIDAD),
      https_proxy: `http://127.0.0.1:${px.port}`,
      HTTPS_PROXY: `http://127.0.0.1:${px.port}`,
      http_proxy: `http://127.0.0.1:${px.port}`,
    });
    p = arrancar(programa, env);
    procesos.push(p);
    const { link, base } = await entradaDe(p);

    // The first address on the terminal is the entry link.
    const primera = /http:\/\/\S+/.exec(p.out)[0];
    must(primera === link, `the first address printed is ${primera}, not the entry link`);

    // The test pings as an open page would, until it closes the page.
    const latido = setInterval(() => { api(base, "/api/ping", {}).catch(() => {}); }, 500);

    context = await navegador(chromium, path.join(tmp, "chromium-profile"));
    const page = context.pages()[0] || await context.newPage();

    // The bare address, without the link: how to get in, and no form.
    await page.goto(`${base}/`);
    await page.waitForSelector("#aviso-pagina:not(.oculto)", { timeout: 10000 }).catch(() =>
      fail("the page without access does not say how to get in"));
    must((await page.textContent("#aviso-pagina-texto")) === SIN_ACCESO, "the page without access says something else");
    for (const sel of ["#empezar", "#rutas", "nav"])
      must(!(await page.isVisible(sel)), `the page without access shows ${sel}`);
    const caja = await page.$eval("#aviso-pagina-texto", (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: innerWidth, h: innerHeight };
    });
    must(Math.abs(caja.x - caja.w / 2) < 20 && Math.abs(caja.y - caja.h / 2) < 40,
      `the sentence is not in the middle of the page: ${JSON.stringify(caja)}`);
    await page.screenshot({ path: path.join(salida, "acceso-sin-enlace.png") });
    // A second use of the link says the same.
    await page.goto(`${base}/entrar`);
    must((await page.textContent("body")).includes(SIN_ACCESO), "the refused entry says something else");

    // In through the link.
    await page.goto(link);
    await page.waitForFunction(() => /^Velmorante \d/.test(document.getElementById("estado").textContent), null,
      { timeout: 10000 });
    must(await page.isHidden("#aviso-pagina"), "the page with access shows the access notice");
    // The tab bar fits the window's default width on one line; at the
    // window's minimum width it may wrap, but nothing in the header overlaps.
    for (const ancho of [1080, 760]) {
      await page.setViewportSize({ width: ancho, height: 900 });
      const cajas = await page.$$eval("header h1, header #estado, nav button", (els) => els.map((e) => {
        const r = e.getBoundingClientRect();
        return { que: e.id || e.textContent, l: r.left, t: r.top, r: r.right, b: r.bottom };
      }));
      for (let i = 0; i < cajas.length; ++i)
        for (let j = i + 1; j < cajas.length; ++j) {
          const [a, b] = [cajas[i], cajas[j]];
          must(!(a.l < b.r - 0.5 && b.l < a.r - 0.5 && a.t < b.b - 0.5 && b.t < a.b - 0.5),
            `at ${ancho} px "${a.que}" overlaps "${b.que}"`);
        }
      must(cajas.every((c) => c.r <= ancho), `at ${ancho} px the header is wider than the window`);
      const pestanas = cajas.filter((c) => c.que.startsWith("tab-"));
      if (ancho === 1080)
        must(pestanas.every((c) => c.t === pestanas[0].t), "at 1080 px the tabs do not fit on one line");
      await page.screenshot({ path: path.join(salida, `acceso-${ancho}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 900 });

    // A tool job that lasts as long as the proxy holds it: installing the AI
    // module from the settings, which asks the server first. Its progress
    // shows, and no tool tab invites another start meanwhile.
    await page.click("#tab-ajustes");
    await page.waitForFunction(() => /no está instalado/.test(document.getElementById("ia-estado").textContent), null,
      { timeout: 10000 }).catch(async () => fail(`AI module status: "${await page.textContent("#ia-estado")}"`));
    await page.click("#ia-empezar");
    await until(() => px.holding() > 0, 20000, "the AI module request at the proxy");
    await page.waitForFunction(() => document.getElementById("ia-mensaje").textContent === "Buscando el módulo de IA…",
      null, { timeout: 10000 }).catch(async () => fail(`AI install progress: "${await page.textContent("#ia-mensaje")}"`));
    for (const tab of ["audio", "canciones", "listas", "color"]) {
      await page.click(`#tab-${tab}`);
      for (const id of BOTONES)
        await page.waitForFunction((i) => document.getElementById(i).disabled, id, { timeout: 10000 }).catch(() =>
          fail(`"${id}" invites a start while a tool job runs`));
    }
    await page.click("#tab-ajustes");
    await page.screenshot({ path: path.join(salida, "acceso-ajustes.png"), fullPage: true });

    // On this system there is no AI module yet: the install ends saying so.
    px.refuse();
    await page.waitForFunction(() => document.getElementById("ia-fallo").textContent !== "", null, { timeout: 40000 })
      .catch(() => fail("the AI module install never ended"));
    const fallo = await page.textContent("#ia-fallo");
    must(SIN_MODULO.test(fallo), `the AI module install said: "${fallo}"`);
    await page.waitForFunction(() => !document.getElementById("ia-empezar").disabled, null, { timeout: 10000 });

    // The settings reach the update check, the manual and the download page.
    // On this system no update is offered, and nothing claims the version is
    // the latest; without a display no page can open, and the page says so
    // with the address to open by hand.
    const NO_SE_OFRECEN = /no ofrece actualizaciones para este sistema/;
    await page.waitForFunction((re) => new RegExp(re).test(document.getElementById("act-estado").textContent),
      NO_SE_OFRECEN.source, { timeout: 10000 }).catch(async () => fail(`update status: "${await page.textContent("#act-estado")}"`));
    await page.getByRole("button", { name: "Buscar actualizaciones" }).click();
    await page.waitForFunction((re) => new RegExp(re).test(document.getElementById("act-estado").textContent),
      NO_SE_OFRECEN.source, { timeout: 10000 }).catch(async () => fail(`update search: "${await page.textContent("#act-estado")}"`));
    must(!/última versión/.test(await page.textContent("#act-estado")), "the update status claims the latest version");
    for (const [boton, que] of [["Abrir el manual", "/velmorante/manual"], ["Página de descarga", "/descargar/velmorante"]]) {
      await page.getByRole("button", { name: boton }).click();
      await page.waitForFunction((q) => {
        const t = document.getElementById("ayuda-msg").textContent;
        return /No se ha podido abrir el navegador/.test(t) && t.includes(q);
      }, que, { timeout: 10000 }).catch(async () => fail(`"${boton}" said: "${await page.textContent("#ayuda-msg")}"`));
      must(!fs.existsSync(abiertas), `"${boton}" ran the opener without a display`);
    }

    // The separation tab says what to do; the mastering tab does not offer
    // what cannot be done.
    await page.click("#tab-separar");
    await page.waitForFunction(() => /instalarlo desde Ajustes/.test(document.getElementById("separar-sin-ia").textContent),
      null, { timeout: 15000 }).catch(async () => fail(`separation: "${await page.textContent("#separar-sin-ia")}"`));
    must(await page.isVisible("#separar-ir-ia button"), "the separation tab has no way to the AI module");
    await page.click("#tab-master");
    must(!(await page.isChecked("#master-dialogos")), "\"Cuidar los diálogos\" is ticked without the AI module");

    // A chooser that cannot open says that paths can be pasted.
    await page.click("#tab-sinc");
    await page.getByRole("button", { name: "Elegir archivos…" }).click();
    await page.waitForFunction(() => document.getElementById("fallo").textContent !== "", null, { timeout: 10000 });
    must(SIN_SELECTOR.test(await page.textContent("#fallo")), `choosing files said: "${await page.textContent("#fallo")}"`);
    await page.getByRole("button", { name: "Guardar en…" }).click();
    await page.waitForSelector("#destino-ruta:not(.oculto)", { timeout: 10000 }).catch(() =>
      fail("\"Guardar en…\" without a chooser offers no place to paste the folder"));

    // Another job, started in the page; then the tab is closed while it runs.
    px.hold();
    await page.click("#tab-ajustes");
    await page.click("#ia-empezar");
    await until(() => px.holding() > 0, 20000, "the second AI module request at the proxy");
    await context.close();
    context = null;
    clearInterval(latido);
    // Long past the idle time without a page: the job keeps the program.
    await new Promise((r) => setTimeout(r, INACTIVIDAD * 2500));
    must(p.child.exitCode === null, `the program ended while a tool job ran:\n${p.out}`);
    const estado = await api(base, "/api/tool_status");
    must(estado.body && estado.body.running === true && estado.body.kind === "ia", `tool status: ${JSON.stringify(estado)}`);
    const fin = Date.now();
    px.refuse();
    const code = await Promise.race([p.ended, new Promise((r) => setTimeout(() => r("timeout"), 60000))]);
    must(code === 0, `the watchdog did not end the program (${code}):\n${p.out}`);
    must(Date.now() - fin >= INACTIVIDAD * 1000, "the idle time did not count from the end of the job");
    await until(() => p.out.includes(CIERRE), 5000, "the closing sentence on the terminal").catch(() =>
      fail(`the terminal does not say why it ended:\n${p.out}`));
    must(fs.existsSync(logPath) && fs.readFileSync(logPath, "utf8").includes(CIERRE), "the log does not say why it ended");

    // Closing the program from the page.
    const q = arrancar(programa, env);
    procesos.push(q);
    const segunda = await entradaDe(q);
    const latido2 = setInterval(() => { api(segunda.base, "/api/ping", {}).catch(() => {}); }, 500);
    context = await chromium.launchPersistentContext(path.join(tmp, "chromium-profile-2"), {
      executablePath: CHROMIUM, headless: true, viewport: { width: 1200, height: 900 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-proxy-server"], timeout: 30000,
    });
    const page2 = context.pages()[0] || await context.newPage();
    await page2.goto(segunda.link);
    await page2.click("#tab-ajustes");
    await page2.getByRole("button", { name: "Cerrar Velmorante" }).click();
    const code2 = await Promise.race([q.ended, new Promise((r) => setTimeout(() => r("timeout"), 20000))]);
    clearInterval(latido2);
    must(code2 === 0, `"Cerrar Velmorante" did not end the program (${code2})`);
    await page2.waitForSelector("#aviso-pagina:not(.oculto)", { timeout: 5000 });
    must(/se ha cerrado/.test(await page2.textContent("#aviso-pagina-texto")), "the page does not say it closed");
    console.log("ok: acceso");
  } catch (e) {
    for (const x of procesos) console.error("--- korrelhaven terminal ---\n" + x.out);
    if (fs.existsSync(logPath)) console.error("--- korrelhaven log ---\n" + fs.readFileSync(logPath, "utf8"));
    throw e;
  } finally {
    if (context) await context.close().catch(() => {});
    px.close();
    for (const x of procesos) await detener(x.child);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

correr(main, () => procesos.map((x) => x.child), 140);
