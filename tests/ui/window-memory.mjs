// The window application's memory: the real application under a private X display with its page
// up, each process of its tree (the application, the web engine's zygotes and renderer) with its
// resident (RSS) and proportional (PSS) memory once the page has been ready for a while, and the
// tree's CPU over that while. Each variant is a set of the web engine's switches and environment;
// each build a folder of executables. Rounds alternate builds and variants, since the figures move
// with what else runs. Prints figures; asserts nothing.
//
//   node window-memory.mjs [--builds DIR,DIR] [--variants NAME,NAME | all] [--rounds N]
//                          [--seconds S] [--maps N] [--no-devtools] [--list]
//   (scripts/window-memory runs this)
//
// A variant's switches go in QTWEBENGINE_CHROMIUM_FLAGS, as a user would set them; "none" sets
// none at all. --maps N adds each process's N largest files and kinds of mapping by RSS. The page
// is checked over the DevTools port, which costs a little memory of its own; --no-devtools opens
// none, as a user's start has it, and gives the page 4 s instead.
import fs from "node:fs";
import path from "node:path";

import { Sandbox, binDir, cpuSecondsOf, mappingsOf, memoryOf, roleOf, sleep } from "./harness.mjs";

const VARIANTS = {
  // What a user's start gives: no switch at all.
  none: { flags: null },
  // What the window tests run with.
  "disable-gpu": { flags: "--disable-gpu" },
  "in-process-gpu": { flags: "--in-process-gpu" },
  // Qt Quick in software; the web engine's shared GL context still loads the GPU driver.
  "software-quick": { flags: "--disable-gpu", env: { QT_QUICK_BACKEND: "software" } },
  // ... and with no GL integration, so that no GPU driver is loaded at all.
  software: { flags: "--disable-gpu", env: { QT_QUICK_BACKEND: "software", QT_XCB_GL_INTEGRATION: "none" } },
  "no-unsandboxed-zygote": { flags: "--no-unsandboxed-zygote" },
  "software-no-unsandboxed-zygote": {
    flags: "--disable-gpu --no-unsandboxed-zygote",
    env: { QT_QUICK_BACKEND: "software", QT_XCB_GL_INTEGRATION: "none" },
  },
  // Asks the application for the GPU path (a build that draws in software by itself).
  gpu: { flags: null, env: { QSG_RHI_BACKEND: "opengl" } },
  "renderer-limit-1": { flags: "--renderer-process-limit=1" },
  "process-per-site": { flags: "--process-per-site" },
  "js-heap-small": { flags: "--js-flags=--max-old-space-size=16,--max-semi-space-size=1" },
  "js-semi-space-1": { flags: "--js-flags=--max-semi-space-size=1" },
  "js-lite": { flags: "--js-flags=--lite-mode" },
  "js-jitless": { flags: "--js-flags=--jitless" },
  "no-services": {
    flags: "--disable-features=SpellCheck,BackForwardCache,MediaRouter,OptimizationHints," +
           "AutofillServerCommunication --disable-background-networking --disable-component-update " +
           "--disable-extensions --disable-breakpad --disable-sync --disable-speech-api",
  },
  "low-end": { flags: "--enable-low-end-device-mode" },
  // For comparison only: one process has no sandbox, which normal users must keep.
  "single-process": { flags: "--single-process" },
};

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

if (process.argv.includes("--list")) {
  for (const [name, v] of Object.entries(VARIANTS)) {
    const env = Object.entries(v.env ?? {}).map(([k, value]) => `${k}=${value} `).join("");
    console.log(`${name.padEnd(28)} ${env}${v.flags === null ? "(no switch)" : v.flags}`);
  }
  process.exit(0);
}

const builds = option("--builds", binDir).split(",").map((dir) => path.resolve(dir));
const variantOption = option("--variants", "none,disable-gpu");
const variants = variantOption === "all" ? Object.keys(VARIANTS) : variantOption.split(",");
for (const name of variants) {
  if (!VARIANTS[name] && !name.startsWith("--")) {
    console.error(`unknown variant ${name}; --list names them (or give switches starting with --)`);
    process.exit(64);
  }
}
const rounds = Number(option("--rounds", "1"));
const seconds = Number(option("--seconds", "10"));
const maps = Number(option("--maps", "0"));
const devtools = !process.argv.includes("--no-devtools");

const mib = (kib) => (kib / 1024).toFixed(1);

// The largest files mapped, by RSS, in KiB.
function filesOf(pid, count) {
  const sums = new Map();
  let name = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      name = head[1] || "[anonymous]";
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss)
      sums.set(name, (sums.get(name) ?? 0) + Number(rss[1]));
  }
  return [...sums].sort((a, b) => b[1] - a[1]).slice(0, count);
}

