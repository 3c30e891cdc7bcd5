// Adding and removing senders on the page, and a sender's audio delay, in the real window: what
// the page refuses, what reaches the page object in which order, and what the network then carries.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { eventually, fullSourceName, startApp } from "./harness.mjs";
import {
  SENDERS, SOURCES, addSender, bridgeCalls, clickRow, connectionList, delayOf, entry, heard, highlighted,
  isShown, link, listed, openDelay, pressButton, recordBridgeCalls, selectAll, senderOnNetwork, settled,
  text, waitForEntry, waitForQuietSources,
} from "./page-driver.mjs";

const QUAD = fullSourceName("Quad");
const PULSE = fullSourceName("Pulse");

let sandbox;
let app;
let page;

before(async () => {
  ({ sandbox, app, page } = await startApp());
  await Promise.all([
    sandbox.startTone(["--name", "Quad", "--channels", "4", "--freq", "300,400,500,600", "--video", "160x90"]),
    // A click on every whole second: the probe measures when it arrives.
    sandbox.startTone(["--name", "Pulse", "--channels", "2", "--level", "-12", "--pulse"]),
  ]);
  await waitForEntry(page, SOURCES, QUAD);
  await waitForEntry(page, SOURCES, PULSE);
  await waitForQuietSources(page);
});

after(async () => {
  await sandbox?.close();
});

async function senderNames() {
  return (await listed(page, SENDERS)).map((e) => e.name);
}

test("Add Sender refuses each wrong input with its message and changes nothing else", async () => {
  const cases = [
    { name: "", count: "2", message: "Error: Sender name is required" },
    { name: "Studio", count: "", message: "Error: Sender channels is required" },
    { name: "Studio", count: "-1", message: "Error: Sender channels must be a whole number of 0 or more" },
    { name: "Studio", count: "1.5", message: "Error: Sender channels must be a whole number of 0 or more" },
    // The number field takes "e" but holds no number then.
    { name: "Studio", count: "e", message: "Error: Sender channels must be a whole number of 0 or more" },
    { name: "Studio", count: "1025", message: "Error: Sender channels must be 1024 or fewer" },
    { name: "VLTRN Sender 1", count: "2", message: "Error: Sender name already in use" },
  ];
  const before = await senderNames();
  await recordBridgeCalls(page);
  for (const c of cases) {
    await addSender(page, c.name, c.count);
    const where = JSON.stringify(c);
    assert.equal(await text(page, "addSenderErrorMsg"), c.message, where);
    assert.ok(await isShown(page, "addSenderErrorMsg"), where);
    assert.ok(await isShown(page, "addSenderPopup"), where);
  }
  assert.deepEqual(await senderNames(), before);
  assert.deepEqual(await bridgeCalls(page), []);

  // A click on the overlay closes the popup; the error line waits for the next successful add.
  await page.mouse.click(20, 600);
  assert.ok(!(await isShown(page, "addSenderPopup")));
  assert.ok(!(await isShown(page, "mainOverlay")));
  await page.click("#addSenderButton");
  assert.ok(await isShown(page, "addSenderErrorMsg"));
  assert.equal(await page.$eval("#senderNameTextInput", (f) => f.value), "VLTRN Sender 1", "fields keep their values");
  await page.mouse.click(20, 600);
});

