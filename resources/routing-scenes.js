// The routing page's scenes: the scenes kept, a new one from what is in force, and a recall that
// first shows what it will change and asks; the last recall undone. Every change goes through the
// page object (and so the routing service); names are drawn as text, never as markup.
"use strict";

const routingScenes = (() => {
  const s = { page: null, ask: null, showError: null };
  const $ = (id) => document.getElementById(id);
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className)
      node.className = className;
    if (text !== undefined)
      node.textContent = text;
    return node;
  }

  function show(id) {
    $("mainOverlay").classList.remove("hidden");
    $(id).classList.remove("hidden");
  }

  function hide(id) {
    $(id).classList.add("hidden");
    $("mainOverlay").classList.add("hidden");
  }

  function refused(result) {
    if (!isObject(result) || result.ok === true)
      return false;
    if (typeof result.reason === "string" && result.reason !== "")
      s.showError(result.reason.charAt(0).toUpperCase() + result.reason.slice(1) + ".");
    return true;
  }

  async function refresh() {
    const listed = await s.ask("scenes");
    const list = $("sceneList");
    list.replaceChildren();
    const scenes = isObject(listed) && Array.isArray(listed.scenes) ? listed.scenes : [];
    if (scenes.length === 0)
      list.appendChild(el("li", "scene-empty", "No scenes yet."));
    for (const scene of scenes) {
      if (!isObject(scene) || typeof scene.name !== "string")
        continue;
      const row = el("li", "scene-row");
      row.dataset.name = scene.name;
      const count = Array.isArray(scene.senders) ? scene.senders.length : 0;
      const label = el("span", "scene-name", scene.name);
      row.appendChild(label);
      row.appendChild(el("span", "scene-senders", count + (count === 1 ? " sender" : " senders")));
      const recall = el("button", "primary-button scene-recall", "Recall");
      recall.type = "button";
      recall.addEventListener("click", () => preview(scene.name));
      const remove = el("button", "danger-button scene-remove", "Delete");
      remove.type = "button";
      remove.addEventListener("click", async () => {
        if (!refused(await s.ask("removeScene", scene.name)))
          refresh();
      });
      const rename = el("button", "primary-button scene-rename", "Rename");
      rename.type = "button";
      rename.addEventListener("click", () => startRename(row, label, scene.name));
      row.append(recall, rename, remove);
      list.appendChild(row);
    }
  }

  // The name becomes a field in place: Enter renames (the application checks the new name),
  // Escape or leaving the field keeps the old one.
  function startRename(row, label, from) {
    const field = document.createElement("input");
    field.type = "text";
    field.className = "scene-name-input";
    field.value = from;
    field.maxLength = 64;
    let done = false;
    const finish = async (commit) => {
      if (done)
        return;
      done = true;
      const to = field.value.trim();
      if (commit && to !== "" && to !== from && refused(await s.ask("renameScene", from, to))) {
        field.replaceWith(label);
        return;
      }
      if (commit && to !== "" && to !== from)
        refresh();
      else
        field.replaceWith(label);
    };
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter")
        finish(true);
      else if (event.key === "Escape")
        finish(false);
    });
    field.addEventListener("blur", () => finish(false));
    label.replaceWith(field);
    field.focus();
    field.select();
  }

  function changeText(change) {
    return String(change.sender) + (change.channel < 0 ? " / Video" : " / CH " + (change.channel + 1));
  }

  // What a recall will change, asked first; nothing changes until Recall is pressed.
  async function preview(name) {
    const result = await s.ask("recallScene", name, [], true, 0);
    if (refused(result))
      return;
    $("sceneRecallHeading").textContent = "Recall " + name + "?";
    const list = $("sceneRecallChanges");
    list.replaceChildren();
    const changes = Array.isArray(result.changes) ? result.changes.filter(isObject) : [];
    if (changes.length === 0)
      list.appendChild(el("li", "scene-empty", "Nothing differs from what is in force."));
    for (const change of changes)
      list.appendChild(el("li", "scene-change", changeText(change)));
    for (const note of Array.isArray(result.notes) ? result.notes : [])
      list.appendChild(el("li", "scene-note", String(note)));
    $("sceneRecallButton").onclick = async () => {
      // Seconds in the field, milliseconds to the application, which refuses past 10 s.
      const seconds = Number($("sceneCrossfadeInput").value);
      const crossfadeMs = Number.isFinite(seconds) ? Math.round(Math.min(Math.max(seconds, 0), 10) * 1000) : 0;
      hide("sceneRecallPopup");
      const recalled = await s.ask("recallScene", name, [], false, crossfadeMs);
      if (refused(recalled))
        return;
      const notes = Array.isArray(recalled.notes) ? recalled.notes : [];
      if (notes.length > 0)
        s.showError("Recalled " + name + ", but: " + notes.join("; ") + ".");
    };
    hide("scenesPopup");
    show("sceneRecallPopup");
  }

  function attach(page, ask, showError) {
    s.page = page;
    s.ask = ask;
    s.showError = showError;
    $("scenesButton").addEventListener("click", async () => {
      $("sceneNameInput").value = "";
      await refresh();
      show("scenesPopup");
    });
    $("scenesCloseButton").addEventListener("click", () => hide("scenesPopup"));
    $("sceneRecallCancelButton").addEventListener("click", () => hide("sceneRecallPopup"));
    $("sceneSaveButton").addEventListener("click", async () => {
      const name = $("sceneNameInput").value.trim();
      if (name === "")
        return;
      if (!refused(await ask("saveScene", name, [], false))) {
        $("sceneNameInput").value = "";
        refresh();
      }
    });
    $("sceneUndoButton").addEventListener("click", async () => {
      refused(await ask("undoRecall"));
    });
  }

  return { attach };
})();
