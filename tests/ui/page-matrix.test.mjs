// The routing matrix against the real application: in the window a click on a cell routes a tone
// the probe hears; in a browser a diagonal drag is one change, a folded source shows what it
// holds, a change through the JSON API is drawn in the open matrix without drawing it all again,
// hostile source names stay text, the keyboard routes, the filters say what they hide and a lost
// source stays marked; the service without a window serves the same matrix.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";

import puppeteer from "puppeteer-core";

import { Sandbox, binDir, eventually, freePort } from "./harness.mjs";
import { heard, senderOnNetwork } from "./page-driver.mjs";

const SENDER = "VLTRN Sender 1";
const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

let sandbox;
let app;
let port;
let token;
let browser;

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

// The connections in force, as the JSON API lists them: "source/ch>sender/ch", counted from 1.
async function routes() {
  const response = await api("GET", "/api/v1/connections");
  assert.equal(response.status, 200, response.body);
  const body = JSON.parse(response.body);
  const list = Array.isArray(body) ? body : body.connections ?? [];
  return list.map((c) => `${c.sourceName}/${c.sourceChannel}>${c.senderName}/${c.senderChannel}`).sort();
}

async function clearRoutes() {
  assert.equal((await api("DELETE", "/api/v1/connections")).status, 200);
  await eventually(async () => (await routes()).length === 0, { what: "no connection" });
}

// A browser tab on the served page, past the token, in the matrix view.
async function openMatrix() {
  const page = await browser.newPage();
  page.errors = [];
  page.on("pageerror", (error) => page.errors.push(String(error)));
  await page.setViewport({ width: 1400, height: 900 });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector("#tokenPopup:not(.hidden)");
  await page.type("#tokenInput", token);
  await page.click("#tokenPopupButton");
  await page.waitForFunction(() => window.routingPage !== undefined &&
                                   document.getElementById("mainLoader").classList.contains("hidden"),
                             { timeout: 20000, polling: 50 });
  await showMatrix(page);
  return page;
}

async function showMatrix(page) {
  if (!(await page.evaluate(() => routingMatrix.shown)))
    await page.click("#viewSwitchButton");
  await page.waitForFunction(() => routingMatrix.shown && routingMatrix.stats.fullDraws > 0, { polling: 50 });
}

// Waits until the matrix has a cell for the crosspoint (its source and sender are drawn).
async function waitForCell(page, ...crosspoint) {
  await page.waitForFunction((...c) => routingMatrix.cell(...c) !== null, { timeout: 20000, polling: 100 }, ...crosspoint);
}

// The middle of a crosspoint's cell on the page, scrolled into view.
async function cellPoint(page, ...crosspoint) {
  const box = await page.evaluate((...c) => routingMatrix.cellBox(...c), ...crosspoint);
  assert.ok(box, `a cell for ${JSON.stringify(crosspoint)}`);
  // The scroll is drawn at the next frame.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return { x: box.x + box.size / 2, y: box.y + box.size / 2 };
}

// What the matrix shows of a crosspoint once nothing it asked for is pending.
async function settledCell(page, ...crosspoint) {
  await page.waitForFunction(() => routingMatrix.pendingCount === 0, { timeout: 10000, polling: 20 });
  return page.evaluate((...c) => routingMatrix.cell(...c), ...crosspoint);
}

// Presses on one cell and lets go on another, moving through the cells between.
async function drag(page, from, to) {
  const start = await cellPoint(page, ...from);
  const end = await cellPoint(page, ...to);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(end.x, end.y, { steps: 12 });
  await page.mouse.up();
}

// The page object's change calls from now on, still made.
async function recordChanges(page) {
  await page.evaluate(() => {
    const calls = (window.__changes = []);
    const original = window.routingPage.change;
    window.routingPage.change = (...args) => {
      calls.push(args.filter((a) => typeof a !== "function"));
      return original.apply(window.routingPage, args);
    };
  });
}

before(async () => {
  sandbox = await Sandbox.create();
  port = await freePort();
  app = await sandbox.launch({ args: ["--listen", `127.0.0.1:${port}`] });
  await eventually(async () => {
    if (!app.running)
      throw new Error(`the application ended: ${JSON.stringify(app.exitStatus)}\n${app.output}`);
    return api("GET", "/").then((r) => r.status === 200, () => false);
  }, { timeoutMs: 30000, what: "the served page" });
  token = execFileSync(path.join(binDir, "veltrane"), ["--show-token"], { env: sandbox.env(), encoding: "utf8" })
    .trim().split("\n").at(-1);
  browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...(isRoot ? ["--no-sandbox"] : []), "--disable-gpu"],
  });
});

