// Prints how long the window's page takes from a click on Link (or on a connection's trash
// button) to the connection drawn as in force (or gone): median and p99 over many clicks, on one
// tone source and the default sender. A figure to read, not a test: it asserts nothing.
//
//   node click-latency.mjs [clicks]      (default 200; run under the build in ../../build)
import { fullSourceName, startApp } from "./harness.mjs";
import { SENDERS, SOURCES, waitForEntry } from "./page-driver.mjs";

const clicks = Number(process.argv[2] ?? 200);
const SOURCE = fullSourceName("Latency Tone");
const SENDER = "VLTRN Sender 1";

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function summary(label, values) {
  const sorted = [...values].sort((a, b) => a - b);
  const fixed = (v) => v.toFixed(2);
  console.log(`${label}: n=${sorted.length} median=${fixed(percentile(sorted, 50))} ms ` +
              `p99=${fixed(percentile(sorted, 99))} ms max=${fixed(sorted.at(-1))} ms`);
}

const { sandbox, page } = await startApp();
try {
  await sandbox.startTone(["--name", "Latency Tone", "--channels", "2"]);
  await waitForEntry(page, SOURCES, SOURCE);
  await waitForEntry(page, SENDERS, SENDER);
  // Clicks in the page itself, so the figure is the application's and the page's, not the
  // DevTools round trips'. A connection counts as drawn once its row is there and not pending.
  const times = await page.evaluate(async (source, sender, n) => {
    const entryOf = (listId, name) => [...document.getElementById(listId).children].find(
      (item) => item.querySelector(".available-ndi-name")?.textContent === name);
    const rowOf = (item, text) => [...item.querySelectorAll(".tree-view-leaf-item")].find(
      (row) => row.textContent === text);
    const drawnRow = (channel) => [...document.getElementById("connectedSenders").children].find(
      (row) => row.querySelector(".connection-name")?.textContent === sender &&
               row.querySelector(".connection-channel")?.textContent === channel);
    const settled = (wanted) => new Promise((resolve) => {
      const done = () => wanted() && (observer.disconnect(), resolve(performance.now()), true);
      const observer = new MutationObserver(done);
      observer.observe(document.getElementById("connections") ?? document.body,
                       { subtree: true, childList: true, attributes: true });
      done();
    });
    const link = [];
    const unlink = [];
    for (let i = 0; i < n; ++i) {
      const channel = "CH " + (1 + (i % 4));
      rowOf(entryOf("availableSourcesList", source), "CH " + (1 + (i % 2))).click();
      rowOf(entryOf("availableSendersList", sender), channel).click();
      let start = performance.now();
      document.getElementById("linkButton").click();
      link.push((await settled(() => {
        const row = drawnRow(channel);
        return row && !row.classList.contains("pending");
      })) - start);
      start = performance.now();
      drawnRow(channel).querySelector(".connection-item-trash-button").click();
      unlink.push((await settled(() => !drawnRow(channel))) - start);
    }
    return { link, unlink };
  }, SOURCE, SENDER, clicks);
  summary("link, click to drawn in force", times.link);
  summary("unlink, click to gone", times.unlink);
} finally {
  await sandbox.close();
}
