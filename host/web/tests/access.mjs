// Who may use the web workbench, in a real browser: Debian's Chromium, headless, through
// playwright-core.
//   node access.mjs PROGRAM [CHROMIUM]
// Starts PROGRAM (karvon_host) with --http on a free loopback port. The printed address sets
// the token's cookie and leaves the address bar; without it nothing is served; a page of
// another site can neither frame the workbench nor command it; a read-only run refuses the
// page's commands with the reason. "Another site" is a page the test itself serves to the
// browser (playwright's routing), so no traffic leaves the machine.
// Every wait is on the page or the program, with a timeout; nothing sleeps.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { check, results } from "./checks.mjs";

const program = process.argv[2];
const browserPath = process.argv[3] || "/usr/bin/chromium";
const TIMEOUT = 30000;
if (!program) {
  console.error("usage: node access.mjs PROGRAM [CHROMIUM]");
  process.exit(2);
}

const workdir = mkdtempSync(join(tmpdir(), "karvon-access-"));
const runs = [];

// One run of the program; its output, its printed address and its end.
function startHost(extra) {
  const host = spawn(program, ["--http", "127.0.0.1:0", "--no-scenario", "--tick-ms", "20", "--display", "lines", ...extra],
                     { cwd: workdir, stdio: ["pipe", "pipe", "pipe"] });
  const run = { host, output: "", waiters: [] };
  const grow = chunk => {
    run.output += chunk.toString();
    for (const w of [...run.waiters]) w();
  };
  host.stdout.on("data", grow);
  host.stderr.on("data", grow);
  run.ended = new Promise(resolve => host.on("exit", (code, signal) => resolve({ code, signal })));
  run.address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program never printed its address")), TIMEOUT);
    const check = () => {
      const m = run.output.match(/web workbench at ((http:\/\/127\.0\.0\.1:(\d+)\/)\?token=([0-9a-f]+))/);
      if (!m) return;
      clearTimeout(timer);
      run.waiters.splice(run.waiters.indexOf(check), 1);
      resolve({ start: m[1], base: m[2], port: m[3], token: m[4] });
    };
    run.waiters.push(check);
  });
  runs.push(run);
  return run;
}

async function quit(run) {
  run.host.stdin.write("quit\n");
  const end = await Promise.race([run.ended, new Promise(r => setTimeout(() => r(null), TIMEOUT))]);
  if (!end || end.code !== 0) throw new Error("the program ended with " + JSON.stringify(end));
}


// The variables as the API gives them to the token's holder (outside the browser).
async function variables(addr) {
  const r = await fetch(addr.base + "api/variables", { headers: { Authorization: "Bearer " + addr.token } });
  if (r.status !== 200) throw new Error("/api/variables: " + r.status);
  return r.json();
}

const OTHER_SITE = "http://other-site.test/";

