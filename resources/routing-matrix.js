// The routing page's matrix: every source channel against every sender channel on one canvas,
// beside the lists. It reads the same routing and levels documents of the page object as the
// lists, draws only what they say is in force (with pending marks), and asks the page object for
// every change: a click links or unlinks, a drag or a folded block is one change call.
"use strict";

// Names come from the network and from users: they are only ever drawn with fillText or set as
// textContent, never as markup. Only the cells in view are drawn; a document redraws only the
// sender channels it changed.
const routingMatrix = (() => {
  const CELL = 18;              // a cell, and a row or column of the headers, in CSS pixels
  const ROW_NAME = 150;         // the row headers: group name, channel label, meter
  const ROW_LABEL = 84;
  const METER = 6;
  const ROW_HEAD = ROW_NAME + ROW_LABEL + METER;
  const COL_NAME = 18;          // the column headers: group name (one line), channel labels turned
  const COL_LABEL = 96;
  const COL_HEAD = COL_NAME + COL_LABEL + METER;
  const FILTER_PAUSE_MS = 150;
  const VIEW_KEY = "veltrane.routingView";
  const METER_FLOOR_DB = -60;
  const FONT = '11px "Veltrane Lato", sans-serif';
  const BOLD = 'bold 11px "Veltrane Lato", sans-serif';
  const COLORS = {
    back: "#171c2b", band: "#1f2638", grid: "#2e3750", group: "#8a93a8",
    text: "#ffffff", dim: "#9aa3b5", on: "#00c853", onDim: "#1b7a3f", pending: "#fbd603",
    lost: "#ff5a52", refused: "#5a5f6b", cursor: "#fbd603", count: "#ffe70b", meterOff: "#262c3c",
    meterLow: "#00b33c", meterMid: "#e0c000", meterHigh: "#e53935", drag: "rgba(251, 214, 3, 0.35)",
    lit: "rgba(140, 170, 230, 0.22)",
  };

  const m = {
    page: null,
    limits: {},
    revision: -1,
    mixer: false,                 // the documents carry inputs, gains and labels
    senders: new Map(),           // name -> {monitor, channels: [{inputs: [{source, channel, gainDb, inverted}], faderDb, muted, label, shownLabel}]}
    sources: new Map(),           // name -> {count, labels}
    lost: new Set(),              // sources the levels say are lost
    lastCount: new Map(),         // name -> channel count last listed (a lost source is drawn with it)
    levels: { senders: {}, sources: {} },
    folded: { source: new Set(), sender: new Set() },
    filters: { source: "", sender: "" },
    rows: null,                   // the axes as laid out: {side, lines, groups, byName}
    cols: null,
    hover: null,                  // {r, c}
    cursor: { r: 0, c: 0 },
    drag: null,                   // {r0, c0, r1, c1, block}
    pending: new Map(),           // cell key -> count of requests that mark it
    pointer: null,                // where the pointer last was over the grid
    trims: new Map(),             // cell key -> {gain, count}: the gain last asked by the keys
    awaiting: [],                 // {revision, done}
    shown: false,
    frame: 0,                     // the animation frame asked for, 0 when none
    dirtyAll: false,
    dirtyOverlay: false,
    meterShown: new Map(),        // line key -> the figure last drawn
    levelsText: null,             // the last levels document, while hidden
    hidden: 0,                    // connections the filters leave out
    stats: { layouts: 0, fullDraws: 0, lineDraws: 0, meterDraws: 0 },
    texts: [],                    // what the headers drew last, for tests
    el: {},
  };

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const cellKey = (source, ch, sender, sch) => source + "\u0000" + ch + "\u0000" + sender + "\u0000" + sch;
  const inputKey = (source, ch) => source + "\u0000" + ch;

  // ---- the documents ----------------------------------------------------------------------------

  function gainOf(value) {
    if (value === "off")
      return -Infinity;
    return typeof value === "number" && Number.isFinite(value) ? value : 0;
  }

  function inputOf(doc) {
    if (!isObject(doc) || typeof doc.source !== "string" || !Number.isInteger(doc.channel) || doc.channel < 0)
      return null;
    return { source: doc.source, channel: doc.channel, gainDb: gainOf(doc.gainDb), inverted: doc.inverted === true };
  }

  function channelOf(doc) {
    const channel = { inputs: [], faderDb: 0, muted: false, label: "", shownLabel: "" };
    if (!isObject(doc))
      return channel;
    if (Array.isArray(doc.inputs)) {
      m.mixer = true;
      for (const input of doc.inputs) {
        const parsed = inputOf(input);
        if (parsed)
          channel.inputs.push(parsed);
      }
    } else {
      const only = inputOf(doc);
      if (only)
        channel.inputs.push(only);
    }
    channel.faderDb = gainOf(doc.faderDb);
    channel.muted = doc.muted === true;
    channel.label = typeof doc.label === "string" ? doc.label : "";
    channel.shownLabel = typeof doc.shownLabel === "string" ? doc.shownLabel : channel.label;
    return channel;
  }

  function sourceOf(value) {
    if (Number.isInteger(value))
      return { count: value, labels: [] };
    if (isObject(value)) {
      const count = Number.isInteger(value.channels) ? value.channels : -1;
      const labels = Array.isArray(value.labels) ? value.labels.map((l) => (typeof l === "string" ? l : "")) : [];
      return { count, labels };
    }
    return null;
  }

  // Sender channels whose feeds differ, as indices; null when the sender's shape moved.
  function changedChannels(before, after) {
    if (!before || before.channels.length !== after.channels.length || before.monitor !== after.monitor)
      return null;
    const changed = [];
    after.channels.forEach((channel, k) => {
      if (JSON.stringify(channel) !== JSON.stringify(before.channels[k]))
        changed.push(k);
    });
    return changed;
  }

  function onRouting(text) {
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!isObject(doc) || !Number.isInteger(doc.revision))
      return;
    if (Object.hasOwn(doc, "listen"))
      m.mixer = true;
    let relayout = false;
    const dirty = [];               // [senderName, channel]
    if (doc.whole === true) {
      m.senders.clear();
      m.sources.clear();
      relayout = true;
    }
    for (const name of Array.isArray(doc.sendersRemoved) ? doc.sendersRemoved : []) {
      if (typeof name === "string" && m.senders.delete(name))
        relayout = true;
    }
    for (const [name, value] of Object.entries(isObject(doc.senders) ? doc.senders : {})) {
      if (!isObject(value) || !Array.isArray(value.channels))
        continue;
      const sender = { monitor: value.monitor === true, channels: value.channels.map(channelOf) };
      const changed = changedChannels(m.senders.get(name), sender);
      m.senders.set(name, sender);
      if (changed === null)
        relayout = true;
      else
        changed.forEach((k) => dirty.push([name, k]));
    }
    for (const name of Array.isArray(doc.sourcesRemoved) ? doc.sourcesRemoved : []) {
      if (typeof name === "string" && m.sources.delete(name))
        relayout = true;
    }
    for (const [name, value] of Object.entries(isObject(doc.sources) ? doc.sources : {})) {
      const source = sourceOf(value);
      if (source === null)
        continue;
      const before = m.sources.get(name);
      m.sources.set(name, source);
      if (source.count >= 0)
        m.lastCount.set(name, source.count);
      if (!before || before.count !== source.count || JSON.stringify(before.labels) !== JSON.stringify(source.labels))
        relayout = true;
    }
    for (const [name, labels] of Object.entries(isObject(doc.sourceLabels) ? doc.sourceLabels : {})) {
      const source = m.sources.get(name);
      if (!source || !Array.isArray(labels))
        continue;
      const read = labels.map((l) => (typeof l === "string" ? l : ""));
      if (JSON.stringify(read) !== JSON.stringify(source.labels)) {
        source.labels = read;
        relayout = true;
      }
    }
    m.revision = doc.revision;
    if (relayout)
      layout();
    else if (dirty.length > 0)
      redrawSenderChannels(dirty);
    settle(doc.revision);
  }

  // Hidden, the matrix only keeps the last levels document: the lists' meters are what moves.
  function onLevels(text) {
    if (!m.shown) {
      m.levelsText = text;
      return;
    }
    m.levelsText = null;
    readLevels(text);
  }

  function readLevels(text) {
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!isObject(doc))
      return;
    m.levels.senders = isObject(doc.senders) ? doc.senders : {};
    m.levels.sources = isObject(doc.sources) ? doc.sources : {};
    const lost = new Set();
    for (const [name, report] of Object.entries(m.levels.sources))
      if (isObject(report) && report.state === "lost")
        lost.add(name);
    const moved = lost.size !== m.lost.size || [...lost].some((name) => !m.lost.has(name));
    m.lost = lost;
    if (moved)
      layout();
    else if (m.shown && !m.frame)
      drawMeters();
  }

  // ---- the axes ---------------------------------------------------------------------------------

  // The groups of a side as listed: sources by name, lost ones after them (as the lists keep
  // them); senders by name. Filtered by the side's box.
  function groupsOf(side, filtered = true) {
    const query = filtered ? m.filters[side].toLowerCase() : "";
    const groups = [];
    if (side === "source") {
      const listed = [...m.sources.entries()].filter(([, s]) => s.count >= 0).map(([name, s]) => ({ name, count: s.count }));
      listed.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      for (const g of listed)
        groups.push({ name: g.name, count: g.count, lost: m.lost.has(g.name) });
      const ghosts = [...m.lost].filter((name) => !m.sources.has(name) || m.sources.get(name).count < 0).sort();
      for (const name of ghosts)
        groups.push({ name, count: m.lastCount.get(name) ?? 0, lost: true });
    } else {
      const names = [...m.senders.keys()].sort();
      for (const name of names)
        groups.push({ name, count: m.senders.get(name).channels.length, lost: false, monitor: m.senders.get(name).monitor });
    }
    return groups.filter((g) => query === "" || g.name.toLowerCase().includes(query));
  }

  function axisOf(side, groups) {
    const lines = [];
    const byName = new Map();
    groups.forEach((g, index) => {
      g.index = index;
      g.side = side;
      g.start = lines.length;
      g.folded = m.folded[side].has(g.name) || g.count === 0;
      if (g.folded) {
        lines.push({ group: g, channel: -1 });
      } else {
        for (let ch = 0; ch < g.count; ++ch)
          lines.push({ group: g, channel: ch });
      }
      g.end = lines.length;
      byName.set(g.name, g);
    });
    return { side, lines, groups, byName };
  }

  // Lays both axes out anew (a sender or source came, went, changed its channels or its fold),
  // the side with more channels along the rows, so its names read across; then draws all.
  function layout() {
    m.stats.layouts += 1;
    const sources = groupsOf("source");
    const senders = groupsOf("sender");
    // Which side goes down the rows is judged on everything listed, so that typing in a filter
    // never turns the grid.
    const total = (side) => groupsOf(side, false).reduce((sum, g) => sum + g.count, 0);
    const sourcesAlongRows = total("source") > total("sender");
    m.rows = axisOf(sourcesAlongRows ? "source" : "sender", sourcesAlongRows ? sources : senders);
    m.cols = axisOf(sourcesAlongRows ? "sender" : "source", sourcesAlongRows ? senders : sources);
    m.cursor.r = Math.min(m.cursor.r, Math.max(0, m.rows.lines.length - 1));
    m.cursor.c = Math.min(m.cursor.c, Math.max(0, m.cols.lines.length - 1));
    m.hover = null;
    m.hidden = hiddenConnections();
    if (m.el.spacer) {
      m.el.spacer.style.width = (ROW_HEAD + m.cols.lines.length * CELL) + "px";
      m.el.spacer.style.height = (COL_HEAD + m.rows.lines.length * CELL) + "px";
      showSummary();
    }
    drawSoon(true);
  }

  // Connections of senders or from sources the filters leave out: the page says they are there.
  function hiddenConnections() {
    let hidden = 0;
    const senderShown = (name) => (m.rows.side === "sender" ? m.rows : m.cols).byName.has(name);
    const sourceShown = (name) => (m.rows.side === "source" ? m.rows : m.cols).byName.has(name);
    for (const [name, sender] of m.senders)
      for (const channel of sender.channels)
        for (const input of channel.inputs)
          if (!senderShown(name) || !sourceShown(input.source))
            hidden += 1;
    return hidden;
  }

  // What a cell stands for: its source line and sender line.
  function sidesOf(r, c) {
    const row = m.rows.lines[r];
    const col = m.cols.lines[c];
    if (!row || !col)
      return null;
    return m.rows.side === "source" ? { source: row, sender: col } : { source: col, sender: row };
  }

  function senderChannel(line) {
    const sender = m.senders.get(line.group.name);
    return sender && line.channel >= 0 ? sender.channels[line.channel] ?? null : null;
  }

  // The connections a cell holds: one crosspoint, or how many inside a folded block.
  function cellOf(r, c) {
    const sides = sidesOf(r, c);
    if (!sides)
      return null;
    const { source, sender } = sides;
    const senderRecord = m.senders.get(sender.group.name);
    const channels = !senderRecord ? [] : sender.channel >= 0 ? [senderRecord.channels[sender.channel]] : senderRecord.channels;
    let count = 0;
    let input = null;
    let channel = null;
    for (const ch of channels) {
      if (!ch)
        continue;
      for (const i of ch.inputs) {
        if (i.source === source.group.name && (source.channel < 0 || i.channel === source.channel)) {
          count += 1;
          input = i;
          channel = ch;
        }
      }
    }
    const single = source.channel >= 0 && sender.channel >= 0;
    return {
      source, sender, single, count, input: single ? input : null, channel: single ? (channel ?? senderChannel(sender)) : null,
      lost: source.group.lost,
      pending: single && m.pending.has(cellKey(source.group.name, source.channel, sender.group.name, sender.channel)),
    };
  }

  // How many connections a group holds, for its header.
  function groupCount(group) {
    let count = 0;
    if (group.side === "sender") {
      for (const ch of m.senders.get(group.name)?.channels ?? [])
        count += ch.inputs.length;
    } else {
      for (const sender of m.senders.values())
        for (const ch of sender.channels)
          for (const i of ch.inputs)
            if (i.source === group.name)
              count += 1;
    }
    return count;
  }

  // ---- drawing ----------------------------------------------------------------------------------

  // One frame draws what moved: the grid (scrolled, laid out) and the marks over it (hover,
  // drag, cursor), which are a layer of their own so that pointing redraws only them.
  function drawSoon(all) {
    if (all)
      m.dirtyAll = true;
    m.dirtyOverlay = true;
    if (!m.shown || m.frame)
      return;
    m.frame = requestAnimationFrame(() => {
      m.frame = 0;
      if (m.dirtyAll) {
        m.dirtyAll = false;
        drawAll();
      }
      if (m.dirtyOverlay) {
        m.dirtyOverlay = false;
        drawOverlay();
      }
    });
  }

  function view() {
    const scroller = m.el.scroller;
    return { x: scroller.scrollLeft, y: scroller.scrollTop, w: scroller.clientWidth, h: scroller.clientHeight };
  }

  // A layer's canvas at (x, y), w by h CSS pixels, in device pixels.
  function place(layer, x, y, w, h) {
    const ratio = window.devicePixelRatio || 1;
    const canvas = layer.canvas;
    const width = Math.max(1, Math.round(w * ratio));
    const height = Math.max(1, Math.round(h * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
      canvas.style.width = w + "px";
      canvas.style.height = h + "px";
    }
    canvas.style.left = x + "px";
    canvas.style.top = y + "px";
    layer.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  }

  function sizeCanvas() {
    const { w, h } = view();
    place(m.layers.grid, 0, 0, w, h);
    place(m.layers.overlay, 0, 0, w, h);
    // The meters are thin layers of their own along the headers' inner edges: twenty level
    // documents a second then touch only them.
    place(m.layers.rowMeters, ROW_HEAD - METER, COL_HEAD, METER, Math.max(1, h - COL_HEAD));
    place(m.layers.colMeters, ROW_HEAD, COL_HEAD - METER, Math.max(1, w - ROW_HEAD), METER);
  }

  // The rows and columns in view.
  function range() {
    const v = view();
    const r0 = Math.max(0, Math.floor(v.y / CELL));
    const c0 = Math.max(0, Math.floor(v.x / CELL));
    const r1 = Math.min(m.rows.lines.length, Math.ceil((v.y + v.h - COL_HEAD) / CELL));
    const c1 = Math.min(m.cols.lines.length, Math.ceil((v.x + v.w - ROW_HEAD) / CELL));
    return { v, r0, r1, c0, c1 };
  }

  const cellX = (v, c) => ROW_HEAD + c * CELL - v.x;
  const cellY = (v, r) => COL_HEAD + r * CELL - v.y;

  function drawAll() {
    if (!m.shown || !m.rows)
      return;
    m.stats.fullDraws += 1;
    sizeCanvas();
    const ctx = m.layers.grid.ctx;
    const { v, r0, r1, c0, c1 } = range();
    ctx.fillStyle = COLORS.back;
    ctx.fillRect(0, 0, v.w, v.h);
    ctx.save();
    ctx.beginPath();
    ctx.rect(ROW_HEAD, COL_HEAD, v.w - ROW_HEAD, v.h - COL_HEAD);
    ctx.clip();
    for (let r = r0; r < r1; ++r)
      drawRowCells(ctx, v, r, c0, c1);
    drawGridLines(ctx, v, r0, r1, c0, c1);
    ctx.restore();
    m.texts = [];
    drawRowHeaders(ctx, v, r0, r1);
    drawColHeaders(ctx, v, c0, c1);
    drawCorner(ctx);
    clearMeters(v);
    drawMeters();
  }

  function clearMeters(v) {
    m.meterShown.clear();
    m.layers.rowMeters.ctx.clearRect(0, 0, METER, v.h);
    m.layers.colMeters.ctx.clearRect(0, 0, v.w, METER);
  }

  function drawRowCells(ctx, v, r, c0, c1) {
    const y = cellY(v, r);
    const rowGroup = m.rows.lines[r].group;
    for (let c = c0; c < c1; ++c)
      drawCell(ctx, v, r, c, cellX(v, c), y, rowGroup);
  }

  function drawCell(ctx, v, r, c, x, y, rowGroup) {
    const colGroup = m.cols.lines[c].group;
    ctx.fillStyle = (rowGroup.index + colGroup.index) % 2 === 0 ? COLORS.back : COLORS.band;
    ctx.fillRect(x, y, CELL, CELL);
    const cell = cellOf(r, c);
    if (!cell)
      return;
    if (!cell.single) {
      // A folded block: how many connections it holds.
      if (cell.count > 0) {
        ctx.fillStyle = cell.lost ? COLORS.lost : COLORS.onDim;
        ctx.fillRect(x + 1, y + 1, CELL - 2, CELL - 2);
        ctx.fillStyle = COLORS.text;
        ctx.font = cell.count > 99 ? '8px "Veltrane Lato", sans-serif' : '10px "Veltrane Lato", sans-serif';
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        ctx.fillText(String(cell.count), x + CELL / 2, y + CELL / 2 + 1);
        ctx.textAlign = "start";
      }
      return;
    }
    if (cell.input) {
      const muted = cell.channel?.muted === true || cell.input.gainDb === -Infinity;
      ctx.globalAlpha = cell.pending ? 0.5 : 1;
      ctx.fillStyle = cell.lost ? COLORS.lost : muted ? COLORS.refused : COLORS.on;
      ctx.fillRect(x + 3, y + 3, CELL - 6, CELL - 6);
      // Gain other than unity: a mark up or down at the top right.
      if (cell.input.gainDb !== 0 && cell.input.gainDb !== -Infinity) {
        ctx.fillStyle = COLORS.count;
        ctx.beginPath();
        if (cell.input.gainDb > 0) {
          ctx.moveTo(x + CELL - 7, y + 7);
          ctx.lineTo(x + CELL - 3, y + 7);
          ctx.lineTo(x + CELL - 5, y + 3);
        } else {
          ctx.moveTo(x + CELL - 7, y + 3);
          ctx.lineTo(x + CELL - 3, y + 3);
          ctx.lineTo(x + CELL - 5, y + 7);
        }
        ctx.fill();
      }
      // Polarity inverted: a slash through it.
      if (cell.input.inverted) {
        ctx.strokeStyle = COLORS.back;
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.moveTo(x + 4, y + CELL - 4);
        ctx.lineTo(x + CELL - 4, y + 4);
        ctx.stroke();
      }
      // Summed with other inputs: a dot at the bottom left.
      if ((cell.channel?.inputs.length ?? 0) > 1) {
        ctx.fillStyle = COLORS.text;
        ctx.fillRect(x + 4, y + CELL - 7, 3, 3);
      }
      if (muted) {
        ctx.strokeStyle = COLORS.text;
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(x + 5, y + 5);
        ctx.lineTo(x + CELL - 5, y + CELL - 5);
        ctx.stroke();
      }
      ctx.globalAlpha = 1;
    } else if (cell.lost) {
      // A lost source's free cells: hatched, as the lists mark its name.
      ctx.strokeStyle = "rgba(255, 90, 82, 0.35)";
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(x, y + CELL);
      ctx.lineTo(x + CELL, y);
      ctx.stroke();
    }
    if (cell.pending) {
      ctx.strokeStyle = COLORS.pending;
      ctx.lineWidth = 1;
      ctx.setLineDash([2, 2]);
      ctx.strokeRect(x + 1.5, y + 1.5, CELL - 3, CELL - 3);
      ctx.setLineDash([]);
    }
  }

  function drawGridLines(ctx, v, r0, r1, c0, c1) {
    ctx.lineWidth = 1;
    ctx.strokeStyle = COLORS.grid;
    ctx.beginPath();
    const right = cellX(v, c1);
    const bottom = cellY(v, r1);
    for (let r = r0; r <= r1; ++r) {
      const y = cellY(v, r) + 0.5;
      ctx.moveTo(ROW_HEAD, y);
      ctx.lineTo(right, y);
    }
    for (let c = c0; c <= c1; ++c) {
      const x = cellX(v, c) + 0.5;
      ctx.moveTo(x, COL_HEAD);
      ctx.lineTo(x, bottom);
    }
    ctx.stroke();
    // Group edges, brighter.
    ctx.strokeStyle = COLORS.group;
    ctx.beginPath();
    for (const g of m.rows.groups) {
      if (g.start >= r0 && g.start <= r1) {
        const y = cellY(v, g.start) + 0.5;
        ctx.moveTo(ROW_HEAD, y);
        ctx.lineTo(right, y);
      }
    }
    for (const g of m.cols.groups) {
      if (g.start >= c0 && g.start <= c1) {
        const x = cellX(v, g.start) + 0.5;
        ctx.moveTo(x, COL_HEAD);
        ctx.lineTo(x, bottom);
      }
    }
    ctx.stroke();
  }

  // The marks over the grid: the hovered row and column lit across the headers, a drag's cells
  // and the keyboard's cursor.
  function drawOverlay() {
    if (!m.shown || !m.rows)
      return;
    const ctx = m.layers.overlay.ctx;
    const v = view();
    ctx.clearRect(0, 0, v.w, v.h);
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, v.w, v.h);
    ctx.clip();
    if (m.hover) {
      ctx.fillStyle = COLORS.lit;
      const y = cellY(v, m.hover.r);
      const x = cellX(v, m.hover.c);
      if (y >= COL_HEAD - 1)
        ctx.fillRect(0, y, Math.min(v.w, cellX(v, m.cols.lines.length)), CELL);
      if (x >= ROW_HEAD - 1) {
        const top = Math.max(COL_HEAD, y + CELL);
        ctx.fillRect(x, 0, CELL, Math.min(y, v.h));
        ctx.fillRect(x, top, CELL, Math.max(0, Math.min(v.h, cellY(v, m.rows.lines.length)) - top));
      }
    }
    ctx.beginPath();
    ctx.rect(ROW_HEAD, COL_HEAD, v.w - ROW_HEAD, v.h - COL_HEAD);
    ctx.clip();
    if (m.drag) {
      ctx.fillStyle = COLORS.drag;
      for (const [r, c] of dragCells(m.drag))
        ctx.fillRect(cellX(v, c), cellY(v, r), CELL, CELL);
    }
    if (document.activeElement === m.el.scroller && m.rows.lines.length && m.cols.lines.length) {
      ctx.strokeStyle = COLORS.cursor;
      ctx.lineWidth = 2;
      ctx.strokeRect(cellX(v, m.cursor.c) + 1, cellY(v, m.cursor.r) + 1, CELL - 2, CELL - 2);
    }
    ctx.restore();
  }

  function labelOf(line) {
    if (line.channel < 0)
      return "";
    if (line.group.side === "sender") {
      const channel = senderChannel(line);
      return channel?.shownLabel ?? "";
    }
    return m.sources.get(line.group.name)?.labels[line.channel] ?? "";
  }

  function text(ctx, value, x, y, width) {
    m.texts.push(value);
    // Cut to the room it has, with an ellipsis, so a long name never runs into its neighbour.
    let shown = value;
    if (ctx.measureText(shown).width > width) {
      while (shown.length > 1 && ctx.measureText(shown + "…").width > width)
        shown = shown.slice(0, -1);
      shown += "…";
    }
    ctx.fillText(shown, x, y);
  }

  function groupTitle(group) {
    const count = groupCount(group);
    return (group.folded ? "▸ " : "▾ ") + group.name + (group.lost ? " (lost)" : "") + (count > 0 ? "  [" + count + "]" : "");
  }

  function drawRowHeaders(ctx, v, r0, r1) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, COL_HEAD, ROW_HEAD, v.h - COL_HEAD);
    ctx.clip();
    ctx.fillStyle = COLORS.back;
    ctx.fillRect(0, COL_HEAD, ROW_HEAD, v.h - COL_HEAD);
    ctx.textBaseline = "middle";
    const drawnGroups = new Set();
    for (let r = r0; r < r1; ++r) {
      const line = m.rows.lines[r];
      const y = cellY(v, r);
      ctx.fillStyle = line.group.index % 2 === 0 ? COLORS.back : COLORS.band;
      ctx.fillRect(0, y, ROW_HEAD, CELL);
      ctx.globalAlpha = line.group.lost ? 0.6 : 1;
      if (!drawnGroups.has(line.group)) {
        drawnGroups.add(line.group);
        // The group's name stays in view while any of its rows is.
        const top = Math.max(y, Math.min(COL_HEAD, cellY(v, line.group.end) - CELL));
        ctx.font = BOLD;
        ctx.fillStyle = line.group.lost ? COLORS.lost : COLORS.text;
        text(ctx, groupTitle(line.group), 4, top + CELL / 2, line.channel < 0 ? ROW_HEAD - METER - 8 : ROW_NAME - 6);
      }
      if (line.channel >= 0) {
        ctx.font = FONT;
        ctx.fillStyle = COLORS.dim;
        const label = labelOf(line);
        text(ctx, (line.channel + 1) + (label ? " " + label : ""), ROW_NAME, y + CELL / 2, ROW_LABEL - 4);
      }
      ctx.globalAlpha = 1;
    }
    for (const g of m.rows.groups) {
      if (g.start >= r0 && g.start <= r1) {
        ctx.fillStyle = COLORS.group;
        ctx.fillRect(0, cellY(v, g.start), ROW_HEAD, 1);
      }
    }
    ctx.restore();
  }

  function drawColHeaders(ctx, v, c0, c1) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(ROW_HEAD, 0, v.w - ROW_HEAD, COL_HEAD);
    ctx.clip();
    ctx.fillStyle = COLORS.back;
    ctx.fillRect(ROW_HEAD, 0, v.w - ROW_HEAD, COL_HEAD);
    ctx.textBaseline = "middle";
    for (let c = c0; c < c1; ++c) {
      const line = m.cols.lines[c];
      const x = cellX(v, c);
      ctx.fillStyle = line.group.index % 2 === 0 ? COLORS.back : COLORS.band;
      ctx.fillRect(x, 0, CELL, COL_HEAD);
      ctx.globalAlpha = line.group.lost ? 0.6 : 1;
      ctx.save();
      ctx.translate(x + CELL / 2, COL_HEAD - METER - 4);
      ctx.rotate(-Math.PI / 2);
      if (line.channel < 0) {
        // A folded group is one column: its name turned, the whole height.
        ctx.font = BOLD;
        ctx.fillStyle = line.group.lost ? COLORS.lost : COLORS.text;
        text(ctx, groupTitle(line.group), 0, 0, COL_HEAD - METER - 8);
      } else {
        ctx.font = FONT;
        ctx.fillStyle = COLORS.dim;
        const label = labelOf(line);
        text(ctx, (line.channel + 1) + (label ? " " + label : ""), 0, 0, COL_LABEL - 6);
      }
      ctx.restore();
      ctx.globalAlpha = 1;
    }
    // Expanded groups: the name across its columns, kept in view while any of them is.
    ctx.font = BOLD;
    for (const g of m.cols.groups) {
      if (g.folded || g.end <= c0 || g.start >= c1)
        continue;
      const left = Math.max(cellX(v, g.start), ROW_HEAD);
      const right = cellX(v, g.end);
      ctx.fillStyle = g.index % 2 === 0 ? COLORS.back : COLORS.band;
      ctx.fillRect(left, 0, right - left, COL_NAME);
      ctx.fillStyle = g.lost ? COLORS.lost : COLORS.text;
      ctx.globalAlpha = g.lost ? 0.6 : 1;
      text(ctx, groupTitle(g), left + 3, COL_NAME / 2 + 1, right - left - 6);
      ctx.globalAlpha = 1;
      ctx.fillStyle = COLORS.group;
      ctx.fillRect(cellX(v, g.start), 0, 1, COL_HEAD);
    }
    ctx.restore();
  }

  function drawCorner(ctx) {
    ctx.fillStyle = COLORS.band;
    ctx.fillRect(0, 0, ROW_HEAD, COL_HEAD);
    ctx.font = BOLD;
    ctx.fillStyle = COLORS.dim;
    ctx.textBaseline = "middle";
    const name = (side) => (side === "source" ? "Sources" : "Senders");
    ctx.fillText(name(m.cols.side) + " →", ROW_HEAD - 80, 14);
    ctx.fillText(name(m.rows.side) + " ↓", 6, COL_HEAD - 14);
  }

  // Only the cells of these sender channels in view, and the headers (their counts moved).
  function redrawSenderChannels(list) {
    if (!m.shown || !m.rows)
      return;
    if (m.dirtyAll) {
      drawSoon(true);
      return;
    }
    const senders = m.rows.side === "sender" ? m.rows : m.cols;
    const lines = new Set();
    for (const [name, channel] of list) {
      const group = senders.byName.get(name);
      if (!group)
        continue;
      lines.add(group.folded ? group.start : group.start + channel);
    }
    m.hidden = hiddenConnections();
    showSummary();
    if (lines.size === 0)
      return;
    sizeCanvas();
    const ctx = m.layers.grid.ctx;
    const { v, r0, r1, c0, c1 } = range();
    ctx.save();
    ctx.beginPath();
    ctx.rect(ROW_HEAD, COL_HEAD, v.w - ROW_HEAD, v.h - COL_HEAD);
    ctx.clip();
    for (const line of lines) {
      m.stats.lineDraws += 1;
      if (senders === m.rows) {
        if (line >= r0 && line < r1)
          drawRowCells(ctx, v, line, c0, c1);
      } else if (line >= c0 && line < c1) {
        for (let r = r0; r < r1; ++r)
          drawCell(ctx, v, r, line, cellX(v, line), cellY(v, r), m.rows.lines[r].group);
      }
    }
    drawGridLines(ctx, v, r0, r1, c0, c1);
    ctx.restore();
    m.texts = [];
    drawRowHeaders(ctx, v, r0, r1);
    drawColHeaders(ctx, v, c0, c1);
    drawCorner(ctx);
    clearMeters(v);
    drawMeters();
    if (m.hover)
      showReadout(m.hover.r, m.hover.c);
  }

  // ---- meters -----------------------------------------------------------------------------------

  function levelOf(line) {
    if (line.channel < 0)
      return null;
    if (line.group.side === "sender") {
      const levels = m.levels.senders[line.group.name];
      return Array.isArray(levels) && typeof levels[line.channel] === "number" ? levels[line.channel] : null;
    }
    const report = m.levels.sources[line.group.name];
    const levels = isObject(report) ? report.levels : null;
    return Array.isArray(levels) && typeof levels[line.channel] === "number" ? levels[line.channel] : null;
  }

  // The meters of the channels in view, each drawn only when its figure moved.
  function drawMeters() {
    if (!m.shown || !m.rows)
      return;
    const { v, r0, r1, c0, c1 } = range();
    const fill = (db) => (db === null ? 0 : (Math.min(0, Math.max(METER_FLOOR_DB, db)) - METER_FLOOR_DB) / -METER_FLOOR_DB);
    const colour = (db) => (db >= -6 ? COLORS.meterHigh : db >= -18 ? COLORS.meterMid : COLORS.meterLow);
    const show = (key, db, draw) => {
      const figure = db === null ? -1 : Math.round(fill(db) * 40);
      if (m.meterShown.get(key) === figure)
        return;
      m.meterShown.set(key, figure);
      m.stats.meterDraws += 1;
      draw(figure / 40, db);
    };
    const rows = m.layers.rowMeters.ctx;
    for (let r = r0; r < r1; ++r) {
      const y = cellY(v, r) - COL_HEAD;
      show("r" + r, levelOf(m.rows.lines[r]), (part, db) => {
        rows.fillStyle = COLORS.back;
        rows.fillRect(0, y, METER, CELL);
        rows.fillStyle = COLORS.meterOff;
        rows.fillRect(0, y + 2, METER - 2, CELL - 4);
        if (part > 0) {
          rows.fillStyle = colour(db);
          const height = (CELL - 4) * part;
          rows.fillRect(0, y + CELL - 2 - height, METER - 2, height);
        }
      });
    }
    const cols = m.layers.colMeters.ctx;
    for (let c = c0; c < c1; ++c) {
      const x = cellX(v, c) - ROW_HEAD;
      show("c" + c, levelOf(m.cols.lines[c]), (part, db) => {
        cols.fillStyle = COLORS.back;
        cols.fillRect(x, 0, CELL, METER);
        cols.fillStyle = COLORS.meterOff;
        cols.fillRect(x + 2, 0, CELL - 4, METER - 2);
        if (part > 0) {
          cols.fillStyle = colour(db);
          cols.fillRect(x + 2, 0, (CELL - 4) * part, METER - 2);
        }
      });
    }
  }

  // ---- the readout --------------------------------------------------------------------------------

  function gainText(db) {
    return db === -Infinity ? "off" : (db > 0 ? "+" : "") + db.toFixed(1) + " dB";
  }

  function showReadout(r, c) {
    const cell = r === null ? null : cellOf(r, c);
    const parts = m.el.readoutParts;
    if (!cell) {
      for (const part of Object.values(parts))
        part.textContent = "";
      parts.what.textContent = "Point at a cell to read it; click to connect or disconnect, drag for a diagonal, Shift-drag for a block.";
      return;
    }
    const describe = (line) => line.group.name + (line.channel >= 0 ? " CH " + (line.channel + 1) : " (" + line.group.count + " ch)");
    const sourceLabel = labelOf(cell.source);
    const senderLabel = labelOf(cell.sender);
    parts.source.textContent = describe(cell.source) + (sourceLabel ? " “" + sourceLabel + "”" : "") + (cell.lost ? " — lost" : "");
    parts.sender.textContent = describe(cell.sender) + (senderLabel ? " “" + senderLabel + "”" : "");
    if (!cell.single) {
      parts.what.textContent = cell.count + (cell.count === 1 ? " connection" : " connections") + " inside";
    } else if (cell.input) {
      const bits = ["connected", "gain " + gainText(cell.input.gainDb),
                    "polarity " + (cell.input.inverted ? "inverted" : "normal")];
      if (m.mixer) {
        if (cell.channel && cell.channel.inputs.length > 1)
          bits.push("summed with " + (cell.channel.inputs.length - 1) + " more");
        if (cell.channel?.muted)
          bits.push("channel muted");
        if (cell.channel && cell.channel.faderDb !== 0)
          bits.push("fader " + gainText(cell.channel.faderDb));
      }
      parts.what.textContent = bits.join(" · ") + (cell.pending ? " (asked)" : "");
    } else {
      parts.what.textContent = "not connected" + (cell.pending ? " (asked)" : "");
    }
  }

  function showSummary() {
    const note = m.el.hiddenNote;
    note.textContent = m.hidden > 0 ? m.hidden + (m.hidden === 1 ? " connection is" : " connections are") + " outside the filters" : "";
  }

  // ---- what the user asks for ---------------------------------------------------------------------

  function markPending(keys) {
    for (const key of keys)
      m.pending.set(key, (m.pending.get(key) ?? 0) + 1);
    return () => {
      for (const key of keys) {
        const left = (m.pending.get(key) ?? 1) - 1;
        if (left > 0)
          m.pending.set(key, left);
        else
          m.pending.delete(key);
      }
    };
  }

  function settle(revision) {
    const due = m.awaiting.filter((a) => a.revision <= revision);
    m.awaiting = m.awaiting.filter((a) => a.revision > revision);
    for (const a of due)
      a.done();
  }

  // Asks the page object, marks the cells pending until the answer is in force, and says a
  // refusal the way the lists do.
  function request(cells, operation, ...args) {
    return requestThen(null, cells, operation, ...args);
  }

  // The same, with after run once the answer is in force or refused.
  async function requestThen(after, cells, operation, ...args) {
    const unmark = markPending(cells.map((c) => cellKey(c.source, c.sourceChannel, c.sender, c.senderChannel)));
    redrawSenderChannels(cells.map((c) => [c.sender, c.senderChannel]));
    const result = await ask(operation, ...args);
    const done = () => {
      unmark();
      if (after)
        after();
      redrawSenderChannels(cells.map((c) => [c.sender, c.senderChannel]));
    };
    if (result.ok !== true) {
      done();
      if (typeof result.reason === "string" && result.reason !== "")
        showError(sentence(result.reason));
    } else if (!Number.isInteger(result.revision) || result.revision <= m.revision) {
      done();
    } else {
      m.awaiting.push({ revision: result.revision, done });
    }
    return result;
  }

  const crosspointOf = (cell) => ({ source: cell.source.group.name, sourceChannel: cell.source.channel,
                                    sender: cell.sender.group.name, senderChannel: cell.sender.channel });
  const wire = (c) => ({ sourceName: c.source, sourceChannel: c.sourceChannel, senderName: c.sender, senderChannel: c.senderChannel });

  function toggleCell(r, c, sum) {
    const cell = cellOf(r, c);
    if (!cell)
      return;
    if (!cell.single) {
      routeBlockDiagonal(cell);
      return;
    }
    const x = crosspointOf(cell);
    if (cell.input)
      request([x], "unlink", x.source, x.sourceChannel, x.sender, x.senderChannel);
    else if (sum && m.mixer && cell.channel && cell.channel.inputs.length > 0)
      request([x], "addInput", x.source, x.sourceChannel, x.sender, x.senderChannel);
    else
      request([x], "link", x.source, x.sourceChannel, x.sender, x.senderChannel);
  }

  // Cells of a drag: a diagonal from where it started (1 to 1, 2 to 2, ...), or with Shift the
  // whole block.
  function dragCells(drag) {
    const cells = [];
    const dr = drag.r1 - drag.r0;
    const dc = drag.c1 - drag.c0;
    if (drag.block) {
      for (let r = Math.min(drag.r0, drag.r1); r <= Math.max(drag.r0, drag.r1); ++r)
        for (let c = Math.min(drag.c0, drag.c1); c <= Math.max(drag.c0, drag.c1); ++c)
          cells.push([r, c]);
    } else {
      const n = Math.max(Math.abs(dr), Math.abs(dc)) + 1;
      const sr = dr >= 0 ? 1 : -1;
      const sc = dc >= 0 ? 1 : -1;
      for (let i = 0; i < n; ++i) {
        const r = drag.r0 + i * sr;
        const c = drag.c0 + i * sc;
        if (r >= 0 && c >= 0 && r < m.rows.lines.length && c < m.cols.lines.length)
          cells.push([r, c]);
      }
    }
    return cells;
  }

  // A gesture over many cells is one change: when every crosspoint is connected it takes them
  // off, else it makes the ones missing.
  function routeCells(cells) {
    const crosspoints = cells.map(([r, c]) => cellOf(r, c)).filter((cell) => cell && cell.single);
    if (crosspoints.length === 0)
      return;
    if (crosspoints.every((cell) => cell.input)) {
      const removes = crosspoints.map(crosspointOf);
      request(removes, "change", removes.map(wire), []);
      return;
    }
    const adds = [];
    const perSenderChannel = new Map();
    for (const cell of crosspoints) {
      if (cell.input)
        continue;
      const x = crosspointOf(cell);
      const key = x.sender + "\u0000" + x.senderChannel;
      const before = perSenderChannel.get(key) ?? 0;
      perSenderChannel.set(key, before + 1);
      // A second source channel into one sender channel sums onto the first, where sums exist.
      if (before > 0 && !m.mixer) {
        showError("A sender channel takes one source channel: draw a diagonal, or a block one source channel wide.");
        return;
      }
      adds.push({ x, add: before > 0 });
    }
    const wanted = adds.map((a) => a.x);
    request(wanted, "change", [], adds.map((a) => (a.add ? { ...wire(a.x), add: true } : wire(a.x))));
  }

  // A folded block routes device to device: channel 1 to 1, 2 to 2, as far as both go.
  function routeBlockDiagonal(cell) {
    const sourceGroup = cell.source.group;
    const senderGroup = cell.sender.group;
    const firstSource = cell.source.channel >= 0 ? cell.source.channel : 0;
    const firstSender = cell.sender.channel >= 0 ? cell.sender.channel : 0;
    const n = Math.min(cell.source.channel >= 0 ? 1 : sourceGroup.count, cell.sender.channel >= 0 ? 1 : senderGroup.count);
    const cells = [];
    for (let i = 0; i < n; ++i)
      cells.push({ source: sourceGroup.name, sourceChannel: firstSource + i, sender: senderGroup.name, senderChannel: firstSender + i });
    if (cells.length === 0)
      return;
    const connected = (x) => (m.senders.get(x.sender)?.channels[x.senderChannel]?.inputs ?? []).some(
      (i) => i.source === x.source && i.channel === x.sourceChannel);
    if (cells.every(connected))
      request(cells, "change", cells.map(wire), []);
    else
      request(cells.filter((x) => !connected(x)), "change", [], cells.filter((x) => !connected(x)).map(wire));
  }

  function toggleFold(group) {
    const folded = m.folded[group.side];
    if (folded.has(group.name))
      folded.delete(group.name);
    else
      folded.add(group.name);
    layout();
  }

  function foldAll(fold) {
    for (const side of ["source", "sender"]) {
      m.folded[side].clear();
      if (fold) {
        for (const name of side === "source" ? [...m.sources.keys(), ...m.lost] : m.senders.keys())
          m.folded[side].add(name);
      }
    }
    layout();
  }

  // ---- the mouse and the keyboard -----------------------------------------------------------------

  // Where a point of the scroller falls: a cell, a row header, a column header, or nothing.
  function hit(event) {
    const box = m.el.scroller.getBoundingClientRect();
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    const v = view();
    if (x >= v.w || y >= v.h)
      return null;
    const c = Math.floor((x - ROW_HEAD + v.x) / CELL);
    const r = Math.floor((y - COL_HEAD + v.y) / CELL);
    if (x < ROW_HEAD && y < COL_HEAD)
      return null;
    if (x < ROW_HEAD)
      return r >= 0 && r < m.rows.lines.length ? { header: "row", r, onName: x < ROW_NAME } : null;
    if (y < COL_HEAD)
      return c >= 0 && c < m.cols.lines.length ? { header: "col", c, onName: y < COL_NAME || m.cols.lines[c].channel < 0 } : null;
    if (r < 0 || c < 0 || r >= m.rows.lines.length || c >= m.cols.lines.length)
      return null;
    return { r, c };
  }

  function setHover(r, c) {
    const same = m.hover ? m.hover.r === r && m.hover.c === c : r === null;
    if (same)
      return;
    m.hover = r === null ? null : { r, c };
    showReadout(r, c);
    // The browser hands pointer moves over at the start of a frame: the marks go into it at
    // once, unless the grid itself is to be drawn anew in it.
    if (m.frame)
      drawSoon(false);
    else
      drawOverlay();
  }

  function onMouseDown(event) {
    if (event.button !== 0)
      return;
    const at = hit(event);
    if (!at)
      return;
    m.el.scroller.focus({ preventScroll: true });
    if (at.header) {
      const line = at.header === "row" ? m.rows.lines[at.r] : m.cols.lines[at.c];
      if (at.onName)
        toggleFold(line.group);
      return;
    }
    event.preventDefault();
    m.cursor = { r: at.r, c: at.c };
    m.drag = { r0: at.r, c0: at.c, r1: at.r, c1: at.c, block: event.shiftKey, sum: event.ctrlKey || event.metaKey };
    drawSoon(false);
  }

  function onMouseMove(event) {
    m.pointer = { clientX: event.clientX, clientY: event.clientY };
    const at = hit(event);
    if (m.drag && at && !at.header && (at.r !== m.drag.r1 || at.c !== m.drag.c1)) {
      m.drag.r1 = at.r;
      m.drag.c1 = at.c;
      drawSoon(false);
    }
    if (at && !at.header)
      setHover(at.r, at.c);
    else
      setHover(null, null);
  }

  function onMouseUp() {
    const drag = m.drag;
    if (!drag)
      return;
    m.drag = null;
    drawSoon(false);
    if (drag.r0 === drag.r1 && drag.c0 === drag.c1)
      toggleCell(drag.r0, drag.c0, drag.sum);
    else
      routeCells(dragCells(drag));
  }

  // Keeps the cursor's cell in view as the arrows move it.
  function scrollToCursor() {
    const s = m.el.scroller;
    const x = m.cursor.c * CELL;
    const y = m.cursor.r * CELL;
    const w = s.clientWidth - ROW_HEAD;
    const h = s.clientHeight - COL_HEAD;
    if (x < s.scrollLeft)
      s.scrollLeft = x;
    else if (x + CELL > s.scrollLeft + w)
      s.scrollLeft = x + CELL - w;
    if (y < s.scrollTop)
      s.scrollTop = y;
    else if (y + CELL > s.scrollTop + h)
      s.scrollTop = y + CELL - h;
  }

  function onKeyDown(event) {
    if (!m.rows || !m.rows.lines.length || !m.cols.lines.length)
      return;
    const moves = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
    const step = event.shiftKey ? 8 : 1;
    if (moves[event.key]) {
      const [dr, dc] = moves[event.key];
      m.cursor.r = Math.max(0, Math.min(m.rows.lines.length - 1, m.cursor.r + dr * step));
      m.cursor.c = Math.max(0, Math.min(m.cols.lines.length - 1, m.cursor.c + dc * step));
      scrollToCursor();
      showReadout(m.cursor.r, m.cursor.c);
      drawSoon(false);
    } else if (event.key === " " || event.key === "Enter") {
      toggleCell(m.cursor.r, m.cursor.c, event.ctrlKey || event.metaKey);
    } else if (event.key === "f" || event.key === "F") {
      toggleFold((event.shiftKey ? m.cols : m.rows).lines[event.shiftKey ? m.cursor.c : m.cursor.r].group);
    } else if (event.key === "+" || event.key === "=" || event.key === "-") {
      trimGain(event.key === "-" ? -1 : 1);
    } else if (event.key === "p" || event.key === "P") {
      togglePolarity();
    } else if (event.key === "m" || event.key === "M") {
      toggleMute();
    } else {
      return;
    }
    event.preventDefault();
  }

  // Trims the gain of the connection under the cursor by a dB within the page object's range:
  // down from the least it goes off, up from off to the least.
  function trimGain(sign) {
    const cell = cellOf(m.cursor.r, m.cursor.c);
    if (!cell || !cell.input || !m.mixer)
      return;
    const least = Number.isFinite(m.limits.gainMinDb) ? m.limits.gainMinDb : -96;
    const most = Number.isFinite(m.limits.gainMaxDb) ? m.limits.gainMaxDb : 12;
    const x = crosspointOf(cell);
    const key = cellKey(x.source, x.sourceChannel, x.sender, x.senderChannel);
    // Keys pressed faster than the engine answers trim from the last gain asked, not from the
    // one in force.
    const asked = m.trims.get(key);
    const now = asked ? asked.gain : cell.input.gainDb;
    let gain;
    if (now === -Infinity)
      gain = sign > 0 ? least : "off";
    else if (sign < 0 && now <= least)
      gain = "off";
    else
      gain = Math.round(Math.max(least, Math.min(most, now + sign)) * 10) / 10;
    if (gain === "off" && now === -Infinity)
      return;
    const trim = m.trims.get(key) ?? { gain: 0, count: 0 };
    trim.gain = gain === "off" ? -Infinity : gain;
    trim.count += 1;
    m.trims.set(key, trim);
    requestThen(() => {
      trim.count -= 1;
      if (trim.count === 0 && m.trims.get(key) === trim)
        m.trims.delete(key);
    }, [x], "setGain", x.sender, x.senderChannel, x.source, x.sourceChannel, gain);
  }

  // Inverts the polarity of the connection under the cursor, or mutes its sender channel.
  function togglePolarity() {
    const cell = cellOf(m.cursor.r, m.cursor.c);
    if (!cell || !cell.input || !m.mixer)
      return;
    const x = crosspointOf(cell);
    request([x], "setPolarity", x.sender, x.senderChannel, x.source, x.sourceChannel, !cell.input.inverted);
  }

  function toggleMute() {
    const cell = cellOf(m.cursor.r, m.cursor.c);
    if (!cell || !cell.single || !cell.channel || !m.mixer)
      return;
    const x = crosspointOf(cell);
    request([x], "setMute", x.sender, x.senderChannel, !cell.channel.muted);
  }

  // ---- the view switch ----------------------------------------------------------------------------

  function show(matrix) {
    m.shown = matrix;
    document.body.classList.toggle("matrix-view", matrix);
    m.el.root.classList.toggle("hidden", !matrix);
    m.el.switchButton.textContent = matrix ? "Lists" : "Matrix";
    m.el.switchButton.setAttribute("aria-pressed", String(matrix));
    try {
      localStorage.setItem(VIEW_KEY, matrix ? "matrix" : "lists");
    } catch (e) {
      // a browser that keeps nothing: the choice lasts this page
    }
    if (matrix && m.levelsText) {
      const text = m.levelsText;
      m.levelsText = null;
      readLevels(text);
    }
    if (matrix && m.rows)
      drawSoon(true);
  }

  function build() {
    const root = document.getElementById("matrixView");
    const make = (tag, className, textValue) => {
      const node = document.createElement(tag);
      if (className)
        node.className = className;
      if (textValue !== undefined)
        node.textContent = textValue;
      return node;
    };
    const bar = make("div", "matrix-bar");
    const filter = (side, placeholder) => {
      const box = make("input", "matrix-filter");
      box.type = "search";
      box.placeholder = placeholder;
      box.autocomplete = "off";
      box.spellcheck = false;
      box.id = side === "source" ? "matrixFilterSources" : "matrixFilterSenders";
      let timer = null;
      box.addEventListener("input", () => {
        clearTimeout(timer);
        timer = setTimeout(() => {
          m.filters[side] = box.value;
          layout();
        }, FILTER_PAUSE_MS);
      });
      return box;
    };
    const foldButton = make("button", "primary-button", "Fold All");
    foldButton.type = "button";
    foldButton.id = "matrixFoldAll";
    foldButton.addEventListener("click", () => foldAll(true));
    const expandButton = make("button", "primary-button", "Expand All");
    expandButton.type = "button";
    expandButton.id = "matrixExpandAll";
    expandButton.addEventListener("click", () => foldAll(false));
    const hiddenNote = make("span", "matrix-hidden-note");
    bar.append(filter("source", "Filter sources"), filter("sender", "Filter senders"), foldButton, expandButton, hiddenNote);

    const readout = make("div", "matrix-readout");
    readout.id = "matrixReadout";
    const readoutParts = { source: make("span", "matrix-readout-source"), sender: make("span", "matrix-readout-sender"),
                           what: make("span", "matrix-readout-what") };
    readout.append(readoutParts.source, make("span", "matrix-readout-arrow", "→"), readoutParts.sender, readoutParts.what);

    const stage = make("div", "matrix-stage");
    const layer = () => {
      const canvas = make("canvas", "matrix-canvas");
      stage.appendChild(canvas);
      return { canvas, ctx: canvas.getContext("2d") };
    };
    m.layers = { grid: layer(), rowMeters: layer(), colMeters: layer(), overlay: layer() };
    const scroller = make("div", "matrix-scroller");
    scroller.tabIndex = 0;
    scroller.setAttribute("role", "grid");
    scroller.setAttribute("aria-label", "Routing matrix: arrows move, Space toggles, F folds, + and - trim the gain, P inverts, M mutes");
    const spacer = make("div", "matrix-spacer");
    scroller.appendChild(spacer);
    stage.appendChild(scroller);
    root.append(bar, readout, stage);

    m.el = { root, scroller, spacer, readoutParts, hiddenNote, switchButton: document.getElementById("viewSwitchButton") };
    // The grid moves under a still pointer: what it points at is lit and read out anew.
    scroller.addEventListener("scroll", () => {
      drawSoon(true);
      const at = m.pointer && hit(m.pointer);
      if (at && !at.header)
        setHover(at.r, at.c);
    }, { passive: true });
    scroller.addEventListener("mousedown", onMouseDown);
    scroller.addEventListener("mousemove", onMouseMove);
    scroller.addEventListener("mouseleave", () => {
      m.pointer = null;
      setHover(null, null);
    });
    window.addEventListener("mouseup", onMouseUp);
    scroller.addEventListener("keydown", onKeyDown);
    scroller.addEventListener("focus", () => drawSoon(false));
    scroller.addEventListener("blur", () => drawSoon(false));
    new ResizeObserver(() => drawSoon(true)).observe(scroller);
    m.el.switchButton.addEventListener("click", () => show(!m.shown));
    showReadout(null, null);
    let kept = null;
    try {
      kept = localStorage.getItem(VIEW_KEY);
    } catch (e) {
      kept = null;
    }
    show(kept === "matrix");
  }

  // The page object is there: the matrix hears the same documents as the lists, from the first.
  function attach(page) {
    m.page = page;
    m.limits = isObject(page.limits) ? page.limits : {};
    page.routingUpdated.connect(onRouting);
    page.levelsUpdated.connect(onLevels);
  }

  document.addEventListener("DOMContentLoaded", build);

  // What tests and figures read of it: the cells and headers as drawn, never a copy to change.
  return {
    attach,
    show,
    get shown() { return m.shown; },
    get stats() { return { ...m.stats }; },
    get headerTexts() { return [...m.texts]; },
    get rowSide() { return m.rows?.side ?? null; },
    get pendingCount() { return m.pending.size + m.awaiting.length; },
    // Where a crosspoint's cell is on the page, scrolled into view with the keyboard's cursor put
    // on it; null when not drawn.
    cellBox(source, sourceChannel, sender, senderChannel) {
      if (!m.rows)
        return null;
      const sources = m.rows.side === "source" ? m.rows : m.cols;
      const senders = m.rows.side === "source" ? m.cols : m.rows;
      const sg = sources.byName.get(source);
      const dg = senders.byName.get(sender);
      if (!sg || !dg)
        return null;
      const s = sg.folded ? sg.start : sg.start + sourceChannel;
      const d = dg.folded ? dg.start : dg.start + senderChannel;
      const [r, c] = m.rows === sources ? [s, d] : [d, s];
      m.cursor = { r, c };
      scrollToCursor();
      const box = m.el.scroller.getBoundingClientRect();
      const v = view();
      return { x: box.left + cellX(v, c), y: box.top + cellY(v, r), size: CELL, r, c };
    },
    // Where a group's name is in its header, scrolled into view; null when not drawn.
    groupBox(side, name) {
      const axis = m.rows?.side === side ? m.rows : m.cols;
      const group = axis?.byName.get(name);
      if (!group)
        return null;
      const box = m.el.scroller.getBoundingClientRect();
      if (axis === m.rows) {
        m.el.scroller.scrollTop = group.start * CELL;
        return { x: box.left + 8, y: box.top + cellY(view(), group.start) + CELL / 2 };
      }
      m.el.scroller.scrollLeft = group.start * CELL;
      return { x: box.left + cellX(view(), group.start) + CELL / 2, y: box.top + (group.folded ? COL_HEAD / 2 : COL_NAME / 2) };
    },
    cell(source, sourceChannel, sender, senderChannel) {
      const at = this.cellBox(source, sourceChannel, sender, senderChannel);
      const cell = at && cellOf(at.r, at.c);
      return cell && { connected: cell.single ? cell.input !== null : cell.count > 0, count: cell.count,
                       pending: cell.pending, lost: cell.lost, gainDb: cell.input?.gainDb ?? null,
                       inverted: cell.input?.inverted ?? null, inputs: cell.channel?.inputs.length ?? null,
                       muted: cell.channel?.muted ?? null };
    },
    groupTitle(side, name) {
      const axis = m.rows?.side === side ? m.rows : m.cols;
      const group = axis?.byName.get(name);
      return group ? groupTitle(group) : null;
    },
  };
})();
