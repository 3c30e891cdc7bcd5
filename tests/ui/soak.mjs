// A churn soak of the real application with its page up, pinned to two cores: sources appear and
// leave every second, routes are linked and removed on the page, a delay moves, a mapping file is
// loaded every 30 s, and one source's video passes through. Meanwhile one route is never touched:
// "Steady" → "VLTRN Sender 1", audio and video, probed in the quiet stretches between loads.
//
//   node soak.mjs SECONDS [--check] [--new-names] [--collect-garbage]   (scripts/soak MINUTES runs this)
//
// Prints the figures: overrun lines outside the loads' pause, glitches on the untouched route,
// and the growth of memory (RSS and PSS of the process tree, then of each process by its role and
// by kind of mapping, and the page's script heap and nodes), open files and threads from the end
// of the first minute (the first third of a shorter run) to the end, and the lowest resident
// memory of the first stretch after that against the lowest of the last. With --check it exits 1
// on a glitch of the untouched route, a crash, or a growth far beyond noise; never on timing.
// SOAK_TRACE=FILE writes every sample (every 5 s), one JSON document a line.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { Sandbox, binDir, fullSourceName, mappingsOf, memoryOf, roleOf, sleep } from "./harness.mjs";
import { SOURCES, waitForEntry } from "./page-driver.mjs";

const args = process.argv.slice(2);
const seconds = Number(args.find((a) => /^\d+$/.test(a)) ?? 60);
const check = args.includes("--check");
const newNames = args.includes("--new-names");
// A full collection in the page before each sample, so that garbage not yet collected is not
// taken for a leak (a look for the cause; the figures of a normal run are without it).
const collectGarbage = args.includes("--collect-garbage");
const LOAD_EVERY_MS = 30000;
// A load clears every sender and puts the file's in a second later (the documented pause); its
// blocks may run late meanwhile. Overruns within this long after a load count as the pause's.
const LOAD_PAUSE_MS = 3000;
const PROBE_MS = 20000;  // each quiet stretch probed, between two loads
// Beyond noise: the web engine's caches grow by tens of MB in the first minutes, and PSS swings
// by as much as the processes' sharing changes; a leak that fails the check is far beyond both.
const LEAK_LIMIT_KIB = 128 * 1024;

const STEADY = fullSourceName("Steady");
const UNTOUCHED = "VLTRN Sender 1";
const CHURNED = "VLTRN Sender 2";

function fileOf(delay) {
  return JSON.stringify({
    senderChannelMappings: [
      { senderName: UNTOUCHED, videoSource: STEADY, senderChannelMappings: [
        { sourceChannel: 1, sourceName: STEADY }, { sourceChannel: 2, sourceName: STEADY }] },
      { senderName: CHURNED, videoSource: "", senderChannelMappings: [
        { sourceChannel: 0, sourceName: "" }, { sourceChannel: 0, sourceName: "" }] },
    ],
    senderDelayMappings: [{ senderName: UNTOUCHED, delay: 0 }, { senderName: CHURNED, delay }],
  }, null, 4);
}

// The tree's figures, and each role's (the application, the web engine's zygotes, renderers and
// other helpers; a role with several processes sums them), with the resident memory by kind of
// mapping, so that a growth can be told apart by where it lies.
function treeFigures(app) {
  const figures = { rssKiB: 0, pssKiB: 0, files: 0, threads: 0, roles: {} };
  for (const pid of app.processTree()) {
    try {
      const memory = memoryOf(pid);
      const files = fs.readdirSync(`/proc/${pid}/fd`).length;
      const threads = Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
      const kinds = mappingsOf(pid);
      const role = figures.roles[roleOf(pid, app.pid)] ??= { processes: 0, rssKiB: 0, pssKiB: 0, files: 0, threads: 0, kinds: {} };
      for (const sum of [figures, role]) {
        sum.rssKiB += memory.rssKiB;
        sum.pssKiB += memory.pssKiB;
        sum.files += files;
        sum.threads += threads;
      }
      role.processes += 1;
      for (const [kind, { rssKiB }] of Object.entries(kinds))
        role.kinds[kind] = (role.kinds[kind] ?? 0) + rssKiB;
    } catch {
      // ended meanwhile
    }
  }
  return figures;
}

const mib = (kib) => (kib / 1024).toFixed(1);
const signed = (n) => `${n >= 0 ? "+" : ""}${n}`;

