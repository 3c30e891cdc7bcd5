// The router-mixer on the real page in the real window: Shift+Link sums an input onto a fed
// channel, a gain typed and a polarity switched are heard on the sender through real NDI, a fader
// dragged and a mute pressed are drawn once in force, labels typed in place stay text and show
// where they feed, a change made through the JSON API touches only its rows, and listening
// without a sound card is refused and said.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";

import { binDir, eventually, freePort, fullSourceName, startApp } from "./harness.mjs";
import {
  SENDERS, SOURCES, clickRow, connectionList, expand, isShown, link, senderOnNetwork, settled, text,
  waitForEntry, waitForQuietSources,
} from "./page-driver.mjs";

// Two channels of one sine, sample for sample alike: summed they are 6 dB louder, summed with
// one inverted they cancel.
const TWIN = fullSourceName("Twin Tone");
const SENDER = "VLTRN Sender 1";
const TONE_DBFS = -20;

let sandbox;
let app;
let page;
let senderNdi;
let port;
let token;

function api(method, requestPath, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const headers = { Authorization: `Bearer ${token}` };
    if (data)
      Object.assign(headers, { "Content-Type": "application/json", "Content-Length": data.length });
    const req = http.request({ host: "127.0.0.1", port, method, path: requestPath, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString() || "{}") }));
    });
    req.on("error", reject);
    req.end(data ?? undefined);
  });
}

// Sender channel 1's level on the network (RMS, dBFS) once it has settled within a dB.
async function levelOnSender(what, accept) {
  const probe = await eventually(async () => {
    const p = await sandbox.probe(senderNdi, { seconds: 1 });
    const level = p.audio?.channel?.[0]?.rms_dbfs;
    return typeof level === "number" && accept(level) ? p : null;
  }, { timeoutMs: 20000, what });
  return probe.audio.channel[0].rms_dbfs;
}

// The inputs as drawn: "source/CH n>sender/CH m" with the gain field's text, the polarity
// switch and the sum badge of each row.
async function inputsDrawn() {
  return page.evaluate(() => {
    const halves = ["connectedSources", "connectedSenders"].map((id) => [...document.getElementById(id).children]);
    return halves[0].map((sourceRow, k) => ({
      route: `${sourceRow.querySelector(".connection-name").textContent}/` +
             `${sourceRow.querySelector(".connection-channel").textContent}>` +
             `${halves[1][k].querySelector(".connection-name").textContent}/` +
             `${halves[1][k].querySelector(".connection-channel").textContent}`,
      gain: sourceRow.querySelector(".gain-field")?.value ?? null,
      inverted: sourceRow.querySelector(".polarity-button")?.getAttribute("aria-pressed") === "true",
      sum: halves[1][k].querySelector(".sum-badge:not(.hidden)")?.textContent ?? "",
    }));
  });
}

// A control of one channel row of an entry (opened first): the element matching selector.
async function rowControl(list, name, rowText, selector) {
  const item = await expand(page, list, name);
  const handle = await item.evaluateHandle((root, wanted, sel) => {
    const row = [...root.querySelectorAll(".tree-view-leaf-item")].find((r) => r.textContent === wanted);
    return row ? row.querySelector(sel) : null;
  }, rowText, selector);
  const element = handle.asElement();
  if (!element)
    throw new Error(`no ${selector} in the row ${rowText} of ${name}`);
  return element;
}

// A click without a drag puts the caret in a gain field and selects what it holds; typed, then
// Enter asks for it.
async function typeInto(field, typed) {
  await field.click();
  await page.keyboard.type(typed);
  await page.keyboard.press("Enter");
  await settled(page);
}

// A label field opens for typing on a double click: its text selected, typed over, Enter asks.
async function labelInto(field, typed) {
  await field.click({ count: 2 });
  await page.keyboard.type(typed);
  await page.keyboard.press("Enter");
  await settled(page);
}

// What the page was last told of a sender channel (from 1) in force.
async function inForce(sender, channel) {
  return page.evaluate((name, k) => state.senders.get(name).channels[k - 1], sender, channel);
}

before(async () => {
  port = await freePort();
  ({ sandbox, app, page } = await startApp({ args: ["--listen", `127.0.0.1:${port}`] }));
  token = execFileSync(path.join(binDir, "veltrane"), ["--show-token"], { env: sandbox.env(), encoding: "utf8" })
    .trim().split("\n").at(-1);
  await sandbox.startTone(["--name", "Twin Tone", "--channels", "2", "--freq", "600,600", "--level",
                           String(TONE_DBFS)]);
  senderNdi = await senderOnNetwork(sandbox, SENDER);
  await waitForEntry(page, SOURCES, TWIN);
  await waitForQuietSources(page);
});

after(async () => {
  await sandbox?.close();
});

