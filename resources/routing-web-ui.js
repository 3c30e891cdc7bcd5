// The routing page's script: the routing in force (drawn from the application's documents),
// lists, selection, links, filters, popups and the calls to the page object. In the window the
// page object comes over the web engine's own transport; in a browser, over a WebSocket to the
// application that served the page, behind its access token (routing-browser.js). The mixer's
// fields and switches are routing-mixer.js's, the matrix view routing-matrix.js's.
"use strict";

// Names of sources come from the network and names of senders from users and mapping files:
// they only ever reach the document as text (textContent, DOM properties), never as markup, and
// are never pasted into a selector. Entries and rows are found through the maps below, keyed by
// name and channel.
//
// The page draws only what is in force: a click asks the page object, which answers with a
// result ({ok, revision} or {ok: false, reason}); what it asked for is drawn when a routing
// document of that revision or later comes, and until then the rows it touches are marked
// pending. A refusal draws nothing and says why. A document changes only the entries and rows it
// names, so what is open, selected, filtered or scrolled stays.
//
// The router-mixer: every connection is one input of its sender channel, with its gain and
// polarity; a sender channel sums its inputs, then its fader and mute. Link replaces what feeds a
// channel; Shift held while pressing Link adds to it instead. Labels and gains are typed into
// fields of their rows (an input's value is never part of a row's text, so rows read as their
// channel); a gain field is also dragged up and down.

const VIDEO = "Video";
const MONITOR = "Monitor";
const FILTER_PAUSE_MS = 500;
// Level meters: the scale, how long a peak is held, and the level that counts as a clip.
const METER_FLOOR_DB = -60;
const PEAK_HOLD_MS = 1500;
const CLIP_DB = -0.1;

const state = {
  page: null,                // the page object
  limits: { maxSenderChannels: 1024, maxSenderNameLength: 40, delaySliderMs: 2000, maxDelayMs: 10000,
            maxLabelLength: 64, gainMinDb: -96, gainMaxDb: 12 },
  // The routing in force, as the documents told it.
  revision: -1,
  // name -> {channels: [{inputs: [{source, channel, gainDb, inverted}], faderDb, muted, label,
  //          shownLabel}], video, delayMs, failure, monitor}; a gain is a number of dB or "off"
  senders: new Map(),
  sources: new Map(),        // name -> channel count (-1 while not known)
  sourceLabels: new Map(),   // name -> [label of each channel, "" where none]
  listen: null,              // what "Monitor" plays instead of its mix: {kind, name, channel} or null
  // What is drawn of it.
  selectedSources: [],       // {name, channel, row}, in the order of selection
  selectedSenders: [],
  sourceEntries: new Map(),  // name -> entry
  senderEntries: new Map(),
  // connection key -> {sourceName, sourceChannel, senderName, senderChannel, order, sourceRow, senderRow, ...}
  connections: new Map(),
  // Requests asked for and not yet in force: revision -> callbacks; rows marked pending, by key.
  awaiting: [],
  asking: 0,                 // calls whose result has not come back
  addingSender: false,       // the popup's sender is being asked for
  pendingRows: new Map(),    // key -> count of requests that mark it
  filterTimer: null,
  lastFilterBox: null,
  ready: false,
  sourceCounts: new Map(),   // name -> channel count last listed (a lost source is drawn with it)
  lostSources: new Set(),
};

const $ = (id) => document.getElementById(id);

// ---- small helpers ----------------------------------------------------------------------------

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className)
    node.className = className;
  if (text !== undefined)
    node.textContent = text;
  return node;
}

function icon(templateId) {
  return $(templateId).content.firstElementChild.cloneNode(true);
}

function channelText(channel) {
  return channel === VIDEO ? VIDEO : "CH " + channel;
}

// Keys of what is drawn: a sender channel (counted from 1, or "Video") and the connection into
// it are one key; an entry's row of either list is keyed by its side too.
function channelKey(senderName, channel) {
  return senderName + "\u0000" + channel;
}

function rowKey(side, name, channel) {
  return side + "\u0000" + name + "\u0000" + channel;
}

// One input of a sender channel (channels counted from 1).
function inputKey(senderName, channel, sourceName, sourceChannel) {
  return "input\u0000" + senderName + "\u0000" + channel + "\u0000" + sourceName + "\u0000" + sourceChannel;
}

function parseDocument(text, wantArray) {
  try {
    const doc = JSON.parse(text);
    if (wantArray ? Array.isArray(doc) : (doc !== null && typeof doc === "object" && !Array.isArray(doc)))
      return doc;
  } catch (e) {
    // fall through: a document that does not parse changes nothing
  }
  return null;
}

