// The routing page's script: lists, selection, links, filters, popups and the bridge calls. In
// the window the bridge comes over the web engine's own transport; in a browser, over a WebSocket
// to the application that served the page, behind its access token.
"use strict";

// Names of sources come from the network and names of senders from users and mapping files:
// they only ever reach the document as text (textContent, DOM properties), never as markup, and
// are never pasted into a selector. Entries are found through the maps below, keyed by name.

const VIDEO = "Video";
const MONITOR = "Monitor";
const FILTER_PAUSE_MS = 500;
// Level meters: the scale, how long a peak is held, and the level that counts as a clip.
const METER_FLOOR_DB = -60;
const PEAK_HOLD_MS = 1500;
const CLIP_DB = -0.1;
// The project's NDI runtime carries at most this many channels in one audio frame.
const MAX_SENDER_CHANNELS = 1024;

const state = {
  selectedSources: [],   // {name, channel, row}, in the order of selection
  selectedSenders: [],
  sourceEntries: new Map(),  // name -> entry
  senderEntries: new Map(),
  connections: [],       // {id, sourceName, sourceChannel, senderName, senderChannel, sourceRow, senderRow}
  filterTimer: null,
  lastFilterBox: null,
  ready: false,
  sourceCounts: new Map(),   // name -> channel count last listed (a lost source is drawn with it)
  lostSources: new Set(),
  senderFailures: new Map(), // sender name -> why the NDI library would not make it
};

const $ = (id) => document.getElementById(id);

function bridge() {
  return window.qmlWrapper;
}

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

// A version 4 UUID from the browser's cryptographic source; getRandomValues works in every
// context, where randomUUID needs a secure one.
function uuid4() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) +
         "-" + h.slice(20);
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

// Draws one source or sender entry at the end of its list (or before the node given) and returns
// its record.
function drawEntry(side, name, count, before = null) {
  const isSender = side === "sender";
  const list = isSender ? $("availableSendersList") : $("availableSourcesList");
  const entry = { name, count, rows: [], meters: [], selectAllPresses: 0, item: null, body: null,
                  delay: null, status: null, ghost: false, failure: null };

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

  const selectAllLine = el("li", "entry-control");
  const selectAll = el("button", "primary-button", "Select All");
  selectAll.type = "button";
  selectAll.addEventListener("click", () => onSelectAll(side, entry));
  selectAllLine.appendChild(selectAll);
  body.appendChild(selectAllLine);

  if (isSender && name !== MONITOR) {
    const removeLine = el("li", "entry-control entry-control-spaced");
    const remove = el("button", "danger-button", "Remove Sender");
    remove.type = "button";
    remove.addEventListener("click", () => removeSender(entry));
    removeLine.appendChild(remove);
    body.appendChild(removeLine);
    if (count >= 1)
      body.appendChild(drawDelayControl(entry));
  }

  const addRow = (channel) => {
    const row = el("li", "tree-view-leaf-item", channelText(channel));
    row.addEventListener("click", (event) => onRowClick(event, side, entry, row, channel));
    if (channel !== VIDEO)
      entry.meters.push(drawMeter(row));
    body.appendChild(row);
    entry.rows.push({ row, channel });
  };
  for (let ch = 1; ch <= count; ++ch)
    addRow(ch);
  if (name !== MONITOR)
    addRow(VIDEO);

  item.appendChild(nameLine);
  if (status)
    item.appendChild(status);
  item.appendChild(body);
  list.insertBefore(item, before);
  entry.item = item;
  entry.body = body;
  if (isSender)
    showSenderFailure(entry, state.senderFailures.get(name));
  return entry;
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
  for (const name of lost) {
    if (state.sourceEntries.has(name))
      continue;
    const entry = drawEntry("source", name, state.sourceCounts.get(name) ?? 0);
    entry.ghost = true;
    entry.item.classList.add("source-lost");
    state.sourceEntries.set(name, entry);
  }
  for (const [name, entry] of state.sourceEntries) {
    if (entry.ghost && !lost.has(name)) {
      const rows = new Set(entry.rows.map((r) => r.row));
      const kept = state.selectedSources.filter((s) => !rows.has(s.row));
      state.selectedSources.length = 0;
      state.selectedSources.push(...kept);
      entry.item.remove();
      state.sourceEntries.delete(name);
    }
  }
  for (const c of state.connections)
    c.sourceRow.classList.toggle("source-lost", lost.has(c.sourceName));
  state.lostSources = lost;
}

