// The web workbench in a real browser: Debian's Chromium, headless, driven by playwright-core.
//   node browser.mjs PROGRAM [CHROMIUM] [--demo LIBRARY] [--screenshot FILE.png]
// Starts PROGRAM (karvon_host) with --http on a free loopback port and checks what a person sees:
// first with the shipped application, then with the demo library (a filling station of 83
// variables, demo.so beside PROGRAM unless --demo names it, with its .vars beside it), whose
// page is written to FILE.png when asked.
// Every wait is on the page or the program, with a timeout; nothing sleeps.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { chromium } from "playwright-core";

import { check, results } from "./checks.mjs";

const args = process.argv.slice(2);
const option = name => {
  const i = args.indexOf(name);
  if (i < 0) return null;
  const value = args[i + 1];
  args.splice(i, 2);
  return value;
};
const demoOption = option("--demo");
const screenshot = option("--screenshot");
const program = args[0] && resolve(args[0]);
const browserPath = args[1] || "/usr/bin/chromium";
const TIMEOUT = 30000;
if (!program) {
  console.error("usage: node browser.mjs PROGRAM [CHROMIUM] [--demo LIBRARY] [--screenshot FILE.png]");
  process.exit(2);
}
const demo = resolve(demoOption || join(dirname(program), "demo.so"));


// One run of the program with the web workbench, in a directory of its own; `label` heads its
// checks' names.
const runs = [];
function startHost(label, extra) {
  const workdir = mkdtempSync(join(tmpdir(), "karvon-browser-"));
  const child = spawn(program, ["--http", "127.0.0.1:0", "--no-scenario", "--display", "lines", ...extra],
                      { cwd: workdir, stdio: ["pipe", "pipe", "pipe"] });
  const run = { label, child, output: "", waiters: [] };
  runs.push(run);
  const grow = chunk => {
    run.output += chunk.toString();
    for (const w of [...run.waiters]) w();
  };
  child.stdout.on("data", grow);
  child.stderr.on("data", grow);
  run.ended = new Promise(resolve => child.on("exit", (code, signal) => resolve({ code, signal })));
  run.waitOutput = (pattern, what) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program never printed " + what)), TIMEOUT);
    const check = () => {
      const m = run.output.match(pattern);
      if (!m) return;
      clearTimeout(timer);
      run.waiters.splice(run.waiters.indexOf(check), 1);
      resolve(m);
    };
    run.waiters.push(check);
    check();
  });
  run.quit = async () => {
    child.stdin.write("quit\n");
    const end = await Promise.race([run.ended, new Promise(r => setTimeout(() => r(null), TIMEOUT))]);
    await check(label + "the program ends after quit", async () => {
      if (!end || end.code !== 0) throw new Error("it ended with " + JSON.stringify(end));
    });
  };
  run.cleanup = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    rmSync(workdir, { recursive: true, force: true });
  };
  return run;
}

