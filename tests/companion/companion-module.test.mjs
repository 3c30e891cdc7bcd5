// The Companion module against the real headless service: it is started as Companion starts a
// module (a child process on Companion's IPC, its manifest named in the environment), this test
// playing the host; its actions route and unroute through the JSON API, and its feedback follows
// the event stream, whichever door made the change.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, fork, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, "..", "..");
const binDir = process.env.VELTRANE_BIN_DIR ? path.resolve(process.env.VELTRANE_BIN_DIR) : path.join(repoRoot, "build", "bin");
const moduleDir = path.join(repoRoot, "companion");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function eventually(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value)
      return value;
    if (Date.now() > deadline)
      throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Companion's side of the module's IPC: answers the module's calls, records what it sends, and
// calls it as Companion does.
class Host {
  constructor(child) {
    this.child = child;
    this.calls = [];
    this.pending = new Map();
    this.nextId = 1;
    child.on("message", (msg) => this.#received(msg));
  }

  #received(msg) {
    if (msg.direction === "response") {
      const pending = this.pending.get(msg.callbackId);
      this.pending.delete(msg.callbackId);
      pending?.({ success: msg.success, payload: msg.payload ? JSON.parse(msg.payload) : undefined });
      return;
    }
    this.calls.push({ name: msg.name, payload: msg.payload ? JSON.parse(msg.payload) : undefined });
    if (msg.callbackId)
      this.child.send({ direction: "response", callbackId: msg.callbackId, success: true, payload: JSON.stringify({}) });
  }

  call(name, payload) {
    const callbackId = this.nextId++;
    const answered = new Promise((resolve) => this.pending.set(callbackId, resolve));
    this.child.send({ direction: "call", name, payload: JSON.stringify(payload), callbackId });
    return answered;
  }

  // The last value the module gave the feedback `id`, or undefined.
  feedback(id) {
    let value;
    for (const c of this.calls)
      if (c.name === "updateFeedbackValues")
        for (const v of c.payload.values)
          if (v.id === id)
            value = v.value;
    return value;
  }

  variables() {
    const values = {};
    for (const c of this.calls)
      if (c.name === "setVariableValues" || c.name === "setVariableDefinitions")
        for (const v of c.payload.newValues ?? [])
          values[v.id] = v.value;
    return values;
  }

  status() {
    const statuses = this.calls.filter((c) => c.name === "set-status");
    return statuses.at(-1)?.payload?.status;
  }

  action(actionId, options) {
    return this.call("executeAction", {
      action: { id: `action-${this.nextId}`, controlId: "bank:1:1", actionId, options },
      surfaceId: undefined,
    });
  }
}

let root;
let env;
let service;
let serviceLog = "";
let base;
let token;
let child;
let host;

async function api(method, apiPath, body) {
  const response = await fetch(base + apiPath, {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: response.status, json: await response.json().catch(() => ({})) };
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "veltrane-companion-"));
  for (const dir of ["data", "tmp", "ndi", "home"])
    fs.mkdirSync(path.join(root, dir), { mode: 0o700 });
  env = {
    ...process.env,
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CONFIG_HOME: path.join(root, "home"),
    XDG_RUNTIME_DIR: path.join(root, "tmp"),
    TMPDIR: path.join(root, "tmp"),
    VELTRANE_NDI_REGISTRY: path.join(root, "ndi"),
  };
  token = execFileSync(path.join(binDir, "veltrane"), ["--show-token"], { env }).toString().trim().split("\n").at(-1);
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  service = spawn(path.join(binDir, "veltrane"), ["--headless", "--listen", `127.0.0.1:${port}`], { env, stdio: ["ignore", "ignore", "pipe"] });
  service.stderr.on("data", (chunk) => { serviceLog += chunk; });
  await eventually(async () => (await api("GET", "/api/v1/senders").catch(() => ({}))).status === 200, "the service");
  assert.equal((await api("POST", "/api/v1/senders", { name: "Companion Out", channels: 2 })).status, 200);

  child = fork(path.join(moduleDir, "src", "main.js"), [], {
    cwd: moduleDir,
    env: {
      ...process.env,
      MODULE_MANIFEST: path.join(moduleDir, "companion", "manifest.json"),
      CONNECTION_ID: "veltrane-test",
      VERIFICATION_TOKEN: "test",
    },
    stdio: ["ignore", "pipe", "pipe", "ipc"],
  });
  child.stdout.resume();
  child.stderr.resume();
  host = new Host(child);
  await eventually(() => host.calls.some((c) => c.name === "register"), "the module's registration");
  const init = await host.call("init", {
    label: "veltrane",
    isFirstInit: false,
    config: { host: "127.0.0.1", port, tls: false, levels: true },
    secrets: { token },
    lastUpgradeIndex: -1,
  });
  assert.equal(init.success, true, JSON.stringify(init.payload));
  await eventually(() => host.status() === "ok", "the module connected");
});