// The application's reasons as a sentence of the page.
function sentence(reason) {
  return reason.charAt(0).toUpperCase() + reason.slice(1);
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// ---- popups -----------------------------------------------------------------------------------

function showPopup(popup) {
  $("mainOverlay").classList.remove("hidden");
  popup.classList.remove("hidden");
}

function showError(message) {
  $("errorMsgPopupText").textContent = message;
  showPopup($("errorMsgPopup"));
}

function closeAllPopups() {
  $("addSenderPopup").classList.add("hidden");
  $("configPopup").classList.add("hidden");
  $("mainOverlay").classList.add("hidden");
  $("errorMsgPopup").classList.add("hidden");
  $("savedMsgPopup").classList.add("hidden");
}

// ---- the page object --------------------------------------------------------------------------

// Calls one of the page object's operations; resolves with its result. A call the channel cannot
// make (the connection is gone) resolves as refused.
function ask(operation, ...args) {
  state.asking += 1;
  return new Promise((resolve) => {
    try {
      state.page[operation](...args, (result) => resolve(isObject(result) ? result : { ok: false, reason: "" }));
    } catch (e) {
      resolve({ ok: false, reason: "The application cannot be reached." });
    }
  }).finally(() => { state.asking -= 1; });
}

// Runs done once the result's revision is in force (at once when it already is); a refused
// result runs it at once and shows why. Returns whether it was applied.
function whenInForce(result, done) {
  if (result.ok !== true) {
    done();
    if (typeof result.reason === "string" && result.reason !== "")
      showError(sentence(result.reason));
    return false;
  }
  if (!Number.isInteger(result.revision) || result.revision <= state.revision)
    done();
  else
    state.awaiting.push({ revision: result.revision, done });
  return true;
}

function settleAwaiting(revision) {
  const due = state.awaiting.filter((a) => a.revision <= revision);
  state.awaiting = state.awaiting.filter((a) => a.revision > revision);
  for (const a of due)
    a.done();
}

// Marks rows (by key) pending while a request runs; returns what takes the marks off.
function markPending(keys) {
  for (const key of keys) {
    state.pendingRows.set(key, (state.pendingRows.get(key) ?? 0) + 1);
    showPending(key);
  }
  return () => {
    for (const key of keys) {
      const left = (state.pendingRows.get(key) ?? 1) - 1;
      if (left > 0)
        state.pendingRows.set(key, left);
      else
        state.pendingRows.delete(key);
      showPending(key);
    }
  };
}

// The rows a key names now (they may have been drawn anew since the mark).
function rowsOfKey(key) {
  const connection = state.connections.get(key);
  if (connection)
    return [connection.sourceRow, connection.senderRow];
  const [side, name, channel] = key.split("\u0000");
  if (side === "input")
    return [];
  const entry = (side === "source" ? state.sourceEntries : state.senderEntries).get(name);
  if (!entry)
    return [];
  if (channel === "")
    return [entry.item];
  const found = entry.rows.find((r) => String(r.channel) === channel);
  return found ? [found.row] : [];
}

function showPending(key) {
  for (const row of rowsOfKey(key))
    row.classList.toggle("pending", state.pendingRows.has(key));
}

// ---- selection --------------------------------------------------------------------------------

function selectionOf(side) {
  return side === "source" ? state.selectedSources : state.selectedSenders;
}

function clearSelection(side) {
  const list = selectionOf(side);
  for (const item of list)
    item.row.classList.remove("selected");
  list.length = 0;
}

// Takes an entry's rows out of the selection (its rows are going).
function unselectEntry(side, entry) {
  const rows = new Set(entry.rows.map((r) => r.row));
  const list = selectionOf(side);
  const kept = list.filter((s) => !rows.has(s.row));
  list.length = 0;
  list.push(...kept);
}

function selectRow(side, entry, row, channel) {
  selectionOf(side).push({ name: entry.name, channel, row });
  row.classList.add("selected");
}

function onRowClick(event, side, entry, row, channel) {
  const list = selectionOf(side);
  const highlighted = row.classList.contains("selected");
  if (event.ctrlKey) {
    if (highlighted) {
      const at = list.findIndex((item) => item.row === row);
      if (at >= 0)
        list.splice(at, 1);
      row.classList.remove("selected");
    } else {
      selectRow(side, entry, row, channel);
    }
    return;
  }
  clearSelection(side);
  if (!highlighted)
    selectRow(side, entry, row, channel);
}

function onSelectAll(side, entry) {
  entry.selectAllPresses += 1;
  clearSelection(side);
  if (entry.selectAllPresses % 2 === 1) {
    for (const { row, channel } of entry.rows)
      selectRow(side, entry, row, channel);
  }
}

// ---- list entries -----------------------------------------------------------------------------

// Makes one source or sender entry and returns its record; the caller puts entry.item in its
// list. A sender entry is drawn from what is in force of it.
function makeEntry(side, name, count, monitor = false) {
  const isSender = side === "sender";
  const entry = { side, name, count, monitor, rows: [], meters: [], selectAllPresses: 0, item: null, body: null,
                  nameLine: null, delay: null, status: null, ghost: false, failure: null };

  const item = el("li", "tree-view-item");
  const nameLine = el("span", "caret available-ndi-name", name);
  nameLine.title = name;
  let status = null;
  if (!isSender) {
    status = el("div", "source-status off");
    const health = el("span", "source-health");
    const dropped = el("span", "source-dropped");
    status.append(health, dropped);
    entry.status = { line: status, health, dropped, shown: "" };
  }
  const body = el("ul", "nested");
  nameLine.addEventListener("click", () => {
    body.classList.toggle("active");
    nameLine.classList.toggle("caret-down");
  });
  item.appendChild(nameLine);
  if (status)
    item.appendChild(status);
  item.appendChild(body);
  entry.item = item;
  entry.body = body;
  entry.nameLine = nameLine;
  fillEntry(entry);
  return entry;
}

// Draws the body of an entry for its channel count: Select All, the sender's controls and one
// row for each channel (and video). An entry whose count changes is filled anew in place, so it
// stays where it is, open or folded.
function fillEntry(entry) {
  const isSender = entry.side === "sender";
  const body = entry.body;
  body.replaceChildren();
  entry.rows = [];
  entry.meters = [];
  entry.delay = null;
  entry.selectAllPresses = 0;

  const selectAllLine = el("li", "entry-control");
  const selectAll = el("button", "primary-button", "Select All");
  selectAll.type = "button";
  selectAll.addEventListener("click", () => onSelectAll(entry.side, entry));
  selectAllLine.appendChild(selectAll);
  body.appendChild(selectAllLine);

  if (isSender && !entry.monitor) {
    const removeLine = el("li", "entry-control entry-control-spaced");
    const remove = el("button", "danger-button", "Remove Sender");
    remove.type = "button";
    remove.addEventListener("click", () => removeSender(entry));
    removeLine.appendChild(remove);
    // Lock: nobody changes the sender until it is unlocked; Protect: only this page's user may.
    const lock = el("button", "primary-button sender-lock-button", "Lock");
    lock.type = "button";
    lock.addEventListener("click", () => setSenderLock(entry, entry.lock ? "" : "locked"));
    const protect = el("button", "primary-button sender-protect-button", "Protect");
    protect.type = "button";
    protect.addEventListener("click", () => setSenderLock(entry, "protected"));
    removeLine.append(lock, protect);
    entry.lockButtons = { lock, protect };
    body.appendChild(removeLine);
    if (entry.count >= 1)
      body.appendChild(drawDelayControl(entry));
  }

  const addRow = (channel) => {
    // The row's text is its channel's alone: its fields and switches carry none.
    const row = el("li", "tree-view-leaf-item");
    row.appendChild(el("span", "channel-name", channelText(channel)));
    row.addEventListener("click", (event) => onRowClick(event, entry.side, entry, row, channel));
    let controls = null;
    if (channel !== VIDEO) {
      controls = drawChannelControls(entry, row, channel);
      entry.meters.push(drawMeter(row));
      row.append(...controls.after);
    }
    body.appendChild(row);
    entry.rows.push({ row, channel, controls });
    if (state.pendingRows.has(rowKey(entry.side, entry.name, channel)))
      row.classList.add("pending");
  };
  for (let ch = 1; ch <= entry.count; ++ch)
    addRow(ch);
  if (isSender ? !entry.monitor : entry.name !== MONITOR)
    addRow(VIDEO);
  if (isSender) {
    const sender = state.senders.get(entry.name);
    if (sender)
      showSenderChannels(entry, sender);
  } else {
    showSourceLabels(entry);
  }
  showListenOf(entry);
}

// A sender the NDI library would not make stays listed and routable (its file keeps it), marked
// under its name with why it is not on the network.
function showSenderFailure(entry, failure) {
  const text = typeof failure === "string" && failure !== "" ? "failed: " + failure : "";
  if (!entry.failure) {
    if (text === "")
      return;
    const line = el("div", "source-status");
    const health = el("span", "source-health");
    health.dataset.state = "failed";
    line.appendChild(health);
    entry.item.insertBefore(line, entry.body);
    entry.failure = { line, health };
  }
  entry.failure.health.textContent = text;
  entry.failure.line.classList.toggle("off", text === "");
  entry.item.classList.toggle("sender-failed", text !== "");
}

// A locked or protected sender says so, and by whom, under its name; its buttons then offer to
// take the lock off (the application says whether this page may).
function showSenderLock(entry, lock) {
  entry.lock = isObject(lock) && typeof lock.kind === "string" ? lock : null;
  const text = entry.lock ? entry.lock.kind + " by " + String(lock.holder ?? "") : "";
  if (!entry.lockLine) {
    if (text === "")
      return;
    const line = el("div", "source-status sender-lock");
    const label = el("span", "source-health");
    label.dataset.state = "locked";
    line.appendChild(label);
    entry.item.insertBefore(line, entry.body);
    entry.lockLine = { line, label };
  }
  entry.lockLine.label.textContent = text;
  entry.lockLine.line.classList.toggle("off", text === "");
  entry.item.classList.toggle("sender-locked", text !== "");
  if (entry.lockButtons) {
    entry.lockButtons.lock.textContent = entry.lock ? "Unlock" : "Lock";
    entry.lockButtons.protect.classList.toggle("hidden", entry.lock !== null);
  }
}

// Puts an entry's item in its list in name order, before the entries of sources that are lost.
function placeEntry(list, entry, entries) {
  let before = null;
  for (const other of list.children) {
    const record = entries.get(other.dataset.name ?? "");
    if (record && record !== entry && (record.ghost || record.name > entry.name)) {
      before = other;
      break;
    }
  }
  entry.item.dataset.name = entry.name;
  list.insertBefore(entry.item, before);
}

// ---- level meters and source health ------------------------------------------------------------

function drawMeter(row) {
  row.classList.add("metered");
  const box = el("span", "level-meter off");
  const cover = el("span", "level-cover");
  const hold = el("span", "level-hold");
  const clip = el("span", "level-clip");
  box.append(cover, hold, clip);
  row.appendChild(box);
  return { row, box, cover, hold, clip, holdDb: -Infinity, holdAt: 0, clipAt: -Infinity, on: false, shown: "" };
}

// Position on the meter's scale, 0 to 100 %.
function meterPercent(db) {
  const clamped = Math.min(0, Math.max(METER_FLOOR_DB, db));
  return ((clamped - METER_FLOOR_DB) / -METER_FLOOR_DB) * 100;
}

function showLevel(meter, db, now) {
  if (db === null) {
    if (meter.on) {
      meter.on = false;
      meter.box.classList.add("off");
      delete meter.row.dataset.level;
      meter.holdDb = -Infinity;
      meter.clipAt = -Infinity;
      meter.shown = "";
    }
    return;
  }
  if (!meter.on) {
    meter.on = true;
    meter.box.classList.remove("off");
  }
  if (db >= meter.holdDb || now - meter.holdAt > PEAK_HOLD_MS) {
    meter.holdDb = db;
    meter.holdAt = now;
  }
  if (db >= CLIP_DB)
    meter.clipAt = now;
  const clipped = now - meter.clipAt <= PEAK_HOLD_MS;
  // Twenty documents a second mostly repeat what is shown: only a change touches the document.
  const shown = db + "/" + meter.holdDb + "/" + clipped;
  if (meter.shown === shown)
    return;
  meter.shown = shown;
  meter.row.dataset.level = String(db);
  meter.row.dataset.hold = String(meter.holdDb);
  meter.row.dataset.clip = clipped ? "1" : "0";
  meter.cover.style.width = (100 - meterPercent(db)) + "%";
  meter.hold.style.left = "calc(" + meterPercent(meter.holdDb) + "% - 2px)";
  meter.hold.style.visibility = meter.holdDb > METER_FLOOR_DB ? "visible" : "hidden";
  meter.box.classList.toggle("clipped", clipped);
}

function showLevels(entry, levels, now) {
  entry.meters.forEach((meter, k) => {
    const db = Array.isArray(levels) && typeof levels[k] === "number" ? levels[k] : null;
    showLevel(meter, db, now);
  });
}

function showHealth(entry, report) {
  const status = entry.status;
  if (!status)
    return;
  const state = report && typeof report.state === "string" ? report.state : "";
  const dropped = report && Number.isInteger(report.dropped) && report.dropped > 0 ? report.dropped : 0;
  const shown = state + "/" + dropped;
  if (status.shown === shown)
    return;
  status.shown = shown;
  status.line.classList.toggle("off", state === "");
  status.health.textContent = state;
  status.health.dataset.state = state;
  status.dropped.textContent = dropped > 0 ? dropped + " frames dropped" : "";
  entry.item.dataset.health = state;
}

// A source that went while routed stays listed, marked lost, until it returns or is unrouted.
function syncLostSources(lost) {
  const list = $("availableSourcesList");
  for (const name of lost) {
    if (state.sourceEntries.has(name))
      continue;
    const entry = makeEntry("source", name, state.sourceCounts.get(name) ?? 0);
    entry.ghost = true;
    entry.item.classList.add("source-lost");
    entry.item.dataset.name = name;
    list.appendChild(entry.item);
    state.sourceEntries.set(name, entry);
  }
  for (const [name, entry] of state.sourceEntries) {
    if (entry.ghost && !lost.has(name)) {
      unselectEntry("source", entry);
      entry.item.remove();
      state.sourceEntries.delete(name);
    }
  }
  for (const c of state.connections.values())
    c.sourceRow.classList.toggle("source-lost", lost.has(c.sourceName));
  state.lostSources = lost;
}

function onLevelsUpdated(text) {
  const doc = parseDocument(text, false);
  if (doc === null)
    return;
  const now = performance.now();
  const senders = isObject(doc.senders) ? doc.senders : {};
  const sources = isObject(doc.sources) ? doc.sources : {};
  const lost = new Set();
  for (const [name, report] of Object.entries(sources))
    if (isObject(report) && report.state === "lost")
      lost.add(name);
  syncLostSources(lost);
  for (const [name, entry] of state.senderEntries)
    showLevels(entry, Object.hasOwn(senders, name) ? senders[name] : null, now);
  for (const [name, entry] of state.sourceEntries) {
    const report = Object.hasOwn(sources, name) ? sources[name] : null;
    showLevels(entry, isObject(report) ? report.levels : null, now);
    showHealth(entry, report);
  }
}

// ---- a sender's delay -------------------------------------------------------------------------

function drawDelayControl(entry) {
  const line = el("li", "entry-control");
  const toggle = el("div", "caret delay-toggle", "Audio Delay");
  const container = el("div", "delay-container");
  const reach = state.limits.delaySliderMs;

  const slider = el("input", "delay-slider");
  slider.type = "range";
  slider.min = String(-reach);
  slider.max = String(reach);
  slider.step = "1";
  slider.value = "0";
  const label = el("p", "delay-label", "Delay: 0 ms");
  label.id = "delay_" + entry.name;
  const note = el("p", "delay-note", "Use arrows for finer control");
  const strip = el("div", "delay-reset-strip");
  const reset = el("button", "delay-reset-button", "0 ms");
  reset.type = "button";
  strip.appendChild(reset);

  toggle.addEventListener("click", () => {
    container.classList.toggle("open");
    toggle.classList.toggle("caret-down");
  });
  slider.addEventListener("input", () => askDelay(entry, Number(slider.value)));
  reset.addEventListener("click", () => askDelay(entry, 0));

  container.append(slider, label, note, strip);
  line.append(toggle, container);
  // asked: the requests not yet in force; the slider shows the last one asked until then.
  entry.delay = { slider, label, toggle, container, asked: 0 };
  const sender = state.senders.get(entry.name);
  showDelay(entry, sender ? sender.delayMs : 0);
  return line;
}

function showDelay(entry, ms) {
  if (!entry.delay)
    return;
  entry.delay.slider.value = String(ms);
  entry.delay.label.textContent = "Delay: " + ms + " ms";
}

// The slider follows the hand at once (a drag must not jump back); what is in force is drawn
// again once every request of it has come back.
async function askDelay(entry, ms) {
  showDelay(entry, ms);
  entry.delay.asked += 1;
  const result = await ask("setDelay", entry.name, ms);
  whenInForce(result, () => {
    entry.delay.asked -= 1;
    const sender = state.senders.get(entry.name);
    if (entry.delay.asked === 0 && sender)
      showDelay(entry, sender.delayMs);
  });
}

// ---- connections ------------------------------------------------------------------------------

function connectionHalf(parts) {
  const row = el("div", "connection-item");
  for (const part of parts)
    row.appendChild(part);
  return row;
}

function comesBefore(a, b) {
  if (a.senderName !== b.senderName)
    return a.senderName < b.senderName;
  const order = (channel) => (channel === VIDEO ? Infinity : channel);
  if (a.senderChannel !== b.senderChannel)
    return order(a.senderChannel) < order(b.senderChannel);
  return a.order < b.order;
}

// Draws a connection into a sender channel (channels counted from 1, or "Video") in both halves:
// for audio, one input of the channel with its gain and polarity, `order` its place among them.
function drawConnection(key, sourceName, sourceChannel, senderName, senderChannel, order = 0) {
  const srcName = el("p", "connection-name", sourceName);
  srcName.title = sourceName;
  const srcChannel = el("p", "connection-channel", channelText(sourceChannel));
  const sourceParts = [srcName, el("p", "name-channel-separator", ">"), srcChannel];
  let gain = null;
  let polarity = null;
  if (senderChannel !== VIDEO) {
    // The connection record holds the source it feeds from; the controls read it when used.
    gain = makeGainField("input-gain", "Gain of this input", key, (db) =>
      ask("setGain", senderName, senderChannel - 1, connection.sourceName, connection.sourceChannel - 1, db));
    polarity = makeToggle("polarity-button", "Invert polarity", () =>
      askMarked(key, "setPolarity", senderName, senderChannel - 1, connection.sourceName, connection.sourceChannel - 1,
                !connection.inverted));
    sourceParts.push(gain.input, polarity);
  }
  const sourceRow = connectionHalf(sourceParts);

  const dstName = el("p", "connection-name", senderName);
  dstName.title = senderName;
  const trash = el("button", "connection-item-trash-button");
  trash.type = "button";
  trash.title = "Remove connection";
  trash.appendChild(icon("trashIcon"));
  // A channel that sums several inputs says so on each of their rows.
  const sum = el("span", "sum-badge hidden");
  const senderRow = connectionHalf([el("p", "connection-channel", channelText(senderChannel)),
                                    el("p", "name-channel-separator", "<"), dstName, sum, trash]);
  const connection = { key, sourceName, sourceChannel, senderName, senderChannel, order, sourceRow, senderRow,
                       srcName, srcChannel, gain, polarity, sum, inverted: false };
  trash.addEventListener("click", () => removeConnection(connection));
  // In the order of the senders and their channels, video last, wherever it was asked from: a
  // row stays where it is, and a reload draws the same list.
  let next = null;
  for (const other of state.connections.values()) {
    if (comesBefore(connection, other) && (next === null || comesBefore(other, next)))
      next = other;
  }
  $("connectedSources").insertBefore(sourceRow, next && next.sourceRow);
  $("connectedSenders").insertBefore(senderRow, next && next.senderRow);
  state.connections.set(key, connection);
  showConnectionSource(connection, sourceName, sourceChannel);
  return connection;
}

// A sender channel fed by another source keeps its row, with the new source written in.
function showConnectionSource(connection, sourceName, sourceChannel) {
  connection.sourceName = sourceName;
  connection.sourceChannel = sourceChannel;
  connection.srcName.textContent = sourceName;
  connection.srcName.title = sourceName;
  connection.srcChannel.textContent = channelText(sourceChannel);
  connection.sourceRow.classList.toggle("source-lost", state.lostSources.has(sourceName));
  showPending(connection.key);
}

function dropConnection(connection) {
  connection.sourceRow.remove();
  connection.senderRow.remove();
  state.connections.delete(connection.key);
}

// An input's gain, polarity and the number of inputs its channel sums, as in force.
function showInput(connection, input, inputs) {
  connection.inverted = input.inverted;
  connection.gain.show(input.gainDb);
  showToggle(connection.polarity, input.inverted);
  connection.sum.textContent = inputs > 1 ? "\u03a3 " + inputs : "";
  connection.sum.classList.toggle("hidden", inputs < 2);
  connection.sum.title = inputs > 1 ? inputs + " inputs summed" : "";
}

// What feeds each channel of a sender in force:
// [key, sourceName, sourceChannel, senderChannel, input, inputs in the channel, order].
function connectionsOf(name, sender) {
  const wanted = [];
  sender.channels.forEach((strip, k) => {
    strip.inputs.forEach((input, order) => {
      wanted.push([inputKey(name, k + 1, input.source, input.channel + 1), input.source, input.channel + 1, k + 1,
                   input, strip.inputs.length, order]);
    });
  });
  if (!sender.monitor && sender.video !== "")
    wanted.push([channelKey(name, VIDEO), sender.video, VIDEO, VIDEO, null, 1, 0]);
  return wanted;
}

// Brings the connection rows of the senders named up to what is in force.
function drawConnectionsOf(names) {
  for (const name of names) {
    const sender = state.senders.get(name);
    const wanted = sender ? connectionsOf(name, sender) : [];
    const keys = new Set(wanted.map(([key]) => key));
    for (const connection of [...state.connections.values()]) {
      if (connection.senderName === name && !keys.has(connection.key))
        dropConnection(connection);
    }
    for (const [key, sourceName, sourceChannel, senderChannel, input, inputs, order] of wanted) {
      let drawn = state.connections.get(key);
      if (!drawn)
        drawn = drawConnection(key, sourceName, sourceChannel, name, senderChannel, order);
      else if (drawn.sourceName !== sourceName || drawn.sourceChannel !== sourceChannel)
        showConnectionSource(drawn, sourceName, sourceChannel);
      drawn.order = order;
      if (input !== null)
        showInput(drawn, input, inputs);
    }
  }
}

// ---- what the user asks for -------------------------------------------------------------------

function senderChannelTaken(senderName, channel) {
  if (channel === VIDEO)
    return state.connections.has(channelKey(senderName, VIDEO));
  const strip = state.senders.get(senderName)?.channels[channel - 1];
  return strip !== undefined && strip.inputs.length > 0;
}

// One link asked for (channels counted from 1, or "Video"): the sender channel's row is pending
// until it is in force. `add`: summed onto what feeds the channel.
async function requestLink(sourceName, sourceChannel, senderName, senderChannel, add = false) {
  const unmark = markPending([rowKey("sender", senderName, senderChannel)]);
  const result = senderChannel === VIDEO
    ? await ask("linkVideo", sourceName, senderName)
    : await ask(add ? "addInput" : "link", sourceName, sourceChannel - 1, senderName, senderChannel - 1);
  whenInForce(result, unmark);
}

// Link: the i-th selected source channel feeds the i-th selected sender channel. With Shift held
// an audio channel that is fed already sums the new input onto what feeds it; without, a fed
// channel is left as it is and said to be in use.
async function link(event) {
  const adding = event?.shiftKey === true;
  const sources = state.selectedSources.slice();
  const senders = state.selectedSenders.slice();
  clearSelection("source");
  clearSelection("sender");
  const pairs = Math.min(sources.length, senders.length);
  // A channel asked for in this press counts as taken for the rest of it.
  const asked = new Set();
  const taken = (name, channel) => senderChannelTaken(name, channel) || asked.has(channelKey(name, channel));
  const requests = [];
  const request = (sourceName, sourceChannel, senderName, senderChannel, add = false) => {
    asked.add(channelKey(senderName, senderChannel));
    requests.push(requestLink(sourceName, sourceChannel, senderName, senderChannel, add));
  };
  for (let i = 0; i < pairs; ++i) {
    const source = sources[i];
    const sender = senders[i];
    const summing = adding && source.channel !== VIDEO && sender.channel !== VIDEO;
    if (summing) {
      request(source.name, source.channel, sender.name, sender.channel, true);
      continue;
    }
    if (taken(sender.name, sender.channel)) {
      showError("Sender channel already in use");
      continue;
    }
    if (source.channel === VIDEO) {
      const target = senders.slice(i).find((s) => s.channel === VIDEO);
      if (target && !taken(target.name, VIDEO))
        request(source.name, VIDEO, target.name, VIDEO);
    } else if (sender.channel === VIDEO) {
      const origin = sources.slice(i).find((s) => s.channel === VIDEO);
      if (origin)
        request(origin.name, VIDEO, sender.name, VIDEO);
    } else {
      request(source.name, source.channel, sender.name, sender.channel);
    }
  }
  await Promise.all(requests);
}

async function removeConnection(connection) {
  const unmark = markPending([connection.key]);
  const result = connection.senderChannel === VIDEO
    ? await ask("unlinkVideo", connection.sourceName, connection.senderName)
    : await ask("unlink", connection.sourceName, connection.sourceChannel - 1, connection.senderName,
                connection.senderChannel - 1);
  whenInForce(result, unmark);
}

async function removeAllConnections() {
  if (state.connections.size === 0)
    return;
  const unmark = markPending([...state.connections.keys()]);
  whenInForce(await ask("unlinkAll"), unmark);
}

// ---- senders ----------------------------------------------------------------------------------

async function removeSender(entry) {
  const unmark = markPending([rowKey("sender", entry.name, "")]);
  whenInForce(await ask("removeSender", entry.name), unmark);
}

async function setSenderLock(entry, kind) {
  whenInForce(await ask("setLock", entry.name, kind), () => {});
}

function addSenderError(message) {
  const errorLine = $("addSenderErrorMsg");
  errorLine.textContent = message ?? "";
  errorLine.classList.toggle("hidden", !message);
}

// What the page can tell at once; the application checks it all again and may still refuse.
function newSenderProblem(name, countField) {
  const countText = countField.value;
  const most = state.limits.maxSenderChannels;
  if (name === "")
    return "Error: Sender name is required";
  if ([...name].length > state.limits.maxSenderNameLength)
    return "Error: Sender name must be " + state.limits.maxSenderNameLength + " characters or fewer";
  if (countText === "" && !countField.validity.badInput)
    return "Error: Sender channels is required";
  if (!/^[0-9]+$/.test(countText))
    return "Error: Sender channels must be a whole number of 0 or more";
  if (Number(countText) > most)
    return "Error: Sender channels must be " + most + " or fewer";
  if (state.senders.has(name))
    return "Error: Sender name already in use";
  return null;
}

// The popup stays until the sender is accepted; the entry is drawn once it is in force.
async function addSenderFromPopup() {
  if (state.addingSender)
    return;
  const name = $("senderNameTextInput").value;
  const countField = $("senderChannelsTextInput");
  const problem = newSenderProblem(name, countField);
  if (problem !== null) {
    addSenderError(problem);
    return;
  }
  state.addingSender = true;
  const result = await ask("addSender", name, Number(countField.value));
  state.addingSender = false;
  if (result.ok !== true) {
    addSenderError("Error: " + sentence(typeof result.reason === "string" ? result.reason : "refused"));
    return;
  }
  addSenderError(null);
  $("addSenderPopup").classList.add("hidden");
  $("mainOverlay").classList.add("hidden");
  // Its entry comes with the document of that revision.
  whenInForce(result, () => {});
}

// ---- filters ----------------------------------------------------------------------------------

function entryVisibleText(entry) {
  let text = entry.name;
  if (entry.body.classList.contains("active")) {
    for (const part of entry.body.querySelectorAll("button, .delay-toggle, .tree-view-leaf-item"))
      text += " " + part.textContent;
    for (const field of entry.body.querySelectorAll(".label-field"))
      text += " " + (field.value || field.placeholder);
  }
  return text;
}

function filterInputs() {
  const query = $("filterInputs").value.toLowerCase();
  for (const entry of state.sourceEntries.values()) {
    const shown = query === "" || entryVisibleText(entry).toLowerCase().includes(query);
    entry.item.classList.toggle("hidden", !shown);
  }
}

function rowText(row) {
  return Array.from(row.querySelectorAll("p"), (p) => p.textContent).join(" ");
}

function filterConnections() {
  const sourceQuery = $("filterSources").value;
  const bySource = sourceQuery !== "";
  const query = (bySource ? sourceQuery : $("filterDest").value).toLowerCase();
  for (const c of state.connections.values()) {
    const row = bySource ? c.sourceRow : c.senderRow;
    const shown = query === "" || rowText(row).toLowerCase().includes(query);
    c.sourceRow.classList.toggle("hidden", !shown);
    c.senderRow.classList.toggle("hidden", !shown);
  }
}

function runFilter(boxId) {
  if (boxId === "filterInputs")
    filterInputs();
  else
    filterConnections();
}

// What a document drew is filtered as the boxes say.
function refilter() {
  if ($("filterInputs").value !== "")
    filterInputs();
  if ($("filterSources").value !== "" || $("filterDest").value !== "")
    filterConnections();
}

function onFilterKeyUp(event) {
  state.lastFilterBox = event.currentTarget.id;
  clearTimeout(state.filterTimer);
  state.filterTimer = setTimeout(() => {
    state.filterTimer = null;
    runFilter(state.lastFilterBox);
  }, FILTER_PAUSE_MS);
}

// ---- the routing documents --------------------------------------------------------------------

const arrayOf = (value) => (Array.isArray(value) ? value : []);

// A sender channel of a document as the page keeps it.
function channelOf(doc) {
  const strip = { inputs: [], faderDb: 0, muted: false, label: "", shownLabel: "" };
  if (!isObject(doc))
    return strip;
  for (const input of arrayOf(doc.inputs)) {
    if (isObject(input) && typeof input.source === "string" && Number.isInteger(input.channel) && input.channel >= 0)
      strip.inputs.push({ source: input.source, channel: input.channel, gainDb: gainOf(input.gainDb),
                          inverted: input.inverted === true });
  }
  strip.faderDb = gainOf(doc.faderDb);
  strip.muted = doc.muted === true;
  strip.label = typeof doc.label === "string" ? doc.label : "";
  strip.shownLabel = typeof doc.shownLabel === "string" ? doc.shownLabel : strip.label;
  return strip;
}

function listenOf(doc) {
  if (!isObject(doc) || (doc.kind !== "source" && doc.kind !== "sender") || typeof doc.name !== "string" ||
      !Number.isInteger(doc.channel))
    return null;
  return { kind: doc.kind, name: doc.name, channel: doc.channel };
}

// A sender of a document as the page keeps it; null when it is not one.
function senderOf(doc) {
  if (!isObject(doc) || !Array.isArray(doc.channels))
    return null;
  const channels = doc.channels.map(channelOf);
  return {
    channels,
    video: typeof doc.video === "string" ? doc.video : "",
    delayMs: Number.isInteger(doc.delayMs) ? doc.delayMs : 0,
    failure: typeof doc.failure === "string" ? doc.failure : "",
    monitor: doc.monitor === true,
    lock: isObject(doc.lock) && (doc.lock.kind === "locked" || doc.lock.kind === "protected") &&
          typeof doc.lock.holder === "string" ? { kind: doc.lock.kind, holder: doc.lock.holder } : null,
  };
}

// Brings the sender entries named up to what is in force, each in place.
function drawSenders(names) {
  const list = $("availableSendersList");
  for (const name of names) {
    const sender = state.senders.get(name);
    let entry = state.senderEntries.get(name);
    if (!sender) {
      if (entry) {
        unselectEntry("sender", entry);
        entry.item.remove();
        state.senderEntries.delete(name);
      }
      continue;
    }
    const count = sender.channels.length;
    if (!entry) {
      entry = makeEntry("sender", name, count, sender.monitor);
      state.senderEntries.set(name, entry);
      placeEntry(list, entry, state.senderEntries);
    } else if (entry.count !== count || entry.monitor !== sender.monitor) {
      const delayOpen = entry.delay?.container.classList.contains("open") ?? false;
      unselectEntry("sender", entry);
      entry.count = count;
      entry.monitor = sender.monitor;
      fillEntry(entry);
      if (delayOpen && entry.delay) {
        entry.delay.container.classList.add("open");
        entry.delay.toggle.classList.add("caret-down");
      }
    }
    showSenderFailure(entry, sender.failure);
    showSenderLock(entry, sender.lock);
    showSenderChannels(entry, sender);
    if (entry.delay && entry.delay.asked === 0)
      showDelay(entry, sender.delayMs);
    showPending(rowKey("sender", name, ""));
  }
}

// Brings the source entries named up to what is in force. A source whose channels are not known
// yet is not drawn.
function drawSources(names) {
  const list = $("availableSourcesList");
  for (const name of names) {
    const count = state.sources.get(name);
    const listed = Number.isInteger(count) && count >= 0;
    let entry = state.sourceEntries.get(name);
    // A lost source that is back is drawn as listed; one that is not listed stays for
    // syncLostSources to judge.
    if (entry && (entry.ghost ? listed : !listed)) {
      unselectEntry("source", entry);
      entry.item.remove();
      state.sourceEntries.delete(name);
      entry = null;
    }
    if (!listed)
      continue;
    state.sourceCounts.set(name, count);
    if (!entry) {
      entry = makeEntry("source", name, count);
      state.sourceEntries.set(name, entry);
      placeEntry(list, entry, state.sourceEntries);
    } else if (entry.count !== count) {
      unselectEntry("source", entry);
      entry.count = count;
      fillEntry(entry);
    } else {
      showSourceLabels(entry);
    }
  }
  syncLostSources(state.lostSources);
}

function onRoutingUpdated(text) {
  const doc = parseDocument(text, false);
  if (doc === null || !Number.isInteger(doc.revision))
    return;
  const senders = new Set();
  const sources = new Set();
  if (doc.whole === true) {
    for (const name of state.senders.keys())
      senders.add(name);
    for (const name of state.sources.keys())
      sources.add(name);
    state.senders.clear();
    state.sources.clear();
    state.sourceLabels.clear();
  }
  for (const name of arrayOf(doc.sendersRemoved)) {
    if (typeof name === "string" && state.senders.delete(name))
      senders.add(name);
  }
  for (const [name, value] of Object.entries(isObject(doc.senders) ? doc.senders : {})) {
    const sender = senderOf(value);
    if (sender !== null) {
      state.senders.set(name, sender);
      senders.add(name);
    }
  }
  for (const name of arrayOf(doc.sourcesRemoved)) {
    state.sourceLabels.delete(name);
    if (typeof name === "string" && state.sources.delete(name))
      sources.add(name);
  }
  for (const [name, labels] of Object.entries(isObject(doc.sourceLabels) ? doc.sourceLabels : {})) {
    state.sourceLabels.set(name, arrayOf(labels).map((l) => (typeof l === "string" ? l : "")));
    sources.add(name);
  }
  for (const [name, count] of Object.entries(isObject(doc.sources) ? doc.sources : {})) {
    if (Number.isInteger(count)) {
      state.sources.set(name, count);
      sources.add(name);
    }
  }
  state.revision = doc.revision;
  const listenMoved = Object.hasOwn(doc, "listen");
  if (listenMoved)
    state.listen = listenOf(doc.listen);
  drawSenders(senders);
  drawSources(sources);
  drawConnectionsOf(senders);
  if (listenMoved)
    showListen();
  refilter();
  settleAwaiting(doc.revision);
  // Requests of this page the engine refused after it had answered.
  for (const refusal of arrayOf(doc.refused)) {
    if (isObject(refusal) && typeof refusal.reason === "string")
      showError(sentence(refusal.reason));
  }
}

// ---- saves and notices ------------------------------------------------------------------------

// A save done (Save Config says so; Save Config As chose its file and says nothing) or failed
// (any save, the autosave's once).
function onSaveResult(text) {
  const doc = parseDocument(text, false);
  if (doc === null)
    return;
  if (doc.ok === true) {
    if (doc.kind === "save")
      showPopup($("savedMsgPopup"));
  } else if (typeof doc.message === "string") {
    showError(doc.message);
  }
}

function onNotice(text) {
  const doc = parseDocument(text, false);
  if (doc !== null && typeof doc.message === "string")
    showError(doc.message);
}

// ---- start-up ---------------------------------------------------------------------------------

// The "Outputs" bar is as tall as the left column's header, whatever the window's width.
function matchHeaderHeights() {
  const left = $("sourcesHeader");
  const right = $("sendersHeader").firstElementChild;
  const sync = () => { right.style.minHeight = left.offsetHeight + "px"; };
  new ResizeObserver(sync).observe(left);
  sync();
}

function wireControls() {
  $("linkButton").addEventListener("click", link);
  document.addEventListener("keydown", editSelectedLabel);
  $("listenStatus").addEventListener("click", () => ask("stopListening").then((result) => whenInForce(result, () => {})));
  $("removeAllButton").addEventListener("click", removeAllConnections);
  $("addSenderButton").addEventListener("click", () => showPopup($("addSenderPopup")));
  $("addSenderPopupButton").addEventListener("click", addSenderFromPopup);
  for (const id of ["senderNameTextInput", "senderChannelsTextInput"]) {
    $(id).addEventListener("keydown", (event) => {
      if (event.key === "Enter")
        addSenderFromPopup();
    });
  }
  // A browser has no file dialog of the application's machine: it picks a named file of the data
  // folder instead.
  $("loadConfigButton").addEventListener("click", async () => {
    if (remote.inBrowser || !state.page.asksForFiles)
      openConfigPopup("load");
    else
      whenInForce(await ask("load"), () => {});
  });
  // The saved message comes with the save's result (onSaveResult), not with the click.
  $("saveConfigButton").addEventListener("click", () => ask("save"));
  $("saveConfigAsButton").addEventListener("click", async () => {
    if (remote.inBrowser || !state.page.asksForFiles)
      openConfigPopup("save");
    else
      whenInForce(await ask("saveAs"), () => {});
  });
  $("savedMsgPopupCloseButton").addEventListener("click", closeAllPopups);
  $("errorMsgPopupCloseButton").addEventListener("click", closeAllPopups);
  $("mainOverlay").addEventListener("click", () => {
    if (state.ready)
      closeAllPopups();
  });
  for (const id of ["filterInputs", "filterSources", "filterDest"])
    $(id).addEventListener("keyup", onFilterKeyUp);
  for (const button of document.querySelectorAll(".filter-button")) {
    button.appendChild(icon("magnifierIcon"));
    // The magnifier runs its box's filter at once instead of after the typing pause.
    button.addEventListener("click", () => {
      clearTimeout(state.filterTimer);
      state.filterTimer = null;
      $(button.dataset.filter).focus();
      runFilter(button.dataset.filter);
    });
  }
}

function onChannelReady(channel) {
  const page = channel.objects.routingPage;
  state.page = page;
  window.routingPage = page;
  if (isObject(page.limits))
    Object.assign(state.limits, page.limits);
  $("productVersion").textContent = "v" + page.productVersion;
  document.title = page.title;
  // Which runtime is in use matters: only the vendor's reaches other machines.
  $("ndiLibVersion").textContent = "NDI Lib v" + page.ndiLibVersion +
    (page.ndiLibBuiltIn ? " (built-in runtime)" : " (NDI runtime)");
  page.routingUpdated.connect(onRoutingUpdated);
  page.levelsUpdated.connect(onLevelsUpdated);
  page.saveResult.connect(onSaveResult);
  page.notice.connect(onNotice);
  // The window shows where the remote interface listens and its token; a browser got there
  // with it already.
  if (!remote.inBrowser) {
    const showRemoteAccess = () => { $("remoteAccess").textContent = page.remoteAccess || ""; };
    page.remoteAccessChanged.connect(showRemoteAccess);
    showRemoteAccess();
  }
  routingMatrix.attach(page);
  routingScenes.attach(page, ask, showError);
  routingTokens.attach(channel.objects.windowTokens);
  // The window's alone: a browser's channel publishes no such object.
  routingDiscovery.attach(channel.objects.discoveryPage);
  page.uiReady();
  $("mainLoader").classList.add("hidden");
  $("mainOverlay").classList.add("hidden");
  state.ready = true;
}

document.addEventListener("DOMContentLoaded", () => {
  wireControls();
  matchHeaderHeights();
  if (typeof qt !== "undefined" && qt.webChannelTransport)
    new QWebChannel(qt.webChannelTransport, onChannelReady);
  else if (typeof QWebChannel !== "undefined" && location.protocol.startsWith("http"))
    startInBrowser();
});
