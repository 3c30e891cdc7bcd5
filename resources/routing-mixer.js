// The routing page's mixer controls: the gain fields (dragged or typed), the label fields edited
// in place, the switches (polarity, mute, listen) and the controls of each channel row, with what
// they show of the routing in force. A classic script beside routing-web-ui.js, whose state, page
// object calls and pending marks it uses; the lists call it as they draw their rows.
"use strict";

// Gains and faders ("off", else dB in the limits' range): how far a drag moves them (dB per pixel,
// Shift held; five times that without) and how far the hand goes before a press is a drag.
const GAIN_OFF = "off";
const DRAG_DB_PER_PX = 0.1;
const DRAG_START_PX = 3;

// ---- the mixer's controls ---------------------------------------------------------------------

// A gain or fader as a row shows it: "+3.0 dB", "0.0 dB", "−6.5 dB" or "off".
function gainText(gain) {
  if (gain === GAIN_OFF)
    return "off";
  const tenths = Math.round(gain * 10);
  return (tenths > 0 ? "+" : tenths < 0 ? "\u2212" : "") + (Math.abs(tenths) / 10).toFixed(1) + " dB";
}

// What a user typed into a gain field: dB (with or without "dB", either minus sign), or "off";
// null when it is neither. The range is the application's to check: it says why.
function parseGain(text) {
  const typed = text.trim().toLowerCase().replace(/\u2212/g, "-").replace(/\s*db$/, "");
  if (typed === "off" || typed === "-inf" || typed === "-\u221e")
    return GAIN_OFF;
  if (!/^[+-]?([0-9]+([.,][0-9]*)?|[.,][0-9]+)$/.test(typed))
    return null;
  return Math.round(Number(typed.replace(",", ".")) * 10) / 10;
}

// A gain moved by db: "off" lies just below the range, and a step below the range is "off".
function stepGain(gain, db) {
  const { gainMinDb, gainMaxDb } = state.limits;
  const from = gain === GAIN_OFF ? gainMinDb - 0.1 : gain;
  const to = Math.round((from + db) * 10) / 10;
  return to < gainMinDb ? GAIN_OFF : Math.min(gainMaxDb, to);
}

const gainOf = (value) => (value === GAIN_OFF ? GAIN_OFF : typeof value === "number" && Number.isFinite(value) ? value : 0);

// Controls inside a row take their own clicks: the row is not selected by them.
function ownClicks(node) {
  node.addEventListener("click", (event) => event.stopPropagation());
  return node;
}

