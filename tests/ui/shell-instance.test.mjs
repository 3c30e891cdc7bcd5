// One instance at a time: a second start is refused while the first runs on; a window that cannot
// be built ends the process with -1; a stop signal runs the normal teardown, which keeps the routing.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";

import { Sandbox, fullSourceName } from "./harness.mjs";

const ANOTHER = "Another instance is running";

let sandbox;

afterEach(async () => {
  await sandbox?.close();
  sandbox = null;
});

// Ends with exit code 1 after the warning (it did not run), without opening a window.
async function expectRefused(app) {
  const status = await app.waitForExit({ timeoutMs: 15000 });
  assert.deepEqual(status, { code: 1, signal: null });
  assert.match(app.output, new RegExp(ANOTHER));
  assert.doesNotMatch(app.output, /NDI source finder started/, "no engine was built");
}

// That the next start runs however the holder ended, and that of two at once one holds, is the
// guard's own test (RunGuardTest); here, what takes the real application and its window.
test("a second start while one runs says so and exits 1; the first keeps running and stops on SIGINT", async () => {
  sandbox = await Sandbox.create();
  const first = await sandbox.launch();
  const page = await first.connect();
  const second = await sandbox.launch({ debug: false });
  await expectRefused(second);
  assert.ok(first.running);
  assert.equal(await first.whileRunning(page.evaluate(() => window.routingPage.productVersion)), "1.5.2");

  await first.browser.disconnect();
  first.browser = null;
  first.signal("SIGINT");
  assert.deepEqual(await first.waitForExit({ timeoutMs: 20000 }), { code: 0, signal: null });
  assert.match(first.output, /NDI source finder stopped/, "the normal teardown ran");
});

test("a window file whose root object cannot be created ends the process with -1", async () => {
  sandbox = await Sandbox.create();
  const broken = await sandbox.launch({ executable: "veltrane-broken-qml", debug: false });
  const status = await broken.waitForExit({ timeoutMs: 30000 });
  assert.deepEqual(status, { code: 255, signal: null });
  assert.match(broken.output, /propertyThatNoWindowHas/);
  assert.match(broken.output, /NDI source finder stopped/, "the normal teardown ran");
  // The guard was released on the way out.
  const next = await sandbox.launch();
  await next.connect();
});

test("SIGTERM ends the application through its teardown, which saves the routing", async () => {
  sandbox = await Sandbox.create();
  const tone = await sandbox.startTone(["--name", "Shell Tone", "--channels", "2", "--freq", "440,660"]);
  const app = await sandbox.launch();
  const page = await app.connect();
  // The tone is listed once its channels are counted; the senders once the engine reported them.
  await app.whileRunning(page.waitForFunction((source) => {
    const sources = document.getElementById("availableSourcesList").textContent;
    const senders = document.getElementById("availableSendersList").textContent;
    return sources.includes(source) && senders.includes("VLTRN Sender 1");
  }, { timeout: 20000 }, tone.fullName));

  // Source channel 2 to channel 1 of the first sender, and the source's video to it.
  await app.evaluate((source) => {
    window.routingPage.link(source, 1, "VLTRN Sender 1", 0);
    window.routingPage.linkVideo(source, "VLTRN Sender 1");
  }, tone.fullName);
  // The page draws both once the engine's clock has put them in force.
  await app.whileRunning(page.waitForFunction(
    () => document.getElementById("connectedSenders").children.length === 2, { timeout: 15000 }));

  const status = await app.stop();
  assert.deepEqual(status, { code: 0, signal: null });
  assert.match(app.output, /NDI source finder stopped/);

  const saved = sandbox.readMappingFile();
  const sender = saved.senderChannelMappings.find((s) => s.senderName === "VLTRN Sender 1");
  assert.ok(sender, "the sender is in the mapping file");
  assert.deepEqual(sender.senderChannelMappings[0], { sourceChannel: 2, sourceName: tone.fullName });
  assert.equal(sender.videoSource, tone.fullName);
  assert.equal(tone.fullName, fullSourceName("Shell Tone"));
});
