// The window opens on the routing page with its page object published, drawn in software with no GPU
// driver loaded (or on the GPU when Qt is told so); start-up time, memory and idle CPU are printed
// for the record.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { cpuSecondsOf, memoryOf, roleOf, sleep, startApp } from "./harness.mjs";

let sandbox;
let app;
let page;

before(async () => {
  ({ sandbox, app, page } = await startApp());
});

after(async () => {
  await sandbox?.close();
});

test("the window shows the routing page, connected to its page object", async (t) => {
  t.diagnostic(`start to page ready: ${app.startupMs.toFixed(0)} ms`);
  assert.equal(page.url(), "qrc:/routing-web-ui.html");
  const window = sandbox.xdotool("search", "--onlyvisible", "--name", "^Veltrane$").trim();
  assert.notEqual(window, "", "a visible window titled Veltrane");
  const geometry = sandbox.xdotool("getwindowgeometry", window.split("\n")[0]);
  assert.match(geometry, /Geometry: 1200x680/);

  const bridge = await app.evaluate(() => ({
    productVersion: window.routingPage.productVersion,
    getTitle: window.routingPage.title,
    ndiLibVersion: window.routingPage.ndiLibVersion,
  }));
  assert.deepEqual(bridge, { productVersion: "1.5.2", getTitle: "Orvandel", ndiLibVersion: bridge.ndiLibVersion });
  // The runtime calls itself "Veltrane NDI runtime X.Y.Z": the page is given the last word.
  assert.match(bridge.ndiLibVersion, /^\d+\.\d+\.\d+$/);
});

test("the page object sends the whole routing again, at its revision, when the page asks", async () => {
  // The engine's senders are in the state once its clock has applied the start-up restore.
  await app.whileRunning(page.waitForFunction(
    () => document.querySelectorAll("#availableSendersList .tree-view-item").length === 3, { timeout: 15000 }));
  const document = await app.evaluate(() => new Promise((resolve) => {
    const object = window.routingPage;
    const handler = (text) => {
      object.routingUpdated.disconnect(handler);
      resolve(JSON.parse(text));
    };
    object.routingUpdated.connect(handler);
    object.uiReady();
  }));
  assert.equal(document.whole, true);
  assert.ok(Number.isInteger(document.revision) && document.revision > 0, JSON.stringify(document.revision));
  // The three default senders, nothing routed: every channel an unfed strip at unity.
  const unfed = { inputs: [], faderDb: 0, muted: false, label: "", shownLabel: "" };
  const channels = Object.fromEntries(Object.entries(document.senders).map(([name, s]) => [name, s.channels]));
  assert.deepEqual(channels, {
    "VLTRN Sender 1": Array(4).fill(unfed),
    "VLTRN Sender 2": Array(2).fill(unfed),
    "VLTRN Sender 3": Array(6).fill(unfed),
  });
  assert.deepEqual(await app.evaluate(() => window.routingPage.limits.maxSenderChannels), 1024);
});

// The libraries of a GPU driver, as the application maps them.
function gpuDriversOf(pid) {
  const maps = fs.readFileSync(`/proc/${pid}/maps`, "utf8");
  return [...new Set(maps.split("\n").map((line) => line.split(/\s+/)[5] ?? "")
    .filter((file) => /\/dri\/|libLLVM|libGLX_|libEGL_|libnvidia/.test(file)))];
}

test("the window draws in software: no GPU driver in the application, no zygote without a sandbox", () => {
  assert.deepEqual(gpuDriversOf(app.pid), []);
  const roles = app.processTree().map((pid) => roleOf(pid, app.pid));
  assert.ok(roles.includes("renderer"), roles.join(", "));
  assert.ok(!roles.includes("zygote with no sandbox"), roles.join(", "));
});

test("told by QSG_RHI_BACKEND, the window draws on the GPU and still shows the page", async () => {
  const gpu = await startApp({ env: { QSG_RHI_BACKEND: "opengl" } });
  try {
    const bridge = await gpu.app.evaluate(() => window.routingPage.productVersion);
    assert.equal(bridge, "1.5.2");
    // Under Xvfb the GPU is Mesa's software one: its driver is what the application maps.
    assert.notDeepEqual(gpuDriversOf(gpu.app.pid), []);
    await gpu.app.stop();
    assert.equal(gpu.app.exitStatus.code, 0);
  } finally {
    await gpu.sandbox.close();
  }
});

test("figures: memory of the processes and CPU at idle", async (t) => {
  const tree = app.processTree();
  const figures = tree.map((pid) => {
    try {
      return memoryOf(pid);
    } catch {
      return null;
    }
  }).filter(Boolean);
  let pss = 0;
  let rss = 0;
  for (const f of figures) {
    const role = f.pid === app.pid ? "application" : "web engine process";
    t.diagnostic(`memory: ${role} pid ${f.pid}: ` +
                 `PSS ${(f.pssKiB / 1024).toFixed(1)} MiB, RSS ${(f.rssKiB / 1024).toFixed(1)} MiB`);
    pss += f.pssKiB;
    rss += f.rssKiB;
  }
  t.diagnostic(`memory: ${figures.length} processes, PSS ${(pss / 1024).toFixed(1)} MiB, ` +
               `RSS ${(rss / 1024).toFixed(1)} MiB`);
  assert.ok(figures.length >= 2, "the application and the web engine's processes");

  // Idle: the page is ready and routing runs (two seconds after the page said so), nothing routed.
  await sleep(3000);
  const seconds = 5;
  const cpuBefore = cpuSecondsOf(app.pid);
  const treeBefore = tree.reduce((sum, pid) => sum + safeCpu(pid), 0);
  await sleep(seconds * 1000);
  const cpu = cpuSecondsOf(app.pid) - cpuBefore;
  const treeCpu = tree.reduce((sum, pid) => sum + safeCpu(pid), 0) - treeBefore;
  t.diagnostic(`cpu at idle: application ${(100 * cpu / seconds).toFixed(1)} % of one core, ` +
               `with the web engine ${(100 * treeCpu / seconds).toFixed(1)} %, over ${seconds} s`);
  assert.ok(app.running);
});

function safeCpu(pid) {
  try {
    return cpuSecondsOf(pid);
  } catch {
    return 0;
  }
}
