// Drives the routing page as a user would (mouse clicks, Ctrl-clicks, typing) and reads back what
// it shows. Names are passed into the page as arguments, never pasted into selectors or scripts.
import { eventually, fullSourceName } from "./harness.mjs";

export const SOURCES = "availableSourcesList";
export const SENDERS = "availableSendersList";

// The page object's operations the page calls; recordBridgeCalls wraps them so a test sees every
// call in order.
const SLOTS = ["link", "unlink", "linkVideo", "unlinkVideo", "unlinkAll", "setDelay", "addSender",
               "removeSender", "uiReady", "load", "save", "saveAs", "addInput", "setGain", "setPolarity",
               "setFader", "setMute", "setSenderChannelLabel", "setSourceChannelLabel", "listen",
               "stopListening"];

// From now on (until the page reloads) every call of the page object is recorded and still made.
// Clears the record.
export async function recordBridgeCalls(page) {
  await page.evaluate((slots) => {
    if (window.__bridgeCalls) {
      window.__bridgeCalls.length = 0;
      return;
    }
    const calls = (window.__bridgeCalls = []);
    const object = window.routingPage;
    for (const slot of slots) {
      const original = object[slot];
      object[slot] = (...args) => {
        // The last argument is the channel's callback for the result, not the page's.
        calls.push([slot, ...args.filter((a) => typeof a !== "function")]);
        return original.apply(object, args);
      };
    }
  }, SLOTS);
}

// Waits until every call the page made has come back and what it asked for is in force (or was
// refused): the page draws nothing before, so a test reads what it shows only then.
export async function settled(page, { timeout = 10000 } = {}) {
  await page.waitForFunction(() => state.asking === 0 && state.awaiting.length === 0 && state.pendingRows.size === 0,
                             { timeout, polling: 10 });
}

// Presses Link and waits for what it asked to be drawn.
export async function link(page) {
  await page.click("#linkButton");
  await settled(page);
}

export async function bridgeCalls(page) {
  return page.evaluate(() => window.__bridgeCalls.map((call) => [...call]));
}

// The list entry (li) of a source or sender named name.
export async function entry(page, list, name) {
  const handle = await page.evaluateHandle((listId, wanted) => {
    for (const item of document.getElementById(listId).children) {
      if (item.querySelector(".available-ndi-name")?.textContent === wanted)
        return item;
    }
    return null;
  }, list, name);
  const element = handle.asElement();
  if (!element)
    throw new Error(`no entry named ${JSON.stringify(name)} in ${list}`);
  return element;
}

export async function waitForEntry(page, list, name, { timeout = 20000 } = {}) {
  await page.waitForFunction((listId, wanted) =>
    [...document.getElementById(listId).children].some(
      (item) => item.querySelector(".available-ndi-name")?.textContent === wanted),
  { timeout, polling: 100 }, list, name);
}

// Waits until no routing document has changed the sources for quietMs: the lists are still while
// a test reads them.
export async function waitForQuietSources(page, { quietMs = 2500, timeout = 30000 } = {}) {
  await page.evaluate(() => {
    if (window.__sourcesChangedAt !== undefined)
      return;
    window.__sourcesChangedAt = performance.now();
    window.routingPage.routingUpdated.connect((text) => {
      const doc = JSON.parse(text);
      if (Object.keys(doc.sources ?? {}).length > 0 || (doc.sourcesRemoved ?? []).length > 0)
        window.__sourcesChangedAt = performance.now();
    });
  });
  await page.waitForFunction((quiet) => performance.now() - window.__sourcesChangedAt > quiet,
                             { timeout, polling: 100 }, quietMs);
}

// Clicks an element that makes the application open a modal file dialog, answers the dialog
// (a path, or null to cancel; it returns once the dialog is gone) and waits for the click to
// finish: while the dialog is open the web engine acknowledges no input.
export async function clickIntoFileDialog(page, sandbox, selector, filePath) {
  const clicking = page.click(selector);
  clicking.catch(() => {});
  await sandbox.answerFileDialog(filePath);
  await clicking;
}

// Names and row texts of a list, as drawn: [{name, rows: ["CH 1", ..., "Video"], hidden}].
export async function listed(page, list) {
  return page.evaluate((listId) => [...document.getElementById(listId).children].map((item) => ({
    name: item.querySelector(".available-ndi-name").textContent,
    rows: [...item.querySelectorAll(".tree-view-leaf-item")].map((row) => row.textContent),
    hidden: item.classList.contains("hidden"),
  })), list);
}

// Opens the entry's body with a click on its name, unless it is open already.
export async function expand(page, list, name) {
  const item = await entry(page, list, name);
  const open = await item.$eval(".nested", (body) => body.classList.contains("active"));
  if (!open)
    await (await item.$(".available-ndi-name")).click();
  return item;
}

async function findIn(item, selector, text) {
  const handle = await item.evaluateHandle((root, sel, wanted) =>
    [...root.querySelectorAll(sel)].find((node) => node.textContent === wanted) ?? null, selector, text);
  const element = handle.asElement();
  if (!element)
    throw new Error(`no ${selector} reading ${JSON.stringify(text)}`);
  return element;
}