// One line per role: its growth from one sample to another, and the kinds of mapping that grew.
function roleGrowthLines(from, last) {
  const lines = [];
  const names = [...new Set([...Object.keys(from.roles), ...Object.keys(last.roles)])];
  for (const name of names) {
    const a = from.roles[name] ?? { processes: 0, rssKiB: 0, pssKiB: 0, threads: 0, kinds: {} };
    const b = last.roles[name] ?? { processes: 0, rssKiB: 0, pssKiB: 0, threads: 0, kinds: {} };
    const kinds = [...new Set([...Object.keys(a.kinds), ...Object.keys(b.kinds)])]
      .map((k) => ({ k, d: (b.kinds[k] ?? 0) - (a.kinds[k] ?? 0) }))
      .filter(({ d }) => d !== 0)
      .sort((x, y) => Math.abs(y.d) - Math.abs(x.d))
      .map(({ k, d }) => `${k} ${signed(d)}`);
    lines.push(`  ${name} (${a.processes === b.processes ? b.processes : `${a.processes} -> ${b.processes}`} ` +
               `process${b.processes === 1 ? "" : "es"}): RSS ${mib(a.rssKiB)} -> ${mib(b.rssKiB)} MiB ` +
               `(${signed(b.rssKiB - a.rssKiB)} KiB${kinds.length ? `: ${kinds.join(", ")}` : ""}), ` +
               `PSS ${mib(a.pssKiB)} -> ${mib(b.pssKiB)} MiB (${signed(b.pssKiB - a.pssKiB)} KiB), ` +
               `threads ${a.threads} -> ${b.threads}`);
  }
  return lines;
}

const overrunsIn = (text) => text.split("callbacks taking too long!").length - 1;