after(async () => {
  await browser?.close().catch(() => {});
  await sandbox?.close();
});

test("in the window, a click on a cell routes a tone the probe hears, and the view is kept", async () => {
  const tone = await sandbox.startTone(["--name", "Matrix Tone", "--channels", "2", "--freq", "500", "--level", "-20"]);
  const senderNdi = await senderOnNetwork(sandbox, SENDER);
  const window = await app.connect();
  await showMatrix(window);
  await waitForCell(window, tone.fullName, 0, SENDER, 1);
  const point = await cellPoint(window, tone.fullName, 0, SENDER, 1);
  await window.mouse.click(point.x, point.y);
  assert.equal((await settledCell(window, tone.fullName, 0, SENDER, 1)).connected, true);

  const probe = await sandbox.probe(senderNdi, { seconds: 2 });
  assert.deepEqual(heard(probe).slice(0, 2), [false, true], JSON.stringify(probe.audio));
  // The same click again takes it off.
  await window.mouse.click(point.x, point.y);
  assert.equal((await settledCell(window, tone.fullName, 0, SENDER, 1)).connected, false);
  assert.deepEqual(await routes(), []);

  // The window opens in the matrix again once reloaded.
  await window.reload();
  await window.waitForFunction(() => window.routingPage !== undefined && routingMatrix.shown &&
                                     routingMatrix.stats.fullDraws > 0, { timeout: 20000, polling: 50 });
  await window.click("#viewSwitchButton");
  assert.equal(await window.evaluate(() => routingMatrix.shown), false);
  tone.signal("SIGTERM");
});

test("a diagonal drag over 8 channels is one change of 8 connections; folding shows the count", async () => {
  const tone = await sandbox.startTone(["--name", "Eight Tone", "--channels", "8"]);
  const SENDER = "Matrix Sixteen";
  const added = await api("POST", "/api/v1/senders", { name: SENDER, channels: 16 });
  assert.equal(added.status, 200, added.body);
  await clearRoutes();
  const page = await openMatrix();
  await waitForCell(page, tone.fullName, 7, SENDER, 7);
  await recordChanges(page);
  await drag(page, [tone.fullName, 0, SENDER, 0], [tone.fullName, 7, SENDER, 7]);
  await page.waitForFunction(() => routingMatrix.pendingCount === 0, { polling: 20 });

  const changes = await page.evaluate(() => window.__changes);
  assert.equal(changes.length, 1, JSON.stringify(changes));
  const [removes, adds] = changes[0];
  assert.deepEqual(removes, []);
  assert.deepEqual(adds.map((a) => `${a.sourceChannel}>${a.senderChannel}`),
                   ["0>0", "1>1", "2>2", "3>3", "4>4", "5>5", "6>6", "7>7"]);
  const wanted = [...Array(8).keys()].map((k) => `${tone.fullName}/${k + 1}>${SENDER}/${k + 1}`).sort();
  assert.deepEqual(await routes(), wanted);
  for (let k = 0; k < 8; ++k)
    assert.equal((await settledCell(page, tone.fullName, k, SENDER, k)).connected, true, `channel ${k + 1}`);

  // Folded by a click on its name, the source is one column whose cell and title count them.
  const name = await page.evaluate((n) => routingMatrix.groupBox("source", n), tone.fullName);
  await page.mouse.click(name.x, name.y);
  await page.waitForFunction((n) => routingMatrix.groupTitle("source", n)?.startsWith("▸"), { polling: 20 }, tone.fullName);
  assert.equal(await page.evaluate((n) => routingMatrix.groupTitle("source", n), tone.fullName), `▸ ${tone.fullName}  [8]`);
  const cellCount = () => page.evaluate((n, s) => routingMatrix.cell(n, 0, s, 0).count, tone.fullName, SENDER);
  assert.equal(await cellCount(), 1, "the folded source against the sender's first channel");
  // Everything folded: the block of the source and the sender holds all eight.
  await page.click("#matrixFoldAll");
  assert.equal(await cellCount(), 8);
  assert.equal(await page.evaluate((s) => routingMatrix.groupTitle("sender", s), SENDER), `▸ ${SENDER}  [8]`);
  // The same drag again takes the diagonal off.
  await page.click("#matrixExpandAll");
  await drag(page, [tone.fullName, 0, SENDER, 0], [tone.fullName, 7, SENDER, 7]);
  await eventually(async () => (await routes()).length === 0, { what: "the diagonal gone" });
  assert.equal((await page.evaluate(() => window.__changes)).length, 2);
  assert.deepEqual(page.errors, []);
  await page.close();
  tone.signal("SIGTERM");
});

