// The body of scripts/run: the whole client on this machine against local stand-ins. Runs as root
// inside testing/whole-client/private-network; starts the stand-ins and the helper
// (stand-ins.mjs), then the desktop program of a test build as the user, with a home of its own,
// in the user's display (or under Xvfb when there is none, or when the display is reached over
// the network, which this namespace has not), and says what to do. In the terminal: Enter
// approves waiting join requests at once, "git" and Enter runs git ls-remote through the
// program's forwarder. Ctrl-C (or SIGTERM) quits the program through its exit step, stops
// everything else, checks that nothing is left and removes the run's folder.
//   node run.mjs --bin <folder with kestrelvane-access, kestrelvane-proxy-helper, fake-sing-box,
//                proxy-session-signer> [--user UID:GID] [--approve-after-ms N | never] [--launcher]
import { spawn } from "node:child_process";
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { control, end, git, gitlabHost, homeEnv, processesOf, start, until, userFiles } from "./stand-ins.mjs";

const { values: opts } = parseArgs({
  options: {
    bin: { type: "string" }, user: { type: "string", default: "0:0" },
    "approve-after-ms": { type: "string", default: "10000" }, launcher: { type: "boolean", default: false },
  },
});
if (!opts.bin || !/^\d+:\d+$/.test(opts.user)) {
  console.error("usage: run.mjs --bin <folder> [--user UID:GID] [--approve-after-ms N|never] [--launcher]");
  process.exit(2);
}
const bin = resolve(opts.bin);
const [uid, gid] = opts.user.split(":").map(Number);
const approveAfterMs = Number(opts["approve-after-ms"]);
const say = (text) => console.log(`[run] ${text}`);
// The user's processes: the program, its session bus, the git the terminal asks for.
const asUser = uid === 0 ? [] : ["setpriv", `--reuid=${uid}`, `--regid=${gid}`, "--init-groups", "--"];
const spawnAsUser = (program, args, options) =>
  (asUser.length ? spawn(asUser[0], [...asUser.slice(1), program, ...args], options) : spawn(program, args, options));

const dir = mkdtempSync(join(tmpdir(), "kv-run-"));
chmodSync(dir, 0o711);  // the user passes through to the home and the public certificates
const home = join(dir, "home");
const logs = join(dir, "logs");
mkdirSync(home, { mode: 0o700 });
chownSync(home, uid, gid);
mkdirSync(logs);
const { appLog } = userFiles(home);

let standIns;
let program;
const helpers = [];  // the X server and session bus started here, when there were none
let stopping = false;

function startHelper(label, command, args, options) {
  const child = label === "bus" ? spawnAsUser(command, args, options) : spawn(command, args, options);
  child.ended = new Promise((done) => child.once("exit", done));
  helpers.push(child);
  return child;
}

// The display and session bus the program uses: the user's where they can be reached from here.
async function displayEnv() {
  const env = {};
  const display = process.env.DISPLAY ?? "";
  const localX = /^:\d/.test(display);
  if (!localX && !process.env.WAYLAND_DISPLAY) {
    // A display number no other server here has taken (its socket file is shared by every
    // network namespace), told back on descriptor 3 once the server is ready.
    let free = 200 + Math.floor(Math.random() * 700);
    while (existsSync(`/tmp/.X11-unix/X${free}`) || existsSync(`/tmp/.X${free}-lock`)) free += 1;
    const xvfb = startHelper("X", "Xvfb", [`:${free}`, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
      { stdio: ["ignore", "ignore", "ignore", "pipe"], detached: true });
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => { text += chunk; });
    const number = await until("Xvfb", () => {
      if (xvfb.exitCode !== null) throw new Error(`Xvfb ended with status ${xvfb.exitCode}`);
      return /^\d+\n/.test(text) && text.trim();
    }, 20000);
    env.DISPLAY = `:${number}`;
    say(display
      ? `The display ${display} is reached over the network, which this run's namespace has not: the window runs under Xvfb on ${env.DISPLAY}.`
      : `No display here: the window runs under Xvfb on ${env.DISPLAY} (nothing to see, but everything runs).`);
  }
  const bus = process.env.DBUS_SESSION_BUS_ADDRESS ?? "";
  if (!bus.startsWith("unix:path=") || env.DISPLAY) {
    const daemon = startHelper("bus", "dbus-daemon", ["--session", "--nofork", "--print-address=1"],
      { stdio: ["ignore", "pipe", "ignore"], detached: true });
    let text = "";
    daemon.stdout.on("data", (chunk) => { text += chunk; });
    env.DBUS_SESSION_BUS_ADDRESS = await until("the session bus", () => text.includes("\n") && text.trim(), 20000);
  }
  return env;
}

