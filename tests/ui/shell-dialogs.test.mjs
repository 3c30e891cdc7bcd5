// The configuration buttons open the application's file dialogs (titled "Open File"); a user types
// a path into them. Loading never changes where Save writes; Save As does.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { eventually, startApp } from "./harness.mjs";

let sandbox;
let app;
let page;

before(async () => {
  ({ sandbox, app, page } = await startApp());
  await app.whileRunning(page.waitForFunction(
    () => document.getElementById("availableSendersList").textContent.includes("VLTRN Sender 3"),
    { timeout: 15000 }));
});

after(async () => {
  await sandbox?.close();
});

const pressAndAnswer = (buttonId, filePath) => app.clickAndAnswerFileDialog(`#${buttonId}`, filePath);

const loads = () => app.output.match(/Loaded channel mappings from/g)?.length ?? 0;

test("cancelling the load dialog loads nothing and says the path is empty", async () => {
  const loadsBefore = loads();
  await pressAndAnswer("loadConfigButton", null);
  await app.waitForOutput(/\[warning\] File path is empty/);
  assert.equal(loads(), loadsBefore);
});

test("save as writes the chosen file, and later saves go there, also after a load", async () => {
  const chosen = path.join(sandbox.root, "elsewhere", "routing.vltrnc");
  fs.mkdirSync(path.dirname(chosen));
  await pressAndAnswer("saveConfigAsButton", chosen);
  await app.whileRunning(eventually(() => fs.existsSync(chosen), { what: chosen }));
  const written = JSON.parse(fs.readFileSync(chosen, "utf8"));
  assert.deepEqual(written.senderChannelMappings.map((s) => s.senderName).sort(),
                   ["VLTRN Sender 1", "VLTRN Sender 2", "VLTRN Sender 3"]);

  // Load another file: its senders replace the current ones.
  const other = path.join(sandbox.root, "elsewhere", "other.vltrnc");
  fs.writeFileSync(other, JSON.stringify({
    senderChannelMappings: [{ senderName: "Loaded", videoSource: "", senderChannelMappings: [
      { sourceChannel: 0, sourceName: "" }] }],
    senderDelayMappings: null,
  }));
  await pressAndAnswer("loadConfigButton", other);
  await app.waitForOutput(`Loaded channel mappings from ${other}`);
  await app.whileRunning(page.waitForFunction(
    () => document.getElementById("availableSendersList").textContent.includes("Loaded"), { timeout: 15000 }));

  // Save goes to the save-as target, not to the file just loaded.
  const before = fs.readFileSync(other, "utf8");
  await app.whileRunning(page.click("#saveConfigButton"));
  await app.waitForOutput(`Saved to ${chosen}`);
  assert.equal(fs.readFileSync(other, "utf8"), before);
  const saved = JSON.parse(fs.readFileSync(chosen, "utf8"));
  assert.deepEqual(saved.senderChannelMappings.map((s) => s.senderName), ["Loaded"]);
});