// A field of a gain in force that the hand drags (up is louder; Shift for 0.1 dB steps) or types
// (Enter or leaving the field asks; Escape forgets). send(gain) asks the page object and returns
// its result; the row of `key` is marked pending meanwhile. While requests of the field are out
// it shows what the hand asked, then what is in force; one request is out at a time, and of a
// drag's later values only the latest follows it.
function makeGainField(className, title, key, send) {
  const input = ownClicks(el("input", "gain-field " + className));
  input.type = "text";
  input.spellcheck = false;
  input.autocomplete = "off";
  input.title = title + ": drag, or type dB or off";
  input.setAttribute("aria-label", title);
  const field = { input, inForce: 0, value: 0, asked: 0, wanted: undefined, sending: false, drag: null };
  const display = (gain) => {
    field.value = gain;
    input.value = gainText(gain);
  };
  const settle = () => {
    if (field.asked === 0 && field.drag === null && document.activeElement !== input)
      display(field.inForce);
  };
  field.show = (gain) => {
    field.inForce = gain;
    settle();
  };
  const request = async (gain) => {
    display(gain);
    field.wanted = gain;
    if (field.sending)
      return;
    field.sending = true;
    while (field.wanted !== undefined) {
      const next = field.wanted;
      field.wanted = undefined;
      field.asked += 1;
      const unmark = markPending([key]);
      whenInForce(await send(next), () => {
        field.asked -= 1;
        unmark();
        settle();
      });
    }
    field.sending = false;
  };
  input.addEventListener("pointerdown", (event) => {
    if (event.button !== 0 || document.activeElement === input)
      return;  // typing: the caret moves as in any field
    event.preventDefault();
    field.drag = { y: event.clientY, from: field.value, moved: false };
    input.setPointerCapture(event.pointerId);
  });
  input.addEventListener("pointermove", (event) => {
    const drag = field.drag;
    if (drag === null)
      return;
    const pixels = drag.y - event.clientY;
    if (!drag.moved && Math.abs(pixels) < DRAG_START_PX)
      return;
    drag.moved = true;
    const gain = stepGain(drag.from, pixels * DRAG_DB_PER_PX * (event.shiftKey ? 1 : 5));
    if (gain !== field.value)
      request(gain);
  });
  const endDrag = (event) => {
    const drag = field.drag;
    if (drag === null)
      return;
    field.drag = null;
    if (input.hasPointerCapture(event.pointerId))
      input.releasePointerCapture(event.pointerId);
    if (!drag.moved && event.type === "pointerup") {
      input.focus();
      input.select();
    } else {
      settle();
    }
  };
  input.addEventListener("pointerup", endDrag);
  input.addEventListener("pointercancel", endDrag);
  input.addEventListener("change", () => {
    const gain = parseGain(input.value);
    if (gain === null) {
      showError("A gain is a number of dB (" + state.limits.gainMinDb + " to +" + state.limits.gainMaxDb + "), or off");
      display(field.inForce);
    } else {
      request(gain);
    }
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      input.blur();
    } else if (event.key === "Escape") {
      display(field.inForce);
      input.blur();
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      event.preventDefault();
      const step = (event.key === "ArrowUp" ? 1 : -1) * (event.shiftKey ? 1 : 0.1);
      request(stepGain(field.value, step));
      input.select();
    }
  });
  input.addEventListener("blur", settle);
  return field;
}

// A label edited in place: a double click opens it for typing (a single click selects the row
// as anywhere on it), Enter or leaving the field asks, Escape forgets. Without a label of its
// own, the field shows in grey the label it inherits. The row of `key` is pending meanwhile.
function makeLabelField(title, key, send) {
  const input = el("input", "label-field");
  input.type = "text";
  input.spellcheck = false;
  input.autocomplete = "off";
  input.readOnly = true;
  input.tabIndex = -1;
  input.maxLength = state.limits.maxLabelLength;
  input.title = title + ": double-click to edit";
  input.setAttribute("aria-label", title);
  const field = { input, own: "", asked: 0 };
  const settle = () => {
    if (field.asked === 0 && input.readOnly)
      input.value = field.own;
  };
  field.show = (own, inherited) => {
    field.own = own;
    input.placeholder = own === "" ? inherited : "";
    settle();
  };
  field.edit = () => {
    input.readOnly = false;
    input.focus();
    input.select();
  };
  // While it is open for typing its clicks are its own.
  input.addEventListener("click", (event) => {
    if (!input.readOnly)
      event.stopPropagation();
  });
  input.addEventListener("dblclick", (event) => {
    event.stopPropagation();
    field.edit();
  });
  input.addEventListener("change", async () => {
    field.asked += 1;
    const unmark = markPending([key]);
    whenInForce(await send(input.value), () => {
      field.asked -= 1;
      unmark();
      settle();
    });
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      input.blur();
    } else if (event.key === "Escape") {
      input.value = field.own;
      input.blur();
    }
  });
  input.addEventListener("blur", () => {
    input.readOnly = true;
    settle();
  });
  return field;
}

function makeToggle(className, title, onClick) {
  const button = ownClicks(el("button", "toggle-button " + className));
  button.type = "button";
  button.title = title;
  button.setAttribute("aria-label", title);
  button.setAttribute("aria-pressed", "false");
  button.addEventListener("click", onClick);
  return button;
}

function showToggle(button, on) {
  button.classList.toggle("on", on);
  button.setAttribute("aria-pressed", on ? "true" : "false");
}

