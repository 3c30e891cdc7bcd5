// kill -9 of the real application at random moments around its saves: at start, after Save
// Config, during Load Config, during the teardown that SIGTERM starts, after a change left to the
// autosave, and during a load that keeps some senders and reroutes them; and SIGHUP in place of
// the kill. After every end the mapping file must be whole JSON holding exactly one routing that
// was in force during the round (a change 1 s old, and everything before SIGHUP, must be in it),
// and the next start must bring that routing back. Each round prints what the file lost: the
// changes it did not hold, with how long before the kill they were asked for (a load: accepted).
//
//   node crash-saves.mjs COUNT [--seed N]     (scripts/crash-saves COUNT runs this)
//
// Prints one line per round and a summary; exits 1 at the first round that fails.
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";

import { Sandbox, eventually, fullSourceName, sleep } from "./harness.mjs";
import { SENDERS, connectionList, delayOf, listed, waitForEntry, SOURCES } from "./page-driver.mjs";

const args = process.argv.slice(2);
const count = Number(args.find((a) => /^\d+$/.test(a)) ?? 20);
const seedArg = args.indexOf("--seed");
let seed = seedArg >= 0 ? Number(args[seedArg + 1]) : (Date.now() % 100000);
console.log(`crash-saves: seed ${seed}`);

// A small generator of its own, so that a failing run can be repeated with --seed.
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const between = (lo, hi) => Math.floor(lo + random() * (hi - lo));

const STEREO = fullSourceName("Stereo Tone");

// A routing as the checks compare it: sender → { channels: ["source/1", "", ...], video, delay }.
function routingOfFile(file) {
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  const delays = new Map((doc.senderDelayMappings ?? []).map((d) => [d.senderName, d.delay]));
  const routing = {};
  for (const sender of doc.senderChannelMappings ?? []) {
    routing[sender.senderName] = {
      channels: (sender.senderChannelMappings ?? []).map((m) => (m.sourceChannel ? `${m.sourceName}/${m.sourceChannel}` : "")),
      video: sender.videoSource ?? "",
      delay: delays.get(sender.senderName) ?? 0,
    };
  }
  return routing;
}

function fileOfRouting(routing) {
  const names = Object.keys(routing);
  return JSON.stringify({
    senderChannelMappings: names.map((name) => ({
      senderName: name,
      videoSource: routing[name].video,
      senderChannelMappings: routing[name].channels.map((c) => {
        if (!c)
          return { sourceChannel: 0, sourceName: "" };
        const cut = c.lastIndexOf("/");
        return { sourceChannel: Number(c.slice(cut + 1)), sourceName: c.slice(0, cut) };
      }),
    })),
    senderDelayMappings: names.map((name) => ({ senderName: name, delay: routing[name].delay })),
  }, null, 4);
}

const canonical = (routing) => JSON.stringify(Object.keys(routing).sort().map((name) => [name, routing[name]]));
const clone = (routing) => JSON.parse(JSON.stringify(routing));

// Every routing put in force during a round, oldest first, with the moment it was asked for; the
// first is what the file held when the round began.
class History {
  constructor(routing) { this.states = [{ routing, at: -Infinity }]; }
  get last() { return this.states[this.states.length - 1].routing; }
  get lastAt() { return this.states[this.states.length - 1].at; }
  push(routing) {
    this.states.push({ routing, at: performance.now() });
    return routing;
  }

  // What a file holding routing says of a round that ended at endedAt: null when the routing was
  // never in force, else the changes it does not hold and the age of the oldest of them.
  judge(routing, endedAt) {
    const key = canonical(routing);
    for (let k = this.states.length - 1; k >= 0; --k) {
      if (canonical(this.states[k].routing) !== key)
        continue;
      const lost = this.states.slice(k + 1);
      return { index: k, lost: lost.length, oldestLostMs: lost.length ? Math.round(endedAt - lost[0].at) : null };
    }
    return null;
  }
}