function onLevelsUpdated(text) {
  const doc = parseDocument(text, false);
  if (doc === null)
    return;
  const now = performance.now();
  const senders = doc.senders !== null && typeof doc.senders === "object" ? doc.senders : {};
  const sources = doc.sources !== null && typeof doc.sources === "object" ? doc.sources : {};
  const lost = new Set();
  for (const [name, report] of Object.entries(sources))
    if (report !== null && typeof report === "object" && report.state === "lost")
      lost.add(name);
  syncLostSources(lost);
  for (const [name, entry] of state.senderEntries)
    showLevels(entry, Object.hasOwn(senders, name) ? senders[name] : null, now);
  for (const [name, entry] of state.sourceEntries) {
    const report = Object.hasOwn(sources, name) ? sources[name] : null;
    showLevels(entry, report !== null && typeof report === "object" ? report.levels : null, now);
    showHealth(entry, report);
  }
}

function drawDelayControl(entry) {
  const line = el("li", "entry-control");
  const toggle = el("div", "caret delay-toggle", "Audio Delay");
  const container = el("div", "delay-container");

  const slider = el("input", "delay-slider");
  slider.type = "range";
  slider.min = "-2000";
  slider.max = "2000";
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
  slider.addEventListener("input", () => {
    const value = Number(slider.value);
    label.textContent = "Delay: " + value + " ms";
    bridge().setAVDelay(entry.name, value);
  });
  reset.addEventListener("click", () => {
    slider.value = "0";
    label.textContent = "Delay: 0 ms";
    bridge().setAVDelay(entry.name, 0);
  });

  container.append(slider, label, note, strip);
  line.append(toggle, container);
  entry.delay = { slider, label };
  return line;
}

// ---- connections ------------------------------------------------------------------------------

function isVideo(connection) {
  return connection.senderChannel === VIDEO;
}

function senderChannelTaken(senderName, channel) {
  return state.connections.some((c) => c.senderName === senderName && c.senderChannel === channel);
}

// Draws one connection (channels counted from 1, or "Video") at the end of both halves.
function addConnection(sourceName, sourceChannel, senderName, senderChannel) {
  const id = uuid4();
  const partId = () => id + uuid4();
  const connection = { id, sourceName, sourceChannel, senderName, senderChannel, sourceRow: null, senderRow: null };

  const sourceRow = el("div", "connection-item");
  sourceRow.id = partId();
  const srcName = el("p", "connection-name", sourceName);
  srcName.title = sourceName;
  const srcSep = el("p", "name-channel-separator", ">");
  const srcChannel = el("p", "connection-channel", channelText(sourceChannel));
  for (const part of [srcName, srcSep, srcChannel]) {
    part.id = partId();
    sourceRow.appendChild(part);
  }

  const senderRow = el("div", "connection-item");
  senderRow.id = partId();
  const dstChannel = el("p", "connection-channel", channelText(senderChannel));
  const dstSep = el("p", "name-channel-separator", "<");
  const dstName = el("p", "connection-name", senderName);
  dstName.title = senderName;
  const trash = el("button", "connection-item-trash-button");
  trash.type = "button";
  trash.title = "Remove connection";
  trash.appendChild(icon("trashIcon"));
  trash.addEventListener("click", () => removeConnection(connection));
  for (const part of [dstChannel, dstSep, dstName, trash]) {
    part.id = partId();
    senderRow.appendChild(part);
  }

  connection.sourceRow = sourceRow;
  connection.senderRow = senderRow;
  $("connectedSources").appendChild(sourceRow);
  $("connectedSenders").appendChild(senderRow);
  state.connections.push(connection);
  return connection;
}

function removeConnection(connection) {
  const at = state.connections.indexOf(connection);
  if (at < 0)
    return;
  state.connections.splice(at, 1);
  connection.sourceRow.remove();
  connection.senderRow.remove();
  if (isVideo(connection))
    bridge().videoConnectionRemoved(connection.sourceName, connection.senderName);
  else
    bridge().connectionRemoved(connection.sourceName, connection.sourceChannel - 1,
                               connection.senderName, connection.senderChannel - 1);
}