// After everything has stopped: nothing of ours runs, the helper's socket is gone and the git
// configuration carries no forwarder entry. The folder is removed only when all of that holds.
function leftBehind() {
  const left = [];
  const ours = [program, ...helpers, ...(standIns ? [standIns.helper, standIns.service, standIns.gitServer, standIns.download] : [])];
  for (const child of ours) {
    if (child && child.exitCode === null && child.signalCode === null) left.push(`process ${child.pid} still runs`);
  }
  for (const other of processesOf(dir)) left.push(`process ${other} still runs`);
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

// What the terminal asks for, line by line.
async function onLine(line) {
  if (line.trim() === "git") {
    try {
      const answer = git(["ls-remote", standIns.repositoryUrl], { home, env: { GIT_SSL_CAINFO: standIns.gitCa }, as: asUser });
      say(`git ls-remote ${standIns.repositoryUrl}:\n${answer.trimEnd()}`);
    } catch (failure) {
      say(`git ls-remote failed (is Git access on?): ${String(failure.stderr ?? failure.message).trim()}`);
    }
    return;
  }
  const approved = await standIns.approvePending().catch(() => 0);
  say(approved ? `approved ${approved} waiting join request(s)` : "no join request is waiting");
}

try {
  say(`Starting the stand-ins in ${dir} ...`);
  standIns = await start(dir, {
    helper: join(bin, "kestrelvane-proxy-helper"), core: join(bin, "fake-sing-box"),
    signer: join(bin, "proxy-session-signer"), userUid: uid, logs, supervise: opts.launcher,
    approveAfterMs: Number.isFinite(approveAfterMs) ? approveAfterMs : undefined,
  });
  const env = { ...process.env, ...(await displayEnv()), ...standIns.programEnv, ...homeEnv(home), NO_AT_BRIDGE: "1" };
  program = spawnAsUser(join(bin, "kestrelvane-access"), [], { env, stdio: ["ignore", "inherit", "inherit"], detached: true });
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
  2. Git access: press 开启外网Git on the GitLab card. The forwarder listens on 127.0.0.1:17444 and the
     program's git configuration points ${gitlabHost} at it. Type "git" and Enter here:
     git ls-remote ${standIns.repositoryUrl}
     answers ${standIns.commit.slice(0, 12)}... from the local Git server, through the stand-in Git node.
  3. The proxy: press the proxy card's button. The helper (root) checks the signed session, runs the
     stand-in core and captures traffic through this run's TUN device; the page shows the core's
     counters as live traffic.${opts.launcher ? `
     (Under the launcher the program waits for a signed deployment, which the stand-ins do not make.)` : ""}
  Everything runs in a network namespace of its own; this machine's network is untouched.
  Logs: ${logs} (stand-ins), ${standIns.helperLog} (helper), ${appLog} (program).
  Ctrl-C stops everything and leaves nothing behind.
`);
  if (process.stdin.isTTY) createInterface({ input: process.stdin }).on("line", onLine);
  say("ready");
} catch (failure) {
  console.error(`[run] failed: ${failure.message ?? failure}`);
  await stopAll(1);
}
