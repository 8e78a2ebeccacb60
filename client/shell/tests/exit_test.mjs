// How the real program ends (run inside a session bus and an X server, with xdotool sending real
// input): Ctrl+Q in the window and the Quit item of the window's application menu both end the
// event loop through the exit step (the proxy stop reaches the helper) with exit status 0, and a
// start without a display ends with status 101 and the program's own text.
//   dbus-run-session -- xvfb-run -a node exit_test.mjs --program <kestrelvane-access> --xdotool <xdotool>
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { runTest, until } from "./webdriver.mjs";
import { homeEnv } from "../../../testing/whole-client/stand-ins.mjs";

const { values: opts } = parseArgs({ options: { program: { type: "string" }, xdotool: { type: "string" } } });
const dir = mkdtempSync(join(tmpdir(), "kv-exit-"));
const suppressions = fileURLToPath(new URL("toolkit-leaks.supp", import.meta.url));
const leakOptions = [process.env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(":");

// A stand-in helper socket that answers every request as an idle helper and keeps the actions.
const helperSocket = join(dir, "proxy-helper.sock");
const actions = [];
const idle = { ok: true, active: false, recovering: false, uploadBytesPerSecond: 0, downloadBytesPerSecond: 0, runtimeUpdate: null };
const helper = createServer((socket) => {
  let text = "";
  socket.on("data", (chunk) => { text += chunk; });
  socket.on("end", () => {
    try { actions.push(JSON.parse(text).action); } catch { actions.push(text); }
    socket.end(JSON.stringify(idle));
  });
  socket.on("error", () => {});
});
await new Promise((done) => helper.listen(helperSocket, done));

const xdotool = (...args) => new Promise((done, fail) => {
  execFile(opts.xdotool, args, { timeout: 10000 }, (error, stdout) => (error ? fail(error) : done(stdout.trim())));
});

// Starts the program in a home of its own; `ended` resolves to its exit status and standard error.
function start(env) {
  const home = mkdtempSync(join(dir, "home-"));
  const child = spawn(opts.program, [], {
    env: { ...process.env, ...homeEnv(home), KV_TEST_HELPER_SOCKET: helperSocket, LSAN_OPTIONS: leakOptions, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  child.ended = new Promise((done) => child.on("close", (status, signal) => done({ status, signal, stderr })));
  return child;
}

// The program's visible main window (its popup menus have no title). A program that ended without
// showing it is named in the failure, with its status and standard error.
const mainWindow = (child) => until("the window", async () => {
  if (child.exitCode !== null || child.signalCode !== null)
    throw new Error(`the program ended without a window: ${JSON.stringify(await child.ended)}`);
  const ids = await xdotool("search", "--onlyvisible", "--pid", String(child.pid), "--name", "^Kestrelvane Vevavu$");
  return ids.split("\n")[0];
}, 30000);

const ways = [
  {
    name: "Ctrl+Q",
    async quit(window) {
      // Real key presses (not events sent to the window, which the toolkit ignores) to the focus.
      await xdotool("windowfocus", "--sync", window);
      await xdotool("key", "ctrl+q");
    },
  },
  {
    name: "the application menu's Quit item",
    async quit(window, child) {
      const windows = async () => (await xdotool("search", "--onlyvisible", "--pid", String(child.pid), "--name", ""))
        .split("\n").filter(Boolean);
      const geometry = async (id) => Object.fromEntries((await xdotool("getwindowgeometry", "--shell", id))
        .split("\n").map((line) => line.split("=")).map(([key, value]) => [key, Number(value)]));
      const before = new Set(await windows());
      // The menu bar is the window's top row and the application menu its first entry.
      await xdotool("mousemove", "--window", window, "20", "12", "click", "1");
      const menu = await until("the open menu", async () => {
        for (const id of await windows()) {
          if (before.has(id)) continue;
          const place = await geometry(id);
          if (place.WIDTH > 1 && place.HEIGHT > 1) return place;  // not the toolkit's 1x1 helper windows
        }
        return undefined;
      });
      // Its one item fills it.
      await xdotool("mousemove", "--window", String(menu.WINDOW), String(Math.floor(menu.WIDTH / 2)),
        String(Math.floor(menu.HEIGHT / 2)), "click", "1");
    },
  },
];

const children = [];
await runTest(async () => {
  for (const way of ways) {
    actions.length = 0;
    const child = start({});
    children.push(child);
    const window = await mainWindow(child);
    await way.quit(window, child);
    const ended = await Promise.race([child.ended, new Promise((done) => setTimeout(() => done("still running"), 30000))]);
    assert.deepEqual(ended, { status: 0, signal: null, stderr: ended.stderr }, `${way.name}: ${JSON.stringify(ended)}`);
    // The exit step asked the helper to stop the proxy.
    assert.ok(actions.includes("stop"), `${way.name}: the helper was asked for ${JSON.stringify(actions)}`);
    console.log(`${way.name}: exit status 0 after the exit step`);
  }

  // Without a display the toolkit cannot start: the program says so and ends with 101.
  const headless = start({ DISPLAY: undefined, WAYLAND_DISPLAY: undefined });
  children.push(headless);
  const ended = await headless.ended;
  assert.equal(ended.status, 101);
  assert.equal(ended.stderr, "error while building Kestrelvane Vevavu: cannot open display: \n");
  console.log("no display: exit status 101 with the program's text");
}, {
  cleanUp: async () => {
    for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    helper.close();
    rmSync(dir, { recursive: true, force: true });
  },
});
