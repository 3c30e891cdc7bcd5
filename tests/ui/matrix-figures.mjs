// The routing matrix at full size, as a user meets it: 64 sources of 8 channels (a farm process
// of bench_discovery), 64 senders of 16 channels and 256 connections (and four pulsing tones
// whose meters move), the real application
// serving the page. In Debian's chromium (headless) it prints the time from the view switch to
// the matrix drawn, the frames while scrolling and while hovering (from the browser's own trace),
// and the time from a click on a cell to the cell drawn in force; then in the window, the same
// open time and the CPU of the window's process tree with the matrix open and meters moving.
// Figures only: nothing is judged.
//
//   node matrix-figures.mjs [--seconds 30] [--clicks 60]       (scripts/matrix-figures)
import { execFileSync } from "node:child_process";
import http from "node:http";
import path from "node:path";

import puppeteer from "puppeteer-core";

import { Sandbox, binDir, cpuSecondsOf, eventually, freePort, roleOf, sleep } from "./harness.mjs";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const idleSeconds = Number(option("--seconds", "30"));
const clicks = Number(option("--clicks", "60"));
const screenshot = option("--screenshot", null);
const SOURCES = 64;
const SENDERS = 64;
const SENDER_CHANNELS = 16;
const ROUTES = 256;
const appCores = process.env.VELTRANE_FIGURES_CORES || "0,1";
const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

let port;
let token;

function api(method, requestPath, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const headers = { Authorization: `Bearer ${token}` };
    if (data)
      Object.assign(headers, { "Content-Type": "application/json", "Content-Length": data.length });
    const req = http.request({ host: "127.0.0.1", port, method, path: requestPath, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on("error", reject);
    req.end(data ?? undefined);
  });
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)] : NaN;
}

function summary(label, values, unit = "ms") {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(2);
  console.log(`${label}: n=${sorted.length} median=${f(percentile(sorted, 50))} ${unit} ` +
              `p99=${f(percentile(sorted, 99))} ${unit} max=${f(sorted.at(-1) ?? NaN)} ${unit}`);
}

