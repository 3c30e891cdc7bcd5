// Seeing the signal in the real window: meters that read a tone's level and fall when it is
// unrouted, a route toggled on a running sender without a break while the other channel stays
// whole, and a source that dies while routed shown lost, then back.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { eventually, fullSourceName, sleep, startApp } from "./harness.mjs";
import {
  SENDERS, SOURCES, clickRow, health, link, meters, senderOnNetwork, trash, waitForEntry,
  waitForQuietSources,
} from "./page-driver.mjs";

const TONE = fullSourceName("Meter Tone");
const SENDER = "VLTRN Sender 1";
const TONE_ARGS = ["--name", "Meter Tone", "--channels", "2", "--freq", "500,700", "--level", "-20"];

let sandbox;
let app;
let page;
let tone;
let senderNdi;

const near = (level, db, tolerance = 1) => level !== null && Math.abs(level - db) <= tolerance;
const floor = (level) => level !== null && level <= -60;

before(async () => {
  ({ sandbox, app, page } = await startApp());
  tone = await sandbox.startTone(TONE_ARGS);
  senderNdi = await senderOnNetwork(sandbox, SENDER);
  await waitForEntry(page, SOURCES, TONE);
  await waitForQuietSources(page);
});

after(async () => {
  await sandbox?.close();
});

test("meters read a -20 dBFS tone on the source and the sender, and fall to the floor when it is unrouted", async () => {
  // Not received yet: no meter rather than a false floor.
  assert.deepEqual((await meters(page, SOURCES, TONE)).map((m) => m.level), [null, null]);
  assert.equal(await health(page, TONE), "");
  // Long enough for the bridge to rest its meter timer with nothing routed: the route wakes it.
  await sleep(3000);

  await clickRow(page, SOURCES, TONE, "CH 1");
  await clickRow(page, SENDERS, SENDER, "CH 1");
  await link(page);

  const shown = await eventually(async () => {
    const source = await meters(page, SOURCES, TONE);
    const sender = await meters(page, SENDERS, SENDER);
    return source.every((m) => near(m.level, -20)) && near(sender[0].level, -20) &&
           sender.slice(1).every((m) => floor(m.level)) ? { source, sender } : null;
  }, { timeoutMs: 20000, what: "the tone's level on the source's meters and on sender channel 1" });
  assert.ok(shown.sender.every((m) => !m.clip), JSON.stringify(shown.sender));
  assert.ok(near(shown.sender[0].hold, -20), JSON.stringify(shown.sender[0]));
  await eventually(async () => (await health(page, TONE)) === "receiving", { what: "receiving" });

  await trash(page, 0);
  await eventually(async () => floor((await meters(page, SENDERS, SENDER))[0].level),
                   { timeoutMs: 10000, what: "sender channel 1 at the floor" });
  // No longer needed, the source is no longer received: its meters go, and its state with them.
  await eventually(async () => (await meters(page, SOURCES, TONE)).every((m) => m.level === null) &&
                               (await health(page, TONE)) === "",
                   { timeoutMs: 10000, what: "the source's meters gone" });
});

test("a tone routed and unrouted 20 times plays without a break while the other route stays whole", async () => {
  // Channel 2 stays routed throughout; channel 1 goes on and off 20 times while the probe listens.
  await app.evaluate((source, sender) => window.routingPage.link(source, 1, sender, 1), TONE, SENDER);
  await eventually(async () => near((await meters(page, SENDERS, SENDER))[1].level, -20),
                   { timeoutMs: 20000, what: "channel 2 on the sender" });
  const listening = sandbox.probe(senderNdi, { seconds: 14 });
  await sleep(1500);
  for (let k = 0; k < 20; ++k) {
    await app.evaluate((source, sender) => window.routingPage.link(source, 0, sender, 0), TONE, SENDER);
    await sleep(200 + 7 * k);
    await app.evaluate((source, sender) => window.routingPage.unlink(source, 0, sender, 0), TONE, SENDER);
    await sleep(200 + 5 * k);
  }
  const probe = await listening;
  const [toggled, steady] = probe.audio.channel;
  assert.equal(steady.glitches, 0, JSON.stringify(steady));
  assert.equal(steady.breaks, 0, JSON.stringify(steady));
  assert.ok(Math.abs(steady.freq_hz - 700) < 7, JSON.stringify(steady));
  // Every gap is a fade out and back in: silence between, but never a break of the waveform.
  assert.equal(toggled.breaks, 0, JSON.stringify(toggled));
  assert.ok(toggled.glitches >= 10, `the route came and went: ${JSON.stringify(toggled)}`);
  assert.ok(Math.abs(toggled.freq_hz - 500) < 5, JSON.stringify(toggled));
  await app.evaluate((source, sender) => window.routingPage.unlink(source, 1, sender, 1), TONE, SENDER);
});

test("a source's only route, removed and made again, fades out and in without a break", async () => {
  // Each removal lets the receiver go: the fade-out needs the source's block after the routing
  // let go of it, and each new route starts with a new receiver.
  const listening = sandbox.probe(senderNdi, { seconds: 12 });
  await sleep(1000);
  for (let k = 0; k < 6; ++k) {
    await app.evaluate((source, sender) => window.routingPage.link(source, 0, sender, 0), TONE, SENDER);
    await sleep(900 + 31 * k);
    await app.evaluate((source, sender) => window.routingPage.unlink(source, 0, sender, 0), TONE, SENDER);
    await sleep(600 + 17 * k);
  }
  const probe = await listening;
  const toggled = probe.audio.channel[0];
  assert.equal(toggled.breaks, 0, JSON.stringify(toggled));
  assert.ok(toggled.glitches >= 4, `the route came and went: ${JSON.stringify(toggled)}`);
});

test("a source killed while routed shows lost, and receiving again once it returns", async () => {
  await clickRow(page, SOURCES, TONE, "CH 2");
  await clickRow(page, SENDERS, SENDER, "CH 3");
  await link(page);
  await eventually(async () => (await health(page, TONE)) === "receiving",
                   { timeoutMs: 20000, what: "receiving" });

  const killedAt = performance.now();
  await tone.kill9();
  await eventually(async () => (await health(page, TONE)) === "lost", { timeoutMs: 6000, what: "lost" });
  const lostAfterMs = Math.round(performance.now() - killedAt);
  console.log(`# shown lost ${lostAfterMs} ms after the source was killed`);
  // Still listed, with its connection marked, so the engineer sees what went.
  assert.ok(await page.$eval("#connectedSources .connection-item", (row) => row.classList.contains("source-lost")));

  tone = await sandbox.startTone(TONE_ARGS);
  await eventually(async () => (await health(page, TONE)) === "receiving",
                   { timeoutMs: 20000, what: "receiving again" });
  await eventually(async () => near((await meters(page, SENDERS, SENDER))[2].level, -20),
                   { timeoutMs: 10000, what: "the tone on sender channel 3 again" });
});