async function measure(build, variantName) {
  const variant = VARIANTS[variantName] ?? { flags: variantName };
  const sandbox = await Sandbox.create();
  try {
    const env = { ...(variant.env ?? {}), QTWEBENGINE_CHROMIUM_FLAGS: variant.flags };
    const app = await sandbox.launch({ executable: path.join(build, "veltrane"), env, debug: devtools });
    if (devtools) {
      await app.connect();
      // The page works: its page object answers and the default senders are listed.
      await app.whileRunning(app.page.waitForFunction(
        () => document.querySelectorAll("#availableSendersList .tree-view-item").length >= 1, { timeout: 15000 }));
      await app.browser.disconnect();
      app.browser = null;
    } else {
      await sleep(4000);
      if (!app.running)
        throw new Error(`the application ended: ${JSON.stringify(app.exitStatus)}\n${app.output}`);
    }
    const cpuOf = () => app.processTree().reduce((sum, pid) => {
      try {
        return sum + cpuSecondsOf(pid);
      } catch {
        return sum;
      }
    }, 0);
    await sleep(2000);
    const cpuStart = cpuOf();
    await sleep(seconds * 1000);
    const cpu = (cpuOf() - cpuStart) / seconds * 100;
    const processes = [];
    for (const pid of app.processTree()) {
      try {
        processes.push({ ...memoryOf(pid), role: roleOf(pid, app.pid),
                         kinds: maps ? mappingsOf(pid) : null, files: maps ? filesOf(pid, maps) : null });
      } catch {
        // ended meanwhile
      }
    }
    await app.stop();
    return { processes, cpu, exit: app.exitStatus.code };
  } finally {
    await sandbox.close();
  }
}

console.log(`window application under Xvfb, page ready, then ${seconds} s; memory in MiB; ` +
            `rounds ${rounds}; builds: ${builds.join(", ")}`);
const results = [];
for (let round = 0; round < rounds; ++round) {
  for (const build of builds) {
    for (const variant of variants) {
      let result;
      try {
        result = await measure(build, variant);
      } catch (error) {
        console.log(`\n${variant} (${build}), round ${round + 1}: the page did not work: ${error.message.split("\n")[0]}`);
        continue;
      }
      const rss = result.processes.reduce((s, p) => s + p.rssKiB, 0);
      const pss = result.processes.reduce((s, p) => s + p.pssKiB, 0);
      results.push({ build, variant, rss, pss, cpu: result.cpu, count: result.processes.length });
      console.log(`\n${variant} (${build}), round ${round + 1}: ${result.processes.length} processes, ` +
                  `RSS ${mib(rss)}, PSS ${mib(pss)}, CPU ${result.cpu.toFixed(2)} % of a core, exit ${result.exit}`);
      for (const p of result.processes) {
        console.log(`  ${p.role.padEnd(36)} pid ${String(p.pid).padStart(7)}  RSS ${mib(p.rssKiB).padStart(6)}  ` +
                    `PSS ${mib(p.pssKiB).padStart(6)}`);
        if (p.kinds) {
          console.log("    by kind: " + Object.entries(p.kinds).sort((a, b) => b[1].rssKiB - a[1].rssKiB)
            .map(([k, v]) => `${k} ${mib(v.rssKiB)}`).join(", "));
          for (const [file, kib] of p.files)
            console.log(`    ${mib(kib).padStart(6)}  ${file}`);
        }
      }
    }
  }
}

console.log("\nsummary (mean of the rounds; MiB, % of a core)");
console.log(`${"variant".padEnd(28)} ${"build".padEnd(40)} ${"n".padStart(2)} ${"procs".padStart(5)} ` +
            `${"RSS".padStart(7)} ${"PSS".padStart(7)} ${"CPU".padStart(6)}`);
const keys = [...new Set(results.map((r) => `${r.variant}\u0000${r.build}`))];
for (const key of keys) {
  const [variant, build] = key.split("\u0000");
  const rows = results.filter((r) => r.variant === variant && r.build === build);
  const mean = (f) => rows.reduce((s, r) => s + f(r), 0) / rows.length;
  console.log(`${variant.padEnd(28)} ${build.slice(-40).padEnd(40)} ${String(rows.length).padStart(2)} ` +
              `${mean((r) => r.count).toFixed(1).padStart(5)} ${mib(mean((r) => r.rss)).padStart(7)} ` +
              `${mib(mean((r) => r.pss)).padStart(7)} ${mean((r) => r.cpu).toFixed(2).padStart(6)}`);
}