test("a change through the JSON API is drawn in the open matrix, only its sender channel again", async () => {
  const tone = await sandbox.startTone(["--name", "Api Tone", "--channels", "2"]);
  await clearRoutes();
  const page = await openMatrix();
  await waitForCell(page, tone.fullName, 1, SENDER, 3);
  const point = await cellPoint(page, tone.fullName, 1, SENDER, 3);
  // Still: no frame asked for, and then what has been drawn so far.
  await page.mouse.move(5, 5);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
  const before = await page.evaluate(() => routingMatrix.stats);
  const pixel = (p) => page.evaluate(({ x, y }) => {
    const canvas = document.querySelector(".matrix-canvas");
    const box = canvas.getBoundingClientRect();
    const ratio = canvas.width / box.width;
    const [r, g, b] = canvas.getContext("2d").getImageData(Math.round((x - box.left) * ratio),
                                                            Math.round((y - box.top) * ratio), 1, 1).data;
    return { r, g, b };
  }, p);
  const free = await pixel(point);

  const made = await api("POST", "/api/v1/connections",
                         { sourceName: tone.fullName, sourceChannel: 2, senderName: SENDER, senderChannel: 4 });
  assert.equal(made.status, 200, made.body);
  await page.waitForFunction((...c) => routingMatrix.cell(...c).connected, { timeout: 10000, polling: 20 },
                             tone.fullName, 1, SENDER, 3);
  const after = await page.evaluate(() => routingMatrix.stats);
  assert.equal(after.fullDraws, before.fullDraws, "the grid is not drawn again");
  assert.equal(after.layouts, before.layouts);
  assert.ok(after.lineDraws > before.lineDraws, "its sender channel is");
  const drawn = await pixel(point);
  assert.ok(drawn.g > free.g + 80 && drawn.g > drawn.r, `the cell turned green: ${JSON.stringify({ free, drawn })}`);
  assert.deepEqual(page.errors, []);
  await page.close();
  tone.signal("SIGTERM");
});

test("hostile source names are text in the headers and the readout", async () => {
  const hostile = '<img src=x onerror="window.__pwned=1"><b>Desk</b>';
  const tone = await sandbox.startTone(["--name", hostile, "--channels", "1"]);
  const page = await openMatrix();
  await waitForCell(page, tone.fullName, 0, SENDER, 0);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const drawnTexts = await page.evaluate(() => routingMatrix.headerTexts);
  assert.ok(drawnTexts.some((t) => t.includes(tone.fullName)), JSON.stringify(drawnTexts));
  const point = await cellPoint(page, tone.fullName, 0, SENDER, 0);
  await page.mouse.move(point.x, point.y);
  await page.waitForFunction((n) => document.querySelector(".matrix-readout-source").textContent.startsWith(n),
                             { polling: 20 }, tone.fullName);
  assert.deepEqual(await page.evaluate(() => ({
    pwned: typeof window.__pwned,
    images: document.querySelectorAll("#matrixView img, #matrixView b").length,
    readoutElements: document.querySelector("#matrixReadout").querySelectorAll("*").length,
  })), { pwned: "undefined", images: 0, readoutElements: 4 });
  assert.deepEqual(page.errors, []);
  await page.close();
  tone.signal("SIGTERM");
});