test("Shift+Link sums onto a fed channel, and a polarity switched on one of two equal inputs cancels them", async () => {
  await clickRow(page, SOURCES, TWIN, "CH 1");
  await clickRow(page, SENDERS, SENDER, "CH 1");
  await link(page);
  const single = await levelOnSender("the tone on sender channel 1", (db) => db > -40);

  // Without Shift the fed channel is left as it is.
  await clickRow(page, SOURCES, TWIN, "CH 2");
  await clickRow(page, SENDERS, SENDER, "CH 1");
  await link(page);
  assert.equal(await text(page, "errorMsgPopupText"), "Sender channel already in use");
  await page.click("#errorMsgPopupCloseButton");
  assert.deepEqual(await connectionList(page), [`${TWIN}/CH 1>${SENDER}/CH 1`]);

  await clickRow(page, SOURCES, TWIN, "CH 2");
  await clickRow(page, SENDERS, SENDER, "CH 1");
  await page.keyboard.down("Shift");
  try {
    await page.click("#linkButton");
  } finally {
    await page.keyboard.up("Shift");
  }
  await settled(page);
  assert.deepEqual(await inputsDrawn(), [
    { route: `${TWIN}/CH 1>${SENDER}/CH 1`, gain: "0.0 dB", inverted: false, sum: "\u03a3 2" },
    { route: `${TWIN}/CH 2>${SENDER}/CH 1`, gain: "0.0 dB", inverted: false, sum: "\u03a3 2" },
  ]);
  const summed = await levelOnSender("the two inputs summed", (db) => db > single + 5);
  assert.ok(Math.abs(summed - single - 6.02) < 0.5, `summed ${summed} dBFS, one input ${single} dBFS`);

  const polarity = (await page.$$("#connectedSources .polarity-button"))[1];
  await polarity.click();
  await settled(page);
  assert.deepEqual((await inputsDrawn()).map((i) => i.inverted), [false, true]);
  await levelOnSender("the inputs cancelling", (db) => db < -60);

  await polarity.click();
  await settled(page);
  assert.deepEqual((await inputsDrawn()).map((i) => i.inverted), [false, false]);
  await levelOnSender("the sum back", (db) => db > single + 5);
});

test("a gain typed into an input's field is drawn once in force and heard 6 dB down", async () => {
  // One input again: the second one out by its own trash button.
  await (await page.$$("#connectedSenders .connection-item-trash-button"))[1].click();
  await settled(page);
  const single = await levelOnSender("one input", (db) => db > -40 && db < -20);
  const gain = (await page.$$("#connectedSources .gain-field"))[0];
  await typeInto(gain, "-6");
  assert.equal((await inputsDrawn())[0].gain, "\u22126.0 dB");
  assert.equal((await inForce(SENDER, 1)).inputs[0].gainDb, -6);
  const down = await levelOnSender("the input 6 dB down", (db) => db < single - 4);
  assert.ok(Math.abs(single - down - 6) < 0.3, `${single} dBFS, then ${down} dBFS`);

  // What is no gain is said, and nothing is asked.
  await typeInto(gain, "loud");
  assert.ok(await isShown(page, "errorMsgPopup"));
  await page.click("#errorMsgPopupCloseButton");
  assert.equal((await inputsDrawn())[0].gain, "\u22126.0 dB");
  await typeInto(gain, "0");
  assert.equal((await inputsDrawn())[0].gain, "0.0 dB");
});

test("a fader dragged up follows the hand and ends in force; a mute is visibly on, silent, then off", async () => {
  const fader = await rowControl(SENDERS, SENDER, "CH 1", ".fader-field");
  assert.equal(await fader.evaluate((f) => f.value), "0.0 dB");
  const box = await fader.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  // Up by 8 px, Shift held: 0.1 dB a pixel.
  await page.keyboard.down("Shift");
  for (let dy = 1; dy <= 8; ++dy)
    await page.mouse.move(x, y - dy);
  await page.keyboard.up("Shift");
  await page.mouse.up();
  await settled(page);
  assert.equal(await fader.evaluate((f) => f.value), "+0.8 dB");
  assert.equal((await inForce(SENDER, 1)).faderDb, 0.8);

  const mute = await rowControl(SENDERS, SENDER, "CH 1", ".mute-button");
  await mute.click();
  await settled(page);
  assert.equal(await mute.evaluate((b) => b.getAttribute("aria-pressed")), "true");
  assert.ok(await mute.evaluate((b) => b.classList.contains("on")));
  assert.equal((await inForce(SENDER, 1)).muted, true);
  await levelOnSender("the muted channel silent", (db) => db < -90);
  // A click on the mute selects nothing.
  assert.equal(await page.$$eval(".selected", (rows) => rows.length), 0);
  await mute.click();
  await settled(page);
  assert.equal(await mute.evaluate((b) => b.getAttribute("aria-pressed")), "false");
  await levelOnSender("the channel back", (db) => db > -40);
});

