// The window's discovery dialog: it shows what is in force and what veltrane.conf keeps, refuses
// what the file's rules refuse with the file untouched, and saves a change for the next start,
// saying so, with the file's other lines kept.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Sandbox } from "./harness.mjs";

let sandbox;
let app;
let page;
let conf;
const original = "# the studio's settings\nndi-groups = Studio A\n";

before(async () => {
  sandbox = await Sandbox.create();
  conf = path.join(sandbox.root, "home", "Tolvex", "Veltrane", "veltrane.conf");
  fs.mkdirSync(path.dirname(conf), { recursive: true });
  fs.writeFileSync(conf, original, { mode: 0o640 });
  app = await sandbox.launch();
  page = await app.connect();
  await app.whileRunning(page.waitForSelector("#discoveryButton", { timeout: 15000 }));
});

after(async () => {
  await sandbox?.close();
});

const text = (id) => page.$eval(`#${id}`, (node) => node.textContent);
const value = (id) => page.$eval(`#${id}`, (node) => node.value);

async function fill(id, typed) {
  await page.$eval(`#${id}`, (node) => { node.value = ""; });
  await page.type(`#${id}`, typed);
}

async function saveAndWait() {
  const before = await text("discoveryStatus");
  await app.whileRunning(page.click("#discoverySaveButton"));
  await app.whileRunning(page.waitForFunction(
    (shown) => document.getElementById("discoveryStatus").textContent !== shown, { timeout: 10000 }, before));
  return text("discoveryStatus");
}

test("the dialog shows the groups in force and those saved for the next start", async () => {
  await app.whileRunning(page.click("#discoveryButton"));
  await app.whileRunning(page.waitForFunction(
    () => document.getElementById("discoveryInForce").textContent.includes("Studio A"), { timeout: 10000 }));
  assert.match(await text("discoveryInForce"), /groups Studio A; extra addresses none; discovery servers none/);
  assert.equal(await value("discovery-groups"), "Studio A");
  assert.match(await text("discoveryStatus"), /in force after a restart/);
});

test("a value the file's rules refuse is not saved, and the file is unchanged", async () => {
  await fill("discovery-extraIps", "studio.example");
  assert.equal(await saveAndWait(),
               "Not saved: ndi-extra-ips: 'studio.example' is not a numeric address (such as 192.0.2.5 or 192.0.2.5:5959).");
  assert.equal(fs.readFileSync(conf, "utf8"), original);
});

test("a change is saved in the file beside its other lines and is in force after a restart", async () => {
  await fill("discovery-groups", "Studio B, public");
  await fill("discovery-extraIps", "");
  assert.equal(await saveAndWait(), "Saved: in force after a restart.");
  assert.equal(fs.readFileSync(conf, "utf8"), "# the studio's settings\nndi-groups = Studio B, public\n");
  assert.equal(fs.statSync(conf).mode & 0o777, 0o640);
  // What the library was given stays as it was until the next start.
  assert.match(await text("discoveryInForce"), /groups Studio A;/);
  assert.equal(await value("discovery-groups"), "Studio B, public");
});