test("the keyboard routes, the filters say what they hide, and a lost source's cells are marked", async () => {
  const tone = await sandbox.startTone(["--name", "Keys Tone", "--channels", "2"]);
  await clearRoutes();
  const page = await openMatrix();
  await waitForCell(page, tone.fullName, 0, SENDER, 0);
  // The cursor put on the cell before the wanted one, then an arrow and Space, as a user would.
  await page.evaluate((n, s) => routingMatrix.cellBox(n, 0, s, 0), tone.fullName, SENDER);
  await page.focus(".matrix-scroller");
  const side = await page.evaluate(() => routingMatrix.rowSide);
  // Senders along the rows: the source channel is the column; one step right is CH 2.
  await page.keyboard.press(side === "sender" ? "ArrowRight" : "ArrowDown");
  await page.keyboard.press("Space");
  assert.equal((await settledCell(page, tone.fullName, 1, SENDER, 0)).connected, true);
  assert.deepEqual(await routes(), [`${tone.fullName}/2>${SENDER}/1`]);

  // Filtered to other sources, the matrix says a connection is outside the filters.
  await page.type("#matrixFilterSources", "no such source");
  await page.waitForFunction(() => document.querySelector(".matrix-hidden-note").textContent.startsWith("1 connection"),
                             { timeout: 5000, polling: 50 });
  assert.equal(await page.evaluate((n, s) => routingMatrix.cell(n, 1, s, 0), tone.fullName, SENDER), null);
  await page.click("#matrixFilterSources", { clickCount: 3 });
  await page.keyboard.press("Backspace");
  await waitForCell(page, tone.fullName, 1, SENDER, 0);

  // Killed while routed, the source stays, marked lost with its connection.
  tone.signal("SIGKILL");
  await page.waitForFunction((...c) => routingMatrix.cell(...c)?.lost === true, { timeout: 15000, polling: 100 },
                             tone.fullName, 1, SENDER, 0);
  assert.equal((await page.evaluate((n, s) => routingMatrix.cell(n, 1, s, 0), tone.fullName, SENDER)).connected, true);
  assert.match(await page.evaluate((n) => routingMatrix.groupTitle("source", n), tone.fullName), /\(lost\)/);
  await clearRoutes();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the service without a window serves the same matrix: a diagonal there is one change too", async () => {
  const kept = { sandbox, port, token };
  sandbox = await Sandbox.create();
  try {
    port = await freePort();
    const service = await sandbox.launch({ args: ["--headless", "--listen", `127.0.0.1:${port}`], debug: false });
    await eventually(async () => {
      if (!service.running)
        throw new Error(`the service ended: ${JSON.stringify(service.exitStatus)}\n${service.output}`);
      return api("GET", "/").then((r) => r.status === 200, () => false);
    }, { timeoutMs: 30000, what: "the served page" });
    token = execFileSync(path.join(binDir, "veltrane"), ["--show-token"], { env: sandbox.env(), encoding: "utf8" })
      .trim().split("\n").at(-1);
    const tone = await sandbox.startTone(["--name", "Headless Four", "--channels", "4"]);
    const page = await openMatrix();
    await waitForCell(page, tone.fullName, 3, SENDER, 3);
    await recordChanges(page);
    await drag(page, [tone.fullName, 0, SENDER, 0], [tone.fullName, 3, SENDER, 3]);
    await eventually(async () => (await routes()).length === 4, { what: "four connections" });
    assert.equal((await page.evaluate(() => window.__changes)).length, 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await sandbox.close();
    ({ sandbox, port, token } = kept);
  }
});

test("the router-mixer in the cells: Ctrl-click sums, keys trim the gain and mute, an API polarity is read out", async () => {
  const tone = await sandbox.startTone(["--name", "Mixer Tone", "--channels", "2"]);
  await clearRoutes();
  const page = await openMatrix();
  await waitForCell(page, tone.fullName, 1, SENDER, 0);
  const first = await cellPoint(page, tone.fullName, 0, SENDER, 0);
  await page.mouse.click(first.x, first.y);
  await settledCell(page, tone.fullName, 0, SENDER, 0);
  const second = await cellPoint(page, tone.fullName, 1, SENDER, 0);
  await page.keyboard.down("Control");
  await page.mouse.click(second.x, second.y);
  await page.keyboard.up("Control");
  assert.equal((await settledCell(page, tone.fullName, 1, SENDER, 0)).inputs, 2, "summed, not replaced");

  // The cursor is on the second input: the keys trim its gain and mute the channel.
  await page.focus(".matrix-scroller");
  await page.keyboard.press("-");
  await page.keyboard.press("-");
  await page.keyboard.press("M");
  const trimmed = await settledCell(page, tone.fullName, 1, SENDER, 0);
  assert.deepEqual([trimmed.gainDb, trimmed.muted], [-2, true]);
  assert.equal((await settledCell(page, tone.fullName, 0, SENDER, 0)).gainDb, 0, "the other input keeps its gain");

  const patched = await api("PATCH", "/api/v1/crosspoints", { senderName: SENDER, senderChannel: 1,
                                                              sourceName: tone.fullName, sourceChannel: 2, inverted: true });
  assert.equal(patched.status, 200, patched.body);
  await page.waitForFunction((...c) => routingMatrix.cell(...c).inverted === true, { timeout: 10000, polling: 20 },
                             tone.fullName, 1, SENDER, 0);
  const point = await cellPoint(page, tone.fullName, 1, SENDER, 0);
  await page.mouse.move(point.x, point.y);
  await page.waitForFunction(() => /gain -2\.0 dB · polarity inverted · summed with 1 more · channel muted/
    .test(document.querySelector(".matrix-readout-what").textContent), { timeout: 5000, polling: 20 });
  await clearRoutes();
  assert.deepEqual(page.errors, []);
  await page.close();
  tone.signal("SIGTERM");
});
