// The page's selection rules, how Link pairs what is selected, the filters, and where the page's
// font comes from, in the real window.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { fullSourceName, sleep, startApp } from "./harness.mjs";
import {
  SENDERS, SOURCES, bridgeCalls, clickRow, connectionList, expand, highlighted, isShown, link, listed,
  recordBridgeCalls, selectAll, settled, waitForEntry, waitForQuietSources,
} from "./page-driver.mjs";

const STEREO = fullSourceName("Stereo Tone");
const PICTURES = fullSourceName("Pictures Only");
const S1 = "VLTRN Sender 1";
const S2 = "VLTRN Sender 2";

let sandbox;
let page;

before(async () => {
  ({ sandbox, page } = await startApp());
  await sandbox.startTone(["--name", "Stereo Tone", "--channels", "2", "--video", "160x90"]);
  await sandbox.startTone(["--name", "Pictures Only", "--no-audio", "--video", "160x90"]);
  await waitForEntry(page, SOURCES, STEREO);
  await waitForEntry(page, SOURCES, PICTURES);
  await waitForQuietSources(page);
});

after(async () => {
  await sandbox?.close();
});

async function clearConnections() {
  await page.click("#removeAllButton");
  await settled(page);
  assert.deepEqual(await connectionList(page), []);
}

test("clicks, Ctrl-clicks and Select All decide the selection, and its order decides the pairs", async () => {
  await clickRow(page, SOURCES, STEREO, "CH 1");
  await clickRow(page, SOURCES, STEREO, "CH 2");
  assert.deepEqual(await highlighted(page, SOURCES), [`${STEREO}/CH 2`], "a plain click replaces the selection");
  await clickRow(page, SOURCES, STEREO, "Video", { ctrl: true });
  await clickRow(page, SOURCES, PICTURES, "Video", { ctrl: true });
  await clickRow(page, SOURCES, STEREO, "Video", { ctrl: true });
  // Highlights in list order: the sources are drawn in name order.
  assert.deepEqual(await highlighted(page, SOURCES), [`${PICTURES}/Video`, `${STEREO}/CH 2`],
                   "a Ctrl-click removes just that row");
  await clickRow(page, SOURCES, STEREO, "CH 2");
  assert.deepEqual(await highlighted(page, SOURCES), [], "a plain click on a highlighted row clears the side");

  await selectAll(page, SENDERS, S2);
  assert.deepEqual(await highlighted(page, SENDERS), [`${S2}/CH 1`, `${S2}/CH 2`, `${S2}/Video`]);
  await selectAll(page, SENDERS, S2);
  assert.deepEqual(await highlighted(page, SENDERS), []);
  await clickRow(page, SENDERS, S1, "CH 4");
  await selectAll(page, SENDERS, S2);
  assert.deepEqual(await highlighted(page, SENDERS), [`${S2}/CH 1`, `${S2}/CH 2`, `${S2}/Video`],
                   "Select All starts from an empty selection");
  await selectAll(page, SENDERS, S2);

  // Pairs go by selection order, not by row order.
  await clickRow(page, SOURCES, STEREO, "CH 1");
  await clickRow(page, SOURCES, STEREO, "CH 2", { ctrl: true });
  await clickRow(page, SENDERS, S1, "CH 3");
  await clickRow(page, SENDERS, S1, "CH 1", { ctrl: true });
  await clickRow(page, SENDERS, S1, "CH 2", { ctrl: true });
  await recordBridgeCalls(page);
  await link(page);
  // Drawn in the sender's channel order.
  assert.deepEqual(await connectionList(page), [`${STEREO}/CH 2>${S1}/CH 1`, `${STEREO}/CH 1>${S1}/CH 3`]);
  assert.deepEqual(await bridgeCalls(page), [
    ["link", STEREO, 0, S1, 2], ["link", STEREO, 1, S1, 0]]);
  assert.deepEqual([...await highlighted(page, SOURCES), ...await highlighted(page, SENDERS)], [],
                   "the unpaired third sender row is dropped too");

  // Nothing selected on one side: Link sends nothing.
  await clickRow(page, SENDERS, S1, "CH 4");
  await recordBridgeCalls(page);
  await link(page);
  assert.deepEqual(await bridgeCalls(page), []);
  await clearConnections();
});