function clearConnectionRows() {
  for (const c of state.connections) {
    c.sourceRow.remove();
    c.senderRow.remove();
  }
  state.connections = [];
}

function link() {
  const sources = state.selectedSources;
  const senders = state.selectedSenders;
  const pairs = Math.min(sources.length, senders.length);
  for (let i = 0; i < pairs; ++i) {
    const source = sources[i];
    const sender = senders[i];
    if (senderChannelTaken(sender.name, sender.channel)) {
      showError("Sender channel already in use");
      continue;
    }
    if (source.channel === VIDEO) {
      const target = senders.slice(i).find((s) => s.channel === VIDEO);
      if (target && !senderChannelTaken(target.name, VIDEO)) {
        addConnection(source.name, VIDEO, target.name, VIDEO);
        bridge().videoConnectionAdded(source.name, target.name);
      }
    } else if (sender.channel === VIDEO) {
      const origin = sources.slice(i).find((s) => s.channel === VIDEO);
      if (origin) {
        addConnection(origin.name, VIDEO, sender.name, VIDEO);
        bridge().videoConnectionAdded(origin.name, sender.name);
      }
    } else {
      addConnection(source.name, source.channel, sender.name, sender.channel);
      bridge().connectionAdded(source.name, source.channel - 1, sender.name, sender.channel - 1);
    }
  }
  clearSelection("source");
  clearSelection("sender");
}

function removeAllConnections() {
  for (const c of state.connections.slice())
    removeConnection(c);
}

// ---- senders ----------------------------------------------------------------------------------

function removeSender(entry) {
  for (const c of state.connections.filter((c) => c.senderName === entry.name))
    removeConnection(c);
  entry.item.remove();
  state.senderEntries.delete(entry.name);
  const rows = new Set(entry.rows.map((r) => r.row));
  const kept = state.selectedSenders.filter((s) => !rows.has(s.row));
  state.selectedSenders.length = 0;
  state.selectedSenders.push(...kept);
  bridge().senderRemoved(entry.name);
}

function addSenderFromPopup() {
  const name = $("senderNameTextInput").value;
  const countField = $("senderChannelsTextInput");
  const countText = countField.value;
  const errorLine = $("addSenderErrorMsg");
  let error = null;
  if (name === "")
    error = "Error: Sender name is required";
  else if (countText === "" && !countField.validity.badInput)
    error = "Error: Sender channels is required";
  else if (!/^[0-9]+$/.test(countText))
    error = "Error: Sender channels must be a whole number of 0 or more";
  else if (Number(countText) > MAX_SENDER_CHANNELS)
    error = "Error: Sender channels must be " + MAX_SENDER_CHANNELS + " or fewer";
  else if (state.senderEntries.has(name))
    error = "Error: Sender name already in use";
  if (error !== null) {
    errorLine.textContent = error;
    errorLine.classList.remove("hidden");
    return;
  }
  const count = Number(countText);
  errorLine.classList.add("hidden");
  state.senderEntries.set(name, drawEntry("sender", name, count));
  $("addSenderPopup").classList.add("hidden");
  $("mainOverlay").classList.add("hidden");
  bridge().senderAdded(name, count);
}

// ---- filters ----------------------------------------------------------------------------------

