// The web workbench in a real browser: Debian's Chromium, headless, driven by playwright-core.
//   node browser.mjs PROGRAM [CHROMIUM]
// Starts PROGRAM (karvon_host) with --http on a free loopback port and checks what a person sees.
// Every wait is on the page or the program, with a timeout; nothing sleeps.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const program = process.argv[2];
const browserPath = process.argv[3] || "/usr/bin/chromium";
const TIMEOUT = 30000;
if (!program) {
  console.error("usage: node browser.mjs PROGRAM [CHROMIUM]");
  process.exit(2);
}

const workdir = mkdtempSync(join(tmpdir(), "karvon-browser-"));
const host = spawn(program, ["--http", "127.0.0.1:0", "--no-scenario", "--tick-ms", "20", "--display", "lines"],
                   { cwd: workdir, stdio: ["pipe", "pipe", "pipe"] });
let output = "";
const waiters = [];
const grow = chunk => {
  output += chunk.toString();
  for (const w of [...waiters]) w();
};
host.stdout.on("data", grow);
host.stderr.on("data", grow);
const ended = new Promise(resolve => host.on("exit", (code, signal) => resolve({ code, signal })));

function waitOutput(pattern, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program never printed " + what)), TIMEOUT);
    const check = () => {
      const m = output.match(pattern);
      if (!m) return;
      clearTimeout(timer);
      waiters.splice(waiters.indexOf(check), 1);
      resolve(m);
    };
    waiters.push(check);
    check();
  });
}

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push([name, true]);
    console.log("ok   " + name);
  } catch (e) {
    results.push([name, false]);
    console.log("FAIL " + name + ": " + (e && e.message ? e.message.split("\n").slice(0, 12).join(" | ") : e));
  }
}

let browser;
let status = 1;
try {
  // The printed address carries the run's access token; the page keeps it in a cookie.
  const [, start, url] = await waitOutput(/web workbench at ((http:\/\/127\.0\.0\.1:\d+\/)\?token=[0-9a-f]+)/, "its address");
  browser = await chromium.launch({ executablePath: browserPath, headless: true });
  const page = await browser.newPage();
  page.setDefaultTimeout(TIMEOUT);
  const pageErrors = [];
  page.on("pageerror", e => pageErrors.push(String(e)));
  // Everything the page loads comes from the program itself.
  const foreign = [];
  page.on("request", r => { if (!r.url().startsWith(url)) foreign.push(r.url()); });
  const api = async path => (await page.request.get(url + path.replace(/^\//, ""))).json();
  const row = name => page.locator(`#variables tbody tr[data-name="${name}"]`);

  await check("the page loads and goes live", async () => {
    await page.goto(start);
    await page.locator("#connection", { hasText: "live" }).waitFor();
    await row("ONES_WORD").locator("td.value", { hasText: "65535" }).waitFor();
  });

  await check("the table and the status show values that change", async () => {
    const tickCell = page.locator('#status dd[data-key="tick"]');
    await tickCell.waitFor();
    const first = Number(await tickCell.textContent());
    await page.waitForFunction(t => Number(document.querySelector('#status dd[data-key="tick"]').textContent) > t, first);
    // A value the PLC computes changes in the table once its input changes.
    const before = await row("SET_ACTIVE").locator("td.value").textContent();
    await row("SET_WORD").locator("input.new-value").fill("7");
    await row("SET_WORD").locator("button.set").click();
    await page.locator("#message", { hasText: "set SET_WORD = 7" }).waitFor();
    await page.waitForFunction(([b]) =>
      document.querySelector('#variables tr[data-name="SET_ACTIVE"] td.value').textContent !== b, [before]);
  });

  await check("a force from the page shows as forced in the table and the API", async () => {
    await row("SET_WORD").locator("input.new-value").fill("4321");
    await row("SET_WORD").locator("button.force").click();
    await row("SET_WORD").locator("td.value", { hasText: "4321" }).waitFor();
    await row("SET_WORD").locator("td.forced", { hasText: "forced" }).waitFor();
    const v = (await api("/api/variables")).find(x => x.name === "SET_WORD");
    if (!v.forced || v.value !== 4321) throw new Error("/api/variables: " + JSON.stringify(v));
  });

  await check("a refused value shows the host's message and forces nothing", async () => {
    await row("GATE_WORD").locator("input.new-value").fill("70000");
    await row("GATE_WORD").locator("button.force").click();
    await page.locator("#message.error", { hasText: "bad value '70000' for GATE_WORD (WORD): out of range" }).waitFor();
    const v = (await api("/api/variables")).find(x => x.name === "GATE_WORD");
    if (v.forced) throw new Error("GATE_WORD forced after a refused value");
  });

  await check("the plot draws", async () => {
    await row("SET_WORD").locator("input.plot").check();
    await page.locator("#plot canvas").waitFor();
    // Drawn: some pixel of the chart's canvas is not blank.
    await page.waitForFunction(() => {
      const c = document.querySelector("#plot canvas");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) return true;
      return false;
    });
    await page.locator("#plot .u-legend", { hasText: "SET_WORD" }).waitFor();
  });

  await check("the log view shows a message, newest first, filtered by level", async () => {
    await page.locator("#log li", { hasText: "force SET_WORD 4321" }).waitFor();
    const texts = await page.locator("#log li").allTextContents();
    const force = texts.findIndex(t => t.includes("force SET_WORD 4321"));
    const set = texts.findIndex(t => t.includes("set SET_WORD 7"));
    if (force < 0 || set < 0 || force > set) throw new Error("not newest first: " + JSON.stringify(texts));
    await page.locator('#levels input[data-level="-1"]').uncheck();
    await page.locator("#log li").first().waitFor({ state: "detached" });
    await page.locator('#levels input[data-level="-1"]').check();
    await page.locator("#log li", { hasText: "force SET_WORD 4321" }).waitFor();
  });

  await check("a release from the page shows in the table and the API", async () => {
    await row("SET_WORD").locator("button.release").click();
    await page.locator("#message", { hasText: "release SET_WORD" }).waitFor();
    await page.waitForFunction(() =>
      document.querySelector('#variables tr[data-name="SET_WORD"] td.forced').textContent === "");
    const v = (await api("/api/variables")).find(x => x.name === "SET_WORD");
    if (v.forced) throw new Error("SET_WORD still forced in /api/variables");
  });

  await check("no script error and nothing loaded from elsewhere", async () => {
    if (pageErrors.length) throw new Error("page errors: " + pageErrors.join("; "));
    if (foreign.length) throw new Error("requests elsewhere: " + foreign.join(", "));
  });

  host.stdin.write("quit\n");
  const end = await Promise.race([ended, new Promise(r => setTimeout(() => r(null), TIMEOUT))]);
  await check("the program ends after quit", async () => {
    if (!end || end.code !== 0) throw new Error("it ended with " + JSON.stringify(end));
  });
  status = results.every(([, ok]) => ok) ? 0 : 1;
} catch (e) {
  console.log("FAIL " + (e && e.message ? e.message : e));
} finally {
  if (browser) await browser.close();
  if (host.exitCode === null) host.kill("SIGKILL");
  rmSync(workdir, { recursive: true, force: true });
}
const passed = results.filter(([, ok]) => ok).length;
console.log(`browser: ${passed} passed, ${results.length - passed} failed`);
if (status !== 0) console.log("--- the program's output:\n" + output);
process.exit(status);