// A page on a run's workbench, with what it loaded and the script errors it had.
async function openPage(browser, run, viewport) {
  // The printed address carries the run's access token: opening it once sets the page's cookie.
  const [, start, url] = await run.waitOutput(/web workbench at ((http:\/\/127\.0\.0\.1:\d+\/)\?token=[0-9a-f]+)/,
                                              "its address");
  const page = await browser.newPage(viewport ? { viewport } : {});
  page.setDefaultTimeout(TIMEOUT);
  const pageErrors = [];
  page.on("pageerror", e => pageErrors.push(String(e)));
  // Everything the page loads comes from the program itself, and is there (no favicon asked
  // for and missing).
  const foreign = [], missing = [];
  page.on("request", r => { if (!r.url().startsWith(url)) foreign.push(r.url()); });
  page.on("response", r => {
    if (r.status() >= 400 && !r.url().includes("/api/")) missing.push(`${r.url()} (${r.status()})`);
  });
  await page.goto(start);
  return {
    page, url,
    api: async path => (await page.request.get(url + path.replace(/^\//, ""))).json(),
    row: name => page.locator(`#variables tbody tr[data-name="${name}"]`),
    group: path => page.locator(`#variables tbody tr.group[data-group="${path}"]`),
    // A cell's whole text, exactly: "12.5" must not pass for "112.5".
    cellIs: (name, cell, text) => page.waitForFunction(([n, c, t]) => {
      const td = document.querySelector(`#variables tr[data-name="${n}"] td.${c}`);
      return td && td.textContent === t;
    }, [name, cell, text]),
    clean: async () => {
      await check("no script error, nothing loaded from elsewhere or missing", async () => {
        if (pageErrors.length) throw new Error("page errors: " + pageErrors.join("; "));
        if (foreign.length) throw new Error("requests elsewhere: " + foreign.join(", "));
        if (missing.length) throw new Error("asked for and not there: " + missing.join(", "));
      });
    },
  };
}

// ---- the shipped application: fifteen variables with flat names ------------------------------

async function shippedChecks(browser) {
  const run = startHost("", ["--tick-ms", "20"]);
  try {
    const { page, url, api, row, clean } = await openPage(browser, run);
    await check("the page loads and goes live", async () => {
      await page.goto(url);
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

    await clean();
    await page.close();
    await run.quit();
  } finally {
    run.cleanup();
  }
}

// ---- the demo: 83 variables of one instance, its blocks and an array ----------------------------

async function demoChecks(browser) {
  const vars = demo.replace(/\.(so|dll)$/, "") + ".vars";
  if (!existsSync(demo) || !existsSync(vars)) {
    await check("demo: the demo library is there", async () => { throw new Error(`no ${demo} or ${vars}; pass --demo LIBRARY`); });
    return;
  }
  const run = startHost("demo: ", ["--library", demo, "--vars", vars]);
  try {
    // A laptop's screen.
    const { page, url, api, row, group, cellIs, clean } = await openPage(browser, run, { width: 1366, height: 768 });
    const shown = name => row(name).waitFor({ state: "visible" });
    const hidden = name => row(name).waitFor({ state: "hidden" });
    // The legend's value of a plotted signal: exactly a text, or matching a pattern.
    const legendIs = (name, expected) => page.waitForFunction(([n, text, source]) => {
      const entry = [...document.querySelectorAll("#plot .u-legend .u-series")]
        .find(e => e.querySelector(".u-label") && e.querySelector(".u-label").textContent === n);
      const value = entry && entry.querySelector(".u-value").textContent;
      return value !== undefined && (source === null ? value === text : new RegExp(source).test(value));
    }, [name, typeof expected === "string" ? expected : null, typeof expected === "string" ? null : expected.source]);
    // The table as it opens: no filter, inner cells hidden, the instance open, its blocks folded.
    const resetView = async () => {
      await page.locator("#filter").fill("");
      await page.locator("#show-inner").uncheck();
      await page.locator("#fold-all").click();
      await hidden("STATION0.FILL_TIMEOUT.Q");
    };

    await check("demo: the page goes live with the variables grouped by instance and block", async () => {
      await page.goto(url);
      await page.locator("#connection", { hasText: "live" }).waitFor();
      await group("STATION0").waitFor({ state: "visible" });
      await shown("STATION0.START_BUTTON");
      await group("STATION0.FILL_TIMEOUT").waitFor({ state: "visible" });
      await group("STATION0.LEVELS").waitFor({ state: "visible" });
      // Named by their place under the group, the whole name on hover.
      const name = row("STATION0.START_BUTTON").locator("td.name");
      if ((await name.textContent()) !== "START_BUTTON" || (await name.getAttribute("title")) !== "STATION0.START_BUTTON")
        throw new Error("the name cell shows " + JSON.stringify(await name.textContent()));
    });

    await check("demo: blocks and arrays start folded and unfold and fold on a click", async () => {
      await hidden("STATION0.FILL_TIMEOUT.Q");
      await hidden("STATION0.LEVELS[1]");
      await group("STATION0.FILL_TIMEOUT").locator("button.fold").click();
      for (const cell of ["IN", "PT", "Q", "ET"]) await shown("STATION0.FILL_TIMEOUT." + cell);
      await group("STATION0.LEVELS").locator("button.fold").click();
      await shown("STATION0.LEVELS[4]");
      if ((await row("STATION0.LEVELS[4]").locator("td.name").textContent()) !== "[4]")
        throw new Error("an array element is not named by its index under the array");
      await group("STATION0.FILL_TIMEOUT").locator("button.fold").click();
      await hidden("STATION0.FILL_TIMEOUT.Q");
      await shown("STATION0.LEVELS[4]");
      // Folding the instance folds everything in it.
      await group("STATION0").locator("button.fold").click();
      await hidden("STATION0.START_BUTTON");
      await hidden("STATION0.LEVELS[4]");
      await group("STATION0.LEVELS").waitFor({ state: "hidden" });
      await group("STATION0").locator("button.fold").click();
      await shown("STATION0.LEVELS[4]");
    });

    await check("demo: the inner cells of blocks are folded away until asked for", async () => {
      await resetView();
      await group("STATION0.FILL_TIMEOUT").locator("button.fold").click();
      await shown("STATION0.FILL_TIMEOUT.Q");
      await hidden("STATION0.FILL_TIMEOUT.EN");
      await hidden("STATION0.FILL_TIMEOUT.ENO");
      await page.locator("#show-inner").check();
      await shown("STATION0.FILL_TIMEOUT.EN");
      await page.locator("#show-inner").uncheck();
      await hidden("STATION0.FILL_TIMEOUT.EN");
      await group("STATION0.FILL_TIMEOUT").locator("button.fold").click();
    });

    await check("demo: a library block's own state is an inner cell (the host's \"inner\")", async () => {
      await resetView();
      // The Python block's record and a timer's own memory, beside their inputs and outputs.
      await group("STATION0.LABEL").locator("button.fold").click();
      await group("STATION0.FILL_TIMEOUT").locator("button.fold").click();
      await shown("STATION0.LABEL.ANSWER");
      await shown("STATION0.FILL_TIMEOUT.ET");
      for (const cell of ["LABEL.PHASE", "LABEL.EXCHANGE", "LABEL.REQUESTED", "FILL_TIMEOUT.START", "FILL_TIMEOUT.RUNNING"])
        await hidden("STATION0." + cell);
    });

    await check("demo: the filter shows the matching variables only, folded or not", async () => {
      await resetView();
      await page.locator("#filter").fill("flow");
      await shown("STATION0.FLOW_RATE");
      await hidden("STATION0.LEVEL");
      await hidden("STATION0.START_BUTTON");
      // A match inside a folded block is shown with its group.
      await page.locator("#filter").fill("timeout.et");
      await shown("STATION0.FILL_TIMEOUT.ET");
      await group("STATION0.FILL_TIMEOUT").waitFor({ state: "visible" });
      await hidden("STATION0.FILL_TIMEOUT.PT");
      await group("STATION0.SETTLE_TIMER").waitFor({ state: "hidden" });
      await page.locator("#filter").fill("");
      await shown("STATION0.LEVEL");
      await hidden("STATION0.FILL_TIMEOUT.ET");
    });

    await check("demo: a REAL is shown as its decimal value", async () => {
      await cellIs("STATION0.FLOW_RATE", "value", "12.5");
      await cellIs("STATION0.SET_POINT", "value", "250.0");
      await cellIs("STATION0.FLOW_RATE", "type", "REAL");
    });

    await check("demo: a REAL forced from the page shows forced with that value", async () => {
      await row("STATION0.LEVEL").locator("input.new-value").fill("1.5");
      await row("STATION0.LEVEL").locator("button.force").click();
      await cellIs("STATION0.LEVEL", "value", "1.5");
      await cellIs("STATION0.LEVEL", "forced", "forced");
      const v = (await api("/api/variables")).find(x => x.name === "STATION0.LEVEL");
      if (!v.forced || v.value !== 1.5 || v.text !== "1.5") throw new Error("/api/variables: " + JSON.stringify(v));
    });

    await check("demo: the trend puts each signal on an axis of its own, a BOOL on 0/1 with its text", async () => {
      await resetView();
      await row("STATION0.VALVE_OPEN").locator("input.plot").check();
      await row("STATION0.FLOW_RATE").locator("input.plot").check();
      await page.locator("#plot canvas").waitFor();
      await page.waitForFunction(() => plot.series.length === 3 && plot.series[1].scale !== plot.series[2].scale);
      await legendIs("STATION0.VALVE_OPEN", /^(TRUE|FALSE)$/);
      const range = await page.evaluate(() => {
        const s = plot.scales[plot.series.find(x => x.label === "STATION0.VALVE_OPEN").scale];
        return [s.min, s.max];
      });
      if (!(range[0] < 0 && range[0] > -0.5 && range[1] > 1 && range[1] < 1.5)) throw new Error("the BOOL's axis spans " + range);
    });

    await check("demo: a REAL is plotted: its trace holds its value and its legend the decimal text", async () => {
      await page.waitForFunction(() => {
        const i = plot.series.findIndex(s => s.label === "STATION0.FLOW_RATE");
        const ys = i > 0 ? plot.data[i].filter(y => y !== null) : [];
        return ys.length > 2 && ys.every(y => y === 12.5);
      });
      await legendIs("STATION0.FLOW_RATE", /^12\.5$/);
    });

    await check("demo: normalised, each signal in a lane of its own, the legend still in its type", async () => {
      await page.locator("#scale-mode").selectOption("lanes");
      await page.waitForFunction(() => plot.series.length === 3 && plot.series[1].scale === plot.series[2].scale);
      // FLOW_RATE (ticked second) in the lower lane, VALVE_OPEN (a BOOL, 0 or 1) in the upper.
      await page.waitForFunction(() => {
        const flow = plot.data[2].filter(y => y !== null), valve = plot.data[1].filter(y => y !== null);
        return flow.length > 2 && flow.every(y => y > 0 && y < 1) && valve.every(y => y > 1 && y < 2);
      });
      const text = await row("STATION0.FLOW_RATE").locator("td.value").textContent();
      await legendIs("STATION0.FLOW_RATE", text);
      await page.locator("#scale-mode").selectOption("axes");
      await page.waitForFunction(() => plot.series[1].scale !== plot.series[2].scale);
    });

    await check("demo: the plot stays in sight with the whole table unfolded", async () => {
      await page.locator("#show-inner").check();
      await page.locator("#unfold-all").click();
      await shown("STATION0.PRODUCED");
      await row("STATION0.PRODUCED").scrollIntoViewIfNeeded();
      const box = await page.locator("#plot canvas").first().boundingBox();
      const view = page.viewportSize();
      if (!box || box.y < 0 || box.y + box.height > view.height) throw new Error("the plot is at " + JSON.stringify(box));
      if (screenshot) await page.screenshot({ path: screenshot.replace(/\.png$/, "") + "-unfolded.png" });
      await page.locator("#fold-all").click();
      await page.locator("#show-inner").uncheck();
      await hidden("STATION0.FILL_TIMEOUT.Q");
    });

    await check("demo: the status shows the state directory when the host has one", async () => {
      const s = await api("/api/status");
      if (s.state_dir === undefined) return;  // a host that keeps no state directory
      await page.locator('#status dd[data-key="state directory"]', { hasText: s.state_dir }).waitFor();
    });

    await check("demo: a block with a force inside says so when folded", async () => {
      await resetView();
      await group("STATION0.BATCH").locator("button.fold").click();
      await row("STATION0.BATCH.PV").locator("input.new-value").fill("3");
      await row("STATION0.BATCH.PV").locator("button.force").click();
      await cellIs("STATION0.BATCH.PV", "forced", "forced");
      await group("STATION0.BATCH").locator("button.fold").click();
      await group("STATION0.BATCH").locator("td.forced", { hasText: "1 forced" }).waitFor();
      await page.locator("#release-all").click();
      await page.waitForFunction(() =>
        document.querySelector('#variables tr.group[data-group="STATION0.BATCH"] td.forced').textContent === "");
    });

    if (screenshot) {
      await row("STATION0.LEVEL").locator("input.plot").check();
      await page.locator("#filter").fill("");
      await page.screenshot({ path: screenshot });
    }
    await clean();
    await page.close();
    await run.quit();
  } finally {
    run.cleanup();
  }
}

let browser;
let status = 1;
try {
  browser = await chromium.launch({ executablePath: browserPath, headless: true });
  await shippedChecks(browser);
  await demoChecks(browser);
  status = results.every(([, ok]) => ok) ? 0 : 1;
} catch (e) {
  console.log("FAIL " + (e && e.message ? e.message : e));
} finally {
  if (browser) await browser.close();
}
const passed = results.filter(([, ok]) => ok).length;
console.log(`browser: ${passed} passed, ${results.length - passed} failed`);
if (status !== 0)
  for (const run of runs) console.log(`--- the program's output (${run.label || "shipped application"}):\n` + run.output);
process.exit(status);