function entryVisibleText(entry) {
  let text = entry.name;
  if (entry.body.classList.contains("active")) {
    for (const part of entry.body.querySelectorAll("button, .delay-toggle, .tree-view-leaf-item"))
      text += " " + part.textContent;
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
  for (const c of state.connections) {
    const row = bySource ? c.sourceRow : c.senderRow;
    const shown = query === "" || rowText(row).toLowerCase().includes(query);
    // Both halves of a connection share the beginning of their parts' identifiers.
    for (const part of document.querySelectorAll('[id^="' + c.id + '"]'))
      part.classList.toggle("hidden", !shown);
  }
}

function runFilter(boxId) {
  if (boxId === "filterInputs")
    filterInputs();
  else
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

// ---- the bridge's documents -------------------------------------------------------------------

// Sources come and go about once a second on a busy network, and every change sends the whole
// document: the list is drawn anew by key. An entry whose source is listed with the same count is
// kept, shown as a fresh drawing would show it (folded, unfiltered, Select All from its first
// press; the source selection is emptied all the same), and only entries that changed are drawn,
// so the page does not build and drop its whole list each time.
function onSourcesUpdated(text) {
  const doc = parseDocument(text, false);
  if (doc === null)
    return;
  clearSelection("source");
  const listed = new Map(Object.entries(doc).filter(([, count]) => Number.isInteger(count) && count >= 0));
  for (const [name, entry] of state.sourceEntries) {
    // A lost source's entry stays for syncLostSources to judge, unless the source is back.
    const gone = entry.ghost ? listed.has(name) : listed.get(name) !== entry.count;
    if (gone) {
      entry.item.remove();
      state.sourceEntries.delete(name);
    } else if (entry.ghost) {
      showAsDrawn(entry);
    }
  }
  const list = $("availableSourcesList");
  let next = list.firstElementChild;
  for (const [name, count] of listed) {
    state.sourceCounts.set(name, count);
    // In document order, before the lost sources' entries.
    let entry = state.sourceEntries.get(name);
    if (!entry) {
      entry = drawEntry("source", name, count, next);
      state.sourceEntries.set(name, entry);
      continue;
    }
    showAsDrawn(entry);
    if (entry.item === next)
      next = next.nextElementSibling;
    else
      list.insertBefore(entry.item, next);
  }
  syncLostSources(state.lostSources);
}

function showAsDrawn(entry) {
  entry.body.classList.remove("active");
  entry.item.querySelector(".available-ndi-name").classList.remove("caret-down");
  entry.item.classList.remove("hidden");
  entry.selectAllPresses = 0;
}

function onSendersUpdated(text) {
  const doc = parseDocument(text, false);
  if (doc === null)
    return;
  clearSelection("sender");
  $("availableSendersList").replaceChildren();
  state.senderEntries.clear();
  clearConnectionRows();
  for (const [name, count] of Object.entries(doc)) {
    if (Number.isInteger(count) && count >= 0)
      state.senderEntries.set(name, drawEntry("sender", name, count));
  }
}

function onConnectionsUpdated(text) {
  const doc = parseDocument(text, true);
  if (doc === null)
    return;
  for (const c of doc) {
    if (c === null || typeof c !== "object" || typeof c.sourceName !== "string" ||
        typeof c.senderName !== "string")
      continue;
    if (c.sourceChannel === VIDEO && c.senderChannel === VIDEO)
      addConnection(c.sourceName, VIDEO, c.senderName, VIDEO);
    else if (Number.isInteger(c.sourceChannel) && Number.isInteger(c.senderChannel))
      addConnection(c.sourceName, c.sourceChannel + 1, c.senderName, c.senderChannel + 1);
  }
}

function onSenderFailuresUpdated(text) {
  const doc = parseDocument(text, false);
  if (doc === null)
    return;
  state.senderFailures = new Map(Object.entries(doc).filter(([, why]) => typeof why === "string"));
  for (const [name, entry] of state.senderEntries)
    showSenderFailure(entry, state.senderFailures.get(name));
}

// The engine would not take a connection this page drew: it goes again, and the page says why.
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

function onConnectionRefused(text) {
  const doc = parseDocument(text, false);
  if (doc === null)
    return;
  const channel = (c) => (Number.isInteger(c) ? c + 1 : c);
  const refused = state.connections.find((c) =>
    c.sourceName === doc.sourceName && c.senderName === doc.senderName &&
    c.sourceChannel === channel(doc.sourceChannel) && c.senderChannel === channel(doc.senderChannel));
  if (refused) {
    state.connections.splice(state.connections.indexOf(refused), 1);
    refused.sourceRow.remove();
    refused.senderRow.remove();
  }
  if (typeof doc.message === "string")
    showError(doc.message);
}

function onDelayReported(text) {
  const doc = parseDocument(text, false);
  if (doc === null || typeof doc.senderName !== "string")
    return;
  const entry = state.senderEntries.get(doc.senderName);
  if (!entry || !entry.delay)
    return;
  entry.delay.slider.value = String(doc.senderDelay);
  entry.delay.label.textContent = "Delay: " + doc.senderDelay + " ms";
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
  $("loadConfigButton").addEventListener("click", () => {
    if (remote.inBrowser)
      openConfigPopup("load");
    else
      bridge().loadFileButtonPressed();
  });
  // The saved message comes with the save's result (onSaveResult), not with the click.
  $("saveConfigButton").addEventListener("click", () => bridge().saveFileButtonPressed());
  $("saveConfigAsButton").addEventListener("click", () => {
    if (remote.inBrowser)
      openConfigPopup("save");
    else
      bridge().saveAsFileButtonPressed();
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
  const wrapper = channel.objects.qmlWrapper;
  // In a browser: what other pages, the window and the JSON API changed, for this page alone.
  const mirror = channel.objects.remotePage;
  if (mirror) {
    mirror.sendersUpdated.connect(onSendersUpdated);
    mirror.senderFailuresUpdated.connect(onSenderFailuresUpdated);
    mirror.connectionsUpdated.connect(onConnectionsUpdated);
    mirror.setAVDelaySignal.connect(onDelayReported);
  }
  window.qmlWrapper = wrapper;
  $("productVersion").textContent = "v" + wrapper.productVersion;
  document.title = wrapper.getTitle;
  // Which runtime is in use matters: only the vendor's reaches other machines.
  $("ndiLibVersion").textContent = "NDI Lib v" + wrapper.ndiLibVersion +
    (wrapper.ndiLibBuiltIn ? " (built-in runtime)" : " (NDI runtime)");
  wrapper.sendersUpdated.connect(onSendersUpdated);
  wrapper.setAVDelaySignal.connect(onDelayReported);
  wrapper.sourcesUpdated.connect(onSourcesUpdated);
  wrapper.connectionsUpdated.connect(onConnectionsUpdated);
  wrapper.levelsUpdated.connect(onLevelsUpdated);
  wrapper.senderFailuresUpdated.connect(onSenderFailuresUpdated);
  wrapper.connectionRefused.connect(onConnectionRefused);
  wrapper.saveResult.connect(onSaveResult);
  wrapper.notice.connect(onNotice);
  // The window shows where the remote interface listens and its token; a browser got there
  // with it already.
  if (!mirror) {
    const showRemoteAccess = () => { $("remoteAccess").textContent = wrapper.remoteAccess || ""; };
    wrapper.remoteAccessChanged.connect(showRemoteAccess);
    showRemoteAccess();
  }
  wrapper.uiReady();
  $("mainLoader").classList.add("hidden");
  $("mainOverlay").classList.add("hidden");
  state.ready = true;
}

// ---- in a browser -------------------------------------------------------------------------------

const TOKEN_KEY = "veltrane.accessToken";
const CHANNEL_PATH = "/api/v1/channel";
const CONFIGS_PATH = "/api/v1/configs";

const remote = {
  inBrowser: false,
  token: null,
  configKind: null,   // "load" or "save" while the file popup is open
  chosenConfig: null, // the listed name chosen, for a load
};

function askForToken(message) {
  $("mainLoader").classList.add("hidden");
  const error = $("tokenErrorMsg");
  error.textContent = message ?? "";
  error.classList.toggle("hidden", !message);
  $("tokenInput").value = "";
  showPopup($("tokenPopup"));
  $("tokenInput").focus();
}

// The server closes the socket, saying why, when it does not take the token.
function closedBeforeReady(event) {
  if (event.reason === "unauthorized") {
    sessionStorage.removeItem(TOKEN_KEY);
    askForToken("Wrong token: try again.");
  } else if (event.reason === "too many failed attempts") {
    sessionStorage.removeItem(TOKEN_KEY);
    askForToken("Too many wrong tokens from here: wait a minute, then try again.");
  } else {
    askForToken("Cannot reach the application" + (event.reason ? " (" + event.reason + ")" : "") +
                ": try again.");
  }
}

function connectRemote(token) {
  $("tokenPopup").classList.add("hidden");
  $("mainLoader").classList.remove("hidden");
  $("mainOverlay").classList.remove("hidden");
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + location.host + CHANNEL_PATH);
  let ready = false;
  socket.addEventListener("open", () => {
    // A browser cannot give a WebSocket an Authorization header: the token is the first message.
    socket.send(token);
    new QWebChannel(socket, (channel) => {
      ready = true;
      remote.token = token;
      sessionStorage.setItem(TOKEN_KEY, token);
      onChannelReady(channel);
    });
  });
  socket.addEventListener("close", (event) => {
    if (!ready) {
      closedBeforeReady(event);
      return;
    }
    // What the page shows is no longer kept in step: it says so and stays until it is reloaded.
    state.ready = false;
    showError("The connection to the application was lost: reload the page to connect again.");
  });
}

function onTokenSubmit(event) {
  event.preventDefault();
  const token = $("tokenInput").value.trim();
  if (token === "") {
    askForToken("The token is required.");
    return;
  }
  connectRemote(token);
}

// One call of the JSON API with the token; resolves with {ok, status, body}.
async function api(method, path) {
  try {
    const response = await fetch(path, {
      method,
      headers: { Authorization: "Bearer " + remote.token },
      cache: "no-store",
      credentials: "omit",
    });
    const body = await response.json().catch(() => ({}));
    return { ok: response.ok, status: response.status, body };
  } catch (e) {
    return { ok: false, status: 0, body: { error: "the application cannot be reached" } };
  }
}

function showConfigError(message) {
  const line = $("configErrorMsg");
  line.textContent = message ?? "";
  line.classList.toggle("hidden", !message);
}

function chooseConfig(name, button) {
  remote.chosenConfig = name;
  for (const other of $("configList").querySelectorAll("button"))
    other.classList.toggle("selected", other === button);
  if (remote.configKind === "save")
    $("configNameInput").value = name;
}

async function openConfigPopup(kind) {
  remote.configKind = kind;
  remote.chosenConfig = null;
  const load = kind === "load";
  $("configPopupHeading").textContent = load ? "Load Config" : "Save Config As";
  $("configPopupButton").textContent = load ? "Load" : "Save";
  $("configNameField").classList.toggle("hidden", load);
  $("configNameInput").value = "";
  showConfigError(null);
  const list = $("configList");
  list.replaceChildren();
  showPopup($("configPopup"));
  const { ok, body } = await api("GET", CONFIGS_PATH);
  if (!ok) {
    showConfigError(typeof body.error === "string" ? body.error : "The files cannot be listed.");
    return;
  }
  const configs = Array.isArray(body.configs) ? body.configs : [];
  for (const config of configs) {
    if (config === null || typeof config.name !== "string")
      continue;
    const line = el("li");
    const button = el("button", "primary-button", config.name);
    button.type = "button";
    button.addEventListener("click", () => chooseConfig(config.name, button));
    button.addEventListener("dblclick", () => {
      chooseConfig(config.name, button);
      runConfigChoice();
    });
    line.appendChild(button);
    list.appendChild(line);
  }
  if (load && list.childElementCount === 0)
    showConfigError("There is no saved file in the application's data folder.");
}

const CONFIG_SUFFIX = ".vltrnc";

async function runConfigChoice() {
  const load = remote.configKind === "load";
  let name = load ? remote.chosenConfig : $("configNameInput").value.trim();
  if (!name) {
    showConfigError(load ? "Choose a file." : "Type a name or choose a file.");
    return;
  }
  if (!load && !name.endsWith(CONFIG_SUFFIX))
    name += CONFIG_SUFFIX;
  const { ok, body } = await api("POST", CONFIGS_PATH + "/" + encodeURIComponent(name) + "/" +
                                         (load ? "load" : "save"));
  if (!ok) {
    showConfigError(typeof body.error === "string" ? body.error : "The application refused it.");
    return;
  }
  // A load's senders and connections arrive as the bridge's documents once they are in force;
  // Save Config As says nothing, as in the window.
  closeAllPopups();
}

function startInBrowser() {
  remote.inBrowser = true;
  $("tokenPopup").addEventListener("submit", onTokenSubmit);
  $("configPopupButton").addEventListener("click", runConfigChoice);
  $("configPopupCancelButton").addEventListener("click", closeAllPopups);
  $("configNameInput").addEventListener("keydown", (event) => {
    if (event.key === "Enter")
      runConfigChoice();
  });
  const kept = sessionStorage.getItem(TOKEN_KEY);
  if (kept)
    connectRemote(kept);
  else
    askForToken(null);
}

document.addEventListener("DOMContentLoaded", () => {
  wireControls();
  matchHeaderHeights();
  if (typeof qt !== "undefined" && qt.webChannelTransport)
    new QWebChannel(qt.webChannelTransport, onChannelReady);
  else if (typeof QWebChannel !== "undefined" && location.protocol.startsWith("http"))
    startInBrowser();
});
