// The desktop program keeps its user's files only where README.md's "Where files live" says: the
// real program (test build, under an X server, driven by WebKitWebDriver) is started with a home of
// its own, shows its page until the page has its first status, and ends through its exit step
// (quit_app); while it runs and after it ended, every file and folder in that home lies in a place
// that section's table names (or is a folder on the way to one). Once with the XDG base variables
// unset (the default places) and once with each set to a folder of its own.
// The session around it is the test's own, as a login session is: its bus (dbus-daemon), started
// with the same home, and a runtime folder (XDG_RUNTIME_DIR, where the session's services keep
// their sockets and shared memory; never the home).
//   xvfb-run -a node user_files_test.mjs --program <kestrelvane-access> --driver <WebKitWebDriver>
//     --dbus-daemon <dbus-daemon>
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, sep } from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Driver, endChild, endWithin, runTest, until } from "./webdriver.mjs";

const { values: opts } = parseArgs({
  options: { program: { type: "string" }, driver: { type: "string" }, "dbus-daemon": { type: "string" } },
});
const dir = mkdtempSync(join(tmpdir(), "kv-files-"));
const suppressions = fileURLToPath(new URL("toolkit-leaks.supp", import.meta.url));
const leakOptions = [process.env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(":");

// README.md, "Where files live": the places of its table, below their bases. Keep the two alike.
const places = ({ data, state, config }) => [
  join(data, "Kestrelvane/AccessApp"),
  join(state, "Kestrelvane/AccessApp/logs"),
  join(data, "Kestrelvane/VezIzuror"),
  join(data, "Kestrelvane/key-store"),
  join(config, "autostart/kestrelvane-access.desktop"),
];
const cases = [
  { name: "the default places", variables: {}, bases: { data: ".local/share", state: ".local/state", config: ".config" } },
  {
    name: "XDG base variables set",
    variables: { XDG_DATA_HOME: "xdg-data", XDG_STATE_HOME: "xdg-state", XDG_CONFIG_HOME: "xdg-config", XDG_CACHE_HOME: "xdg-cache" },
    bases: { data: "xdg-data", state: "xdg-state", config: "xdg-config" },
  },
];

// Every file and folder below `home`, as paths relative to it.
function everything(home, below = "") {
  const found = [];
  for (const entry of readdirSync(join(home, below), { withFileTypes: true })) {
    const path = join(below, entry.name);
    found.push(path);
    if (entry.isDirectory()) found.push(...everything(home, path));
  }
  return found;
}
// What lies outside the places: neither one of them, nor in one, nor a folder on the way to one.
function outside(home, allowed) {
  const within = (path, place) => path === place || path.startsWith(place + sep);
  return everything(home).filter((path) => !allowed.some((place) => within(path, place) || within(place, path)));
}

let daemon;
let driver;
let session;
async function cleanUp() {
  if (session) await session.close().catch(() => {});
  session = undefined;
  if (driver) await driver.stop();
  await endChild(daemon);
  rmSync(dir, { recursive: true, force: true });
}
const disarm = endWithin(100000, cleanUp);

await runTest(async () => {
  for (const { name, variables, bases } of cases) {
    const root = mkdtempSync(join(dir, "case-"));
    const home = join(root, "home");
    const runtime = join(root, "runtime");
    mkdirSync(home, { mode: 0o700 });
    mkdirSync(runtime, { mode: 0o700 });
    const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, LSAN_OPTIONS: leakOptions };
    for (const key of ["XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"]) delete env[key];
    for (const [key, folder] of Object.entries(variables)) env[key] = join(home, folder);
    // The session's bus, with the session's home and runtime folder.
    daemon = spawn(opts["dbus-daemon"], ["--session", "--nofork", "--print-address=1"],
      { env, stdio: ["ignore", "pipe", "inherit"] });
    let address = "";
    daemon.stdout.on("data", (chunk) => { address += chunk; });
    env.DBUS_SESSION_BUS_ADDRESS = await until("the session bus", () => address.includes("\n") && address.trim());

    // The driver starts the program through a wrapper that keeps its exit status (outside the home).
    const exitFile = join(root, "exit-status");
    const wrapper = join(root, "program.sh");
    writeFileSync(wrapper, `#!/bin/sh\n"${opts.program}" "$@"\necho $? > "${exitFile}"\n`);
    chmodSync(wrapper, 0o755);
    driver = new Driver(opts.driver, env);
    session = await driver.open(wrapper);
    await until("the first status", () => session.run(
      "return document.getElementById('gitlab-status-title').textContent.trim() === '需要设备访问权限'"));
    const allowed = places(bases);
    assert.deepEqual(outside(home, allowed), [], `${name}, while the program runs`);
    await session.run("window.webkit.messageHandlers.kv.postMessage({ command: 'quit_app', args: {} }); return true;")
      .catch(() => {});
    assert.equal(await until("the program's end", () => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim()), "0");
    await session.close().catch(() => {});
    session = undefined;
    await driver.stop();
    driver = undefined;
    await endChild(daemon);
    daemon = undefined;
    assert.deepEqual(outside(home, allowed), [], `${name}, after the program ended`);
    // The run did keep its files: the application directory and the log are there.
    const [appDir, logDir] = allowed;
    assert.ok(existsSync(join(home, appDir)), `${name}: ${appDir}`);
    assert.ok(existsSync(join(home, logDir, "access.log")), `${name}: ${logDir}/access.log`);
    console.log(`${name}: ${everything(home).join(", ")}`);
  }
}, { cleanUp, disarm });