// Frames of a trace: the intervals between the compositor's frames drawn, and the renderer main
// thread's tasks (a task longer than a frame is a frame missed), in ms.
function framesOf(trace) {
  const events = JSON.parse(Buffer.from(trace).toString("utf8")).traceEvents;
  const mainThreads = new Set(events.filter((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain")
    .map((e) => `${e.pid}/${e.tid}`));
  const draws = events.filter((e) => e.name === "DrawFrame").map((e) => e.ts).sort((a, b) => a - b);
  const intervals = draws.slice(1).map((ts, k) => (ts - draws[k]) / 1000);
  const tasks = events.filter((e) => (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask") &&
                                     e.ph === "X" && mainThreads.has(`${e.pid}/${e.tid}`))
    .map((e) => e.dur / 1000);
  const rafs = events.filter((e) => e.name === "FireAnimationFrame" && e.ph === "X").map((e) => e.dur / 1000);
  return { intervals, tasks, rafs };
}

async function traced(page, work) {
  await page.tracing.start({
    categories: ["devtools.timeline", "disabled-by-default-devtools.timeline.frame", "toplevel", "benchmark"],
  });
  await work();
  return framesOf(await page.tracing.stop());
}

function printFrames(label, frames) {
  summary(`${label}, frame interval (DrawFrame to DrawFrame)`, frames.intervals);
  summary(`${label}, renderer main-thread task`, frames.tasks);
  summary(`${label}, the matrix's animation frame`, frames.rafs);
}

// In the page: from the view switch to the first frame after the matrix has drawn.
async function openTime(page) {
  return page.evaluate(async () => {
    if (routingMatrix.shown)
      routingMatrix.show(false);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const draws = routingMatrix.stats.fullDraws;
    const start = performance.now();
    document.getElementById("viewSwitchButton").click();
    for (;;) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      if (routingMatrix.stats.fullDraws > draws)
        break;
    }
    // The frame the draw went into.
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return performance.now() - start;
  });
}

async function setUp(sandbox) {
  const farm = sandbox.startTool("bench_discovery", ["--farm", String(SOURCES), "--traffic",
                                                    path.join(sandbox.root, "farm.json")]);
  await farm.waitForOutput("ready", { timeoutMs: 60000 });
  port = await freePort();
  const app = await sandbox.launch({ executable: "/usr/bin/taskset",
                                     args: ["-c", appCores, path.join(binDir, "veltrane"), "--listen", `127.0.0.1:${port}`] });
  await eventually(async () => {
    if (!app.running)
      throw new Error(`the application ended: ${JSON.stringify(app.exitStatus)}\n${app.output}`);
    return api("GET", "/").then((r) => r.status === 200, () => false);
  }, { timeoutMs: 30000, what: "the served page" });
  token = execFileSync(path.join(binDir, "veltrane"), ["--show-token"], { env: sandbox.env(), encoding: "utf8" })
    .trim().split("\n").at(-1);
  // 64 senders of 16 channels, the defaults taken off.
  const listed = JSON.parse((await api("GET", "/api/v1/senders")).body);
  for (const sender of Array.isArray(listed) ? listed : listed.senders ?? []) {
    const name = typeof sender === "string" ? sender : sender.name;
    if (name !== "Monitor")
      await api("DELETE", `/api/v1/senders/${encodeURIComponent(name)}`);
  }
  const senders = [...Array(SENDERS).keys()].map((k) => `Matrix ${String(k + 1).padStart(2, "0")}`);
  for (const name of senders) {
    const made = await api("POST", "/api/v1/senders", { name, channels: SENDER_CHANNELS });
    if (made.status !== 200)
      throw new Error(`sender ${name}: ${made.status} ${made.body}`);
  }
  // Every source listed with its channels before the routes are made.
  const sources = await eventually(async () => {
    const body = JSON.parse((await api("GET", "/api/v1/sources")).body);
    const list = (Array.isArray(body) ? body : body.sources ?? []).filter((s) => /\(Farm Source \d+\)$/.test(s.name));
    return list.length === SOURCES && list.every((s) => s.channels === 8) ? list.map((s) => s.name).sort() : null;
  }, { timeoutMs: 60000, intervalMs: 250, what: `${SOURCES} sources with 8 channels` });
  // 256 routes: each sender's first four channels from four sources' channels, spread over all.
  const add = [];
  for (let k = 0; k < ROUTES; ++k) {
    const sender = senders[k % SENDERS];
    add.push({ sourceName: sources[(k * 7) % SOURCES], sourceChannel: 1 + (k % 8), senderName: sender,
               senderChannel: 1 + Math.floor(k / SENDERS) });
  }
  // Meters that move: four pulsing tones into the first senders' last channels, in view.
  for (let t = 0; t < 4; ++t) {
    const tone = await sandbox.startTone(["--name", `Pulse ${t + 1}`, "--channels", "2", "--pulse"]);
    for (let ch = 0; ch < 2; ++ch)
      add.push({ sourceName: tone.fullName, sourceChannel: 1 + ch, senderName: senders[t], senderChannel: 15 + ch });
  }
  const made = await api("POST", "/api/v1/connections/batch", { add });
  if (made.status !== 200)
    throw new Error(`the routes: ${made.status} ${made.body}`);
  return { app, farm, senders, sources };
}

async function inBrowser({ senders, sources }) {
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...(isRoot ? ["--no-sandbox"] : []), "--disable-gpu"],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1600, height: 1000 });
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForSelector("#tokenPopup:not(.hidden)");
    await page.type("#tokenInput", token);
    await page.click("#tokenPopupButton");
    await page.waitForFunction(() => window.routingPage !== undefined &&
                                     document.getElementById("mainLoader").classList.contains("hidden"),
                               { timeout: 30000, polling: 50 });
    await page.waitForFunction((n) => document.getElementById("availableSendersList").children.length >= n,
                               { timeout: 30000, polling: 100 }, senders.length);
    await sleep(1000);
    const opens = [];
    for (let i = 0; i < 10; ++i)
      opens.push(await openTime(page));
    const shape = await page.evaluate(() => ({ rows: routingMatrix.rowSide }));
    console.log(`browser: the matrix of ${SOURCES * 8} source channels by ${SENDERS * SENDER_CHANNELS} sender channels ` +
                `(${SOURCES * 8 * SENDERS * SENDER_CHANNELS} cells, ${shape.rows} channels along the rows), ${ROUTES} connections`);
    summary("browser: view switch to the matrix drawn", opens);
    if (screenshot) {
      await page.mouse.move(600, 400);
      await sleep(300);
      await page.screenshot({ path: screenshot });
    }

    printFrames("browser: scroll", await traced(page, () => page.evaluate(async () => {
      const scroller = document.querySelector(".matrix-scroller");
      const until = performance.now() + 3000;
      let k = 0;
      while (performance.now() < until) {
        scroller.scrollTop = (k * 37) % (scroller.scrollHeight - scroller.clientHeight);
        scroller.scrollLeft = (k * 19) % (scroller.scrollWidth - scroller.clientWidth);
        k += 1;
        await new Promise((resolve) => requestAnimationFrame(resolve));
      }
    })));

    // The pointer moved in the page itself, one move a frame, so
    // the frames are the page's and not the DevTools round trips'.
    printFrames("browser: hover", await traced(page, () => page.evaluate(async () => {
      const scroller = document.querySelector(".matrix-scroller");
      const box = scroller.getBoundingClientRect();
      const until = performance.now() + 3000;
      await new Promise((resolve) => requestAnimationFrame(resolve));
      // A cell further each frame, so that every frame has something to draw; each move at the
      // start of a frame, where the browser hands real pointer moves over.
      for (let k = 0; performance.now() < until; ++k) {
        scroller.dispatchEvent(new MouseEvent("mousemove", {
          bubbles: true, clientX: box.left + 250 + (k % 60) * 18, clientY: box.top + 130 + (k % 40) * 18,
        }));
        await new Promise((resolve) => requestAnimationFrame(resolve));
      }
    })));

    // Click to drawn in force, in the page itself: a cell far from the start, linked then unlinked.
    const times = await page.evaluate(async (source, sender, n) => {
      const scroller = document.querySelector(".matrix-scroller");
      const press = (at) => {
        const options = { bubbles: true, clientX: at.x + at.size / 2, clientY: at.y + at.size / 2, button: 0 };
        scroller.dispatchEvent(new MouseEvent("mousedown", options));
        scroller.dispatchEvent(new MouseEvent("mouseup", options));
      };
      const inForce = () => new Promise((resolve) => {
        const look = () => (routingMatrix.pendingCount === 0 ? resolve(performance.now()) : setTimeout(look, 0));
        look();
      });
      const link = [];
      const unlink = [];
      for (let i = 0; i < n; ++i) {
        const at = routingMatrix.cellBox(source, i % 8, sender, 8 + (i % 8));
        await new Promise((resolve) => requestAnimationFrame(resolve));
        let start = performance.now();
        press(at);
        link.push((await inForce()) - start);
        start = performance.now();
        press(at);
        unlink.push((await inForce()) - start);
      }
      return { link, unlink };
    }, sources[40], senders[50], clicks);
    summary("browser: link, click on a cell to drawn in force", times.link);
    summary("browser: unlink, click on a cell to drawn gone", times.unlink);
    // The same in the lists, for comparison: two rows and Link, then the connection's trash.
    await page.evaluate(() => routingMatrix.show(false));
    const lists = await page.evaluate(async (source, sender, n) => {
      const entryOf = (listId, name) => [...document.getElementById(listId).children].find(
        (item) => item.querySelector(".available-ndi-name")?.textContent === name);
      const rowOf = (item, text) => [...item.querySelectorAll(".tree-view-leaf-item")].find((row) => row.textContent === text);
      const drawnRow = (channel) => [...document.getElementById("connectedSenders").children].find(
        (row) => row.querySelector(".connection-name")?.textContent === sender &&
                 row.querySelector(".connection-channel")?.textContent === channel);
      const until = (wanted) => new Promise((resolve) => {
        const look = () => (wanted() ? resolve(performance.now()) : setTimeout(look, 0));
        look();
      });
      const link = [];
      const unlink = [];
      for (let i = 0; i < n; ++i) {
        const channel = "CH " + (9 + (i % 8));
        rowOf(entryOf("availableSourcesList", source), "CH " + (1 + (i % 8))).click();
        rowOf(entryOf("availableSendersList", sender), channel).click();
        let start = performance.now();
        document.getElementById("linkButton").click();
        link.push((await until(() => drawnRow(channel) && !drawnRow(channel).classList.contains("pending"))) - start);
        start = performance.now();
        drawnRow(channel).querySelector(".connection-item-trash-button").click();
        unlink.push((await until(() => !drawnRow(channel))) - start);
      }
      return { link, unlink };
    }, sources[40], senders[50], clicks);
    summary("browser: lists, link, click on Link to drawn in force", lists.link);
    summary("browser: lists, unlink, click on the trash to drawn gone", lists.unlink);
    await page.close();
  } finally {
    await browser.close();
  }
}

