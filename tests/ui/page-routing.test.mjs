// The routing page in the real window: sources as they appear on the network, linking channels
// to a sender and hearing them there, removing connections, a page reload, names with markup,
// and what the page draws of a refused or a pending link.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { eventually, fullSourceName, repoRoot, sleep, startApp } from "./harness.mjs";
import {
  SENDERS, SOURCES, bridgeCalls, clickRow, connectionList, expand, heard, isShown, link, listed, meters,
  recordBridgeCalls, selectAll, senderOnNetwork, settled, text, trash, waitForEntry, waitForQuietSources,
} from "./page-driver.mjs";

const STEREO = fullSourceName("Stereo Tone");
const PICTURES = fullSourceName("Pictures Only");
const MUTE = fullSourceName("Mute");
const MARKUP = fullSourceName("<img src=x onerror=alert(1)>");
const SENDER = "VLTRN Sender 1";
const VIDEO = "Video";

let sandbox;
let app;
let senderNdi;
let page;
const dialogs = [];

before(async () => {
  ({ sandbox, app, page } = await startApp());
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await Promise.all([
    sandbox.startTone(["--name", "Stereo Tone", "--channels", "2", "--freq", "500,700", "--video", "160x90"]),
    sandbox.startTone(["--name", "Pictures Only", "--no-audio", "--video", "160x90"]),
    // Sends nothing at all: its channel count is never measured.
    sandbox.startTone(["--name", "Mute", "--no-audio"]),
  ]);
  senderNdi = await senderOnNetwork(sandbox, SENDER);
});

after(async () => {
  await sandbox?.close();
});

test("sources are listed with their channels once counted; an uncounted one is not", async () => {
  for (const name of [STEREO, PICTURES])
    await waitForEntry(page, SOURCES, name);
  // The application knows the mute source (count -1), the page leaves it out.
  const sources = await app.evaluate(() => new Promise((resolve) => {
    const object = window.routingPage;
    const handler = (text) => {
      object.routingUpdated.disconnect(handler);
      resolve(JSON.parse(text).sources);
    };
    object.routingUpdated.connect(handler);
    object.uiReady();
  }));
  assert.equal(sources[MUTE], -1);
  assert.equal(sources[STEREO], 2);

  // The application's own senders are on the network too; these are the test's sources.
  const ours = new Set([STEREO, PICTURES, MUTE]);
  const drawn = Object.fromEntries((await listed(page, SOURCES)).filter((e) => ours.has(e.name))
    .map((e) => [e.name, e.rows]));
  assert.deepEqual(drawn, {
    [STEREO]: ["CH 1", "CH 2", "Video"],
    [PICTURES]: ["Video"],
  });
  const senders = Object.fromEntries((await listed(page, SENDERS)).map((e) => [e.name, e.rows]));
  assert.deepEqual(senders[SENDER], ["CH 1", "CH 2", "CH 3", "CH 4", "Video"]);
  await waitForQuietSources(page);
});

test("Select All on a two-channel source and a four-channel sender, then Link, routes 1, 2 and Video", async () => {
  await recordBridgeCalls(page);
  await selectAll(page, SOURCES, STEREO);
  await selectAll(page, SENDERS, SENDER);
  await link(page);

  assert.deepEqual(await connectionList(page), [
    `${STEREO}/CH 1>${SENDER}/CH 1`,
    `${STEREO}/CH 2>${SENDER}/CH 2`,
    `${STEREO}/Video>${SENDER}/Video`,
  ]);
  assert.deepEqual(await bridgeCalls(page), [
    ["link", STEREO, 0, SENDER, 0],
    ["link", STEREO, 1, SENDER, 1],
    ["linkVideo", STEREO, SENDER],
  ]);
  assert.equal(await page.$$eval(".selected", (rows) => rows.length), 0, "Link empties both selections");

  const probe = await eventually(async () => {
    const p = await sandbox.probe(senderNdi, { seconds: 1.5 });
    return heard(p).join() === "true,true,false,false" && p.video.frames > 0 ? p : null;
  }, { timeoutMs: 20000, what: "the tones and pictures on the sender" });
  assert.equal(probe.audio.channels, 4);
  // Channel 1 carries the 500 Hz tone and channel 2 the 700 Hz one, not the other way round.
  for (const [k, hz] of [[0, 500], [1, 700]])
    assert.ok(Math.abs(probe.audio.channel[k].freq_hz - hz) < hz * 0.03, JSON.stringify(probe.audio.channel[k]));
});