test("Link pairs Video rows only with Video rows, one video source per sender", async () => {
  // Each case: rows selected on each side (with Ctrl after the first), the connections then drawn.
  const cases = [
    { what: "a source Video finds the first sender Video at or after its place",
      sources: [[STEREO, "Video"]], senders: [[S1, "CH 1"], [S2, "Video"]],
      drawn: [`${STEREO}/Video>${S2}/Video`] },
    { what: "a source Video with no sender Video links nothing",
      sources: [[STEREO, "Video"]], senders: [[S1, "CH 1"]], drawn: [] },
    { what: "a sender Video takes the first source Video at or after its place",
      sources: [[STEREO, "CH 1"], [PICTURES, "Video"]], senders: [[S1, "Video"], [S1, "CH 2"]],
      drawn: [`${PICTURES}/Video>${S1}/Video`] },
    { what: "a sender Video with no source Video links nothing",
      sources: [[STEREO, "CH 1"]], senders: [[S1, "Video"]], drawn: [] },
  ];
  for (const c of cases) {
    for (const [side, rows] of [[SOURCES, c.sources], [SENDERS, c.senders]]) {
      for (const [k, [name, row]] of rows.entries())
        await clickRow(page, side, name, row, { ctrl: k > 0 });
    }
    await link(page);
    assert.deepEqual(await connectionList(page), c.drawn, c.what);
    assert.ok(!(await isShown(page, "errorMsgPopup")), c.what);
    await clearConnections();
  }

  // A second video source for a sender that has one is not linked, and no error is shown.
  await clickRow(page, SOURCES, STEREO, "Video");
  await clickRow(page, SENDERS, S2, "Video");
  await link(page);
  await clickRow(page, SOURCES, PICTURES, "Video");
  await clickRow(page, SENDERS, S1, "CH 1");
  await clickRow(page, SENDERS, S2, "Video", { ctrl: true });
  await link(page);
  assert.deepEqual(await connectionList(page), [`${STEREO}/Video>${S2}/Video`]);
  assert.ok(!(await isShown(page, "errorMsgPopup")));
  await clearConnections();
});

test("a source that arrives keeps the selection, so Link then links what was selected", async () => {
  await clickRow(page, SOURCES, STEREO, "CH 1");
  await clickRow(page, SENDERS, S1, "CH 1");
  await sandbox.startTone(["--name", "Late Tone", "--channels", "1"]);
  await waitForEntry(page, SOURCES, fullSourceName("Late Tone"));
  assert.deepEqual(await highlighted(page, SOURCES), [`${STEREO}/CH 1`]);
  assert.deepEqual(await highlighted(page, SENDERS), [`${S1}/CH 1`]);
  await recordBridgeCalls(page);
  await link(page);
  assert.deepEqual(await bridgeCalls(page), [["link", STEREO, 0, S1, 0]]);
  assert.deepEqual(await connectionList(page), [`${STEREO}/CH 1>${S1}/CH 1`]);
  await clearConnections();
  await waitForQuietSources(page);
});

// Waits past the filters' typing pause.
const afterPause = () => sleep(900);

async function typeInto(id, textToType) {
  await page.click(`#${id}`, { clickCount: 3 });
  await page.keyboard.press("Backspace");
  await page.keyboard.type(textToType);
}

test("the inputs filter shows the entries whose visible text holds the query, in any case", async () => {
  const shown = async () => (await listed(page, SOURCES)).filter((e) => !e.hidden).map((e) => e.name);
  const all = (await listed(page, SOURCES)).map((e) => e.name);
  await typeInto("filterInputs", "sTeReO");
  await afterPause();
  assert.deepEqual(await shown(), [STEREO]);

  // Row texts count only while the entry is open.
  await expand(page, SOURCES, STEREO);
  await typeInto("filterInputs", "ch 2");
  await afterPause();
  assert.deepEqual(await shown(), [STEREO]);

  await typeInto("filterInputs", "x");
  await page.keyboard.press("Backspace");
  await afterPause();
  assert.deepEqual(await shown(), all);
});

