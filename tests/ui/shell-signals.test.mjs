// The hang-up of the terminal or session ends the application as SIGTERM does: the normal
// teardown, which saves the routing; started under nohup it is ignored, as asked.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { afterEach, test } from "node:test";

import { Sandbox, binDir, eventually, sleep } from "./harness.mjs";
import { SENDERS, SOURCES, clickRow, connectionList, waitForEntry, waitForQuietSources } from "./page-driver.mjs";

const SENDER = "VLTRN Sender 1";

let sandbox;

afterEach(async () => {
  await sandbox?.close();
  sandbox = null;
});

test("SIGHUP right after a link made on the page ends the process with 0 and the link in the file", async () => {
  sandbox = await Sandbox.create();
  const tone = await sandbox.startTone(["--name", "Hangup Tone", "--channels", "2", "--freq", "440,660"]);
  const app = await sandbox.launch();
  const page = await app.connect();
  await app.whileRunning(waitForEntry(page, SOURCES, tone.fullName));
  await app.whileRunning(waitForQuietSources(page));

  // Source channel 2 to channel 1 of the first sender, by clicks and Link.
  await app.whileRunning(clickRow(page, SOURCES, tone.fullName, "CH 2"));
  await app.whileRunning(clickRow(page, SENDERS, SENDER, "CH 1"));
  await app.whileRunning(page.click("#linkButton"));
  const link = `${tone.fullName}/CH 2>${SENDER}/CH 1`;
  await eventually(async () => (await app.whileRunning(connectionList(page))).includes(link),
                   { what: "the link on the page" });
  // At once: the file must not depend on the autosave having come first.
  await app.browser.disconnect();
  app.browser = null;
  app.signal("SIGHUP");

  assert.deepEqual(await app.waitForExit({ timeoutMs: 20000 }), { code: 0, signal: null });
  assert.match(app.output, /NDI source finder stopped/, "the normal teardown ran");
  const sender = sandbox.readMappingFile().senderChannelMappings.find((s) => s.senderName === SENDER);
  assert.deepEqual(sender?.senderChannelMappings[0], { sourceChannel: 2, sourceName: tone.fullName });

  // The guard went with the teardown: the next start runs and brings the link back.
  const next = await sandbox.launch();
  const nextPage = await next.connect();
  await eventually(async () => (await next.whileRunning(connectionList(nextPage))).includes(link),
                   { timeoutMs: 20000, what: "the link after the next start" });
  assert.deepEqual(await next.stop(), { code: 0, signal: null });
});

test("started under nohup, SIGHUP leaves it running; SIGTERM still stops it cleanly", async () => {
  sandbox = await Sandbox.create();
  const nohup = execFileSync("sh", ["-c", "command -v nohup"], { encoding: "utf8" }).trim();
  const app = await sandbox.launch({ executable: nohup, args: [path.join(binDir, "veltrane")] });
  const page = await app.connect();
  app.signal("SIGHUP");
  await sleep(1000);
  assert.ok(app.running, `SIGHUP ended it: ${JSON.stringify(app.exitStatus)}`);
  assert.equal(await app.whileRunning(page.evaluate(() => typeof window.routingPage.uiReady)), "function");
  assert.deepEqual(await app.stop(), { code: 0, signal: null });
  assert.match(app.output, /NDI source finder stopped/);
});
