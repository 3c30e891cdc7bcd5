// Logging for a desktop: debug lines (every source at every discovery pass) only when asked for,
// with --verbose or Qt's QT_LOGGING_RULES; info lines always.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Sandbox, sleep } from "./harness.mjs";
import { SOURCES, waitForEntry } from "./page-driver.mjs";

let sandbox;
let tone;

before(async () => {
  sandbox = await Sandbox.create();
  tone = await sandbox.startTone(["--name", "Logged Tone", "--channels", "1"]);
});

after(async () => {
  await sandbox?.close();
});

// Runs the application until it has seen the tone and made a few discovery passes; its log.
async function logOf(launchOptions) {
  const app = await sandbox.launch(launchOptions);
  const page = await app.connect();
  await waitForEntry(page, SOURCES, tone.fullName);
  // The known names are logged every two seconds.
  await sleep(4500);
  await app.stop();
  return app.stderr;
}

const debugLine = (log) => log.split("\n").filter((l) => l.includes("[debug]"));

test("by default the log has info lines and no debug line", async () => {
  const log = await logOf({});
  assert.match(log, /\[info\] NDI library .*, version 1\.0\.0/);
  assert.deepEqual(debugLine(log), []);
});

test("--verbose brings the debug lines back, every source's name at each discovery pass", async () => {
  const lines = debugLine(await logOf({ args: ["--verbose"] }));
  assert.ok(lines.filter((l) => l.includes(tone.fullName)).length >= 2, lines.join("\n"));
});

test("QT_LOGGING_RULES still decides", async () => {
  const lines = debugLine(await logOf({ env: { QT_LOGGING_RULES: "default.debug=true" } }));
  assert.ok(lines.some((l) => l.includes(tone.fullName)), lines.join("\n"));
});
