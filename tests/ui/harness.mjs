// The window-test harness: runs the real application under a private X display with its own data,
// temporary and NDI registry folders, and drives its page over the web engine's DevTools port.
//
//   const sandbox = await Sandbox.create();
//   const app = await sandbox.launch();      // build/bin/veltrane in the sandbox
//   const page = await app.connect();        // puppeteer page of the window, bridge ready
//   ... page.evaluate(() => window.routingPage.uiReady()) ...
//   await app.stop();                        // SIGTERM: the normal teardown, mapping file saved
//   await sandbox.close();                   // every process it started, the display, the folders
//
// startApp() does the first three in one go. Every sandbox is isolated: its own XDG_DATA_HOME
// (the mapping file), TMPDIR (the single-instance guard) and VELTRANE_NDI_REGISTRY (the sources it sees).

import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "..", "..");
// VELTRANE_BIN_DIR points the tests at another build's executables.
export const binDir = process.env.VELTRANE_BIN_DIR
  ? path.resolve(process.env.VELTRANE_BIN_DIR)
  : path.join(repoRoot, "build", "bin");

const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls condition until it returns a truthy value, which it returns; throws after timeoutMs.
export async function eventually(condition, { timeoutMs = 10000, intervalMs = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value)
      return value;
    if (Date.now() > deadline)
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// The full NDI name a sender called name gets on this machine: the host name with a-z in upper
// case, a space, and the name in parentheses.
export function fullSourceName(name) {
  return `${os.hostname().replace(/[a-z]/g, (c) => c.toUpperCase())} (${name})`;
}

// A process started by the harness, its standard output and error collected.
class ChildProcess {
  constructor(executable, args, env) {
    this.executable = executable;
    // A process group of its own: a kill reaches the web engine's helper processes too, which
    // would otherwise keep the output pipes, and so the wait for the end, open after a crash.
    this.proc = spawn(executable, args, { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    this.pid = this.proc.pid;
    this.stdout = "";
    this.stderr = "";
    this.proc.stdout.on("data", (chunk) => { this.stdout += chunk; });
    this.proc.stderr.on("data", (chunk) => { this.stderr += chunk; });
    this.exitStatus = null;
    this.exited = new Promise((resolve) => {
      this.proc.on("close", (code, signal) => {
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
      this.proc.on("error", (error) => {
        this.exitStatus = { code: null, signal: null, error };
        resolve(this.exitStatus);
      });
    });
  }

  get output() { return this.stdout + this.stderr; }
  get running() { return this.exitStatus === null; }

  async waitForOutput(pattern, { timeoutMs = 15000 } = {}) {
    const matches = () => (typeof pattern === "string" ? this.output.includes(pattern) : pattern.test(this.output));
    await eventually(() => matches() || !this.running, { timeoutMs, what: `output ${pattern}` });
    if (!matches())
      throw new Error(`${path.basename(this.executable)} ended (${JSON.stringify(this.exitStatus)}) without ` +
                      `printing ${pattern}; output:\n${this.output}`);
  }

  // The exit status, or a thrown error after timeoutMs.
  async waitForExit({ timeoutMs = 15000 } = {}) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${path.basename(this.executable)} still runs after ${timeoutMs} ms`)),
                         timeoutMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  signal(name) {
    if (this.running)
      this.proc.kill(name);
  }

  // SIGKILL to the process and everything it started.
  async kill9() {
    try {
      process.kill(-this.pid, "SIGKILL");
    } catch {
      // the group is gone already
    }
    return this.exited;
  }
}

// The application, started by Sandbox.launch.
export class AppProcess extends ChildProcess {
  constructor(executable, args, env, debugPort) {
    super(executable, args, env);
    this.debugPort = debugPort;
    this.startedAt = performance.now();
    this.browser = null;
    this.page = null;
  }

  // Connects to the window's page over the DevTools port and waits until the page has the
  // bridge and has shown itself (loader hidden). Returns the puppeteer page. Calls still in flight
  // when the application ends fail instead of waiting forever.
  async connect({ timeoutMs = 30000 } = {}) {
    if (this.debugPort === null)
      throw new Error("launched without a DevTools port");
    const browserURL = `http://127.0.0.1:${this.debugPort}`;
    this.browser = await eventually(async () => {
      if (!this.running)
        throw new Error(`the application ended before its window opened (${JSON.stringify(this.exitStatus)}):\n${this.output}`);
      try {
        return await puppeteer.connect({ browserURL, defaultViewport: null, protocolTimeout: 60000 });
      } catch {
        return null;
      }
    }, { timeoutMs, intervalMs: 100, what: "the DevTools port" });
    // When the application quits, the socket closes: make sure no caller is left waiting.
    this.exited.then(() => this.browser?.disconnect().catch(() => {}));
    this.page = await eventually(async () => {
      const pages = await this.browser.pages();
      return pages.find((p) => p.url().startsWith("qrc:/")) ?? null;
    }, { timeoutMs, intervalMs: 100, what: "the qrc:/ page" });
    await this.whileRunning(this.page.waitForFunction(
      () => window.routingPage !== undefined &&
            document.getElementById("mainLoader")?.classList.contains("hidden"),
      { timeout: timeoutMs, polling: 50 }));
    this.readyAt = performance.now();
    return this.page;
  }

  // Clicks the element that opens one of the application's file dialogs and answers the dialog
  // (see Sandbox.answerFileDialog). The dialog is modal and the web engine answers no DevTools call
  // while it is open, so the click is awaited only after the dialog has been answered.
  async clickAndAnswerFileDialog(selector, filePath) {
    const click = this.whileRunning(this.page.click(selector));
    await this.sandbox.answerFileDialog(filePath);
    await click;
  }

  // Milliseconds from the start of the process to the page being ready (after connect).
  get startupMs() { return this.readyAt - this.startedAt; }

  // Resolves with promise, or rejects as soon as the application ends first.
  async whileRunning(promise) {
    const ended = this.exited.then((status) => {
      throw new Error(`the application ended (${JSON.stringify(status)}) during the call:\n${this.output}`);
    });
    ended.catch(() => {});
    return Promise.race([promise, ended]);
  }

  // Evaluates fn in the page, failing if the application ends meanwhile.
  async evaluate(fn, ...args) {
    return this.whileRunning(this.page.evaluate(fn, ...args));
  }

  // SIGTERM, as a session manager would stop it: the event loop ends and the normal teardown runs.
  async stop({ timeoutMs = 20000 } = {}) {
    if (this.browser) {
      await this.browser.disconnect().catch(() => {});
      this.browser = null;
    }
    this.signal("SIGTERM");
    try {
      return await this.waitForExit({ timeoutMs });
    } catch (error) {
      await this.kill9();
      throw error;
    }
  }

  // The application's process and every process below it (the web engine's).
  processTree() {
    const children = new Map();
    for (const entry of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(entry))
        continue;
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        if (!children.has(ppid))
          children.set(ppid, []);
        children.get(ppid).push(Number(entry));
      } catch {
        // the process ended meanwhile
      }
    }
    const tree = [];
    const walk = (pid) => {
      tree.push(pid);
      for (const child of children.get(pid) ?? [])
        walk(child);
    };
    walk(this.pid);
    return tree;
  }
}

// Proportional and resident memory of one process, in KiB.
export function memoryOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0);
  return { pid, pssKiB: field("Pss"), rssKiB: field("Rss") };
}