test("labels are typed in place, stay text, and a sender channel without one shows what feeds it", async () => {
  const hostile = "<img src=x onerror=alert(1)>";
  const sourceLabel = await rowControl(SOURCES, TWIN, "CH 1", ".label-field");
  await labelInto(sourceLabel, hostile);
  assert.equal(await sourceLabel.evaluate((f) => f.value), hostile);
  const senderLabel = await rowControl(SENDERS, SENDER, "CH 1", ".label-field");
  assert.deepEqual(await senderLabel.evaluate((f) => [f.value, f.placeholder]), ["", hostile]);
  assert.equal(await page.$$eval("img", (images) => images.map((i) => i.alt).join()), "Tolvex Logo");
  // The row still reads as its channel.
  assert.equal(await senderLabel.evaluate((f) => f.closest("li").textContent), "CH 1");

  // Selected, F2 opens it as a double click does.
  await clickRow(page, SENDERS, SENDER, "CH 1");
  await page.keyboard.press("F2");
  assert.ok(await senderLabel.evaluate((f) => document.activeElement === f && !f.readOnly));
  await page.keyboard.type("Presenter");
  await page.keyboard.press("Enter");
  await settled(page);
  assert.deepEqual(await senderLabel.evaluate((f) => [f.value, f.placeholder]), ["Presenter", ""]);
  const listed = await api("GET", "/api/v1/senders");
  const strip = listed.body.senders.find((s) => s.name === SENDER).channelStrips[0];
  assert.deepEqual([strip.label, strip.shownLabel], ["Presenter", "Presenter"]);

  // Cleared, it shows the source's again; a label past the limit is refused and said.
  await senderLabel.click({ count: 2 });
  await page.keyboard.press("Backspace");
  await page.keyboard.press("Enter");
  await settled(page);
  assert.deepEqual(await senderLabel.evaluate((f) => [f.value, f.placeholder]), ["", hostile]);
  const refused = await page.evaluate(() => new Promise((resolve) =>
    window.routingPage.setSenderChannelLabel("VLTRN Sender 1", 1, "x".repeat(65), resolve)));
  assert.equal(refused.ok, false);
  assert.ok(refused.reason.length > 0);
});

test("a change made through the JSON API redraws only its rows: what is open, selected and filtered stays", async () => {
  await expand(page, SENDERS, SENDER);
  await clickRow(page, SENDERS, SENDER, "CH 2");
  await page.type("#filterInputs", "Twin");
  await page.evaluate(() => {
    document.getElementById("availableSendersList").querySelectorAll(".tree-view-leaf-item")
      .forEach((row) => { row.__kept = true; });
  });
  const answer = await api("PATCH", `/api/v1/senders/${encodeURIComponent(SENDER)}/channels/1`,
                           { faderDb: -10, muted: true });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  const fader = await rowControl(SENDERS, SENDER, "CH 1", ".fader-field");
  await eventually(async () => (await fader.evaluate((f) => f.value)) === "\u221210.0 dB", { what: "the fader" });
  const mute = await rowControl(SENDERS, SENDER, "CH 1", ".mute-button");
  assert.equal(await mute.evaluate((b) => b.getAttribute("aria-pressed")), "true");
  assert.deepEqual(await page.evaluate(() => ({
    kept: [...document.getElementById("availableSendersList").querySelectorAll(".tree-view-leaf-item")]
      .every((row) => row.__kept === true),
    selected: [...document.querySelectorAll(".selected")].map((row) => row.textContent),
    filter: document.getElementById("filterInputs").value,
  })), { kept: true, selected: ["CH 2"], filter: "Twin" });

  // A gain changed elsewhere moves that input's field only.
  const gain = await api("PATCH", "/api/v1/crosspoints", {
    senderName: SENDER, senderChannel: 1, sourceName: TWIN, sourceChannel: 1, gainDb: "off" });
  assert.equal(gain.status, 200, JSON.stringify(gain.body));
  await eventually(async () => (await inputsDrawn())[0].gain === "off", { what: "the gain off" });
  await api("PATCH", `/api/v1/senders/${encodeURIComponent(SENDER)}/channels/1`, { faderDb: 0, muted: false });
  await page.click("#filterInputs", { clickCount: 3 });
  await page.keyboard.press("Backspace");
});

test("listen asked without a sound card is refused and said; what is listened to is lit wherever it is drawn", async () => {
  const listen = await rowControl(SOURCES, TWIN, "CH 1", ".listen-button");
  await listen.click();
  await settled(page);
  assert.ok(await isShown(page, "errorMsgPopup"));
  assert.match(await text(page, "errorMsgPopupText"), /sound card/i);
  await page.click("#errorMsgPopupCloseButton");
  assert.equal(await listen.evaluate((b) => b.classList.contains("on")), false);
  assert.equal((await api("GET", "/api/v1/listen")).body.listen, null);

  // What a machine with a sound card would tell every page: the page lights that channel's key
  // alone and says what plays at its foot.
  await page.evaluate((name) => onRoutingUpdated(JSON.stringify({
    revision: state.revision, listen: { kind: "source", name, channel: 0 } })), TWIN);
  assert.equal(await listen.evaluate((b) => b.getAttribute("aria-pressed")), "true");
  assert.equal(await page.$$eval(".listen-button.on", (keys) => keys.length), 1);
  assert.equal(await text(page, "listenStatus"), `Listening: ${TWIN} CH 1`);
  await page.evaluate(() => onRoutingUpdated(JSON.stringify({ revision: state.revision, listen: null })));
  assert.equal(await page.$$eval(".listen-button.on", (keys) => keys.length), 0);
  assert.ok(!(await isShown(page, "listenStatus")));
});