// One change a user makes on the page, made through the page object as the page makes it, into
// history; returns the routing in force afterwards. With settle, waits for the next block to
// apply it before returning.
async function change(app, history, { settle = true } = {}) {
  const next = clone(history.last);
  const names = Object.keys(next);
  const kind = names.length === 0 ? "add" : pick(["route", "unroute", "delay", "video", "add", "remove"]);
  const sender = pick(names);
  if (kind === "add" || (kind === "remove" && names.length < 2)) {
    const name = `Crash ${between(1, 100000)}`;
    const channels = between(0, 5);
    await app.evaluate((n, c) => window.routingPage.addSender(n, c), name, channels);
    next[name] = { channels: Array(channels).fill(""), video: "", delay: 0 };
  } else if (kind === "remove") {
    await app.evaluate((n) => window.routingPage.removeSender(n), sender);
    delete next[sender];
  } else if (kind === "route" && next[sender].channels.length > 0) {
    const channel = between(0, next[sender].channels.length);
    const sourceChannel = between(0, 2);
    await app.evaluate((s, sc, n, c) => window.routingPage.link(s, sc, n, c),
                       STEREO, sourceChannel, sender, channel);
    next[sender].channels[channel] = `${STEREO}/${sourceChannel + 1}`;
  } else if (kind === "unroute" && next[sender].channels.some(Boolean)) {
    const channel = next[sender].channels.findIndex(Boolean);
    const [source, sourceChannel] = [STEREO, Number(next[sender].channels[channel].split("/").pop()) - 1];
    await app.evaluate((s, sc, n, c) => window.routingPage.unlink(s, sc, n, c),
                       source, sourceChannel, sender, channel);
    next[sender].channels[channel] = "";
  } else if (kind === "video" && !next[sender].video) {
    await app.evaluate((s, n) => window.routingPage.linkVideo(s, n), STEREO, sender);
    next[sender].video = STEREO;
  } else {
    const delay = otherDelay(next[sender].delay);
    await app.evaluate((n, d) => window.routingPage.setDelay(n, d), sender, delay);
    next[sender].delay = delay;
  }
  history.push(next);
  // The command is applied by the next block.
  if (settle)
    await sleep(100);
  return next;
}

function otherDelay(delay) {
  const next = between(-200, 200) * 10;
  return next === delay ? next + 10 : next;
}

// A file to load that keeps some senders under their names with other routes (every channel,
// often the video and the delay), drops the rest and sometimes adds one: applying it replaces
// senders that are in force, whose old routes must never reach the file beside the new ones.
function rerouted(routing) {
  const names = Object.keys(routing);
  let kept = names.filter(() => random() < 0.6);
  if (kept.length === 0)
    kept = [pick(names)];
  const next = {};
  for (const name of kept) {
    const entry = clone(routing[name]);
    entry.channels = entry.channels.map((c) => {
      if (!c)
        return `${STEREO}/${between(1, 3)}`;
      const other = c.endsWith("/1") ? `${STEREO}/2` : `${STEREO}/1`;
      return random() < 0.7 ? other : "";
    });
    if (entry.channels.length === 0 || random() < 0.4)
      entry.video = entry.video ? "" : STEREO;
    if (random() < 0.5)
      entry.delay = otherDelay(entry.delay);
    next[name] = entry;
  }
  if (random() < 0.5)
    next[`Loaded ${between(1, 100000)}`] = { channels: ["", `${STEREO}/2`], video: "", delay: 0 };
  return next;
}

// The routing the page shows after a start: senders, connections and (once reported) delays.
async function checkLoaded(page, routing) {
  const senders = await eventually(async () => {
    const names = (await listed(page, SENDERS)).map((e) => e.name).sort();
    return JSON.stringify(names) === JSON.stringify(Object.keys(routing).sort()) ? names : null;
  }, { timeoutMs: 10000, what: "the senders of the file" }).catch(async () => {
    throw new Error(`the page lists ${JSON.stringify((await listed(page, SENDERS)).map((e) => e.name))}, ` +
                    `the file ${JSON.stringify(Object.keys(routing))}`);
  });
  const wanted = [];
  for (const [name, entry] of Object.entries(routing)) {
    entry.channels.forEach((c, k) => {
      if (c)
        wanted.push(`${c.slice(0, c.lastIndexOf("/"))}/CH ${c.split("/").pop()}>${name}/CH ${k + 1}`);
    });
    if (entry.video)
      wanted.push(`${entry.video}/Video>${name}/Video`);
  }
  wanted.sort();
  const shown = (await connectionList(page)).sort();
  if (JSON.stringify(shown) !== JSON.stringify(wanted))
    throw new Error(`the page shows connections ${JSON.stringify(shown)}, the file ${JSON.stringify(wanted)}`);
  for (const [name, entry] of Object.entries(routing)) {
    // A sender without channels has no delay control on the page.
    if (entry.delay === 0 || Math.abs(entry.delay) > 2000 || entry.channels.length === 0)
      continue;
    await eventually(async () => Number((await delayOf(page, name)).value) === entry.delay,
                     { timeoutMs: 8000, what: `the delay ${entry.delay} of ${name}` });
  }
  return senders;
}

