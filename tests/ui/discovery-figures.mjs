// Discovery as a user meets it: the real application, pinned to two cores, started beside 1, 100
// or 200 sources of 8 channels (a farm process of bench_discovery, on the other cores). Prints
// when the window shows, when the page is ready, when the first source is on the page and when
// every source is listed with its 8 channels; then, with nothing routed, the CPU of the
// application's process and of its whole tree over an idle window, and the connections the farm
// accepted per source over it. Figures only: nothing is judged.
//
//   node discovery-figures.mjs [--sources 1,100,200] [--seconds 60]   (scripts/discovery-figures)
//
// The page is watched from within: a script put into it as soon as DevTools reaches it notes the
// moments on the page's own clock (the machine's, as this process reads it). What had happened
// before its first look is marked "<=", the moment of that look.
import { execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";

import WebSocket from "ws";

import { Sandbox, binDir, cpuSecondsOf, eventually, sleep } from "./harness.mjs";

const run = promisify(execFile);
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const counts = option("--sources", "1,100,200").split(",").map(Number);
const idleSeconds = Number(option("--seconds", "60"));
if (counts.some((n) => !Number.isInteger(n) || n < 1 || n > 2000) || !(idleSeconds >= 5)) {
  console.error("usage: node discovery-figures.mjs [--sources N,N,...] [--seconds S]");
  process.exit(64);
}
const CHANNELS = 8;
// Every core of the machine, not only those this driver was given.
const cpus = os.cpus().length;
// VELTRANE_FIGURES_CORES moves the application; the farm takes every other core.
const appCores = process.env.VELTRANE_FIGURES_CORES || (cpus >= 2 ? "0,1" : "0");
const appSet = new Set(appCores.split(",").map(Number));
const farmCores = [...Array(cpus).keys()].filter((c) => !appSet.has(c)).join(",");

const nowMs = () => performance.timeOrigin + performance.now();

// Runs in the page: notes when the loader goes, the first source entry shows, and every farm
// source has its 8 channel rows. `expected` farm sources are waited for.
function watchPage(expected, channels) {
  if (window.__figures)
    return;
  const f = (window.__figures = { lookedAt: performance.timeOrigin + performance.now(), readyAt: null,
                                  firstAt: null, allAt: null, readyBefore: false, firstBefore: false });
  const check = (initial) => {
    const now = performance.timeOrigin + performance.now();
    if (f.readyAt === null && document.getElementById("mainLoader")?.classList.contains("hidden")) {
      f.readyAt = now;
      f.readyBefore = initial;
    }
    const list = document.getElementById("availableSourcesList");
    if (!list)
      return;
    let counted = 0;
    for (const item of list.children) {
      const name = item.querySelector(".available-ndi-name")?.textContent;
      if (!name)
        continue;
      if (f.firstAt === null) {
        f.firstAt = now;
        f.firstBefore = initial;
      }
      if (name.includes("(Farm Source ") && item.querySelectorAll(".tree-view-leaf-item.metered").length === channels)
        ++counted;
    }
    if (f.allAt === null && counted >= expected) {
      f.allAt = now;
      f.allBefore = initial;
      observer.disconnect();
    }
  };
  const observer = new MutationObserver(() => check(false));
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
  check(true);
}

// Polls the display for the application's first visible window.
async function windowShown(sandbox, app, deadline) {
  while (Date.now() < deadline && app.running) {
    try {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--pid", String(app.pid)],
                                   { env: sandbox.env() });
      if (stdout.trim())
        return nowMs();
    } catch {
      // none yet
    }
    await sleep(20);
  }
  return null;
}

