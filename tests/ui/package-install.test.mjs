// The Debian package: built from this build, checked by lintian and the desktop validators, its
// dependencies present on this machine, and, unpacked into a throw-away root, the installed
// application starts, finds the NDI library of the installed layout and publishes its senders.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Sandbox, binDir, eventually, fullSourceName } from "./harness.mjs";

const buildDir = path.resolve(binDir, "..");
let sandbox;
let deb;
let root;

before(async () => {
  sandbox = await Sandbox.create();
  const out = path.join(sandbox.root, "package");
  execFileSync("cpack", ["--config", path.join(buildDir, "CPackConfig.cmake"), "-B", out],
               { stdio: ["ignore", "pipe", "pipe"] });
  deb = fs.readdirSync(out).filter((f) => f.endsWith(".deb")).map((f) => path.join(out, f))[0];
  assert.ok(deb, "cpack made a package");
  root = path.join(sandbox.root, "root");
  execFileSync("dpkg-deb", ["-x", deb, root]);
});

after(async () => {
  await sandbox?.close();
});

const field = (name) => execFileSync("dpkg-deb", ["-f", deb, name], { encoding: "utf8" }).trim();

test("lintian finds no error or warning, and the menu entry and metainfo validate", () => {
  const lintian = spawnSync("lintian", ["--no-tag-display-limit", deb], { encoding: "utf8" });
  const findings = (lintian.stdout + lintian.stderr).split("\n").filter((l) => /^[EW]: /.test(l));
  assert.deepEqual(findings, []);
  execFileSync("desktop-file-validate",
               [path.join(root, "usr/share/applications/com.tolvex.Veltrane.desktop")]);
  // --no-net: the machines the tests run on reach no web site.
  execFileSync("appstreamcli", ["validate", "--no-net",
                                path.join(root, "usr/share/metainfo/com.tolvex.Veltrane.metainfo.xml")],
               { stdio: ["ignore", "pipe", "pipe"] });
});

test("the package holds the programs, the private libraries, the menu entry, icons, manual pages and the user service", () => {
  const files = execFileSync("dpkg-deb", ["-c", deb], { encoding: "utf8" });
  for (const file of ["usr/bin/veltrane", "usr/bin/ndi-tone", "usr/bin/ndi-probe", "usr/bin/ndi-list",
                      "usr/lib/x86_64-linux-gnu/veltrane/libveltrane-ndi.so",
                      "usr/lib/x86_64-linux-gnu/veltrane/libveltrane-window.so",
                      "usr/share/applications/com.tolvex.Veltrane.desktop",
                      "usr/share/metainfo/com.tolvex.Veltrane.metainfo.xml",
                      "usr/share/icons/hicolor/48x48/apps/veltrane.png",
                      "usr/share/icons/hicolor/256x256/apps/veltrane.png",
                      "usr/share/man/man1/veltrane.1.gz", "usr/share/man/man1/ndi-probe.1.gz",
                      "usr/lib/systemd/user/veltrane.service",
                      "usr/share/doc/veltrane/copyright"])
    assert.ok(files.includes(`./${file}`), `${file} is in the package`);
});

// The version at which an installed package provides a virtual one, or null when none does.
function providedVersion(name) {
  const listed = spawnSync("dpkg-query", ["-W", "-f=${Status}\t${Version}\t${Provides}\n"], { encoding: "utf8" });
  for (const line of listed.stdout.split("\n")) {
    const [status, own, provides] = line.split("\t");
    if (!status?.startsWith("install ok installed") || !provides)
      continue;
    for (const entry of provides.split(",").map((p) => p.trim())) {
      const [, provided, at] = entry.match(/^([a-z0-9.+-]+)(?: \(= ([^)]+)\))?$/) ?? [];
      if (provided === name)
        return at ?? own;
    }
  }
  return null;
}

test("every dependency the package declares is a Debian package this machine has", () => {
  const depends = field("Depends");
  assert.match(depends, /libqt6webenginequick6/);
  assert.match(depends, /qml6-module-qtwebengine/);
  for (const clause of depends.split(",").map((c) => c.trim())) {
    const [, name, op, version] = clause.match(/^([a-z0-9.+-]+)(?: \((\S+) ([^)]+)\))?$/) ?? [];
    assert.ok(name, `a clause of Depends: ${clause}`);
    const installed = spawnSync("dpkg-query", ["-W", "-f=${Status} ${Version}", name], { encoding: "utf8" });
    // A virtual package (Qt's ABI names, such as qt6-websockets-abi) is one an installed package
    // provides, at the version it provides it.
    const provided = providedVersion(name);
    if (provided !== null && !/^install ok installed /.test(installed.stdout)) {
      if (op)
        assert.equal(spawnSync("dpkg", ["--compare-versions", provided, op.replace(">=", "ge").replace("<<", "lt")
          .replace(">>", "gt").replace("<=", "le").replace("=", "eq"), version]).status, 0,
        `${name} ${provided} satisfies ${op} ${version}`);
      continue;
    }
    assert.match(installed.stdout, /^install ok installed /, `${name} is installed`);
    if (op) {
      const have = installed.stdout.split(" ").pop();
      assert.equal(spawnSync("dpkg", ["--compare-versions", have, op.replace(">=", "ge").replace("<<", "lt")
        .replace(">>", "gt").replace("<=", "le").replace("=", "eq"), version]).status, 0,
      `${name} ${have} satisfies ${op} ${version}`);
    }
  }
});

test("the installed application runs on the installed library and publishes its default senders", async () => {
  const app = await sandbox.launch({ executable: path.join(root, "usr/bin/veltrane") });
  await app.connect();
  const library = path.join(root, "usr/lib/x86_64-linux-gnu/veltrane/libveltrane-ndi.so");
  await app.waitForOutput(`NDI library ${library}, version 1.0.0 (the built-in runtime`);
  const installedList = path.join(root, "usr/bin/ndi-list");
  const seen = await eventually(() => {
    const names = execFileSync(installedList, ["--seconds", "0.5"],
                               { env: sandbox.env(), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    return ["VLTRN Sender 1", "VLTRN Sender 2", "VLTRN Sender 3"].every((n) => names.includes(fullSourceName(n)))
      && names;
  }, { timeoutMs: 20000, what: "the three default senders" });
  assert.ok(!seen.includes("Monitor"), seen);
  await app.stop();
  assert.equal(app.exitStatus.code, 0);
});