// Load Config of file through the page and its file dialog, as routing into history. The dialog
// is answered half a second or more before the harness sees it gone, so the moment of the load is
// taken from the application's log line that accepts the file, and onAccepted (a kill within the
// load) runs from there.
async function loadConfig(app, file, routing, history, onAccepted = null) {
  const line = `Loaded channel mappings from ${file}`;
  const seen = () => app.output.split(line).length - 1;
  const before = seen();
  let at = null;
  const watch = setInterval(() => {
    if (at === null && seen() > before) {
      at = performance.now();
      onAccepted?.();
    }
  }, 2);
  try {
    await app.clickAndAnswerFileDialog("#loadConfigButton", file).catch((error) => {
      // Killed on purpose while the dialog was on its way out.
      if (at === null || app.running)
        throw error;
    });
    await eventually(() => at !== null, { timeoutMs: 5000, intervalMs: 5, what: "the log line of the load" });
  } finally {
    clearInterval(watch);
  }
  history.states.push({ routing, at });
}

// Sleeps until ms have passed since the last routing of history was asked for.
async function untilAge(history, ms) {
  await sleep(Math.max(0, ms - (performance.now() - history.lastAt)));
}

const MOMENTS = ["start", "save", "load", "sigterm", "autosave", "reload", "sighup"];
// A change left to the autosave must be in the file once it is this old.
const AUTOSAVE_DUE_MS = 1000;

// Every kind once in each stretch of MOMENTS.length rounds, in random order, so a short run
// meets each of them.
let stretch = [];
function nextMoment() {
  if (stretch.length === 0) {
    stretch = [...MOMENTS];
    for (let i = stretch.length - 1; i > 0; --i) {
      const j = Math.floor(random() * (i + 1));
      [stretch[i], stretch[j]] = [stretch[j], stretch[i]];
    }
  }
  return stretch.pop();
}