after(async () => {
  child?.kill();
  if (service && service.exitCode === null) {
    service.kill("SIGTERM");
    await once(service, "close");
  }
  if (root)
    fs.rmSync(root, { recursive: true, force: true });
});

test("the module defines its actions and feedbacks", () => {
  const actions = host.calls.findLast((c) => c.name === "setActionDefinitions").payload.actions.map((a) => a.id);
  const feedbacks = host.calls.findLast((c) => c.name === "setFeedbackDefinitions").payload.feedbacks.map((f) => f.id);
  for (const id of ["route", "unroute", "gain", "polarity", "fader", "mute", "listen", "lock"])
    assert.ok(actions.includes(id), `action ${id} in ${actions}`);
  for (const id of ["crosspoint", "muted", "locked", "sourceLost", "clips"])
    assert.ok(feedbacks.includes(id), `feedback ${id} in ${feedbacks}`);
});

test("route and unroute through the module's actions, and its crosspoint feedback follows", async () => {
  const options = { source: "CAM (a)", sourceChannel: 2, sender: "Companion Out", senderChannel: 1 };
  await host.call("updateFeedbacks", {
    feedbacks: {
      cross: { id: "cross", controlId: "bank:1:1", feedbackId: "crosspoint", options, isInverted: false, upgradeIndex: null, disabled: false },
    },
  });
  await eventually(() => host.feedback("cross") === false, "the crosspoint shown off");

  const routed = await host.action("route", { ...options, add: false });
  assert.equal(routed.payload.success, true, routed.payload.errorMessage);
  await eventually(() => host.feedback("cross") === true, "the crosspoint shown in force");
  const connections = (await api("GET", "/api/v1/connections")).json.connections;
  assert.deepEqual(connections.filter((c) => c.senderName === "Companion Out"),
                   [{ sourceName: "CAM (a)", sourceChannel: 2, senderName: "Companion Out", senderChannel: 1, gainDb: 0, inverted: false }]);
  await eventually(() => Object.entries(host.variables()).some(([id, v]) => id.endsWith("_ch1_source") && v === "CAM (a) 2"),
                   "the variable of what feeds the channel");

  const unrouted = await host.action("unroute", { sender: "Companion Out", senderChannel: 1, source: "", sourceChannel: 1 });
  assert.equal(unrouted.payload.success, true, unrouted.payload.errorMessage);
  await eventually(() => host.feedback("cross") === false, "the crosspoint shown off again");
});

test("a change made through another door shows in the feedback too", async () => {
  const options = { source: "CAM (b)", sourceChannel: 1, sender: "Companion Out", senderChannel: 2 };
  await host.call("updateFeedbacks", {
    feedbacks: {
      other: { id: "other", controlId: "bank:1:2", feedbackId: "crosspoint", options, isInverted: false, upgradeIndex: null, disabled: false },
    },
  });
  await eventually(() => host.feedback("other") === false, "the crosspoint shown off");
  const r = await api("POST", "/api/v1/connections", { sourceName: "CAM (b)", sourceChannel: 1, senderName: "Companion Out", senderChannel: 2 });
  assert.equal(r.status, 200);
  await eventually(() => host.feedback("other") === true, "the crosspoint shown in force");
});

test("a refused action fails with the service's reason and changes nothing", async () => {
  const before = (await api("GET", "/api/v1/connections")).json.connections;
  const refused = await host.action("route", { source: "CAM (a)", sourceChannel: 1, sender: "Nobody", senderChannel: 1, add: false });
  assert.equal(refused.payload.success, false);
  assert.match(refused.payload.errorMessage, /Nobody/);
  assert.deepEqual((await api("GET", "/api/v1/connections")).json.connections, before);
});

