// The body of scripts/run: the whole client on this machine against local stand-ins. Runs as root
// inside testing/whole-client/private-network; starts the stand-ins and the helper
// (stand-ins.mjs), then the desktop program of a test build as the user, with a home of its own,
// in the user's display (or under Xvfb when there is none, or when the display is reached over
// the network, which this namespace has not), and says what to do. Every process of the run gets
// a home and XDG folders in the run's folder: the root ones (X server, stand-ins, helper) one,
// the user's (program, session bus and what it starts) another. Each step of the flow the
// stand-ins see is a line in the terminal. The terminal takes words, with or without a display:
// "enrol", "git on", "git off", "proxy on", "proxy off" and "refresh" press the window's buttons
// (window-words.mjs), "shot" saves a picture of the window, "git" runs git ls-remote through the
// program's forwarder, "release" (under the launcher) publishes a newer runtime release, Enter
// approves waiting join requests at once, "help" lists them. What is the user's to read (the
// pictures, a copy of the helper's log, which is root's) is in the run's folder "out", the user's.
// Ctrl-C (or SIGTERM) quits the program through its exit step, stops everything else, checks that
// nothing is left and removes the run's folder.
//   node run.mjs --bin <folder with kestrelvane-access, kestrelvane-proxy-helper, fake-sing-box,
//                proxy-session-signer> [--user UID:GID] [--approve-after-ms N | never] [--launcher]
//                [--release-after-s N]
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import {
  appendFileSync, chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { isAbsolute, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { control, end, gitInBackground, gitlabHost, processesOf, start, tryListen, until, userFiles } from "./stand-ins.mjs";
import { attachDriver, buttonWords, inspectorEnv, press } from "./window-words.mjs";

const usage = "usage: run.mjs --bin <folder> [--user UID:GID] [--approve-after-ms N|never] [--launcher]"
  + " [--release-after-s N]";
function refuse(text) {
  console.error(`run.mjs: ${text}\n${usage}`);
  process.exit(2);
}
let opts;
try {
  ({ values: opts } = parseArgs({
    options: {
      bin: { type: "string" }, user: { type: "string", default: "0:0" },
      "approve-after-ms": { type: "string", default: "10000" }, launcher: { type: "boolean", default: false },
      "release-after-s": { type: "string" },
    },
  }));
} catch (failure) {
  refuse(failure.message);
}
if (!opts.bin) refuse("--bin is required");
if (!/^\d+:\d+$/.test(opts.user)) refuse(`--user takes UID:GID, not "${opts.user}"`);
if (!/^(\d{1,9}|never)$/.test(opts["approve-after-ms"])) {
  refuse(`--approve-after-ms takes a whole number of milliseconds or "never", not "${opts["approve-after-ms"]}"`);
}
if (opts["release-after-s"] !== undefined && !/^\d{1,6}$/.test(opts["release-after-s"])) {
  refuse(`--release-after-s takes a whole number of seconds, not "${opts["release-after-s"]}"`);
}
if (opts["release-after-s"] !== undefined && !opts.launcher) refuse("--release-after-s needs --launcher");
const bin = resolve(opts.bin);
const [uid, gid] = opts.user.split(":").map(Number);
const approveAfterMs = opts["approve-after-ms"] === "never" ? undefined : Number(opts["approve-after-ms"]);
const say = (text) => console.log(`[run] ${text}`);
// The user's processes: the program, its session bus, the git the terminal asks for.
const asUser = uid === 0 ? [] : ["setpriv", `--reuid=${uid}`, `--regid=${gid}`, "--init-groups", "--"];
const spawnAsUser = (program, args, options) =>
  (asUser.length ? spawn(asUser[0], [...asUser.slice(1), program, ...args], options) : spawn(program, args, options));

const dir = mkdtempSync(join(tmpdir(), "kv-run-"));
chmodSync(dir, 0o711);  // the user passes through to the home and the public certificates
const home = join(dir, "home");
const logs = join(dir, "logs");
mkdirSync(logs);
// The user's own folder of the run: the window's pictures and a copy of the helper's log.
const out = join(dir, "out");
mkdirSync(out, { mode: 0o700 });
chownSync(out, uid, gid);
const helperLogCopy = join(out, "helper.log");
writeFileSync(helperLogCopy, "", { mode: 0o600 });
chownSync(helperLogCopy, uid, gid);
const { appLog } = userFiles(home);  // below the XDG folders homeOf gives the program

// A home, XDG folders, a private runtime folder and a temporary folder below `base`, owned by
// `owner`: what every program of the run sees as its own, so that nothing reaches the invoking
// user's home or stays in /tmp (a check the helper's launcher runs makes its scratch folder there).
function homeOf(base, runtime, [owner, group]) {
  const env = {
    HOME: base, XDG_CONFIG_HOME: join(base, ".config"), XDG_CACHE_HOME: join(base, ".cache"),
    XDG_DATA_HOME: join(base, ".local/share"), XDG_STATE_HOME: join(base, ".local/state"), XDG_RUNTIME_DIR: runtime,
    TMPDIR: join(base, "tmp"),
  };
  for (const folder of [base, runtime, env.TMPDIR]) {
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    chownSync(folder, owner, group);
  }
  return env;
}
const invoking = { ...process.env };
const userHome = homeOf(home, join(dir, "user-runtime"), [uid, gid]);
// The root processes of the run (the X server, the stand-ins, the helper) inherit this one.
Object.assign(process.env, homeOf(join(dir, "root"), join(dir, "root-runtime"), [0, 0]));

let standIns;
let program;
const helpers = [];  // the X server and session bus started here, when there were none; the window's driver
let windowSession;  // the driver's session on the window, for the words
let driverFailure = "it has not started yet";
let stopping = false;

function startHelper(asTheUser, command, args, options) {
  const child = asTheUser ? spawnAsUser(command, args, options) : spawn(command, args, options);
  child.ended = new Promise((done) => child.once("exit", done));
  helpers.push(child);
  return child;
}

// The display and session bus the program uses: the user's where they can be reached from here.
async function displayEnv() {
  const env = {};
  const display = invoking.DISPLAY ?? "";
  const localX = /^:\d/.test(display);
  if (invoking.WAYLAND_DISPLAY && !isAbsolute(invoking.WAYLAND_DISPLAY) && invoking.XDG_RUNTIME_DIR) {
    // The program's runtime folder is the run's: the user's compositor by its full path.
    env.WAYLAND_DISPLAY = join(invoking.XDG_RUNTIME_DIR, invoking.WAYLAND_DISPLAY);
  }
  if (!localX && !invoking.WAYLAND_DISPLAY) {
    // A display number no other server here has taken (its socket file is shared by every
    // network namespace), told back on descriptor 3 once the server is ready. Only the holders
    // of this run's cookie may connect.
    let free = 200 + Math.floor(Math.random() * 700);
    while (existsSync(`/tmp/.X11-unix/X${free}`) || existsSync(`/tmp/.X${free}-lock`)) free += 1;
    const xauthority = join(dir, "xauthority");
    writeFileSync(xauthority, "", { mode: 0o600 });
    execFileSync("xauth", ["-q", "-f", xauthority, "add", `:${free}`, ".", randomBytes(16).toString("hex")]);
    chownSync(xauthority, uid, gid);
    const xvfb = startHelper(false, "Xvfb", [`:${free}`, "-displayfd", "3", "-auth", xauthority,
      "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"], detached: true });
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => { text += chunk; });
    const number = await until("Xvfb", () => {
      if (xvfb.exitCode !== null) throw new Error(`Xvfb ended with status ${xvfb.exitCode}`);
      return /^\d+\n/.test(text) && text.trim();
    }, 20000);
    env.DISPLAY = `:${number}`;
    env.XAUTHORITY = xauthority;
    say(display
      ? `The display ${display} is reached over the network, which this run's namespace has not: the window runs under Xvfb on ${env.DISPLAY}.`
      : `No display here: the window runs under Xvfb on ${env.DISPLAY}.`);
  }
  const bus = invoking.DBUS_SESSION_BUS_ADDRESS ?? "";
  if (!bus.startsWith("unix:path=") || env.DISPLAY) {
    // The bus and the services it starts (the accessibility bus among them) run as the user in
    // the run's home.
    const daemon = startHelper(true, "dbus-daemon", ["--session", "--nofork", "--print-address=1"],
      { env: { ...process.env, ...userHome, ...env }, stdio: ["ignore", "pipe", "ignore"], detached: true });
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

let shots = 0;
async function shot() {
  if (!windowSession) return say(`"shot" needs the window's driver, which did not start: ${driverFailure}`);
  shots += 1;
  const file = join(out, `window-${shots}.png`);
  try {
    writeFileSync(file, await windowSession.screenshot(), { flag: "wx", mode: 0o600 });
    chownSync(file, uid, gid);
    say(`The window is in ${file} (until Ctrl-C, which removes the run's folder).`);
  } catch (failure) {
    say(`No picture of the window: ${failure.message}`);
  }
}

async function publishRelease() {
  if (!standIns.publishRelease) return say(`"release" needs the launcher (scripts/run --launcher).`);
  try {
    const version = await standIns.publishRelease();
    say(`Runtime release ${version} published: the program's next deployment poll brings it to the helper, whose launcher `
      + "downloads and checks it, then installs it and restarts the worker on it.");
  } catch (failure) {
    say(`publishing a release failed: ${failure.message}`);
  }
}

const wordList = () => `[run] The words (type one, then Enter):
  enrol       presses 申请访问权限 (apply for access), or what the device card's button says next
              (刷新审批状态: ask whether it is approved; 完成设备登记: claim the certificates)
  git on      presses 开启外网Git on the GitLab card: Git access on
  git off     presses 关闭外网Git: Git access off
  git         runs git ls-remote ${standIns.repositoryUrl} through the program's forwarder
  proxy on    presses 开启流量代理 on the proxy card: the proxy on
  proxy off   presses 关闭流量代理: the proxy off
  refresh     presses 刷新状态: the program reads its status again
  shot        a picture of the window, into ${out}
  release     publishes a newer runtime release${opts.launcher ? "" : " (with --launcher)"}
  (Enter)     approves the waiting join requests at once
  help        this list`;

// What the terminal asks for, line by line: one word after the other, each once the last is done.
async function onWord(line) {
  const word = line.trim().replace(/\s+/g, " ").toLowerCase();
  if (Object.hasOwn(buttonWords, word)) {
    if (!windowSession) return say(`"${word}" needs the window's driver, which did not start: ${driverFailure}`);
    try {
      say(`${word}: ${await press(windowSession, word)}`);
    } catch (failure) {
      say(`${word}: the window did not answer: ${failure.message}`);
    }
  } else if (word === "git") {
    try {
      const answer = await gitInBackground(["ls-remote", standIns.repositoryUrl],
        { home, env: { GIT_SSL_CAINFO: standIns.gitCa }, as: asUser });
      say(`git ls-remote ${standIns.repositoryUrl}:\n${answer.trimEnd()}`);
    } catch (failure) {
      say(`git ls-remote failed (is Git access on?): ${String(failure.stderr ?? failure.message).trim()}`);
    }
  } else if (word === "release") {
    await publishRelease();
  } else if (word === "shot") {
    await shot();
  } else if (word === "help") {
    console.log(wordList());
  } else if (word === "") {
    const approved = await standIns.approvePending().catch(() => 0);
    say(approved ? `approved ${approved} waiting join request(s)` : "no join request is waiting");
  } else {
    say(`unknown word "${word}"; help lists the words`);
  }
}
let words = Promise.resolve();
const onLine = (line) => { words = words.then(() => onWord(line)); };

try {
  say(`Starting the stand-ins in ${dir} ...`);
  standIns = await start(dir, {
    helper: join(bin, "kestrelvane-proxy-helper"), core: join(bin, "fake-sing-box"),
    signer: join(bin, "proxy-session-signer"), userUid: uid, logs, supervise: opts.launcher, approveAfterMs,
    onStep: (who, text) => console.log(`[${who}] ${text}`), onHelperLog: (text) => appendFileSync(helperLogCopy, text),
  });
  const shown = await displayEnv();
  // The test build lets a driver attach to its window at this port (loopback of the run's namespace).
  const inspectorPort = await tryListen(0);
  const env = { ...process.env, ...shown, ...standIns.programEnv, ...userHome, ...inspectorEnv(inspectorPort), NO_AT_BRIDGE: "1" };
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
  try {
    windowSession = await attachDriver("WebKitWebDriver", {
      port: await tryListen(0), inspectorPort,
      launch: (driver, args) => startHelper(true, driver, args, { env: { ...process.env, ...userHome }, stdio: "ignore", detached: true }),
    });
  } catch (failure) {
    driverFailure = failure.message;
    say(`The words that press the window's buttons are not available: ${failure.message}`);
  }
  const approval = approveAfterMs !== undefined
    ? `the stand-in service approves it ${approveAfterMs / 1000} s later (Enter here approves at once)`
    : "press Enter here to approve it";
  const proxy = opts.launcher ? `
  3. The proxy: once enrolled, the program follows the service's signed deployments and hands each to the
     helper's worker; the launcher's checker proves it (its session renders, and a throwaway core reaches
     the probe address through the managed node) and the worker stages its session. Press 开启流量代理
     on the proxy card ("proxy on"): the worker starts the stand-in core with that session, captures
     traffic through this run's TUN device, and the page shows the core's counters as live traffic.
     关闭流量代理 ("proxy off") stops it.
  4. A runtime update: type "release" and Enter here${opts["release-after-s"] ? ` (or wait: one is published ${opts["release-after-s"]} s after the start)` : ""}.
     The download server publishes a newer runtime release of this build's programs and the service a
     deployment of it; the launcher downloads and checks it, installs it, restarts the worker on it (the
     proxy comes back by itself) and commits it once the new worker is healthy.` : `
  3. The proxy: press 开启流量代理 on the proxy card ("proxy on"). The helper (root) checks the signed
     session, runs the stand-in core and captures traffic through this run's TUN device; the page shows
     the core's counters as live traffic, and this month's and today's usage follow them. 关闭流量代理
     ("proxy off") stops it.`;
  const wordsLine = shown.DISPLAY
    ? "No display: type enrol, git on, git off, proxy on, proxy off, refresh or shot and Enter in this terminal to press the window's buttons; help lists them."
    : "The window is on your display; the words enrol, git on, git off, proxy on, proxy off, refresh and shot, typed here, press its buttons too; help lists them.";
  console.log(`
[run] Kestrelvane Vevavu is running, its window open. What to try (a word in quotes, typed here with
  Enter, presses the same button as a click does):
  1. Enrol: press 申请访问权限 (apply for access; "enrol"); ${approval}.
     The page claims the certificates by itself once the request is approved ("refresh" looks at once).
  2. Git access: press 开启外网Git on the GitLab card ("git on"). The forwarder listens on 127.0.0.1:17444
     and the program's git configuration points ${gitlabHost} at it. Type "git" and Enter here:
     git ls-remote ${standIns.repositoryUrl}
     answers ${standIns.commit.slice(0, 12)}... from the local Git server, through the stand-in Git node.
     关闭外网Git ("git off") switches it off.${proxy}
  Each step the stand-ins and the helper see is a line here ([service], [download], [helper]).
  Everything runs in a network namespace of its own; this machine's network is untouched.
  The program's home is ${home}. Logs: ${logs} (stand-ins), ${appLog} (program), ${helperLogCopy}
  (yours to read: a copy of the helper's log, which is root's). "shot" puts a picture of the window in ${out}.
  Ctrl-C stops everything and leaves nothing behind (the run's folder goes too).
[run] ${wordsLine}
`);
  createInterface({ input: process.stdin }).on("line", onLine);
  if (opts["release-after-s"] !== undefined) setTimeout(publishRelease, Number(opts["release-after-s"]) * 1000).unref();
  say("ready");
} catch (failure) {
  console.error(`[run] failed: ${failure.message ?? failure}`);
  await stopAll(1);
}