test("the connection filters hide and show both halves of a connection", async () => {
  await clickRow(page, SOURCES, STEREO, "CH 1");
  await clickRow(page, SENDERS, S1, "CH 1");
  await link(page);
  await clickRow(page, SOURCES, PICTURES, "Video");
  await clickRow(page, SENDERS, S2, "Video");
  await link(page);
  const visible = () => connectionList(page, { visibleOnly: true });

  await typeInto("filterSources", "PICTURES");
  await afterPause();
  assert.deepEqual(await visible(), [`${PICTURES}/Video>${S2}/Video`]);
  const hiddenParts = await page.$$eval("#connectedSources .hidden, #connectedSenders .hidden", (n) => n.length);
  assert.ok(hiddenParts >= 2, "both rows of the other connection are hidden");

  // A connection drawn after the filter ran is filtered as the box says.
  await clickRow(page, SOURCES, STEREO, "CH 2");
  await clickRow(page, SENDERS, S1, "CH 2");
  await link(page);
  assert.deepEqual(await visible(), [`${PICTURES}/Video>${S2}/Video`]);

  // The source box is a search field: its own clear control empties it without filtering.
  const clear = await page.$eval("#filterSources", (box) => {
    const r = box.getBoundingClientRect();
    const style = getComputedStyle(box);
    return { x: r.right - parseFloat(style.paddingRight) - 6,
             y: r.top + parseFloat(style.paddingTop) + (r.height - parseFloat(style.paddingTop)) / 2 };
  });
  await page.mouse.move(clear.x, clear.y);
  await page.mouse.click(clear.x, clear.y);
  assert.equal(await page.$eval("#filterSources", (box) => box.value), "");
  await afterPause();
  assert.deepEqual(await visible(), [`${PICTURES}/Video>${S2}/Video`]);

  // With the source box empty the sender box's text is matched against the sender rows.
  await typeInto("filterDest", S1.toLowerCase());
  await afterPause();
  assert.deepEqual(await visible(), [`${STEREO}/CH 1>${S1}/CH 1`, `${STEREO}/CH 2>${S1}/CH 2`]);

  // One pause is shared by all three boxes: typing in another box within it runs only that box's
  // filter (the inputs filter below would otherwise hide every source).
  await typeInto("filterInputs", "no such source");
  await typeInto("filterDest", "video");
  await afterPause();
  assert.deepEqual(await visible(), [`${PICTURES}/Video>${S2}/Video`]);
  assert.ok((await listed(page, SOURCES)).every((e) => !e.hidden));
  await clearConnections();
});

test("the page's font is the bundle's own copy of Lato, and nothing comes from the network", async () => {
  const requested = [];
  const record = (request) => requested.push(request.url());
  page.on("request", record);
  await page.reload();
  await page.waitForFunction(() => document.getElementById("mainLoader").classList.contains("hidden"));
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return {
      faces: [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.style} ${f.status}`),
      body: getComputedStyle(document.body).fontFamily,
    };
  });
  page.off("request", record);
  assert.ok(fonts.faces.includes("Veltrane Lato 400 normal loaded"), JSON.stringify(fonts.faces));
  assert.ok(fonts.faces.includes("Veltrane Lato 700 normal loaded"), JSON.stringify(fonts.faces));
  assert.equal(fonts.body, '"Veltrane Lato", sans-serif');
  assert.deepEqual(requested.filter((url) => !url.startsWith("qrc:") && !url.startsWith("data:")), []);
  for (const file of ["qrc:/fonts/Lato-Regular.ttf", "qrc:/fonts/Lato-Bold.ttf", "qrc:/assets/background.jpg"])
    assert.ok(requested.includes(file), `${file} in ${JSON.stringify(requested)}`);
});

// Last: a source that left may still be reported for a while.
test("a source that arrives or leaves is drawn or dropped alone; the other entries are kept, in name order, open as they were", async () => {
  await expand(page, SOURCES, STEREO);
  // The entries' nodes, and every entry the list gets from now on.
  await page.evaluate(() => {
    const list = document.getElementById("availableSourcesList");
    window.__keptEntries = [...list.children];
    window.__drawnEntries = [];
    new MutationObserver((changes) => {
      for (const change of changes)
        for (const node of change.addedNodes)
          window.__drawnEntries.push(node.querySelector(".available-ndi-name").textContent);
    }).observe(list, { childList: true });
  });
  const kept = () => page.evaluate(() => window.__keptEntries.map((item) => ({
    name: item.querySelector(".available-ndi-name").textContent,
    listed: item.parentElement?.id === "availableSourcesList",
    open: item.querySelector(".nested").classList.contains("active"),
  })));
  const before = await kept();
  const brief = await sandbox.startTone(["--name", "Brief Tone", "--channels", "1"]);
  const BRIEF = fullSourceName("Brief Tone");
  await waitForEntry(page, SOURCES, BRIEF);
  const names = (await listed(page, SOURCES)).map((e) => e.name);
  assert.deepEqual(names, [...names].sort(), "name order");
  assert.deepEqual(await page.evaluate(() => window.__drawnEntries), [BRIEF], "only the new source is drawn");
  assert.deepEqual(await kept(), before, "the others are kept as they were, open or folded");

  brief.signal("SIGTERM");
  await page.waitForFunction((wanted) => ![...document.querySelectorAll("#availableSourcesList .available-ndi-name")]
    .some((name) => name.textContent === wanted), { timeout: 20000, polling: 100 }, BRIEF);
  assert.deepEqual(await page.evaluate(() => window.__drawnEntries), [BRIEF], "nothing drawn when a source leaves");
  assert.deepEqual(await kept(), before);
});