test("Add Sender takes 40 characters, a name differing only in case, and 0 channels", async () => {
  const long = "A".repeat(20) + "b".repeat(21);
  await recordBridgeCalls(page);
  await addSender(page, long, "2");
  const forty = long.slice(0, 40);
  assert.equal(await page.$eval("#senderNameTextInput", (f) => f.value), forty, "a 41st character cannot be typed");
  assert.ok(!(await isShown(page, "addSenderPopup")));
  assert.ok(!(await isShown(page, "addSenderErrorMsg")));
  await addSender(page, "vltrn sender 1", "3");
  await addSender(page, "No Audio", "0");

  assert.deepEqual(await bridgeCalls(page), [
    ["addSender", forty, 2], ["addSender", "vltrn sender 1", 3], ["addSender", "No Audio", 0]]);
  const drawn = await listed(page, SENDERS);
  // Each is drawn once in force, in its place in name order, as a reload would draw it.
  const names = drawn.map((e) => e.name);
  assert.deepEqual(names, [...names].sort());
  const rowsOf = Object.fromEntries(drawn.map((e) => [e.name, e.rows]));
  assert.deepEqual([forty, "vltrn sender 1", "No Audio"].map((name) => rowsOf[name]), [
    ["CH 1", "CH 2", "Video"],
    ["CH 1", "CH 2", "CH 3", "Video"],
    ["Video"],
  ]);
  const noAudio = await entry(page, SENDERS, "No Audio");
  assert.equal(await noAudio.$(".delay-slider"), null, "no delay control without audio channels");
  assert.notEqual(await noAudio.$(".danger-button"), null);

  await senderOnNetwork(sandbox, forty);
  await senderOnNetwork(sandbox, "vltrn sender 1");
});

test("a sender named with quotes and markup is text, and its controls work by that name", async () => {
  const odd = `Say "hi" <i>&amp;</i> it's \\ ]'`;
  await addSender(page, odd, "2");
  await waitForEntry(page, SENDERS, odd);
  const drawn = await page.evaluate((name) => ({
    label: document.getElementById(`delay_${name}`)?.textContent ?? null,
    markup: document.querySelectorAll("#availableSendersList i").length,
  }), odd);
  assert.deepEqual(drawn, { label: "Delay: 0 ms", markup: 0 });

  await recordBridgeCalls(page);
  await openDelay(page, odd);
  await (await (await entry(page, SENDERS, odd)).$(".delay-slider")).focus();
  await page.keyboard.press("ArrowLeft");
  assert.equal((await delayOf(page, odd)).label, "Delay: -1 ms");
  await pressButton(page, SENDERS, odd, "Remove Sender");
  assert.deepEqual(await bridgeCalls(page), [["setDelay", odd, -1], ["removeSender", odd]]);
  assert.ok(!(await senderNames()).includes(odd));
});

test("Remove Sender asks for the sender's removal alone, and the sender leaves with its connections", async () => {
  const sender = "VLTRN Sender 3";
  await senderOnNetwork(sandbox, sender);
  await selectAll(page, SOURCES, QUAD);
  await selectAll(page, SENDERS, sender);
  await link(page);
  await clickRow(page, SOURCES, QUAD, "CH 1");
  await clickRow(page, SENDERS, "VLTRN Sender 2", "CH 1");
  await link(page);
  assert.equal((await connectionList(page)).length, 6);

  // A selection that holds rows of the sender loses just those.
  await clickRow(page, SENDERS, sender, "CH 2");
  await clickRow(page, SENDERS, "VLTRN Sender 2", "CH 2", { ctrl: true });
  await recordBridgeCalls(page);
  await pressButton(page, SENDERS, sender, "Remove Sender");
  assert.deepEqual(await bridgeCalls(page), [["removeSender", sender]]);
  assert.ok(!(await senderNames()).includes(sender));
  assert.deepEqual(await connectionList(page), [`${QUAD}/CH 1>VLTRN Sender 2/CH 1`]);
  assert.deepEqual(await highlighted(page, SENDERS), ["VLTRN Sender 2/CH 2"]);

  await eventually(() => !sandbox.listSources().some((n) => n.startsWith(fullSourceName(sender).slice(0, -1))),
                   { timeoutMs: 15000, what: "the removed sender to leave the network" });
  await page.click("#removeAllButton");
  await settled(page);
});

