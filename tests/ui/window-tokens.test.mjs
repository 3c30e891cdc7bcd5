// The remote-access tokens managed in the window, as the administrator at the machine does it:
// the real application with --listen under Xvfb, its window's page driven over DevTools, and
// Debian's chromium as the remote client (its event stream and a browser page of its own).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";

import puppeteer from "puppeteer-core";

import { Sandbox, binDir, eventually, freePort } from "./harness.mjs";

const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

let sandbox;
let app;
let window;
let port;
let origin;
let browser;

function served() {
  return new Promise((resolve) => {
    const req = http.request({ host: "127.0.0.1", port, method: "GET", path: "/" }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on("error", () => resolve(false));
    req.end();
  });
}

const cli = (...args) =>
  execFileSync(path.join(binDir, "veltrane"), args, { env: sandbox.env(), encoding: "utf8" });

// The rows of the window's token list as the user reads them.
const listedTokens = () => window.$$eval("#tokensList .token-row", (rows) => rows.map((row) => ({
  name: row.querySelector(".token-name").textContent,
  role: row.querySelector(".token-role").textContent,
})));

const shown = (id) => window.$eval(`#${id}`, (e) => !e.classList.contains("hidden"));

async function openTokens() {
  await window.click("#tokensButton");
  await window.waitForSelector("#tokensPopup:not(.hidden)");
  await window.waitForFunction(() => document.querySelector("#tokensList").children.length > 0);
}

async function makeToken(name, role) {
  await window.$eval("#tokenNameInput", (e) => { e.value = ""; });
  await window.type("#tokenNameInput", name);
  await window.select("#tokenRoleInput", role);
  await window.click("#tokenMakeButton");
}

before(async () => {
  sandbox = await Sandbox.create();
  port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  app = await sandbox.launch({ args: ["--listen", `127.0.0.1:${port}`] });
  await eventually(async () => {
    if (!app.running)
      throw new Error(`the application ended: ${JSON.stringify(app.exitStatus)}\n${app.output}`);
    return served();
  }, { timeoutMs: 30000, what: "the served page" });
  window = await app.connect();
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

test("a token made in the window is shown once with a copy button and listed by name and role only", async () => {
  await openTokens();
  assert.deepEqual(await listedTokens(), []);
  await makeToken("desk", "view");
  await window.waitForSelector("#tokenShown:not(.hidden)");
  const token = await window.$eval("#tokenShownText", (e) => e.value);
  assert.match(token, /^[0-9a-f]{32}$/);
  await eventually(async () => (await listedTokens()).length === 1, { what: "the new token listed" });
  assert.deepEqual(await listedTokens(), [{ name: "desk", role: "view" }]);
  assert.equal(cli("--list-tokens"), "desk\tview\n", "the store the service reads holds it");

  // Copy selects the whole token (and puts it on the clipboard where the engine allows).
  await window.click("#tokenCopyButton");
  assert.deepEqual(await window.evaluate(() => {
    const field = document.activeElement;
    return [field.id, field.selectionStart, field.selectionEnd];
  }), ["tokenShownText", 0, 32]);

  // Closed and opened again: the token is gone from the page, and nothing shows it again.
  await window.click("#tokensCloseButton");
  await openTokens();
  assert.equal(await shown("tokenShown"), false);
  assert.ok(!(await window.content()).includes(token), "the token is nowhere on the page any more");
  const store = fs.readFileSync(path.join(sandbox.env().XDG_CONFIG_HOME, "Tolvex", "Veltrane", "remote-tokens"), "utf8");
  assert.ok(!store.includes(token), "the store keeps a hash, not the token");

  // Refused makes say why, as text, and change nothing.
  const refusals = [
    // name, what the message says
    ["desk", /in use|already/i],
    ["<img src=x onerror=alert(1)>", /letters, digits/],
    ["../x", /letters, digits/],
  ];
  for (const [name, why] of refusals) {
    await makeToken(name, "admin");
    await eventually(async () => why.test(await window.$eval("#tokensMessage", (e) => e.textContent)),
                     { what: `the refusal of ${name}` });
    assert.equal(await shown("tokenShown"), false, name);
    assert.equal(await window.$$eval("#tokensPopup img", (imgs) => imgs.length), 0, name);
  }
  assert.deepEqual(await listedTokens(), [{ name: "desk", role: "view" }]);
  await window.click("#tokensCloseButton");
});

test("a token revoked in the window, after asking, closes its event stream and its browser page at once", async (t) => {
  await openTokens();
  await makeToken("wall", "admin");
  await window.waitForSelector("#tokenShown:not(.hidden)");
  const token = await window.$eval("#tokenShownText", (e) => e.value);
  await window.click("#tokensCloseButton");

  // The browser page of that token, an administrator's: its channel has the page object alone.
  const page = await browser.newPage();
  await page.goto(origin + "/");
  await page.waitForSelector("#tokenPopup:not(.hidden)");
  await page.type("#tokenInput", token);
  await page.click("#tokenPopupButton");
  await page.waitForFunction(() => window.routingPage !== undefined &&
                                   document.getElementById("mainLoader").classList.contains("hidden"),
                             { timeout: 20000, polling: 50 });
  assert.equal(await page.$eval("#tokensButton", (e) => e.classList.contains("hidden")), true);
  assert.equal(await page.evaluate(() => typeof window.routingPage.makeToken), "undefined");

  // An event client of the same token, authenticated by its first message.
  await page.evaluate((url, text) => {
    window.stream = { events: [], closed: null };
    const socket = new WebSocket(url);
    socket.onopen = () => socket.send(text);
    socket.onmessage = (message) => window.stream.events.push(JSON.parse(message.data).event);
    socket.onclose = (closing) => { window.stream.closed = closing.reason; };
  }, `ws://127.0.0.1:${port}/api/v1/events`, token);
  await page.waitForFunction(() => window.stream.events.includes("ready"), { timeout: 10000 });

  // Revoke asks first; cancelled, nothing happens.
  await openTokens();
  const revokeOf = async (name) => {
    const rows = await window.$$("#tokensList .token-row");
    for (const row of rows)
      if ((await row.$eval(".token-name", (e) => e.textContent)) === name)
        return row.$(".token-revoke");
    throw new Error(`no row for ${name}`);
  };
  await (await revokeOf("wall")).click();
  await window.waitForSelector("#tokenRevokeConfirm:not(.hidden)");
  assert.match(await window.$eval("#tokenRevokeText", (e) => e.textContent), /“wall”/);
  await window.click("#tokenRevokeCancelButton");
  assert.equal(await shown("tokenRevokeConfirm"), false);
  assert.equal(await page.evaluate(() => window.stream.closed), null);

  const revokedAt = performance.now();
  await (await revokeOf("wall")).click();
  await window.waitForSelector("#tokenRevokeConfirm:not(.hidden)");
  await window.click("#tokenRevokeButton");
  await page.waitForFunction(() => window.stream.closed !== null, { timeout: 5000, polling: 20 });
  const closedMs = performance.now() - revokedAt;
  assert.equal(await page.evaluate(() => window.stream.closed), "token revoked");
  // The browser page's own channel goes the same way: it says the connection was lost.
  await page.waitForSelector("#errorMsgPopup:not(.hidden)", { timeout: 5000 });
  assert.match(await page.$eval("#errorMsgPopupText", (e) => e.textContent), /connection to the application was lost/);
  t.diagnostic(`the event stream closed ${Math.round(closedMs)} ms after the click`);
  assert.ok(closedMs < 2000, `closed ${Math.round(closedMs)} ms after the click`);
  await eventually(async () => JSON.stringify(await listedTokens()) === JSON.stringify([{ name: "desk", role: "view" }]),
                   { what: "the list without the revoked token" });
  assert.equal(cli("--list-tokens"), "desk\tview\n");
  await page.close();
});