// Resident memory of one process by kind of mapping, in KiB: the malloc heap ("heap", with the
// anonymous mappings glibc's other arenas and large blocks use, and the web engine's V8 heap and
// partitions, in "anon"), shared memory ("shmem": memfd, /dev/shm and System V segments), stacks,
// and files mapped (libraries, fonts, the resource packs).
export function mappingsOf(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps`, "utf8");
  const kinds = {};
  let kind = null;
  for (const line of text.split("\n")) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ (\d+)\s*(.*)$/.exec(line);
    if (head) {
      const [, inode, name] = head;
      if (name === "[heap]")
        kind = "heap";
      else if (name === "[stack]" || name.startsWith("[stack:"))
        kind = "stack";
      else if (/^\/(memfd:|dev\/shm\/|SYSV)/.test(name) || name.includes("(deleted)") && inode !== "0")
        kind = "shmem";
      else if (name === "" || name.startsWith("[anon"))
        kind = "anon";
      else if (name.startsWith("["))
        kind = "other";
      else
        kind = "file";
      kinds[kind] ??= { rssKiB: 0 };
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && kind)
      kinds[kind].rssKiB += Number(rss[1]);
  }
  return kinds;
}

// What a process of the application's tree is: "application" for appPid, else the web engine's
// role from its command line (--type=). A zygote's children are its renderers, whose command line
// is still the zygote's; the zygote started without its sandbox starts the other helpers.
export function roleOf(pid, appPid) {
  if (pid === appPid)
    return "application";
  const typeOf = (p) => {
    const args = fs.readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0");
    const type = args.find((a) => a.startsWith("--type="))?.slice(7) ?? "helper";
    const sub = args.find((a) => a.startsWith("--utility-sub-type="))?.slice(19);
    return { type: sub ? `${type} ${sub}` : type, unsandboxed: args.includes("--no-zygote-sandbox") };
  };
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  const own = typeOf(pid);
  // With the sandbox on, the zygote's first fork stays a zygote inside the sandbox and forks the
  // renderers in turn.
  if (own.type === "zygote" && ppid !== appPid && hasChildren(pid))
    return "zygote in the sandbox";
  if (own.type === "zygote" && ppid !== appPid)
    return own.unsandboxed ? "helper of the zygote with no sandbox" : "renderer";
  return own.type === "zygote" && own.unsandboxed ? "zygote with no sandbox" : own.type;
}

function hasChildren(pid) {
  return fs.readdirSync("/proc").some((entry) => {
    if (!/^\d+$/.test(entry))
      return false;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid;
    } catch {
      return false;
    }
  });
}

// CPU time (user + system) of one process so far, in seconds.
export function cpuSecondsOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const ticks = Number(fields[11]) + Number(fields[12]);
  return ticks / clockTicks();
}

let ticksPerSecond = null;
function clockTicks() {
  if (ticksPerSecond === null) {
    try {
      ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;
    } catch {
      ticksPerSecond = 100;
    }
  }
  return ticksPerSecond;
}

// A private display, folders and processes for one test.
export class Sandbox {
  static async create({ screen = "1280x800x24" } = {}) {
    const sandbox = new Sandbox();
    sandbox.root = fs.mkdtempSync(path.join(os.tmpdir(), "veltrane-ui-"));
    for (const dir of ["data", "tmp", "ndi", "home"])
      fs.mkdirSync(path.join(sandbox.root, dir), { mode: 0o700 });
    await sandbox.#startDisplay(screen);
    return sandbox;
  }

  constructor() {
    this.processes = [];
    this.xvfb = null;
    this.display = null;
  }

  get dataDir() { return path.join(this.root, "data"); }
  get tmpDir() { return path.join(this.root, "tmp"); }
  get ndiDir() { return path.join(this.root, "ndi"); }
  // The default mapping file of an application running in this sandbox.
  get mappingFile() { return path.join(this.dataDir, "Tolvex", "Veltrane", "sendersChannelMappings.vltrnc"); }

  readMappingFile() {
    return JSON.parse(fs.readFileSync(this.mappingFile, "utf8"));
  }

  async #startDisplay(screen) {
    // Xvfb picks a free display number and writes it to the descriptor given by -displayfd.
    this.xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"],
                      { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let text = "";
    this.xvfb.stdio[3].on("data", (chunk) => { text += chunk; });
    await eventually(() => {
      if (this.xvfb.exitCode !== null)
        throw new Error(`Xvfb ended with ${this.xvfb.exitCode}`);
      return text.includes("\n");
    }, { timeoutMs: 10000, what: "Xvfb's display number" });
    this.display = `:${text.trim()}`;
  }

  // The environment of every process started in this sandbox.
  env(extra = {}) {
    // Nothing of the caller's display, platform or debugging set-up leaks in.
    const env = { ...process.env };
    delete env.QT_QPA_PLATFORM;
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    Object.assign(env, {
      DISPLAY: this.display,
      XDG_DATA_HOME: this.dataDir,
      XDG_CONFIG_HOME: path.join(this.root, "home"),
      XDG_RUNTIME_DIR: path.join(this.root, "tmp"),
      TMPDIR: this.tmpDir,
      VELTRANE_NDI_REGISTRY: this.ndiDir,
      QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu",
      ...extra,
    });
    // A variable given as null is left unset.
    for (const [name, value] of Object.entries(extra)) {
      if (value === null)
        delete env[name];
    }
    // The web engine refuses to run as root with its sandbox on; only tests and scripts say so.
    if (isRoot)
      env.QTWEBENGINE_DISABLE_SANDBOX = "1";
    else
      delete env.QTWEBENGINE_DISABLE_SANDBOX;
    return env;
  }

  // Starts the application (or another build of it, by file name in the bin folder, or an
  // installed one by its absolute path). With debug,
  // its web engine listens for DevTools on a free loopback port, so connect() can reach the page.
  async launch({ executable = "veltrane", args = [], debug = true, env = {} } = {}) {
    const debugPort = debug ? await freePort() : null;
    const extra = { ...env };
    if (debugPort !== null)
      extra.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${debugPort}`;
    const file = path.isAbsolute(executable) ? executable : path.join(binDir, executable);
    const app = new AppProcess(file, args, this.env(extra), debugPort);
    app.sandbox = this;
    this.processes.push(app);
    return app;
  }

  // Starts build/bin/ndi-tone in this sandbox's registry; resolves once its sender is announced.
  async startTone(args) {
    const tone = new ChildProcess(path.join(binDir, "ndi-tone"), args, this.env());
    this.processes.push(tone);
    const name = args[args.indexOf("--name") + 1];
    await eventually(() => {
      if (!tone.running)
        throw new Error(`ndi-tone ended: ${JSON.stringify(tone.exitStatus)}\n${tone.output}`);
      return this.listSources().includes(fullSourceName(name));
    }, { timeoutMs: 10000, what: `the tone ${name}` });
    tone.fullName = fullSourceName(name);
    return tone;
  }

  // Starts another program of the bin folder in this sandbox; it ends with the sandbox.
  startTool(tool, args, { env = {} } = {}) {
    const child = new ChildProcess(path.join(binDir, tool), args, this.env(env));
    this.processes.push(child);
    return child;
  }

  // Runs build/bin/ndi-probe against a source of this sandbox and returns what it measured.
  async probe(source, { seconds = 2, extraArgs = [] } = {}) {
    const probe = new ChildProcess(path.join(binDir, "ndi-probe"),
                                   ["--source", source, "--seconds", String(seconds), ...extraArgs], this.env());
    this.processes.push(probe);
    const status = await probe.waitForExit({ timeoutMs: (seconds + 20) * 1000 });
    if (status.code !== 0)
      throw new Error(`ndi-probe ended with ${JSON.stringify(status)}:\n${probe.output}`);
    return JSON.parse(probe.stdout);
  }

  // The full names announced in this sandbox's registry right now (build/bin/ndi-list).
  listSources({ seconds = 0.3 } = {}) {
    // Its line naming the NDI library goes to standard error, which is not wanted here.
    const out = execFileSync(path.join(binDir, "ndi-list"), ["--seconds", String(seconds)],
                             { env: this.env(), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    return out.split("\n").map((line) => line.trim()).filter(Boolean);
  }

  // A picture of the whole display.
  screenshot(file) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const xwd = execFileSync("xwd", ["-root", "-silent"], { env: this.env(), maxBuffer: 64 << 20 });
    // Debian's ImageMagick by its full path: another `convert` may come first on PATH.
    execFileSync("/usr/bin/convert", ["xwd:-", file], { input: xwd });
    return file;
  }

  // Runs xdotool on this sandbox's display.
  xdotool(...args) {
    return execFileSync("xdotool", args, { env: this.env(), encoding: "utf8", timeout: 15000 });
  }

  // Waits for the application's file dialog (titled "Open File"), types path into it and presses
  // Enter; with path null it presses Escape instead. Qt may replace the dialog's window while it
  // comes up, so a window that vanished under xdotool is looked up again, and the answer is
  // repeated until no dialog is left.
  async answerFileDialog(filePath, { timeoutMs = 15000 } = {}) {
    const findDialog = () => {
      try {
        return this.xdotool("search", "--onlyvisible", "--name", "^Open File$").trim().split("\n")[0] || null;
      } catch {
        return null;
      }
    };
    const deadline = Date.now() + timeoutMs;
    let answered = null;
    let seen = false;
    for (;;) {
      const window = findDialog();
      seen ||= window !== null;
      if (window === null && answered !== null)
        return answered;
      if (Date.now() > deadline)
        throw new Error(`the file dialog was ${seen ? "not answered" : "not seen"} within ${timeoutMs} ms`);
      if (window === null) {
        await sleep(100);
        continue;
      }
      try {
        // No window manager: focus goes to the dialog by hand.
        this.xdotool("windowfocus", "--sync", window);
        await sleep(300);
        if (filePath === null) {
          this.xdotool("key", "Escape");
        } else {
          this.xdotool("key", "ctrl+a");
          this.xdotool("type", "--delay", "5", filePath);
          this.xdotool("key", "Return");
        }
        answered = window;
      } catch {
        // The window went away under us: look again.
      }
      await sleep(500);
    }
  }

  #removeGuardObjects() {
    let files = [];
    try {
      files = fs.readdirSync(this.tmpDir).filter((f) => f.startsWith("qipc_"));
    } catch {
      return;
    }
    for (const file of files) {
      const key = ipcKeyOf(path.join(this.tmpDir, file));
      removeIpcObject(file.startsWith("qipc_systemsem_") ? "-S" : "-M", key);
    }
  }

  // Stops whatever still runs (SIGTERM, then SIGKILL), the display, and removes the folders.
  async close() {
    for (const child of this.processes) {
      if (child instanceof AppProcess && child.browser)
        await child.browser.disconnect().catch(() => {});
      if (child.running) {
        child.signal("SIGTERM");
        try {
          await child.waitForExit({ timeoutMs: 10000 });
        } catch {
          await child.kill9();
        }
      }
    }
    this.#removeGuardObjects();
    if (this.xvfb && this.xvfb.exitCode === null) {
      this.xvfb.kill("SIGTERM");
      await once(this.xvfb, "exit").catch(() => {});
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// The single-instance guard's System V semaphore and segment are named by key files in the
// temporary folder (key = ftok(file, 'Q')). A process killed with SIGKILL leaves them behind; once
// every process of the sandbox has ended they are removed with the folder.
function ipcKeyOf(file) {
  const { dev, ino } = fs.statSync(file);
  return ((0x51 << 24) | ((dev & 0xff) << 16) | (ino & 0xffff)) >>> 0;
}

function removeIpcObject(kind, key) {
  try {
    execFileSync("ipcrm", [kind, `0x${key.toString(16)}`], { stdio: "ignore" });
  } catch {
    // not there (the guard released it) or still in use
  }
}

// A sandbox with the application started and its page ready.
export async function startApp(options = {}) {
  const sandbox = await Sandbox.create();
  try {
    const app = await sandbox.launch(options);
    const page = await app.connect();
    return { sandbox, app, page };
  } catch (error) {
    await sandbox.close();
    throw error;
  }
}
