// kill -9 of the real application at random moments around its saves: at start, after Save
// Config, during Load Config and during the teardown that SIGTERM starts. After every kill the
// mapping file must be whole JSON holding exactly the routing last saved or the one in force when
// it was saved, and the next start must bring that routing back.
//
//   node crash-saves.mjs COUNT [--seed N]     (scripts/crash-saves COUNT runs this)
//
// Prints one line per round and a summary; exits 1 at the first round that fails.
import fs from "node:fs";
import path from "node:path";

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

// One change a user makes on the page, made through the bridge as the page makes it; returns the
// routing in force afterwards.
async function change(app, routing) {
  const next = clone(routing);
  const names = Object.keys(next);
  const kind = names.length === 0 ? "add" : pick(["route", "unroute", "delay", "video", "add", "remove"]);
  const sender = pick(names);
  if (kind === "add" || (kind === "remove" && names.length < 2)) {
    const name = `Crash ${between(1, 100000)}`;
    const channels = between(0, 5);
    await app.evaluate((n, c) => window.qmlWrapper.senderAdded(n, c), name, channels);
    next[name] = { channels: Array(channels).fill(""), video: "", delay: 0 };
  } else if (kind === "remove") {
    await app.evaluate((n) => window.qmlWrapper.senderRemoved(n), sender);
    delete next[sender];
  } else if (kind === "route" && next[sender].channels.length > 0) {
    const channel = between(0, next[sender].channels.length);
    const sourceChannel = between(0, 2);
    await app.evaluate((s, sc, n, c) => window.qmlWrapper.connectionAdded(s, sc, n, c),
                       STEREO, sourceChannel, sender, channel);
    next[sender].channels[channel] = `${STEREO}/${sourceChannel + 1}`;
  } else if (kind === "unroute" && next[sender].channels.some(Boolean)) {
    const channel = next[sender].channels.findIndex(Boolean);
    const [source, sourceChannel] = [STEREO, Number(next[sender].channels[channel].split("/").pop()) - 1];
    await app.evaluate((s, sc, n, c) => window.qmlWrapper.connectionRemoved(s, sc, n, c),
                       source, sourceChannel, sender, channel);
    next[sender].channels[channel] = "";
  } else if (kind === "video" && !next[sender].video) {
    await app.evaluate((s, n) => window.qmlWrapper.videoConnectionAdded(s, n), STEREO, sender);
    next[sender].video = STEREO;
  } else {
    let delay = between(-200, 200) * 10;
    if (delay === next[sender].delay)
      delay += 10;
    await app.evaluate((n, d) => window.qmlWrapper.setAVDelay(n, d), sender, delay);
    next[sender].delay = delay;
  }
  // The command is applied by the next block.
  await sleep(100);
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

async function main() {
  const sandbox = await Sandbox.create();
  const started = Date.now();
  const rounds = { start: 0, save: 0, load: 0, sigterm: 0 };
  let saved = null;  // the routing the file holds; null before the first start wrote it
  let failure = null;
  try {
    await sandbox.startTone(["--name", "Stereo Tone", "--channels", "2", "--freq", "500,700", "--video", "160x90"]);
    const altFile = path.join(sandbox.root, "alt.vltrnc");
    for (let round = 1; round <= count && !failure; ++round) {
      const moment = saved === null ? "start" : pick(["start", "save", "load", "sigterm"]);
      ++rounds[moment];
      const app = await sandbox.launch();
      let allowed = saved ? [saved] : [];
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
            const now = await change(app, saved);
            const wait = between(0, 150);
            note = `Save Config, kill at ${wait} ms`;
            app.evaluate(() => window.qmlWrapper.saveFileButtonPressed()).catch(() => {});
            await sleep(wait);
            allowed = [saved, now];
          } else if (moment === "load") {
            const loaded = await change(app, await change(app, saved));
            fs.writeFileSync(altFile, fileOfRouting(loaded));
            const wait = between(0, 2500);
            note = `Load Config, kill at ${wait} ms`;
            await app.clickAndAnswerFileDialog("#loadConfigButton", altFile);
            await sleep(wait);
          } else {
            // Half the time the teardown meets a load still under way.
            let now = await change(app, saved);
            if (random() < 0.5) {
              now = await change(app, now);
              fs.writeFileSync(altFile, fileOfRouting(now));
              await app.clickAndAnswerFileDialog("#loadConfigButton", altFile);
              const settle = between(0, 1500);
              note = `Load Config, SIGTERM at ${settle} ms`;
              await sleep(settle);
            } else {
              note = "SIGTERM";
            }
            const wait = between(0, 1200);
            note += `, kill at ${wait} ms`;
            await app.browser?.disconnect().catch(() => {});
            app.browser = null;
            app.signal("SIGTERM");
            await sleep(wait);
            allowed = [saved, now];
          }
        }
      } finally {
        await app.kill9();
      }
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
      if (saved === null)
        allowed = [routing];  // the first start's defaults
      if (!allowed.some((r) => canonical(r) === canonical(routing))) {
        failure = `round ${round} (${moment}, ${note}): the file holds ${canonical(routing)}; ` +
                  `expected one of ${allowed.map(canonical).join(" or ")}`;
        break;
      }
      const kept = canonical(routing) === canonical(saved ?? {}) ? "as before" : "the new routing";
      console.log(`round ${round}: ${moment}, ${note}: file whole, ${kept}`);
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
  console.log(`crash-saves: ${count} rounds (${Object.entries(rounds).map(([k, v]) => `${k} ${v}`).join(", ")}) ` +
              `in ${seconds} s: ${failure ? "FAILED" : "every file whole and loaded"}`);
  if (failure) {
    console.log(failure);
    process.exit(1);
  }
}

await main();