test("gain, polarity, fader and mute through the module's actions, and the mute feedback follows", async () => {
  const route = { sourceName: "CAM (c)", sourceChannel: 1, senderName: "Companion Out", senderChannel: 1 };
  assert.equal((await api("POST", "/api/v1/connections", route)).status, 200);
  await host.call("updateFeedbacks", {
    feedbacks: {
      mute: { id: "mute", controlId: "bank:1:3", feedbackId: "muted", options: { sender: "Companion Out", senderChannel: 1 }, isInverted: false, upgradeIndex: null, disabled: false },
    },
  });
  await eventually(() => host.feedback("mute") === false, "the channel shown not muted");
  const crosspoint = { sender: "Companion Out", senderChannel: 1, source: "CAM (c)", sourceChannel: 1 };
  for (const [actionId, options] of [
    ["gain", { ...crosspoint, gainDb: "-6" }],
    ["polarity", { ...crosspoint, inverted: "toggle" }],
    ["fader", { sender: "Companion Out", senderChannel: 1, faderDb: "off" }],
    ["mute", { sender: "Companion Out", senderChannel: 1, muted: "toggle" }],
  ]) {
    const done = await host.action(actionId, options);
    assert.equal(done.payload.success, true, `${actionId}: ${done.payload.errorMessage}`);
  }
  await eventually(() => host.feedback("mute") === true, "the channel shown muted");
  const input = (await api("GET", "/api/v1/connections")).json.connections.find((c) => c.sourceName === "CAM (c)");
  assert.equal(input.gainDb, -6);
  assert.equal(input.inverted, true);
  const strip = (await api("GET", "/api/v1/senders")).json.senders.find((s) => s.name === "Companion Out").channelStrips[0];
  assert.equal(strip.faderDb, "off");
  assert.equal(strip.muted, true);

  // A toggle reads what is in force: once the feedback says muted, it unmutes.
  const again = await host.action("mute", { sender: "Companion Out", senderChannel: 1, muted: "toggle" });
  assert.equal(again.payload.success, true, again.payload.errorMessage);
  await eventually(() => host.feedback("mute") === false, "the channel shown unmuted");

  // A level that is not one is refused by the module itself, before any request.
  const bad = await host.action("gain", { ...crosspoint, gainDb: "loud" });
  assert.equal(bad.payload.success, false);
  assert.match(bad.payload.errorMessage, /not a level/);
});

test("listen without a sound card is refused with the service's reason", async () => {
  const refused = await host.action("listen", { kind: "source", name: "CAM (c)", channel: 1 });
  assert.equal(refused.payload.success, false);
  assert.match(refused.payload.errorMessage, /sound card/);
  const stopped = await host.action("listen", { kind: "stop", name: "", channel: 1 });
  assert.equal(stopped.payload.success, true, stopped.payload.errorMessage);
});

test("a channel that clips and a source that is lost show in their feedbacks", async () => {
  // A tone at 0 dBFS peaks past the -0.1 dBFS mark; the module asked for levels.
  const name = `${os.hostname().replace(/[a-z]/g, (c) => c.toUpperCase())} (Clip Tone)`;
  const tone = spawn(path.join(binDir, "ndi-tone"), ["--name", "Clip Tone", "--channels", "2", "--level", "0"], { env, stdio: "ignore" });
  try {
    await eventually(async () => (await api("GET", "/api/v1/sources")).json.sources.some((x) => x.name === name && x.channels === 2),
                     "the tone listed");
    await host.call("updateFeedbacks", {
      feedbacks: {
        clip: { id: "clip", controlId: "bank:2:1", feedbackId: "clips", options: { kind: "sender", name: "Companion Out", channel: 2 }, isInverted: false, upgradeIndex: null, disabled: false },
        lost: { id: "lost", controlId: "bank:2:2", feedbackId: "sourceLost", options: { source: name }, isInverted: false, upgradeIndex: null, disabled: false },
      },
    });
    await eventually(() => host.feedback("clip") === false && host.feedback("lost") === false, "neither shown yet");
    const routed = await host.action("route", { source: name, sourceChannel: 1, sender: "Companion Out", senderChannel: 2, add: false });
    assert.equal(routed.payload.success, true, routed.payload.errorMessage);
    await eventually(() => host.feedback("clip") === true, "the sender channel shown clipping", 15000);
    tone.kill("SIGKILL");
    await eventually(() => host.feedback("lost") === true, "the source shown lost", 20000);
  } finally {
    tone.kill("SIGKILL");
  }
});

test("lock and release through the module's actions, and the lock feedback follows", async () => {
  await host.call("updateFeedbacks", {
    feedbacks: {
      lock: { id: "lock", controlId: "bank:3:1", feedbackId: "locked", options: { sender: "Companion Out", kind: "locked" }, isInverted: false, upgradeIndex: null, disabled: false },
    },
  });
  await eventually(() => host.feedback("lock") === false, "the sender shown unlocked");
  const locked = await host.action("lock", { sender: "Companion Out", kind: "locked" });
  assert.equal(locked.payload.success, true, locked.payload.errorMessage);
  await eventually(() => host.feedback("lock") === true, "the sender shown locked");
  const refused = await host.action("route", { source: "CAM (a)", sourceChannel: 1, sender: "Companion Out", senderChannel: 1, add: false });
  assert.equal(refused.payload.success, false, "a locked sender keeps as it is");
  const released = await host.action("lock", { sender: "Companion Out", kind: "toggle" });
  assert.equal(released.payload.success, true, released.payload.errorMessage);
  await eventually(() => host.feedback("lock") === false, "the sender shown unlocked again");
});