// Clicks the channel row ("CH 2" or "Video") of an entry, with Ctrl held when ctrl is true.
export async function clickRow(page, list, name, rowText, { ctrl = false } = {}) {
  const item = await expand(page, list, name);
  const row = await findIn(item, ".tree-view-leaf-item", rowText);
  if (ctrl)
    await page.keyboard.down("Control");
  try {
    await row.click();
  } finally {
    if (ctrl)
      await page.keyboard.up("Control");
  }
}

export async function pressButton(page, list, name, label) {
  const item = await expand(page, list, name);
  await (await findIn(item, "button", label)).click();
  await settled(page);
}

export async function selectAll(page, list, name) {
  await pressButton(page, list, name, "Select All");
}

// The highlighted rows of a list, as "entry name/row text".
export async function highlighted(page, list) {
  return page.evaluate((listId) => [...document.getElementById(listId).querySelectorAll(".selected")].map(
    (row) => `${row.closest(".tree-view-item").querySelector(".available-ndi-name").textContent}/${row.textContent}`),
  list);
}

// The connections as drawn, row for row: both halves' texts and whether the row is hidden.
export async function connections(page) {
  return page.evaluate(() => {
    const halves = ["connectedSources", "connectedSenders"].map((id) => [...document.getElementById(id).children]);
    return halves[0].map((sourceRow, k) => {
      const senderRow = halves[1][k];
      const text = (row, cls) => row.querySelector(`.${cls}`).textContent;
      return {
        source: text(sourceRow, "connection-name"),
        sourceChannel: text(sourceRow, "connection-channel"),
        sender: text(senderRow, "connection-name"),
        senderChannel: text(senderRow, "connection-channel"),
        hidden: sourceRow.classList.contains("hidden") || senderRow.classList.contains("hidden"),
      };
    });
  });
}

// Short form of connections(): "source/channel>sender/channel".
export async function connectionList(page, { visibleOnly = false } = {}) {
  return (await connections(page))
    .filter((c) => !visibleOnly || !c.hidden)
    .map((c) => `${c.source}/${c.sourceChannel}>${c.sender}/${c.senderChannel}`);
}

// Presses the trash button of the k-th connection (from 0).
export async function trash(page, k) {
  const buttons = await page.$$("#connectedSenders .connection-item-trash-button");
  await buttons[k].click();
  await settled(page);
}

// Opens the add-sender popup (unless a refusal left it open), types name and count into emptied
// fields and confirms.
export async function addSender(page, name, count) {
  if (!(await isShown(page, "addSenderPopup")))
    await page.click("#addSenderButton");
  for (const [id, text] of [["senderNameTextInput", name], ["senderChannelsTextInput", count]]) {
    await page.click(`#${id}`, { clickCount: 3 });
    await page.keyboard.press("Backspace");
    if (text !== "")
      await page.keyboard.type(text);
  }
  await page.click("#addSenderPopupButton");
  await settled(page);
}

export async function isShown(page, id) {
  return page.evaluate((elementId) => {
    const element = document.getElementById(elementId);
    return !element.classList.contains("hidden") && element.getClientRects().length > 0;
  }, id);
}

export async function text(page, id) {
  return page.evaluate((elementId) => document.getElementById(elementId).textContent, id);
}

// The delay control of a sender: its label text and slider value.
export async function delayOf(page, sender) {
  const item = await entry(page, SENDERS, sender);
  return item.evaluate((node) => ({
    label: node.querySelector(".delay-label")?.textContent ?? null,
    value: node.querySelector(".delay-slider")?.value ?? null,
  }));
}

// Opens the sender's delay control (a click on "Audio Delay") and returns its slider.
export async function openDelay(page, sender) {
  const item = await expand(page, SENDERS, sender);
  const open = await item.$eval(".delay-container", (c) => c.classList.contains("open"));
  if (!open)
    await (await item.$(".delay-toggle")).click();
  return item.$(".delay-slider");
}

// For each channel of a probe's report: whether something above the threshold is heard there.
export function heard(probe, thresholdDbfs = -60) {
  return (probe.audio?.channel ?? []).map((c) => c.rms_dbfs > thresholdDbfs);
}

// The full name of one of the application's senders, once it is announced on the network.
export async function senderOnNetwork(sandbox, name) {
  const full = fullSourceName(name);
  return eventually(() => sandbox.listSources().includes(full) && full,
                    { timeoutMs: 15000, what: `the sender ${name} on the network` });
}

// The meters of an entry's channel rows as drawn: [{row: "CH 1", level, hold, clip}], level and
// hold in dBFS, null where the row shows no meter.
export async function meters(page, list, name) {
  const item = await entry(page, list, name);
  return item.evaluate((node) => [...node.querySelectorAll(".tree-view-leaf-item.metered")].map((row) => ({
    row: row.textContent,
    level: row.dataset.level === undefined ? null : Number(row.dataset.level),
    hold: row.dataset.hold === undefined ? null : Number(row.dataset.hold),
    clip: row.dataset.clip === "1",
  })));
}

// The state a source entry shows ("receiving", "no audio", "lost"), "" for none, null when the
// source is not listed.
export async function health(page, name) {
  return page.evaluate((wanted) => {
    for (const item of document.getElementById("availableSourcesList").children) {
      if (item.querySelector(".available-ndi-name")?.textContent !== wanted)
        continue;
      const status = item.querySelector(".source-status");
      return status.classList.contains("off") ? "" : status.querySelector(".source-health").textContent;
    }
    return null;
  }, name);
}