let browser;
let status = 1;
try {
  browser = await chromium.launch({ executablePath: browserPath, headless: true });
  const run = startHost([]);
  const addr = await run.address;

  await check("without the token nothing is served", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const response = await page.goto(addr.base);
    if (response.status() !== 401) throw new Error("GET / without the token: " + response.status());
    const api = await page.request.get(addr.base + "api/variables");
    if (api.status() !== 401) throw new Error("/api/variables without the token: " + api.status());
    await context.close();
  });

  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  await check("the printed address opens the page, which keeps the token in a strict, script-proof cookie", async () => {
    await page.goto(addr.start);
    await page.locator("#connection", { hasText: "live" }).waitFor();
    if (page.url() !== addr.base) throw new Error("the address bar shows " + page.url());
    const cookies = await context.cookies(addr.base);
    const c = cookies.find(x => x.name === "karvon_token_" + addr.port);
    if (!c || c.value !== addr.token || !c.httpOnly || c.sameSite !== "Strict")
      throw new Error("cookies: " + JSON.stringify(cookies));
    const seen = await page.evaluate(() => document.cookie);
    if (seen.includes(addr.token)) throw new Error("the page's script sees the token");
    // The page's own command goes through with the cookie.
    await page.locator('#variables tbody tr[data-name="GATE_WORD"] input.new-value').fill("12");
    await page.locator('#variables tbody tr[data-name="GATE_WORD"] button.force').click();
    await page.locator("#message", { hasText: "force GATE_WORD = 12" }).waitFor();
    await page.locator("#release-all").click();
    await page.locator("#message", { hasText: "release all" }).waitFor();
  });

  await check("the workbench cannot be framed, not even by its own page", async () => {
    // Its own page sends the cookie along: only the headers keep the frame from showing it.
    await page.evaluate(() => new Promise(resolve => {
      const f = document.createElement("iframe");
      f.src = "/";
      f.onload = resolve;
      document.body.append(f);
    }));
    const frame = page.frames().find(f => f !== page.mainFrame());
    if (!frame) throw new Error("no frame");
    if ((await frame.locator("#connection").count()) > 0) throw new Error("the workbench shows in a frame");
  });

  await check("a page of another site cannot command the workbench", async () => {
    // The other site's page, served to this browser alone, makes the two requests a page can
    // make without asking the server first: a form and a no-cors fetch.
    const html = `<!doctype html><title>other site</title>
      <form id="f" method="POST" action="${addr.base}api/force" enctype="text/plain" target="sink">
        <input name='{"name":"SET_WORD","value":' value='1}'></form>
      <iframe name="sink"></iframe>
      <script>
        fetch("${addr.base}api/force", { method: "POST", mode: "no-cors", credentials: "include",
          headers: { "Content-Type": "text/plain" }, body: '{"name":"SET_WORD","value":2}' })
          .finally(() => document.getElementById("f").submit());
      </script>`;
    await page.route(OTHER_SITE, route => route.fulfill({ status: 200, contentType: "text/html", body: html }));
    // Each ends with the server's answer, or with the browser's refusal to send it (Chromium
    // keeps a public site's page from reaching a local address at all; the server's own
    // refusals of such requests are http_guard.py's).
    const outcomes = [];
    const both = new Promise(resolve => {
      const note = outcome => { outcomes.push(outcome); if (outcomes.length === 2) resolve(); };
      page.on("response", r => { if (r.url() === addr.base + "api/force") note(r.status()); });
      page.on("requestfailed", r => { if (r.url() === addr.base + "api/force") note("not sent"); });
    });
    await page.goto(OTHER_SITE);
    await Promise.race([both, new Promise((_, reject) => setTimeout(() => reject(new Error("outcomes so far: " + JSON.stringify(outcomes))), TIMEOUT))]);
    if (outcomes.includes(200)) throw new Error("served to the other site: " + JSON.stringify(outcomes));
    const forced = (await variables(addr)).filter(v => v.forced).map(v => v.name);
    if (forced.length) throw new Error("forced by the other site: " + forced.join(", "));
  });

  await check("the program ends after quit", () => quit(run));

  const readonly = startHost(["--http-readonly"]);
  const ro = await readonly.address;
  await check("a read-only run shows the values and refuses the page's commands with the reason", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT);
    await page.goto(ro.start);
    await page.locator('#variables tbody tr[data-name="ONES_WORD"] td.value', { hasText: "65535" }).waitFor();
    await page.locator('#variables tbody tr[data-name="SET_WORD"] input.new-value').fill("5");
    await page.locator('#variables tbody tr[data-name="SET_WORD"] button.force').click();
    await page.locator("#message.error", { hasText: "can only read" }).waitFor();
    if ((await variables(ro)).some(v => v.forced)) throw new Error("a read-only run forced a variable");
    await context.close();
  });
  await check("the read-only program ends after quit", () => quit(readonly));
  status = results.every(([, ok]) => ok) ? 0 : 1;
} catch (e) {
  console.log("FAIL " + (e && e.message ? e.message : e));
} finally {
  if (browser) await browser.close();
  for (const run of runs) if (run.host.exitCode === null) run.host.kill("SIGKILL");
  rmSync(workdir, { recursive: true, force: true });
}
const passed = results.filter(([, ok]) => ok).length;
console.log(`access: ${passed} passed, ${results.length - passed} failed`);
if (status !== 0) for (const run of runs) console.log("--- the program's output:\n" + run.output);
process.exit(status);