// The DevTools protocol over its socket, with nothing in between: the page is reached within
// milliseconds of the port opening, sooner than a client that first sets up every target.
class DevTools {
  constructor(url) {
    this.socket = new WebSocket(url, { perMessageDeflate: false });
    this.calls = new Map();
    this.listeners = [];
    this.id = 0;
    this.socket.on("message", (data) => {
      const message = JSON.parse(data);
      if (message.id !== undefined) {
        const call = this.calls.get(message.id);
        this.calls.delete(message.id);
        if (message.error)
          call?.reject(new Error(`${call.method}: ${message.error.message}`));
        else
          call?.resolve(message.result);
      } else {
        for (const listener of this.listeners)
          listener(message);
      }
    });
    this.opened = new Promise((resolve, reject) => {
      this.socket.once("open", resolve);
      this.socket.once("error", reject);
    });
    this.socket.on("close", () => {
      for (const call of this.calls.values())
        call.reject(new Error(`${call.method}: the DevTools socket closed`));
      this.calls.clear();
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = ++this.id;
    return new Promise((resolve, reject) => {
      this.calls.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify({ id, method, params, sessionId }));
    });
  }

  close() {
    this.socket.close();
  }
}

async function attach(app, expected) {
  const url = await eventually(async () => {
    if (!app.running)
      throw new Error(`the application ended: ${JSON.stringify(app.exitStatus)}\n${app.output}`);
    try {
      const response = await fetch(`http://127.0.0.1:${app.debugPort}/json/version`);
      return (await response.json()).webSocketDebuggerUrl;
    } catch {
      return null;
    }
  }, { timeoutMs: 60000, intervalMs: 10, what: "the DevTools port" });
  const devtools = new DevTools(url);
  await devtools.opened;
  const script = `(${watchPage})(${expected}, ${CHANNELS})`;
  const session = new Promise((resolve) => {
    devtools.listeners.push((message) => {
      if (message.method !== "Target.attachedToTarget" || message.params.targetInfo.type !== "page")
        return;
      const { sessionId } = message.params;
      // A page still to load its document is watched from its first script; one that has it,
      // from now.
      devtools.send("Page.addScriptToEvaluateOnNewDocument", { source: script }, sessionId)
        .then(() => devtools.send("Runtime.evaluate", { expression: script }, sessionId))
        .then(() => devtools.send("Runtime.runIfWaitingForDebugger", {}, sessionId))
        .then(() => resolve(sessionId));
    });
  });
  await devtools.send("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
  const sessionId = await app.whileRunning(session);
  const figures = async () => {
    const { result } = await devtools.send("Runtime.evaluate",
                                            { expression: "JSON.stringify(window.__figures ?? null)", returnByValue: true },
                                            sessionId);
    return JSON.parse(result.value);
  };
  return { devtools, figures };
}

function readTraffic(file) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return null;
  }
}

// CPU seconds of every process of the tree now, by pid.
function treeCpu(app) {
  const cpu = new Map();
  for (const pid of app.processTree()) {
    try {
      cpu.set(pid, cpuSecondsOf(pid));
    } catch {
      // ended meanwhile
    }
  }
  return cpu;
}

