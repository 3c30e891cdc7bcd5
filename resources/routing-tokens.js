// The window's remote-access tokens: listed by name and role, made (the new token shown once,
// with a copy button), revoked after asking. Only the window's channel carries windowTokens; in a
// browser the button stays hidden and nothing here runs. Names are drawn as text, never markup.
"use strict";

const routingTokens = (() => {
  const s = { tokens: null };
  const $ = (id) => document.getElementById(id);

  function call(operation, ...args) {
    return new Promise((resolve) => {
      try {
        s.tokens[operation](...args, (result) =>
          resolve(result !== null && typeof result === "object" ? result : { ok: false, reason: "" }));
      } catch (e) {
        resolve({ ok: false, reason: "the application cannot be reached" });
      }
    });
  }

  function say(text) {
    const line = $("tokensMessage");
    line.textContent = text ? text.charAt(0).toUpperCase() + text.slice(1) + "." : "";
    line.classList.toggle("hidden", !text);
  }

  // The new token is held by the page only while it is on show: closing or any other step
  // forgets it.
  function forgetShown() {
    $("tokenShownText").value = "";
    $("tokenShown").classList.add("hidden");
  }

  async function refresh() {
    const result = await call("tokens");
    const list = $("tokensList");
    list.replaceChildren();
    if (result.ok !== true) {
      say(result.reason);
      return;
    }
    for (const token of result.tokens) {
      const row = document.createElement("li");
      row.className = "token-row";
      const name = document.createElement("span");
      name.className = "token-name";
      name.textContent = token.name;
      const role = document.createElement("span");
      role.className = "token-role";
      role.textContent = token.role;
      const revoke = document.createElement("button");
      revoke.type = "button";
      revoke.className = "primary-button token-revoke";
      revoke.textContent = "Revoke";
      revoke.addEventListener("click", () => askRevoke(token.name));
      row.append(name, role, revoke);
      list.appendChild(row);
    }
    if (result.tokens.length === 0) {
      const none = document.createElement("li");
      none.className = "token-empty";
      none.textContent = "No tokens yet";
      list.appendChild(none);
    }
  }

  function askRevoke(name) {
    forgetShown();
    $("tokenRevokeText").textContent =
      "Revoke \u201c" + name + "\u201d? Every client using it is disconnected at once.";
    $("tokenRevokeConfirm").dataset.name = name;
    $("tokenRevokeConfirm").classList.remove("hidden");
  }

  async function revoke() {
    const name = $("tokenRevokeConfirm").dataset.name;
    $("tokenRevokeConfirm").classList.add("hidden");
    const result = await call("revokeToken", name);
    say(result.ok === true ? "" : result.reason);
    await refresh();
  }

  async function make(event) {
    event.preventDefault();
    forgetShown();
    const result = await call("makeToken", $("tokenNameInput").value.trim(), $("tokenRoleInput").value);
    if (result.ok !== true) {
      say(result.reason);
      return;
    }
    say("");
    $("tokenNameInput").value = "";
    $("tokenShownName").textContent = "\u201c" + result.name + "\u201d (" + result.role + ")";
    $("tokenShownText").value = result.token;
    $("tokenShown").classList.remove("hidden");
    await refresh();
  }

  function copy() {
    const field = $("tokenShownText");
    field.focus();
    field.select();
    if (navigator.clipboard && navigator.clipboard.writeText)
      navigator.clipboard.writeText(field.value).catch(() => document.execCommand("copy"));
    else
      document.execCommand("copy");
  }

  function open() {
    say("");
    forgetShown();
    $("tokenRevokeConfirm").classList.add("hidden");
    $("mainOverlay").classList.remove("hidden");
    $("tokensPopup").classList.remove("hidden");
    refresh();
  }

  function close() {
    forgetShown();
    $("tokensPopup").classList.add("hidden");
    $("mainOverlay").classList.add("hidden");
  }

  // tokens: the window's windowTokens object, or undefined (a browser page).
  function attach(tokens) {
    if (!tokens)
      return;
    s.tokens = tokens;
    $("tokensButton").classList.remove("hidden");
    $("tokensButton").addEventListener("click", open);
    $("tokensCloseButton").addEventListener("click", close);
    $("tokenMakeForm").addEventListener("submit", make);
    $("tokenCopyButton").addEventListener("click", copy);
    $("tokenRevokeButton").addEventListener("click", revoke);
    $("tokenRevokeCancelButton").addEventListener("click", () => $("tokenRevokeConfirm").classList.add("hidden"));
    // A click beside the dialog closes it as it closes the others, the new token forgotten too.
    $("mainOverlay").addEventListener("click", () => {
      if (!$("tokensPopup").classList.contains("hidden"))
        close();
    });
  }

  return { attach };
})();
