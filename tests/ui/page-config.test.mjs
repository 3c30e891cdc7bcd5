// Saving and loading the routing from the page in the real window, through the application's own
// file dialogs (typed into with xdotool, as a user would).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { eventually, fullSourceName, startApp } from "./harness.mjs";
import {
  SENDERS, SOURCES, bridgeCalls, clickIntoFileDialog, clickRow, connectionList, delayOf, heard, isShown,
  link, listed, openDelay, pressButton, recordBridgeCalls, senderOnNetwork, settled, text, waitForEntry,
  waitForQuietSources,
} from "./page-driver.mjs";

const STEREO = fullSourceName("Stereo Tone");
const SENDER = "VLTRN Sender 1";

let sandbox;
let app;
let page;

before(async () => {
  ({ sandbox, app, page } = await startApp());
  await sandbox.startTone(["--name", "Stereo Tone", "--channels", "2", "--freq", "500,700", "--video", "160x90"]);
  await waitForEntry(page, SOURCES, STEREO);
  await waitForQuietSources(page);
});

after(async () => {
  await sandbox?.close();
});

// The sender's routing as a mapping file holds it: channel → "source/channel", video and delay.
function routingIn(file, sender) {
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  const entry = doc.senderChannelMappings.find((s) => s.senderName === sender);
  return {
    channels: (entry.senderChannelMappings ?? []).map((m) => (m.sourceChannel ? `${m.sourceName}/${m.sourceChannel}` : "")),
    video: entry.videoSource,
    delay: doc.senderDelayMappings.find((d) => d.senderName === sender).delay,
  };
}

async function linkStereoToSender() {
  await clickRow(page, SOURCES, STEREO, "CH 2");
  await clickRow(page, SOURCES, STEREO, "Video", { ctrl: true });
  await clickRow(page, SENDERS, SENDER, "CH 1");
  await clickRow(page, SENDERS, SENDER, "Video", { ctrl: true });
  await link(page);
}

let delayMs;
const routed = [`${STEREO}/CH 2>${SENDER}/CH 1`, `${STEREO}/Video>${SENDER}/Video`];

test("Save Config shows Configuration Saved and writes the routing to the mapping file", async () => {
  await linkStereoToSender();
  assert.deepEqual(await connectionList(page), routed);
  const slider = await openDelay(page, SENDER);
  const box = await slider.boundingBox();
  await page.mouse.click(box.x + box.width * 0.62, box.y + box.height / 2);
  await settled(page);
  delayMs = Number((await delayOf(page, SENDER)).value);
  assert.ok(delayMs > 0, `slider at ${delayMs} after a click at ${JSON.stringify(box)}`);

  await recordBridgeCalls(page);
  await page.click("#saveConfigButton");
  await eventually(() => isShown(page, "savedMsgPopup"));
  assert.ok(await isShown(page, "mainOverlay"));
  assert.equal(await page.$eval("#savedMsgPopup .popup-heading", (h) => h.textContent), "Configuration Saved");
  assert.equal(await page.$eval("#savedMsgPopup .popup-text", (p) => p.textContent), "");
  assert.deepEqual(await bridgeCalls(page), [["save"]]);
  await eventually(() => {
    try {
      const saved = routingIn(sandbox.mappingFile, SENDER);
      return saved.channels[0] === `${STEREO}/2` && saved.video === STEREO ? saved : null;
    } catch {
      return null;
    }
  }, { what: "the mapping file with the new route" });
  assert.deepEqual(routingIn(sandbox.mappingFile, SENDER),
                   { channels: [`${STEREO}/2`, "", "", ""], video: STEREO, delay: delayMs });
  await page.click("#savedMsgPopupCloseButton");
  assert.ok(!(await isShown(page, "savedMsgPopup")));
  assert.ok(!(await isShown(page, "mainOverlay")));
});

test("Save Config As writes where the dialog says; Load Config brings routes and delays back", async () => {
  const file = path.join(sandbox.root, "studio.vltrnc");
  await clickIntoFileDialog(page, sandbox, "#saveConfigAsButton", file);
  await eventually(() => fs.existsSync(file), { what: "the file saved as" });
  assert.deepEqual(routingIn(file, SENDER), { channels: [`${STEREO}/2`, "", "", ""], video: STEREO, delay: delayMs });
  assert.ok(!(await isShown(page, "savedMsgPopup")), "no popup after Save Config As");

  await page.click("#removeAllButton");
  await settled(page);
  await pressButton(page, SENDERS, SENDER, "0 ms");
  assert.deepEqual(await connectionList(page), []);

  // A cancelled dialog changes nothing.
  await clickIntoFileDialog(page, sandbox, "#loadConfigButton", null);
  assert.deepEqual(await connectionList(page), []);
  await clickIntoFileDialog(page, sandbox, "#loadConfigButton", file);
  await app.whileRunning(page.waitForFunction((n) => document.getElementById("connectedSenders").children.length === n,
                                              { timeout: 15000 }, routed.length));
  assert.deepEqual(await connectionList(page), routed);
  // The saved delay comes once the engine applies it, after the page has drawn the senders.
  await eventually(async () => (await delayOf(page, SENDER)).label === `Delay: ${delayMs} ms`,
                   { timeoutMs: 15000, what: "the restored delay on the page" });
  assert.equal((await delayOf(page, SENDER)).value, String(delayMs));

  await eventually(async () => {
    const ndi = await senderOnNetwork(sandbox, SENDER);
    const probe = await sandbox.probe(ndi, { seconds: 1.5 });
    return heard(probe)[0] && Math.abs(probe.audio.channel[0].freq_hz - 700) < 21 && probe.video.frames > 0;
  }, { timeoutMs: 30000, what: "the restored route on the network" });
});

test("a loaded delay beyond the slider's end puts the slider at that end and the label at the value", async () => {
  const file = path.join(sandbox.root, "far.vltrnc");
  const mappings = (name, n) => ({
    senderChannelMappings: Array.from({ length: n }, () => ({ sourceChannel: 0, sourceName: "" })),
    senderName: name,
    videoSource: "",
  });
  fs.writeFileSync(file, JSON.stringify({
    senderChannelMappings: [mappings(SENDER, 4), mappings("Far", 2)],
    senderDelayMappings: [{ delay: 2500, senderName: SENDER }, { delay: -2600, senderName: "Far" }],
  }, null, 4));
  await clickIntoFileDialog(page, sandbox, "#loadConfigButton", file);
  await waitForEntry(page, SENDERS, "Far");
  assert.deepEqual((await listed(page, SENDERS)).map((e) => e.name), ["Far", SENDER]);
  await eventually(async () => (await delayOf(page, "Far")).label === "Delay: -2600 ms",
                   { timeoutMs: 15000, what: "the loaded delays on the page" });
  assert.deepEqual(await delayOf(page, SENDER), { label: "Delay: 2500 ms", value: "2000" });
  assert.deepEqual(await delayOf(page, "Far"), { label: "Delay: -2600 ms", value: "-2000" });
  assert.equal(await text(page, "errorMsgPopupText"), "");
});