test("a sender channel already in use is refused with an error popup, the other pairs still link", async () => {
  await recordBridgeCalls(page);
  await clickRow(page, SOURCES, STEREO, "CH 1");
  await clickRow(page, SOURCES, STEREO, "CH 2", { ctrl: true });
  await clickRow(page, SENDERS, SENDER, "CH 1");
  await clickRow(page, SENDERS, SENDER, "CH 3", { ctrl: true });
  await link(page);

  assert.ok(await isShown(page, "errorMsgPopup"));
  assert.ok(await isShown(page, "mainOverlay"));
  assert.equal(await text(page, "errorMsgPopupText"), "Sender channel already in use");
  assert.equal(await page.$eval("#errorMsgPopup .popup-heading", (h) => h.textContent), "Error");
  assert.deepEqual(await bridgeCalls(page), [["link", STEREO, 1, SENDER, 2]]);
  await page.click("#errorMsgPopupCloseButton");
  assert.ok(!(await isShown(page, "errorMsgPopup")));
  assert.ok(!(await isShown(page, "mainOverlay")));
});

test("a screenshot of the window with sources, senders and connections", async () => {
  await expand(page, SOURCES, STEREO);
  await expand(page, SENDERS, SENDER);
  // With the tones routed, the meters beside the channel rows are moving.
  await eventually(async () => (await meters(page, SENDERS, SENDER)).slice(0, 2).every((m) => m.level > -30),
                   { timeoutMs: 10000, what: "the sender's meters reading the tones" });
  await page.evaluate(() => document.activeElement?.blur());
  await page.mouse.move(1190, 670);
  await sleep(400);
  const shot = sandbox.screenshot(path.join(sandbox.root, "window.png"));
  assert.ok(fs.statSync(shot).size > 10000);
  // The README's picture is refreshed on request only, so a test run leaves the tree clean.
  if (process.env.VELTRANE_UPDATE_SCREENSHOT === "1") {
    const target = path.join(repoRoot, "docs", "screenshot.png");
    fs.mkdirSync(path.dirname(target), { recursive: true });
    // Just the window, which sits at the display's corner with no window manager.
    execFileSync("/usr/bin/convert", [shot, "-crop", "1200x680+0+0", "+repage", "-strip", target]);
  }
});

test("a name with markup is shown as text and runs nothing", async () => {
  await sandbox.startTone(["--name", "<img src=x onerror=alert(1)>", "--channels", "1", "--freq", "900"]);
  await waitForEntry(page, SOURCES, MARKUP);
  await waitForQuietSources(page);
  assert.deepEqual((await listed(page, SOURCES)).find((e) => e.name === MARKUP).rows, ["CH 1", "Video"]);
  const nameLine = await page.evaluate(() => {
    const lines = [...document.querySelectorAll("#availableSourcesList .available-ndi-name")];
    return lines.map((l) => ({ text: l.textContent, children: l.children.length }));
  });
  assert.ok(nameLine.some((l) => l.text === MARKUP && l.children === 0), JSON.stringify(nameLine));
  // Linked, it is text in the connection rows as well.
  await clickRow(page, SOURCES, MARKUP, "CH 1");
  await clickRow(page, SENDERS, SENDER, "CH 4");
  await link(page);
  assert.ok((await connectionList(page)).includes(`${MARKUP}/CH 1>${SENDER}/CH 4`));
  assert.equal(await page.$$eval("img", (images) => images.map((i) => i.alt).join()), "Tolvex Logo");
  assert.deepEqual(dialogs, []);
});

test("the trash button and Remove All unmap their channels", async () => {
  const before = await connectionList(page);
  assert.equal(before[1], `${STEREO}/CH 2>${SENDER}/CH 2`);
  await recordBridgeCalls(page);
  await trash(page, 1);
  assert.deepEqual(await bridgeCalls(page), [["unlink", STEREO, 1, SENDER, 1]]);
  assert.deepEqual(await connectionList(page), before.filter((_, k) => k !== 1));
  await eventually(async () => {
    const p = await sandbox.probe(senderNdi, { seconds: 1 });
    return heard(p)[0] && !heard(p)[1];
  }, { timeoutMs: 15000, what: "silence on sender channel 2 only" });

  await recordBridgeCalls(page);
  await page.click("#removeAllButton");
  await settled(page);
  assert.deepEqual(await connectionList(page), []);
  assert.deepEqual(await bridgeCalls(page), [["unlinkAll"]]);
  await eventually(async () => {
    const p = await sandbox.probe(senderNdi, { seconds: 1 });
    return heard(p).every((h) => !h);
  }, { timeoutMs: 15000, what: "silence on every sender channel" });
});