async function main() {
  const sandbox = await Sandbox.create();
  const started = Date.now();
  let failure = null;
  const report = { glitches: 0, probes: 0, probeSeconds: 0, overrunsInPause: 0, overrunsOutside: 0, loads: 0,
                   churnStarts: 0, links: 0, unlinks: 0, delays: 0, videoFrames: 0, videoGaps: 0 };
  const samples = [];
  try {
    fs.mkdirSync(path.dirname(sandbox.mappingFile), { recursive: true });
    fs.writeFileSync(sandbox.mappingFile, fileOf(0));
    await sandbox.startTone(["--name", "Steady", "--channels", "2", "--freq", "500,700", "--video", "160x90"]);
    // VELTRANE_SOAK_CORES lets two runs on one machine keep off each other's cores.
    const cores = process.env.VELTRANE_SOAK_CORES
      || (execFileSync("nproc", { encoding: "utf8" }).trim() >= 2 ? "0,1" : "0");
    const app = await sandbox.launch({ executable: "/usr/bin/taskset", args: ["-c", cores, path.join(binDir, "veltrane")] });
    const page = await app.connect();
    const devtools = await page.createCDPSession();
    // The page's script heap and its document's nodes and listeners, which a page that drops
    // nothing it draws keeps level.
    const pageFigures = async () => {
      if (collectGarbage)
        await app.whileRunning(devtools.send("HeapProfiler.collectGarbage"));
      const heap = await app.whileRunning(devtools.send("Runtime.getHeapUsage"));
      const dom = await app.whileRunning(devtools.send("Memory.getDOMCounters"));
      return { page: { heapKiB: Math.round(heap.usedSize / 1024), heapTotalKiB: Math.round(heap.totalSize / 1024),
                       nodes: dom.nodes, listeners: dom.jsEventListeners } };
    };
    await waitForEntry(page, SOURCES, STEADY);
    const loadFile = path.join(sandbox.root, "soak.vltrnc");

    const begin = Date.now();
    const end = begin + seconds * 1000;
    const warmUp = Math.min(60000, (seconds * 1000) / 3);
    let lastLoad = -Infinity;
    let nextLoad = begin + LOAD_EVERY_MS;
    let seenOverruns = overrunsIn(app.stderr);
    let probe = null;
    let churn = [];
    let tick = 0;
    let nextSample = begin;
    let delay = 0;
    const bridge = (fn, ...a) => app.evaluate(fn, ...a);

    while (Date.now() < end && !failure) {
      const now = Date.now();
      if (!app.running) {
        failure = `the application ended: ${JSON.stringify(app.exitStatus)}\n${app.stderr.slice(-2000)}`;
        break;
      }
      // Overruns since the last look, counted against the load pause they fall in (or not).
      const overruns = overrunsIn(app.stderr);
      if (overruns > seenOverruns) {
        if (now - lastLoad < LOAD_PAUSE_MS)
          report.overrunsInPause += overruns - seenOverruns;
        else
          report.overrunsOutside += overruns - seenOverruns;
        seenOverruns = overruns;
      }
      if (now >= nextSample) {
        // The page's figures once a minute: the calls go through the application's web engine.
        samples.push({ t: now - begin, ...(samples.length % 12 === 0 ? await pageFigures() : {}), ...treeFigures(app) });
        nextSample += 5000;
      }
      if (now >= nextLoad && now + LOAD_PAUSE_MS < end && !probe) {
        delay = (delay + 170) % 1500;
        fs.writeFileSync(loadFile, fileOf(delay));
        await app.clickAndAnswerFileDialog("#loadConfigButton", loadFile);
        lastLoad = Date.now();
        nextLoad = lastLoad + LOAD_EVERY_MS;
        ++report.loads;
      }
      // The untouched route, probed in the quiet between two loads.
      if (!probe && Date.now() - lastLoad > LOAD_PAUSE_MS + 2000 &&
          Date.now() + PROBE_MS + 1000 < Math.min(nextLoad, end)) {
        probe = sandbox.probe(fullSourceName(UNTOUCHED), { seconds: PROBE_MS / 1000 }).then((result) => {
          for (const channel of result.audio?.channel ?? [])
            report.glitches += channel.glitches;
          report.videoFrames += result.video?.frames ?? 0;
          report.videoGaps += result.video?.gaps ?? 0;
          report.probes += 1;
          report.probeSeconds += PROBE_MS / 1000;
          probe = null;
        }, (error) => {
          failure = `probe: ${error.message}`;
        });
      }
      // Every second: a source comes or goes, a route on the churned sender is linked or removed,
      // and its delay moves (it is not a load: nothing else is touched).
      ++tick;
      // Sources leave and come back under their names, as cameras and desks that restart do
      // (--new-names: a name never seen before each time).
      const name = newNames ? `Churn ${tick}` : `Churn ${1 + (tick % 8)}`;
      const inUse = churn.some((c) => c.name === name);
      if (!inUse && (churn.length < 3 || (tick % 2 === 0 && churn.length < 6))) {
        churn.push({ name, proc: sandbox.startTool("ndi-tone", ["--name", name, "--channels", "2", "--seconds", "8"]) });
        ++report.churnStarts;
      } else if (churn.length > 0) {
        churn.shift().proc.signal("SIGKILL");
      }
      const source = tick % 3 === 0 || churn.length === 0 ? STEADY : fullSourceName(churn[churn.length - 1].name);
      const channel = tick % 2;
      if (now - lastLoad > 1500) {
        if (tick % 4 < 2) {
          await bridge((s, c) => window.routingPage.link(s, c, "VLTRN Sender 2", c), source, channel);
          ++report.links;
        } else {
          await bridge((s, c) => window.routingPage.unlink(s, c, "VLTRN Sender 2", c), source, channel);
          ++report.unlinks;
        }
        await bridge((d) => window.routingPage.setDelay("VLTRN Sender 2", d), (tick * 37) % 1200);
        ++report.delays;
      }
      await sleep(1000 - ((Date.now() - now) % 1000));
    }
    if (probe)
      await probe;
    if (!failure && !app.running)
      failure = `the application ended: ${JSON.stringify(app.exitStatus)}`;
    samples.push({ t: Date.now() - begin, ...(app.running ? await pageFigures() : {}), ...treeFigures(app) });
    if (!failure)
      await app.stop();

    // A sanitizer build reports on standard error; each report is counted, and the engine's own
    // (a frame in this project's sources) apart from those inside Qt and its web engine.
    const start = /^(?:==\d+==)?(?:WARNING: ThreadSanitizer|ERROR: AddressSanitizer)|^\S+: runtime error:/;
    const reports = app.stderr.split(/^(?=(?:==\d+==)?(?:WARNING: ThreadSanitizer|ERROR: AddressSanitizer)|\S+: runtime error:)/m)
      .filter((r) => start.test(r));
    // The engine's own: a frame of this project's sources in the report's first stack. (A race
    // whose first stack lies wholly inside Qt, such as the release of a signal's text copy, is
    // between Qt's own uninstrumented atomics.)
    const ours = reports.filter((r) => /\/(controller|transport|input|ui|ndi|app)\/[A-Za-z]+\.(cpp|h):\d+/
      .test(r.split(/^\s*(?:Previous|Location is|Thread T\d+ )/m)[0]));
    report.sanitizerReports = reports.length;
    report.sanitizerOurs = ours.length;
    if (ours.length > 0 && process.env.SOAK_REPORTS)
      fs.writeFileSync(process.env.SOAK_REPORTS, ours.join("\n"));

    const from = samples.find((s) => s.t >= warmUp) ?? samples[0];
    const last = samples[samples.length - 1];
    const growth = {
      rssKiB: last.rssKiB - from.rssKiB, pssKiB: last.pssKiB - from.pssKiB,
      files: last.files - from.files, threads: last.threads - from.threads,
    };
    console.log(`soak: ${seconds} s on CPU ${cores}, ${report.loads} loads, ${report.churnStarts} sources started, ` +
                `${report.links} links, ${report.unlinks} removals, ${report.delays} delay moves`);
    console.log(`untouched route: ${report.probes} probes, ${report.probeSeconds} s heard, ${report.glitches} glitches; ` +
                `video ${report.videoFrames} frames, ${report.videoGaps} gaps`);
    console.log(`overrun lines: ${report.overrunsOutside} outside the load pause, ${report.overrunsInPause} within it`);
    if (report.sanitizerReports > 0)
      console.log(`sanitizer reports: ${report.sanitizerReports}, ${report.sanitizerOurs} with a frame in the engine's sources`);
    console.log(`from ${(from.t / 1000).toFixed(0)} s to ${(last.t / 1000).toFixed(0)} s: ` +
                `RSS ${mib(from.rssKiB)} -> ${mib(last.rssKiB)} MiB (${signed(growth.rssKiB)} KiB), ` +
                `PSS ${mib(from.pssKiB)} -> ${mib(last.pssKiB)} MiB (${signed(growth.pssKiB)} KiB), ` +
                `open files ${from.files} -> ${last.files}, threads ${from.threads} -> ${last.threads}`);
    if (from.page && last.page)
      console.log(`the page${collectGarbage ? ", each after a full collection" : ""}: script heap ` +
                  `${mib(from.page.heapKiB)} -> ${mib(last.page.heapKiB)} MiB, document nodes ${from.page.nodes} -> ` +
                  `${last.page.nodes}, listeners ${from.page.listeners} -> ${last.page.listeners}`);
    console.log("by process (resident KiB grown by kind of mapping):");
    for (const line of roleGrowthLines(from, last))
      console.log(line);
    // Garbage not yet collected and the compositor's shared memory come and go by several MiB
    // from one sample to the next; what stays raises the lowest figure, so the lowest of the
    // first stretch after the warm-up is set against the lowest of the last.
    const stretch = Math.min(120000, (last.t - from.t) / 3);
    const early = samples.filter((s) => s.t >= from.t && s.t <= from.t + stretch);
    const late = samples.filter((s) => s.t >= last.t - stretch);
    const lowest = (set, pick) => Math.min(...set.map(pick));
    const floors = [["tree", (s) => s.rssKiB],
                    ...Object.keys(last.roles).map((name) => [name, (s) => s.roles[name]?.rssKiB ?? Infinity])]
      .map(([name, pick]) => {
        const a = lowest(early, pick);
        const b = lowest(late, pick);
        return `${name} ${mib(a)} -> ${mib(b)} MiB (${signed(b - a)} KiB)`;
      });
    console.log(`lowest RSS of the first and of the last ${(stretch / 1000).toFixed(0)} s: ${floors.join("; ")}`);
    const roleRss = (sample) => Object.entries(sample.roles).map(([name, r]) => `${name} ${mib(r.rssKiB)}`).join(", ");
    for (const sample of samples.filter((_, k) => k % 12 === 0 || k === samples.length - 1))
      console.log(`  at ${(sample.t / 1000).toFixed(0)} s: tree RSS ${mib(sample.rssKiB)} MiB, PSS ${mib(sample.pssKiB)} MiB, ` +
                  `files ${sample.files}, threads ${sample.threads}; RSS MiB: ${roleRss(sample)}` +
                  (sample.page ? `; page heap ${mib(sample.page.heapKiB)} of ${mib(sample.page.heapTotalKiB)} MiB, ` +
                                 `${sample.page.nodes} nodes` : ""));
    // SOAK_TRACE=FILE keeps every sample, one JSON document a line, for figures over time.
    if (process.env.SOAK_TRACE)
      fs.writeFileSync(process.env.SOAK_TRACE, samples.map((sample) => JSON.stringify(sample)).join("\n") + "\n");
    if (!failure && check) {
      if (report.sanitizerOurs > 0)
        failure = `${report.sanitizerOurs} sanitizer reports in the engine's sources`;
      else if (report.glitches > 0)
        failure = `${report.glitches} glitches on the untouched route`;
      else if (report.probes === 0)
        failure = "the untouched route was never probed";
      else if (growth.rssKiB > LEAK_LIMIT_KIB)
        failure = `RSS grew by ${growth.rssKiB} KiB`;
    }
  } catch (error) {
    failure = `${error.stack ?? error}`;
  } finally {
    await sandbox.close();
  }
  console.log(`soak: ${((Date.now() - started) / 1000).toFixed(0)} s in all: ${failure ? `FAILED: ${failure}` : "done"}`);
  if (failure)
    process.exit(1);
}

await main();
