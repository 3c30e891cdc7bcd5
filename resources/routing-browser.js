// The routing page in a browser: the access token asked for and kept for the tab, the page
// object reached over a WebSocket to the application that served the page, and Load Config and
// Save Config As through the named files of its data folder. A classic script beside
// routing-web-ui.js, whose popups and start (onChannelReady) it uses; in the window it only
// defines what the page never calls there.
"use strict";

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
  // A load's senders and connections arrive in the routing documents once they are in force;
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
