// The NDI library the application runs on: the project's library found through the vendor's
// convention carries a routed tone, a program written against the public NDI interface works
// beside the application, and a named library that cannot be used stops the start.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Sandbox, binDir, eventually, fullSourceName } from "./harness.mjs";
import { SOURCES, heard, senderOnNetwork, text, waitForEntry } from "./page-driver.mjs";

const projectLibrary = fs.realpathSync(path.join(binDir, "..", "lib", "libveltrane-ndi.so"));

let sandbox;
let app;
let page;
let runtimeDir;

before(async () => {
  sandbox = await Sandbox.create();
  // The vendor's convention: a folder named by NDI_RUNTIME_DIR_V6 that holds libndi.so.6.
  runtimeDir = path.join(sandbox.root, "ndi-runtime-v6");
  fs.mkdirSync(runtimeDir);
  fs.symlinkSync(projectLibrary, path.join(runtimeDir, "libndi.so.6"));
  app = await sandbox.launch({ env: { NDI_RUNTIME_DIR_V6: runtimeDir } });
  page = await app.connect();
});

after(async () => {
  await sandbox?.close();
});

// Routes channel 0 of a source to channel 0 of a sender through the bridge, as Link does.
async function route(source, sender) {
  await waitForEntry(page, SOURCES, source);
  await app.evaluate((s, d) => window.routingPage.link(s, 0, d, 0), source, sender);
}

test("the project's library under the vendor's name is named in the log and carries a routed tone", async () => {
  const line = `NDI library ${path.join(runtimeDir, "libndi.so.6")}, version 1.0.0 (the built-in runtime`;
  assert.ok(app.stderr.includes(line), `the log names the library:\n${app.stderr}`);
  assert.equal(await text(page, "ndiLibVersion"), "NDI Lib v1.0.0 (built-in runtime)");

  const tone = await sandbox.startTone(["--name", "Convention Tone", "--channels", "1", "--freq", "440"]);
  const sender = await senderOnNetwork(sandbox, "VLTRN Sender 1");
  await route(tone.fullName, "VLTRN Sender 1");
  const probe = await eventually(async () => {
    const p = await sandbox.probe(sender, { seconds: 1 });
    return heard(p)[0] && p;
  }, { timeoutMs: 20000, what: "the tone on the sender" });
  assert.ok(Math.abs(probe.audio.channel[0].freq_hz - 440) < 2, JSON.stringify(probe.audio.channel[0]));
});

test("a program written against the public NDI interface receives a source and is routed beside the application", async () => {
  const camera = await sandbox.startTone(["--name", "Camera Feed", "--channels", "2", "--freq", "600,600"]);
  const client = sandbox.startTool("ndi-sdk-client",
    ["--find", camera.fullName, "--send", "SDK Program", "--freq", "900", "--seconds", "12"]);
  const program = fullSourceName("SDK Program");
  const sender = await senderOnNetwork(sandbox, "VLTRN Sender 2");
  await route(program, "VLTRN Sender 2");
  const probe = await eventually(async () => {
    const p = await sandbox.probe(sender, { seconds: 1 });
    return heard(p)[0] && p;
  }, { timeoutMs: 20000, what: "the program's tone on the sender" });
  assert.ok(Math.abs(probe.audio.channel[0].freq_hz - 900) < 3, JSON.stringify(probe.audio.channel[0]));
  assert.equal(probe.audio.channel[0].glitches, 0);

  const status = await client.waitForExit({ timeoutMs: 30000 });
  assert.equal(status.code, 0, client.output);
  const report = JSON.parse(client.stdout);
  assert.equal(report.version, "Veltrane NDI runtime 1.0.0");
  assert.equal(report.found, true);
  assert.equal(report.channels, 2);
  assert.ok(Math.abs(report.freq_hz - 600) < 5, client.stdout);
  assert.ok(Math.abs(report.rms_dbfs - -23) < 1, client.stdout);
});

test("a library named on the command line that cannot be used stops the start with one line and code 1", async () => {
  const absent = path.join(sandbox.root, "absent", "libndi.so.6");
  const failed = await sandbox.launch({ args: ["--ndi-library", absent], debug: false });
  const status = await failed.waitForExit({ timeoutMs: 15000 });
  assert.equal(status.code, 1);
  assert.equal(failed.stderr, `veltrane: Cannot use the NDI library ${absent}: No such file or directory\n`);
  assert.equal(failed.stdout, "");
});
