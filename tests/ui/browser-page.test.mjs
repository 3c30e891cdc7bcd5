// The routing page in a browser: the real application serves it with --listen, Debian's chromium
// opens it, asks for the token, and drives a page object of its own over the web channel's
// WebSocket. A tone routed by clicks is heard on the sender and read by the page's meter, a second
// page sees the route appear, a change through the JSON API reaches the pages without folding
// what is open, and Load Config and Save Config As go through the named files of the data folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";

import puppeteer from "puppeteer-core";

import { Sandbox, binDir, eventually, freePort, fullSourceName } from "./harness.mjs";
import {
  SENDERS, SOURCES, clickRow, connectionList, expand, heard, meters, openDelay, senderOnNetwork, settled, trash,
  waitForEntry, waitForQuietSources,
} from "./page-driver.mjs";

const TONE = fullSourceName("Browser Tone");
const SENDER = "VLTRN Sender 1";
const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

let sandbox;
let app;
let port;
let origin;
let token;
let browser;

// One call of the JSON API with the token.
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

// One request as the client sends it (the path is not normalised), without the token.
function request(method, requestPath) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: requestPath }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end();
  });
}

// A new tab on the served page, past the token form, with the page ready.
async function openPage() {
  const page = await browser.newPage();
  page.on("pageerror", (error) => { page.errors.push(String(error)); });
  page.errors = [];
  await page.goto(origin + "/");
  await page.waitForSelector("#tokenPopup:not(.hidden)");
  await page.type("#tokenInput", token);
  await page.click("#tokenPopupButton");
  await page.waitForFunction(() => window.routingPage !== undefined &&
                                   document.getElementById("mainLoader").classList.contains("hidden"),
                             { timeout: 20000, polling: 50 }).catch(async (error) => {
    throw new Error(`${error.message}; the page says ${JSON.stringify(await page.$eval("#tokenErrorMsg", (e) => e.textContent))}`);
  });
  return page;
}