test("a reload of the page gets the whole state again", async () => {
  await clickRow(page, SOURCES, PICTURES, "Video");
  await clickRow(page, SOURCES, STEREO, "CH 1", { ctrl: true });
  await clickRow(page, SENDERS, "VLTRN Sender 2", "Video");
  await clickRow(page, SENDERS, "VLTRN Sender 2", "CH 2", { ctrl: true });
  await link(page);
  const shown = { sources: await listed(page, SOURCES), senders: await listed(page, SENDERS),
                  connections: await connectionList(page) };
  // In the sender's order, whatever the order of the clicks.
  assert.deepEqual(shown.connections, [
    `${STEREO}/CH 1>VLTRN Sender 2/CH 2`,
    `${PICTURES}/Video>VLTRN Sender 2/Video`,
  ]);

  await page.reload();
  await app.whileRunning(page.waitForFunction(
    (n) => window.routingPage && document.getElementById("mainLoader").classList.contains("hidden") &&
           document.getElementById("connectedSenders").children.length === n,
    { timeout: 15000 }, shown.connections.length));
  assert.deepEqual({ sources: await listed(page, SOURCES), senders: await listed(page, SENDERS),
                     connections: await connectionList(page) }, shown);
  assert.ok(!(await isShown(page, "mainOverlay")));
  assert.equal(await page.title(), "Orvandel");
});

// A link asked for through the page's own path from a click (the selection as it would be), so
// that what the lists cannot offer (an own sender, a channel past the end) can be asked for.
async function linkAsClicked(source, sourceChannel, sender, senderChannel) {
  await page.evaluate(async (...args) => { await requestLink(...args); }, source, sourceChannel, sender, senderChannel);
  await settled(page);
}

test("a refused link draws nothing, marks nothing and says why", async () => {
  const own = fullSourceName("VLTRN Sender 3");
  const cases = [
    [[own, 1, SENDER, 1], `Cannot route from "${own}": it is one of this application's own senders`],
    [[STEREO, 1, SENDER, 9], `Sender "${SENDER}" has no channel 9`],
    [[own, VIDEO, SENDER, VIDEO], `Cannot take video from "${own}": it is one of this application's own senders`],
  ];
  const before = await connectionList(page);
  for (const [args, why] of cases) {
    await linkAsClicked(...args);
    assert.ok(await isShown(page, "errorMsgPopup"), args.join());
    assert.equal(await text(page, "errorMsgPopupText"), why);
    assert.deepEqual(await connectionList(page), before, "nothing drawn");
    assert.equal(await page.$$eval(".pending", (rows) => rows.length), 0, "no mark left");
    await page.click("#errorMsgPopupCloseButton");
  }
  assert.match(app.output, /Connection refused: cannot route from ".*VLTRN Sender 3\)"/);
});

test("a link is drawn once in force, its sender channel marked pending until then", async () => {
  await page.evaluate((sender) => {
    const seen = (window.__linkSeen = { pending: false, drawnAt: null, result: null });
    const drawn = () => [...document.querySelectorAll("#connectedSenders .connection-item")].some(
      (row) => row.querySelector(".connection-name").textContent === sender &&
               row.querySelector(".connection-channel").textContent === "CH 3");
    window.__linkObserver = new MutationObserver(() => {
      seen.pending ||= document.querySelector("#availableSendersList .tree-view-leaf-item.pending") !== null;
      if (seen.drawnAt === null && drawn())
        seen.drawnAt = state.revision;
    });
    window.__linkObserver.observe(document.body, { subtree: true, childList: true, attributes: true });
    const original = window.routingPage.link;
    window.routingPage.link = (...args) => {
      const done = args.pop();
      return original.call(window.routingPage, ...args, (result) => { seen.result = result; done(result); });
    };
  }, SENDER);
  await clickRow(page, SOURCES, STEREO, "CH 2");
  await clickRow(page, SENDERS, SENDER, "CH 3");
  await link(page);
  const seen = await page.evaluate(() => {
    window.__linkObserver.disconnect();
    return window.__linkSeen;
  });
  assert.ok(seen.result.ok, JSON.stringify(seen.result));
  assert.ok(seen.pending, "the sender channel was marked while the link was on its way");
  assert.ok(seen.drawnAt >= seen.result.revision, JSON.stringify(seen));
  assert.equal(await page.$$eval(".pending", (rows) => rows.length), 0);
  assert.ok((await connectionList(page)).includes(`${STEREO}/CH 2>${SENDER}/CH 3`));
  await trash(page, (await connectionList(page)).indexOf(`${STEREO}/CH 2>${SENDER}/CH 3`));
});
