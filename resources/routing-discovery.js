// The window's dialog of NDI discovery's settings: the groups, extra addresses and discovery
// servers in force, and those saved in veltrane.conf for the next start. A change is in force
// after a restart (a live one would make every sender again), and the dialog says so. Only the
// window publishes the object it talks to; a browser's page has none and shows no button.
"use strict";

const routingDiscovery = (() => {
  const fields = [
    ["groups", "Groups", "Studio A, public"],
    ["extraIps", "Extra addresses", "198.51.100.20, 198.51.100.21"],
    ["discoveryServers", "Discovery servers", "192.0.2.5, 192.0.2.6:5959"],
  ];
  const s = { object: null, popup: null, inputs: {}, inForce: null, status: null };
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className)
      node.className = className;
    if (text !== undefined)
      node.textContent = text;
    return node;
  }

  function call(operation, ...args) {
    return new Promise((resolve) => {
      try {
        s.object[operation](...args, (result) => resolve(isObject(result) ? result : { ok: false, reason: "" }));
      } catch (e) {
        resolve({ ok: false, reason: "The application cannot be reached." });
      }
    });
  }

  const listText = (items) => (Array.isArray(items) && items.length > 0 ? items.join(", ") : "none");
  // "a, b,, c " -> ["a", "b", "c"]: each item checked by the application with the file's rules.
  const listOf = (text) => text.split(",").map((item) => item.trim()).filter((item) => item !== "");

  function draw(settings) {
    const now = settings.inForce || {};
    s.inForce.textContent = "In force now: groups " + listText(now.groups) + "; extra addresses " +
      listText(now.extraIps) + "; discovery servers " + listText(now.discoveryServers) + ".";
    const next = settings.nextStart;
    for (const [name] of fields)
      s.inputs[name].value = isObject(next) && Array.isArray(next[name]) ? next[name].join(", ") : "";
    if (!isObject(next))
      s.status.textContent = "veltrane.conf cannot be read: " + (settings.nextStartError || "") + ".";
  }

  async function open() {
    s.status.textContent = "Changes are saved in veltrane.conf and in force after a restart.";
    document.getElementById("mainOverlay").classList.remove("hidden");
    s.popup.classList.remove("hidden");
    draw(await call("settings"));
  }

  function close() {
    s.popup.classList.add("hidden");
    document.getElementById("mainOverlay").classList.add("hidden");
  }

  async function save() {
    const lists = {};
    for (const [name] of fields)
      lists[name] = listOf(s.inputs[name].value);
    const result = await call("save", lists);
    if (result.ok !== true) {
      s.status.textContent = "Not saved: " + (result.reason || "the application did not answer") + ".";
      return;
    }
    draw(result);
    s.status.textContent = "Saved: in force after a restart.";
  }

  function build() {
    const popup = el("div", "popup hidden");
    popup.id = "discoveryPopup";
    popup.appendChild(el("h2", "popup-heading", "NDI Discovery"));
    s.inForce = el("p", "popup-text");
    s.inForce.id = "discoveryInForce";
    popup.appendChild(s.inForce);
    for (const [name, label, example] of fields) {
      const field = el("div", "text-field field-gap");
      const input = el("input");
      input.id = "discovery-" + name;
      input.type = "text";
      input.placeholder = " ";
      input.autocomplete = "off";
      input.spellcheck = false;
      input.title = "Separated by commas, such as " + example;
      const caption = el("label", "", label + " (for the next start)");
      caption.htmlFor = input.id;
      field.append(input, caption, el("span", "field-underline"));
      popup.appendChild(field);
      s.inputs[name] = input;
    }
    s.status = el("p", "popup-text");
    s.status.id = "discoveryStatus";
    popup.appendChild(s.status);
    const buttons = el("div", "popup-buttons");
    const saveButton = el("button", "primary-button", "Save");
    saveButton.type = "button";
    saveButton.id = "discoverySaveButton";
    saveButton.addEventListener("click", save);
    const closeButton = el("button", "primary-button", "Close");
    closeButton.type = "button";
    closeButton.id = "discoveryCloseButton";
    closeButton.addEventListener("click", close);
    buttons.append(saveButton, closeButton);
    popup.appendChild(buttons);
    document.body.appendChild(popup);
    s.popup = popup;

    const opener = el("button", "primary-button", "Discovery");
    opener.type = "button";
    opener.id = "discoveryButton";
    opener.addEventListener("click", open);
    const scenes = document.getElementById("scenesButton");
    scenes.parentNode.insertBefore(opener, scenes.nextSibling);
  }

  return {
    // The window's channel object, when there is one.
    attach(object) {
      if (!object || s.object)
        return;
      s.object = object;
      build();
    },
  };
})();