before(async () => {
  sandbox = await Sandbox.create();
  port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  app = await sandbox.launch({ args: ["--listen", `127.0.0.1:${port}`] });
  await eventually(async () => {
    if (!app.running)
      throw new Error(`the application ended: ${JSON.stringify(app.exitStatus)}\n${app.output}`);
    return (await request("GET", "/").catch(() => ({ status: 0 }))).status === 200;
  }, { timeoutMs: 30000, what: "the served page" });
  // As a user finds it: the last line of --show-token, run with the same environment.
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

test("the window shows where the remote interface listens and never a token", async () => {
  const window = await app.connect();
  await eventually(async () => (await window.$eval("#remoteAccess", (e) => e.textContent)) ===
                   `Remote control at ${origin}/ (veltrane --make-token NAME gives a token)`,
                   { what: "the remote access in the window" });
  assert.ok(!(await window.content()).includes(token), "the token is nowhere on the window's page");
});

test("the page's files are served without the token, under a policy that keeps scripts to the origin", async () => {
  const cases = [
    // path, status, content type
    ["/", 200, "text/html; charset=utf-8"],
    ["/routing-web-ui.js", 200, "text/javascript; charset=utf-8"],
    ["/routing-mixer.js", 200, "text/javascript; charset=utf-8"],
    ["/routing-browser.js", 200, "text/javascript; charset=utf-8"],
    ["/qtwebchannel/qwebchannel.js", 200, "text/javascript; charset=utf-8"],
    ["/assets/logo.png", 200, "image/png"],
    ["/fonts/Lato-Regular.ttf", 200, "font/ttf"],
    ["/assets/none.png", 404, "application/json"],
    // Not a file of the page: everything else still wants the token.
    ["/assets/../routing-web-ui.js", 401, "application/json"],
    ["/assets/%2e%2e%2froutng-web-ui.js", 401, "application/json"],
    ["/api/v1/senders", 401, "application/json"],
  ];
  for (const [requestPath, status, type] of cases) {
    const response = await request("GET", requestPath);
    assert.equal(response.status, status, requestPath);
    assert.equal(response.headers["content-type"], type, requestPath);
    assert.equal(response.headers["x-content-type-options"], "nosniff", requestPath);
    if (status === 200)
      assert.match(response.headers["content-security-policy"], /script-src 'self';.*connect-src 'self'/, requestPath);
  }
  assert.equal((await request("POST", "/")).status, 405);
});

test("a wrong token is said and asked again, and nothing of the page is blocked by its policy", async () => {
  const page = await browser.newPage();
  const refusedByPolicy = [];
  page.on("console", (message) => {
    if (/Content Security Policy/.test(message.text()))
      refusedByPolicy.push(message.text());
  });
  await page.goto(origin + "/");
  await page.waitForSelector("#tokenPopup:not(.hidden)");
  await page.type("#tokenInput", "0".repeat(32));
  await page.click("#tokenPopupButton");
  await page.waitForFunction(() => document.getElementById("tokenErrorMsg").textContent.startsWith("Wrong token"),
                             { timeout: 15000, polling: 50 }).catch(async (error) => {
    throw new Error(`${error.message}; the page says ${JSON.stringify(await page.$eval("#tokenErrorMsg", (e) => e.textContent))}`);
  });
  assert.equal(await page.$eval("#tokenPopup", (form) => form.classList.contains("hidden")), false);
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  // The page's own font, picture and scripts all came under the policy.
  assert.deepEqual(refusedByPolicy, []);
  await page.close();
});

test("a tone routed by clicks in the browser is heard on the sender, metered, and seen by a second page", async () => {
  const tone = await sandbox.startTone(["--name", "Browser Tone", "--channels", "1", "--freq", "600", "--level", "-20"]);
  const senderNdi = await senderOnNetwork(sandbox, SENDER);
  const [first, second] = [await openPage(), await openPage()];
  await waitForEntry(first, SOURCES, TONE);
  await waitForEntry(first, SENDERS, SENDER);
  await waitForQuietSources(first);

  // A tab in the background draws no frames, and a click waits for one.
  await first.bringToFront();
  await clickRow(first, SOURCES, TONE, "CH 1");
  await clickRow(first, SENDERS, SENDER, "CH 1");
  await first.click("#linkButton");

  const probe = await sandbox.probe(senderNdi, { seconds: 2 });
  assert.deepEqual(heard(probe).slice(0, 2), [true, false], JSON.stringify(probe.audio));
  await eventually(async () => {
    const level = (await meters(first, SENDERS, SENDER))[0].level;
    return level !== null && Math.abs(level + 20) <= 1;
  }, { timeoutMs: 20000, what: "the sender's meter at the tone's level" });

  const route = `${TONE}/CH 1>${SENDER}/CH 1`;
  await eventually(async () => (await connectionList(second)).includes(route),
                   { timeoutMs: 10000, what: "the route on the second page" });
  // Undone on the second page, it goes from the first.
  await second.bringToFront();
  await trash(second, 0);
  await eventually(async () => (await connectionList(first)).length === 0,
                   { timeoutMs: 10000, what: "no route on the first page" });
  assert.deepEqual([...first.errors, ...second.errors], []);
  await Promise.all([first.close(), second.close()]);
  tone.signal("SIGTERM");
});

// What the user has open, selected and filtered on a page, and whether its sender entry is still
// the same element (drawn in place, not anew).
async function viewOf(page, sender) {
  return page.evaluate((name) => ({
    open: [...document.querySelectorAll("#availableSendersList .tree-view-item")]
      .filter((item) => item.querySelector(".nested").classList.contains("active"))
      .map((item) => item.querySelector(".available-ndi-name").textContent),
    delayOpen: state.senderEntries.get(name).delay.container.classList.contains("open"),
    selected: [...document.querySelectorAll(".selected")].map(
      (row) => `${row.closest(".tree-view").id}/${row.textContent}`),
    hiddenSources: [...document.querySelectorAll("#availableSourcesList .tree-view-item.hidden")].length,
    sameEntry: state.senderEntries.get(name).item.__marked === true,
    scroll: document.getElementById("availableSendersList").scrollTop,
  }), sender);
}

test("a change made elsewhere updates only its rows: what is open, selected and filtered stays", async () => {
  const tone = await sandbox.startTone(["--name", "Elsewhere Tone", "--channels", "2"]);
  const window = await app.connect();
  const browserPage = await openPage();
  for (const page of [window, browserPage]) {
    await waitForEntry(page, SOURCES, tone.fullName);
    await waitForQuietSources(page);
  }
  // On the window's page: the sender open with its delay control, a row of each list selected,
  // then the sources filtered to none.
  await clickRow(window, SENDERS, SENDER, "CH 2");
  await clickRow(window, SOURCES, tone.fullName, "CH 1");
  await openDelay(window, SENDER);
  await window.click("#filterInputs");
  await window.keyboard.type("no such source");
  await window.click('.filter-button[data-filter="filterInputs"]');
  await window.evaluate((name) => {
    state.senderEntries.get(name).item.__marked = true;
    document.getElementById("availableSendersList").scrollTop = 40;
  }, SENDER);
  const before = await viewOf(window, SENDER);
  assert.ok(before.open.includes(SENDER) && before.delayOpen && before.sameEntry);
  assert.deepEqual(before.selected, [`${SOURCES}/CH 1`, `${SENDERS}/CH 2`]);
  assert.ok(before.hiddenSources > 0, "the filter hides the sources");

  // The JSON API routes the tone's second channel, and another route is removed, while the page
  // stands.
  const route = `${tone.fullName}/CH 2>${SENDER}/CH 4`;
  const made = await api("POST", "/api/v1/connections",
                         { sourceName: tone.fullName, sourceChannel: 2, senderName: SENDER, senderChannel: 4 });
  assert.equal(made.status, 200, made.body);
  for (const page of [window, browserPage])
    await eventually(async () => (await connectionList(page)).includes(route), { what: `${route} drawn` });
  assert.deepEqual(await viewOf(window, SENDER), before);
  assert.equal((await api("DELETE", `/api/v1/connections/${encodeURIComponent(SENDER)}/4`)).status, 200);
  await eventually(async () => !(await connectionList(window)).includes(route), { what: `${route} gone` });
  assert.deepEqual(await viewOf(window, SENDER), before);

  await window.click("#filterInputs", { clickCount: 3 });
  await window.keyboard.press("Backspace");
  await window.click('.filter-button[data-filter="filterInputs"]');
  await browserPage.close();
  tone.signal("SIGTERM");
});

test("the mixer's controls work from a browser: a gain typed and a mute pressed there are drawn in the window", async () => {
  const tone = await sandbox.startTone(["--name", "Mixer Tone", "--channels", "1"]);
  const window = await app.connect();
  const browserPage = await openPage();
  await waitForEntry(browserPage, SOURCES, tone.fullName);
  await waitForQuietSources(browserPage);
  await clickRow(browserPage, SOURCES, tone.fullName, "CH 1");
  await clickRow(browserPage, SENDERS, SENDER, "CH 3");
  await browserPage.click("#linkButton");
  await settled(browserPage);
  const gain = await browserPage.$("#connectedSources .gain-field");
  await gain.click();
  await browserPage.keyboard.type("off");
  await browserPage.keyboard.press("Enter");
  await settled(browserPage);
  const mute = await (await expand(browserPage, SENDERS, SENDER)).evaluateHandle((item) =>
    [...item.querySelectorAll(".tree-view-leaf-item")].find((row) => row.textContent === "CH 3").querySelector(".mute-button"));
  await mute.click();
  await settled(browserPage);
  const drawn = (page) => page.evaluate(() => ({
    gain: document.querySelector("#connectedSources .gain-field")?.value,
    muted: [...document.querySelectorAll("#availableSendersList .mute-button.on")].length,
  }));
  await eventually(async () => JSON.stringify(await drawn(window)) === JSON.stringify({ gain: "off", muted: 1 }),
                   { what: "the gain off and the mute on in the window" });
  assert.deepEqual(await drawn(browserPage), { gain: "off", muted: 1 });
  assert.deepEqual(browserPage.errors, []);
  await mute.click();
  await settled(browserPage);
  assert.equal((await api("DELETE", "/api/v1/connections")).status, 200);
  await browserPage.close();
  tone.signal("SIGTERM");
});

test("Save Config As and Load Config pick a named file of the data folder", async () => {
  const page = await openPage();
  await page.click("#saveConfigAsButton");
  await page.waitForSelector("#configPopup:not(.hidden)");
  await page.type("#configNameInput", "from browser");
  await page.click("#configPopupButton");
  await page.waitForSelector("#configPopup.hidden");
  const saved = path.join(sandbox.dataDir, "Tolvex", "Veltrane", "from browser.vltrnc");
  assert.ok(JSON.parse(fs.readFileSync(saved, "utf8")));

  // A file whose routing differs: loaded, its sender appears on the page.
  const other = JSON.parse(fs.readFileSync(saved, "utf8"));
  fs.writeFileSync(path.join(path.dirname(saved), "other.vltrnc"),
                   JSON.stringify(renamedSender(other, SENDER, "From File")));
  await page.click("#loadConfigButton");
  // The default file is listed too: it is in the same folder.
  await page.waitForFunction(() => {
    const names = [...document.querySelectorAll("#configList button")].map((b) => b.textContent);
    return names.includes("from browser.vltrnc") && names.includes("other.vltrnc");
  }, { timeout: 10000, polling: 50 });
  const otherButton = await page.evaluateHandle(() =>
    [...document.querySelectorAll("#configList button")].find((b) => b.textContent === "other.vltrnc"));
  await otherButton.click();
  await page.click("#configPopupButton");
  await waitForEntry(page, SENDERS, "From File");
  await page.close();
});

// The mapping file with one sender renamed (the file's layout is the engine's own).
function renamedSender(file, from, to) {
  return JSON.parse(JSON.stringify(file).replaceAll(JSON.stringify(from), JSON.stringify(to)));
}