async function inWindow(app) {
  const page = await app.connect({ timeoutMs: 60000 });
  await page.waitForFunction((n) => document.getElementById("availableSendersList").children.length >= n,
                             { timeout: 30000, polling: 100 }, SENDERS);
  const opens = [];
  for (let i = 0; i < 10; ++i)
    opens.push(await openTime(page));
  summary("window: view switch to the matrix drawn", opens);
  // Idle with each view open: the meters move (the routed farm sources send), nobody looks
  // through DevTools between the readings.
  for (const matrix of [true, false, true]) {
    await page.evaluate((on) => routingMatrix.show(on), matrix);
    await idle(app, matrix ? "the matrix" : "the lists");
  }
}

async function idle(app, what) {
  await sleep(3000);
  const tree = () => {
    const cpu = new Map();
    for (const pid of app.processTree()) {
      try {
        cpu.set(pid, cpuSecondsOf(pid));
      } catch {
        // ended meanwhile
      }
    }
    return cpu;
  };
  const before = tree();
  const t0 = performance.now();
  await sleep(idleSeconds * 1000);
  const after = tree();
  const wall = (performance.now() - t0) / 1000;
  let sum = 0;
  const parts = [];
  for (const [pid, seconds] of after) {
    const used = seconds - (before.get(pid) ?? 0);
    sum += used;
    let role = "?";
    try {
      role = roleOf(pid, app.pid);
    } catch {
      // ended meanwhile
    }
    parts.push(`${role} ${(100 * used / wall).toFixed(2)}`);
  }
  console.log(`window: idle with ${what} open over ${wall.toFixed(0)} s: the tree ${(100 * sum / wall).toFixed(2)} % ` +
              `of a core (${parts.join(", ")})`);
}

const sandbox = await Sandbox.create({ screen: "1600x1000x24" });
try {
  const set = await setUp(sandbox);
  await inBrowser(set);
  await inWindow(set.app);
} finally {
  await sandbox.close();
}
