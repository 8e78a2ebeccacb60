// The body of scripts/run: the whole client on this machine against local stand-ins. Starts the
// stand-ins and the helper (testing/whole-client/stand-ins.mjs), then the desktop program of a
// test build in the user's display (or under Xvfb when there is none) with a home of its own,
// and says what to do. Enter approves waiting join requests at once. Ctrl-C (or SIGTERM) quits
// the program through its exit step, stops everything else, checks that nothing is left and
// removes the folder.
//   node run.mjs --bin <folder with kestrelvane-access, kestrelvane-proxy-helper, fake-sing-box>
//                [--approve-after-ms N | --approve-after-ms never]
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { control, end, gitlabHost, processesOf, start, until } from "./stand-ins.mjs";

const { values: opts } = parseArgs({
  options: { bin: { type: "string" }, "approve-after-ms": { type: "string", default: "10000" } },
});
if (!opts.bin) {
  console.error("usage: run.mjs --bin <folder> [--approve-after-ms N]");
  process.exit(2);
}
const bin = resolve(opts.bin);
const approveAfterMs = Number(opts["approve-after-ms"]);
const say = (text) => console.log(`[run] ${text}`);

const dir = mkdtempSync(join(tmpdir(), "kv-run-"));
const home = join(dir, "home");
const logs = join(dir, "logs");
mkdirSync(home, { mode: 0o700 });
mkdirSync(logs);
const appLog = join(home, "Library/Application Support/Kestrelvane/AccessApp/logs/access.log");

let standIns;
let program;
const helpers = [];  // the X server and session bus started here, when there were none
let stopping = false;

// The program's own child processes in a display of our own, when the caller has none.
async function displayEnv() {
  const env = {};
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
      { stdio: ["ignore", "ignore", "ignore", "pipe"], detached: true });
    xvfb.ended = new Promise((done) => xvfb.once("exit", done));
    helpers.push(xvfb);
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => { text += chunk; });
    const number = await until("Xvfb", () => /^\d+\n/.test(text) && text.trim(), 20000);
    env.DISPLAY = `:${number}`;
    say(`No display here: the window runs under Xvfb on ${env.DISPLAY} (nothing to see, but everything runs).`);
  }
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
    const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
      { stdio: ["ignore", "pipe", "ignore"], detached: true });
    bus.ended = new Promise((done) => bus.once("exit", done));
    helpers.push(bus);
    let text = "";
    bus.stdout.on("data", (chunk) => { text += chunk; });
    env.DBUS_SESSION_BUS_ADDRESS = await until("the session bus", () => text.includes("\n") && text.trim(), 20000);
  }
  return env;
}

// After everything has stopped: nothing of ours runs, the helper's socket is gone and the git
// configuration carries no forwarder entry. The folder is removed only when all of that holds.
function leftBehind() {
  const left = [];
  for (const child of [program, ...helpers, ...(standIns ? [standIns.helper, standIns.service, standIns.gitServer, standIns.download] : [])]) {
    if (child && child.exitCode === null && child.signalCode === null) left.push(`process ${child.pid} still runs`);
  }
  for (const other of processesOf(dir, join(bin, "kestrelvane-access"))) left.push(`process ${other} still runs`);
  if (standIns?.helperSocket && existsSync(standIns.helperSocket)) left.push(`socket ${standIns.helperSocket} is still there`);
  const gitconfig = join(home, ".gitconfig");
  if (existsSync(gitconfig) && readFileSync(gitconfig, "utf8").includes("127.0.0.1:17444")) {
    left.push(`${gitconfig} still points git at the forwarder`);
  }
  return left;
}

async function stopAll(status) {
  if (stopping) return;
  stopping = true;
  say("Stopping: the program quits through its exit step (Git session, git configuration, proxy), then the stand-ins.");
  await end(program, 20000);
  if (standIns) await standIns.stop();
  for (const child of helpers.reverse()) await end(child);
  const left = leftBehind();
  if (left.length) {
    for (const line of left) console.error(`[run] left behind: ${line}`);
    console.error(`[run] the folder ${dir} is kept for a look`);
    process.exit(1);
  }
  rmSync(dir, { recursive: true, force: true });
  say("Stopped: no process, socket or git configuration left behind.");
  process.exit(status);
}

for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => stopAll(0));

try {
  say(`Starting the stand-ins in ${dir} ...`);
  standIns = await start(dir, {
    helper: join(bin, "kestrelvane-proxy-helper"), core: join(bin, "fake-sing-box"), logs,
    approveAfterMs: Number.isFinite(approveAfterMs) ? approveAfterMs : undefined,
  });
  const env = { ...process.env, ...(await displayEnv()), ...standIns.programEnv, HOME: home, NO_AT_BRIDGE: "1" };
  // The display's credentials stay reachable from the program's own home.
  if (!env.XAUTHORITY && process.env.HOME) env.XAUTHORITY = join(process.env.HOME, ".Xauthority");
  program = spawn(join(bin, "kestrelvane-access"), [], { env, stdio: ["ignore", "inherit", "inherit"], detached: true });
  program.ended = new Promise((done) => program.once("exit", done));
  program.once("exit", (code, signal) => {
    if (!stopping) {
      say(`The program ended (${signal ?? `status ${code}`}).`);
      stopAll(code === 0 ? 0 : 1);
    }
  });
  // The program asks the download server for its update policy as soon as its window is set up.
  await until("the program's window", async () => {
    if (program.exitCode !== null) throw new Error(`the program ended with status ${program.exitCode}`);
    const seen = await control(standIns.downloadControl, "GET", "/log");
    return seen.some((entry) => entry.path.startsWith("/public/client-app-update/"));
  }, 60000);
  const approval = Number.isFinite(approveAfterMs)
    ? `the stand-in service approves it ${approveAfterMs / 1000} s later (Enter here approves at once)`
    : "press Enter here to approve it";
  console.log(`
[run] Kestrelvane Vevavu is running, its window open. What to try:
  1. Enrol: press 申请访问权限 (apply for access); ${approval}.
     The page claims the certificates by itself once the request is approved.
  2. Git access: press 开启外网Git on the GitLab card; the forwarder listens on 127.0.0.1:17444 and the
     program's git configuration points ${gitlabHost} at it. In another terminal:
       HOME=${home} GIT_SSL_CAINFO=${standIns.gitCa} \\
         git ls-remote ${standIns.repositoryUrl}
     answers ${standIns.commit.slice(0, 12)}... from the local Git server, through the stand-in Git node.
  3. The proxy card starts and stops the proxy through the helper (root, the stand-in core);
     the page shows its traffic live.
  Logs: ${logs} (stand-ins), ${standIns.helperLog} (helper), ${appLog} (program).
  Ctrl-C stops everything and leaves nothing behind.
`);
  if (process.stdin.isTTY) {
    createInterface({ input: process.stdin }).on("line", async () => {
      const approved = await standIns.approvePending().catch(() => 0);
      say(approved ? `approved ${approved} waiting join request(s)` : "no join request is waiting");
    });
  }
  say("ready");
} catch (failure) {
  console.error(`[run] failed: ${failure.message ?? failure}`);
  await stopAll(1);
}