async function main() {
  const sandbox = await Sandbox.create();
  const started = Date.now();
  const tally = Object.fromEntries(MOMENTS.map((m) => [m, { rounds: 0, lost: 0, oldestLostMs: null, late: 0 }]));
  let saved = null;  // the routing the file holds; null before the first start wrote it
  let failure = null;
  let autosaveRounds = 0;
  try {
    await sandbox.startTone(["--name", "Stereo Tone", "--channels", "2", "--freq", "500,700", "--video", "160x90"]);
    const altFile = path.join(sandbox.root, "alt.vltrnc");
    for (let round = 1; round <= count && !failure; ++round) {
      const moment = saved === null ? "start" : nextMoment();
      ++tally[moment].rounds;
      const app = await sandbox.launch();
      const history = new History(saved);
      let endedAt = null;
      let mustHoldLast = false;
      let note = "";
      try {
        if (moment === "start") {
          const wait = between(0, 4000);
          note = `kill at ${wait} ms`;
          await sleep(wait);
        } else {
          const page = await app.connect();
          await waitForEntry(page, SOURCES, STEREO);
          await checkLoaded(page, saved);
          if (moment === "save") {
            await change(app, history);
            const wait = between(0, 150);
            note = `Save Config, kill at ${wait} ms`;
            app.evaluate(() => window.routingPage.save()).catch(() => {});
            await sleep(wait);
          } else if (moment === "load") {
            await change(app, history);
            const loaded = await change(app, history);
            fs.writeFileSync(altFile, fileOfRouting(loaded));
            const wait = between(0, 2500);
            note = `two changes, Load Config of them, kill at ${wait} ms`;
            await loadConfig(app, altFile, loaded, history, () => setTimeout(() => {
              endedAt = performance.now();
              app.kill9();
            }, wait));
            await untilAge(history, wait);
          } else if (moment === "reload") {
            const loaded = rerouted(saved);
            fs.writeFileSync(altFile, fileOfRouting(loaded));
            const wait = between(0, 2500);
            const kept = Object.keys(loaded).filter((name) => name in saved).length;
            note = `Load Config keeping ${kept} of ${Object.keys(saved).length} senders rerouted, kill at ${wait} ms`;
            await loadConfig(app, altFile, loaded, history, () => setTimeout(() => {
              endedAt = performance.now();
              app.kill9();
            }, wait));
            await untilAge(history, wait);
          } else if (moment === "autosave") {
            // Alternately past the autosave's due time, where the change must be in the file, and
            // before it, where either routing may be.
            const late = autosaveRounds++ % 2 === 0;
            const age = late ? between(AUTOSAVE_DUE_MS, AUTOSAVE_DUE_MS + 600) : between(0, AUTOSAVE_DUE_MS);
            await change(app, history, { settle: false });
            await untilAge(history, age);
            mustHoldLast = late;
            if (late)
              ++tally[moment].late;
            note = `a change, no save, kill at ${age} ms`;
          } else if (moment === "sighup") {
            await change(app, history, { settle: false });
            const wait = between(0, 600);
            await sleep(wait);
            note = `a change, SIGHUP at ${wait} ms`;
            await app.browser?.disconnect().catch(() => {});
            app.browser = null;
            endedAt = performance.now();
            app.signal("SIGHUP");
            const status = await app.waitForExit({ timeoutMs: 20000 }).catch((error) => ({ error: error.message }));
            if (status.code !== 0 || status.signal)
              failure = `round ${round} (${moment}, ${note}): the application ended with ${JSON.stringify(status)}`;
            mustHoldLast = true;
          } else {
            // Half the time the teardown meets a load still under way.
            await change(app, history);
            if (random() < 0.5) {
              const loaded = await change(app, history);
              fs.writeFileSync(altFile, fileOfRouting(loaded));
              const settle = between(0, 1500);
              note = `Load Config, SIGTERM at ${settle} ms`;
              await loadConfig(app, altFile, loaded, history);
              await untilAge(history, settle);
            } else {
              note = "SIGTERM";
            }
            const wait = between(0, 1200);
            note += `, kill at ${wait} ms`;
            await app.browser?.disconnect().catch(() => {});
            app.browser = null;
            app.signal("SIGTERM");
            await sleep(wait);
          }
        }
      } finally {
        endedAt ??= performance.now();
        await app.kill9();
      }
      if (failure)
        break;
      if (!fs.existsSync(sandbox.mappingFile)) {
        if (saved)
          failure = `round ${round} (${moment}, ${note}): the mapping file is gone`;
        console.log(`round ${round}: ${moment}, ${note}: no file yet`);
        continue;
      }
      let routing;
      try {
        routing = routingOfFile(sandbox.mappingFile);
      } catch (error) {
        failure = `round ${round} (${moment}, ${note}): the mapping file is not whole: ${error.message}`;
        break;
      }
      // The first start's defaults.
      const verdict = saved === null ? { index: 0, lost: 0, oldestLostMs: null } : history.judge(routing, endedAt);
      if (!verdict) {
        failure = `round ${round} (${moment}, ${note}): the file holds ${canonical(routing)}; ` +
                  `expected one of ${history.states.map((s) => canonical(s.routing)).join(" or ")}`;
        break;
      }
      const lostText = verdict.lost === 0 ? "lost nothing"
        : `lost ${verdict.lost} change${verdict.lost > 1 ? "s" : ""}, the oldest made ${verdict.oldestLostMs} ms before the end`;
      if (mustHoldLast && verdict.lost > 0) {
        failure = `round ${round} (${moment}, ${note}): the file ${lostText}`;
        break;
      }
      const entry = tally[moment];
      if (verdict.lost > 0) {
        ++entry.lost;
        entry.oldestLostMs = Math.max(entry.oldestLostMs ?? 0, verdict.oldestLostMs);
      }
      const kept = verdict.index === 0 ? "as before" : "the new routing";
      const age = history.lastAt === -Infinity ? "" : ` (${Math.round(endedAt - history.lastAt)} ms after the last change)`;
      console.log(`round ${round}: ${moment}, ${note}${age}: file whole, ${kept}, ${lostText}`);
      saved = routing;
    }
    if (!failure) {
      // The last file is what the next start brings back.
      const app = await sandbox.launch();
      const page = await app.connect();
      await waitForEntry(page, SOURCES, STEREO);
      await checkLoaded(page, saved);
      await app.stop();
    }
  } catch (error) {
    failure = `${error.stack ?? error}`;
  } finally {
    await sandbox.close();
  }
  const seconds = ((Date.now() - started) / 1000).toFixed(0);
  const kinds = MOMENTS.map((m) => `${m} ${tally[m].rounds}`).join(", ");
  console.log(`crash-saves: ${count} rounds (${kinds}) in ${seconds} s: ` +
              `${failure ? "FAILED" : "every file whole and loaded"}`);
  for (const m of MOMENTS) {
    const { rounds, lost, oldestLostMs, late } = tally[m];
    if (rounds === 0)
      continue;
    const past = m === "autosave" ? ` (${late} of them past ${AUTOSAVE_DUE_MS} ms)` : "";
    console.log(`  ${m}: ${rounds} rounds${past}, ` +
                (lost ? `${lost} lost changes, the oldest made ${oldestLostMs} ms before the end` : "none lost a change"));
  }
  if (failure) {
    console.log(failure);
    process.exit(1);
  }
}

await main();