test("the delay slider and its 0 ms button set the sender's delay", async (t) => {
  const sender = "VLTRN Sender 2";
  const ndi = await senderOnNetwork(sandbox, sender);
  await selectAll(page, SOURCES, PULSE);
  await clickRow(page, SENDERS, sender, "CH 1");
  await clickRow(page, SENDERS, sender, "CH 2", { ctrl: true });
  await link(page);
  const latency = async () => {
    const p = await eventually(async () => {
      const probe = await sandbox.probe(ndi, { seconds: 3 });
      return heard(probe, -70)[0] && probe.latency_ms ? probe : null;
    }, { timeoutMs: 30000, what: "the pulses on the sender" });
    return p.latency_ms.median;
  };
  const baseline = await latency();

  // A click on the track moves the slider there; the label says where that is.
  const slider = await openDelay(page, sender);
  const box = await slider.boundingBox();
  await recordBridgeCalls(page);
  await page.mouse.click(box.x + box.width * 0.58, box.y + box.height / 2);
  const { label, value } = await delayOf(page, sender);
  const ms = Number(value);
  assert.ok(ms > 150 && ms < 450, `slider at ${ms}`);
  assert.equal(label, `Delay: ${ms} ms`);
  assert.deepEqual((await bridgeCalls(page)).at(-1), ["setDelay", sender, ms]);

  // Arrow keys move it by one millisecond, each step a call of its own.
  await recordBridgeCalls(page);
  for (let i = 0; i < 3; ++i)
    await page.keyboard.press("ArrowRight");
  assert.deepEqual(await bridgeCalls(page), [1, 2, 3].map((d) => ["setDelay", sender, ms + d]));
  assert.equal((await delayOf(page, sender)).label, `Delay: ${ms + 3} ms`);

  const delayed = await latency();
  t.diagnostic(`pulse latency: ${baseline} ms without delay, ${delayed} ms with ${ms + 3} ms`);
  // The audio is held back by whole blocks of about 10.7 ms.
  const expected = (baseline + ms + 3) % 1000;
  assertNear(delayed, expected, 30, `baseline ${baseline} ms, delay ${ms + 3} ms`);

  await recordBridgeCalls(page);
  await pressButton(page, SENDERS, sender, "0 ms");
  assert.deepEqual(await delayOf(page, sender), { label: "Delay: 0 ms", value: "0" });
  assert.deepEqual(await bridgeCalls(page), [["setDelay", sender, 0]]);
  const reset = await latency();
  t.diagnostic(`pulse latency after 0 ms: ${reset} ms`);
  assertNear(reset, baseline, 30, "back to no delay");
});

function assertNear(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} ms, expected ${expected} ± ${tolerance}`);
}

test("a sender the NDI library would not make is listed as failed, the others are not", async () => {
  const status = (name) => page.evaluate((wanted) => {
    for (const item of document.getElementById("availableSendersList").children) {
      if (item.querySelector(".available-ndi-name").textContent !== wanted)
        continue;
      const line = item.querySelector(".source-status:not(.off) .source-health");
      return line ? line.textContent : null;
    }
    return undefined;
  }, name);
  // The built-in runtime announces nothing in a registry other users may enter.
  fs.chmodSync(sandbox.ndiDir, 0o755);
  try {
    await addSender(page, "Offline", "2");
    await eventually(async () => (await status("Offline")) === "failed: not on the network",
                     { timeoutMs: 10000, what: "the failed mark on the sender" });
  } finally {
    fs.chmodSync(sandbox.ndiDir, 0o700);
  }
  assert.equal(await status("VLTRN Sender 2"), null);
  assert.match(app.output, /Cannot create NDI sender "Offline" \(the built-in runtime made none\)/);
  // A reloaded page draws it so again.
  await page.reload();
  await app.whileRunning(page.waitForFunction(
    () => window.routingPage && document.getElementById("mainLoader").classList.contains("hidden"),
    { timeout: 15000 }));
  await eventually(async () => (await status("Offline")) === "failed: not on the network",
                   { timeoutMs: 10000, what: "the failed mark after a reload" });
  await pressButton(page, SENDERS, "Offline", "Remove Sender");
});