async function measure(count) {
  const sandbox = await Sandbox.create();
  try {
    const trafficFile = path.join(sandbox.root, "farm.json");
    const farm = sandbox.startTool("bench_discovery", ["--farm", String(count), "--traffic", trafficFile]);
    await farm.waitForOutput("ready", { timeoutMs: 60000 });
    if (farmCores)
      execFileSync("taskset", ["-a", "-cp", farmCores, String(farm.pid)], { stdio: "ignore" });
    await sleep(500);  // every announcement in the registry

    const app = await sandbox.launch({ executable: "/usr/bin/taskset",
                                       args: ["-c", appCores, path.join(binDir, "veltrane")] });
    const startAt = performance.timeOrigin + app.startedAt;
    const shown = windowShown(sandbox, app, Date.now() + 60000);
    const { devtools, figures: read } = await attach(app, count);
    const figures = await eventually(async () => {
      const f = await app.whileRunning(read());
      return f?.allAt !== null ? f : null;
    }, { timeoutMs: 120000, intervalMs: 100, what: `${count} sources with ${CHANNELS} channels on the page` });
    const shownAt = await shown;
    devtools.close();

    // Idle: listed, nothing routed, nobody looking through DevTools.
    await sleep(2000);
    const traffic0 = readTraffic(trafficFile);
    const cpu0 = treeCpu(app);
    const t0 = nowMs();
    await sleep(idleSeconds * 1000);
    const cpu1 = treeCpu(app);
    const t1 = nowMs();
    await sleep(600);  // a reading written after the window
    const traffic1 = readTraffic(trafficFile);
    const wall = (t1 - t0) / 1000;
    let tree = 0;
    for (const [pid, seconds] of cpu1)
      tree += seconds - (cpu0.get(pid) ?? 0);  // a process born within the window counts from 0
    const own = (cpu1.get(app.pid) ?? 0) - (cpu0.get(app.pid) ?? 0);
    let perSource = null;
    let trafficWindow = null;
    if (traffic0 && traffic1) {
      trafficWindow = (traffic1.monotonic_ns - traffic0.monotonic_ns) / 1e9;
      const made = traffic1.connections.reduce((a, b) => a + b, 0) - traffic0.connections.reduce((a, b) => a + b, 0);
      perSource = made / count / (trafficWindow / 60);
    }
    const atEnd = readTraffic(trafficFile);
    await app.stop();
    return {
      count, startAt, shownAt, ...figures,
      appCpu: (100 * own) / wall, treeCpu: (100 * tree) / wall, processes: cpu1.size,
      perSource, trafficWindow, connections: atEnd?.connections.reduce((a, b) => a + b, 0) ?? null,
    };
  } finally {
    await sandbox.close();
  }
}

const s = (ms) => (ms === null || ms === undefined ? "—" : (ms / 1000).toFixed(2));
const bound = (before) => (before ? "<=" : "");

console.log(`discovery figures: application on CPU ${appCores}, farm on ${farmCores || "the same"}; ` +
            `${CHANNELS}-channel sources; idle window ${idleSeconds} s; load average ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
const rows = [];
for (const count of counts) {
  const r = await measure(count);
  rows.push(r);
  console.log(`${count} sources: window ${s(r.shownAt - r.startAt)} s after start, page ready ${bound(r.readyBefore)}` +
              `${s(r.readyAt - r.startAt)} s, first source ${bound(r.firstBefore)}${s(r.firstAt - r.startAt)} s ` +
              `(${s(r.firstAt - r.shownAt)} s after the window showed), all ${count} with ${CHANNELS} channels ` +
              `${s(r.allAt - r.readyAt)} s after the page was ready; DevTools first looked at ${s(r.lookedAt - r.startAt)} s`);
  console.log(`  idle ${idleSeconds} s: application ${r.appCpu.toFixed(2)} % of a core, tree of ${r.processes} ` +
              `processes ${r.treeCpu.toFixed(2)} %; connections per source ${r.perSource?.toFixed(2) ?? "—"} a minute ` +
              `(over ${r.trafficWindow?.toFixed(1) ?? "—"} s), ${r.connections ?? "—"} in all since start`);
}
console.log("\n| sources | window shown | page ready | first source: from start | from window | all listed, 8 ch: from page ready | idle CPU: application | tree | connections / source / min |");
console.log("|---|---|---|---|---|---|---|---|---|");
for (const r of rows)
  console.log(`| ${r.count} | ${s(r.shownAt - r.startAt)} s | ${bound(r.readyBefore)}${s(r.readyAt - r.startAt)} s | ` +
              `${bound(r.firstBefore)}${s(r.firstAt - r.startAt)} s | ${s(r.firstAt - r.shownAt)} s | ` +
              `${s(r.allAt - r.readyAt)} s | ${r.appCpu.toFixed(2)} % | ${r.treeCpu.toFixed(2)} % | ` +
              `${r.perSource?.toFixed(2) ?? "—"} |`);