// Asks for one change of a row and marks the row pending until it is in force.
async function askMarked(key, operation, ...args) {
  const unmark = markPending([key]);
  whenInForce(await ask(operation, ...args), unmark);
}

// The controls of a source or sender channel row (channels counted from 1): its label, before
// the meter; after it, a sender channel's fader and mute, and the listen key (not on "Monitor",
// which is what plays it).
function drawChannelControls(entry, row, channel) {
  const isSender = entry.side === "sender";
  const key = rowKey(entry.side, entry.name, channel);
  row.classList.add("mixer-row", isSender ? "sender-strip" : "source-strip");
  if (isSender && entry.monitor)
    row.classList.add("no-listen");
  const label = makeLabelField(isSender ? "Label of this sender channel" : "Label of this source channel", key,
    (text) => ask(isSender ? "setSenderChannelLabel" : "setSourceChannelLabel", entry.name, channel - 1, text));
  row.appendChild(label.input);
  const controls = { label, fader: null, mute: null, listen: null, after: [] };
  if (isSender) {
    controls.fader = makeGainField("fader-field", "Fader", key, (gain) => ask("setFader", entry.name, channel - 1, gain));
    controls.mute = makeToggle("mute-button", "Mute", () => {
      const strip = state.senders.get(entry.name)?.channels[channel - 1];
      if (strip)
        askMarked(key, "setMute", entry.name, channel - 1, !strip.muted);
    });
    controls.after.push(controls.fader.input, controls.mute);
  }
  if (!(isSender && entry.monitor)) {
    const kind = isSender ? "sender" : "source";
    controls.listen = makeToggle("listen-button", "Listen on Monitor", () => {
      if (listening(kind, entry.name, channel))
        askMarked(key, "stopListening");
      else
        askMarked(key, "listen", kind, entry.name, channel - 1);
    });
    controls.after.push(controls.listen);
  }
  return controls;
}

// Whether "Monitor" plays this channel (counted from 1) now.
function listening(kind, name, channel) {
  const l = state.listen;
  return l !== null && l.kind === kind && l.name === name && l.channel === channel - 1;
}

function showSenderChannels(entry, sender) {
  for (const { channel, controls } of entry.rows) {
    const strip = controls && sender.channels[channel - 1];
    if (!strip)
      continue;
    controls.label.show(strip.label, strip.shownLabel);
    controls.fader.show(strip.faderDb);
    showToggle(controls.mute, strip.muted);
    controls.mute.closest("li").classList.toggle("muted", strip.muted);
  }
}

function showSourceLabels(entry) {
  const labels = state.sourceLabels.get(entry.name) ?? [];
  for (const { channel, controls } of entry.rows) {
    if (controls)
      controls.label.show(labels[channel - 1] ?? "", "");
  }
}

function showListenOf(entry) {
  const kind = entry.side === "sender" ? "sender" : "source";
  for (const { channel, controls } of entry.rows) {
    if (controls && controls.listen)
      showToggle(controls.listen, listening(kind, entry.name, channel));
  }
}

// What is listened to is lit on every entry, and said at the foot of the page.
function showListen() {
  for (const entry of state.senderEntries.values())
    showListenOf(entry);
  for (const entry of state.sourceEntries.values())
    showListenOf(entry);
  const l = state.listen;
  $("listenStatus").textContent = l === null ? "" : "Listening: " + l.name + " " + channelText(l.channel + 1);
  $("listenStatus").classList.toggle("hidden", l === null);
}

// F2 opens the label of the one channel row selected, as a double click on it does.
function editSelectedLabel(event) {
  if (event.key !== "F2" || event.target instanceof HTMLInputElement)
    return;
  const selected = [...state.selectedSources.map((s) => ["source", s]), ...state.selectedSenders.map((s) => ["sender", s])];
  if (selected.length !== 1)
    return;
  const [side, { name, channel }] = selected[0];
  const entry = (side === "source" ? state.sourceEntries : state.senderEntries).get(name);
  const controls = entry?.rows.find((r) => r.channel === channel)?.controls;
  if (controls) {
    event.preventDefault();
    controls.label.edit();
  }
}
