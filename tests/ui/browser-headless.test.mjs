// The routing page in a browser against the service without a window (--headless): Debian's
// chromium runs the page's own script and qwebchannel.js against the channel the service speaks
// itself, with nothing of QML in the process. A tone routed by clicks is in force for the JSON
// API and metered on the page, a sender made on the page is one of the service's, and every page
// hears a change.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";

import puppeteer from "puppeteer-core";

import { Sandbox, binDir, eventually, freePort, fullSourceName } from "./harness.mjs";
import {
  SENDERS, SOURCES, addSender, clickRow, connectionList, isShown, meters, pressButton, settled, text,
  waitForEntry, waitForQuietSources,
} from "./page-driver.mjs";

const TONE = fullSourceName("Headless Tone");
const SENDER = "VLTRN Sender 1";
const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

let sandbox;
let app;
let port;
let origin;
let token;
let browser;

function get(requestPath, { withToken = true } = {}) {
  return new Promise((resolve, reject) => {
    const headers = withToken ? { Authorization: `Bearer ${token}` } : {};
    const req = http.request({ host: "127.0.0.1", port, method: "GET", path: requestPath, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on("error", reject);
    req.end();
  });
}

// A new tab on the served page, past the token form, with the page ready.
async function openPage() {
  const page = await browser.newPage();
  page.errors = [];
  page.on("pageerror", (error) => { page.errors.push(String(error)); });
  page.on("console", (message) => {
    if (message.type() === "error")
      page.errors.push(message.text());
  });
  await page.goto(origin + "/");
  await page.waitForSelector("#tokenPopup:not(.hidden)");
  await page.type("#tokenInput", token);
  await page.click("#tokenPopupButton");
  await page.waitForFunction(() => window.routingPage !== undefined &&
                                   document.getElementById("mainLoader").classList.contains("hidden"),
                             { timeout: 20000, polling: 50 });
  return page;
}

before(async () => {
  sandbox = await Sandbox.create();
  port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  app = await sandbox.launch({ args: ["--headless", "--listen", `127.0.0.1:${port}`], debug: false });
  await eventually(async () => {
    if (!app.running)
      throw new Error(`the service ended: ${JSON.stringify(app.exitStatus)}\n${app.output}`);
    return (await get("/", { withToken: false }).catch(() => ({ status: 0 }))).status === 200;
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

test("the page in a browser drives the headless service, which maps nothing of QML", async () => {
  const tone = await sandbox.startTone(["--name", "Headless Tone", "--channels", "1", "--freq", "500", "--level", "-20"]);
  const [first, second] = [await openPage(), await openPage()];
  // The page object's properties came with the channel's first answer.
  assert.match(await first.$eval("#productVersion", (e) => e.textContent), /^v\d/);
  assert.match(await first.$eval("#ndiLibVersion", (e) => e.textContent), /^NDI Lib v.+\(built-in runtime\)$/);
  await waitForEntry(first, SOURCES, TONE);
  await waitForEntry(first, SENDERS, SENDER);
  await waitForQuietSources(first);

  await first.bringToFront();
  await clickRow(first, SOURCES, TONE, "CH 1");
  await clickRow(first, SENDERS, SENDER, "CH 1");
  await first.click("#linkButton");
  await settled(first);
  const route = `${TONE}/CH 1>${SENDER}/CH 1`;
  assert.ok((await connectionList(first)).includes(route), "drawn as in force");
  const connections = JSON.parse((await get("/api/v1/connections")).body).connections;
  assert.ok(connections.some((c) => c.sourceName === TONE && c.sourceChannel === 1 && c.senderName === SENDER &&
                                    c.senderChannel === 1), JSON.stringify(connections));
  await eventually(async () => (await connectionList(second)).includes(route),
                   { timeoutMs: 10000, what: "the route on the second page" });
  // The levels signal reaches the page.
  await eventually(async () => {
    const level = (await meters(first, SENDERS, SENDER))[0].level;
    return level !== null && Math.abs(level + 20) <= 1;
  }, { timeoutMs: 20000, what: "the sender's meter at the tone's level" });

  // A sender made on the page is one of the service's.
  await addSender(first, "From The Browser", "2");
  await waitForEntry(second, SENDERS, "From The Browser");
  const senders = JSON.parse((await get("/api/v1/senders")).body).senders;
  assert.ok(senders.some((s) => s.name === "From The Browser"), JSON.stringify(senders));

  const maps = fs.readFileSync(`/proc/${app.pid}/maps`, "utf8");
  for (const library of ["libQt6Qml", "libQt6WebChannel", "libQt6Quick", "libQt6Gui"])
    assert.ok(!maps.includes(library), library);
  assert.deepEqual([...first.errors, ...second.errors], []);
  await Promise.all([first.close(), second.close()]);
  tone.signal("SIGTERM");
});

test("a sender locked on one page is shown locked on every page, and a link to it is refused saying who holds it", async () => {
  const tone = await sandbox.startTone(["--name", "Lock Tone", "--channels", "1", "--freq", "700"]);
  const [first, second] = [await openPage(), await openPage()];
  await waitForEntry(first, SENDERS, SENDER);
  await waitForEntry(second, SENDERS, SENDER);
  const routes = async () => JSON.parse((await get("/api/v1/connections")).body).connections;
  const before = await routes();
  await first.bringToFront();
  await pressButton(first, SENDERS, SENDER, "Lock");
  const lockText = (page) => page.evaluate((name) => {
    const item = document.querySelector(`#availableSendersList [data-name="${CSS.escape(name)}"]`);
    return item?.querySelector(".sender-lock:not(.off)")?.textContent ?? "";
  }, SENDER);
  for (const page of [first, second])
    await eventually(async () => (await lockText(page)) === "locked by admin", { what: "the lock under the sender" });

  await second.bringToFront();
  await waitForEntry(second, SOURCES, fullSourceName("Lock Tone"));
  await clickRow(second, SOURCES, fullSourceName("Lock Tone"), "CH 1");
  await clickRow(second, SENDERS, SENDER, "CH 2");
  await second.click("#linkButton");
  await eventually(async () => isShown(second, "errorMsgPopup"), { what: "the refusal" });
  assert.match(await text(second, "errorMsgPopupText"), /locked by "admin"/);
  assert.deepEqual(await routes(), before, "nothing changed");

  await first.bringToFront();
  await pressButton(first, SENDERS, SENDER, "Unlock");
  await eventually(async () => (await lockText(second)) === "", { what: "the lock gone on the other page" });
  await Promise.all([first.close(), second.close()]);
  tone.signal("SIGTERM");
});

test("a scene saved on the page is recalled after the page shows what it will change, and the recall is undone", async () => {
  const page = await openPage();
  await waitForEntry(page, SENDERS, SENDER);
  const routes = async () => JSON.parse((await get("/api/v1/connections")).body).connections
    .filter((c) => c.senderName === SENDER).map((c) => `${c.sourceName}/${c.sourceChannel}>${c.senderChannel}`).sort();
  const kept = await routes();
  assert.ok(kept.length > 0, "the first test's route is there to keep");
  await page.click("#scenesButton");
  await page.waitForSelector("#scenesPopup:not(.hidden)");
  await page.type("#sceneNameInput", "<b>Opening</b>");
  await page.click("#sceneSaveButton");
  await page.waitForFunction(() => [...document.querySelectorAll("#sceneList .scene-name")]
    .some((e) => e.textContent === "<b>Opening</b>"), { timeout: 10000 });
  // Renamed in place on the page, and so for the interface too.
  await page.click("#sceneList .scene-rename");
  await page.waitForSelector("#sceneList .scene-name-input");
  await page.$eval("#sceneList .scene-name-input", (input) => { input.value = "<i>Opening</i>"; });
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => [...document.querySelectorAll("#sceneList .scene-name")]
    .map((e) => e.textContent).join("|") === "<i>Opening</i>", { timeout: 10000 });
  assert.deepEqual(JSON.parse((await get("/api/v1/scenes")).body).scenes.map((scene) => scene.name),
    ["<i>Opening</i>"]);
  await page.click("#scenesCloseButton");

  // Moved through the interface, then recalled from the page: it asks first, naming the change.
  assert.equal(await page.evaluate(() => window.routingPage.unlinkAll !== undefined), true);
  await page.evaluate(() => new Promise((resolve) => window.routingPage.unlinkAll(resolve)));
  await eventually(async () => (await routes()).length === 0, { what: "the routes gone" });
  await page.click("#scenesButton");
  await page.waitForSelector("#scenesPopup:not(.hidden)");
  await page.click("#sceneList .scene-recall");
  await page.waitForSelector("#sceneRecallPopup:not(.hidden)");
  const changes = await page.$$eval("#sceneRecallChanges li", (items) => items.map((e) => e.textContent));
  assert.ok(changes.includes(`${SENDER} / CH 1`), JSON.stringify(changes));
  assert.deepEqual(await routes(), [], "nothing changed before the answer");
  // Recalled with a crossfade of half a second, which the dialog asks for in seconds.
  await page.$eval("#sceneCrossfadeInput", (input) => { input.value = "0.5"; });
  await page.click("#sceneRecallButton");
  await eventually(async () => JSON.stringify(await routes()) === JSON.stringify(kept), { what: "the scene in force" });

  await page.click("#scenesButton");
  await page.waitForSelector("#scenesPopup:not(.hidden)");
  await page.click("#sceneUndoButton");
  await eventually(async () => (await routes()).length === 0, { what: "the recall undone" });
  assert.deepEqual(page.errors, []);
  await page.close();
});
