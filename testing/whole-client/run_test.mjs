// scripts/run with a timer, on the programs of an existing test build (--prebuilt: no set-up, no
// build), with the helper as a worker or (--launcher) under its launcher: with no display it says
// so and starts Xvfb, reaches the open window (the program's window is mapped on that display),
// and the words typed in its terminal press the window's buttons: the device enrols (Enter
// approves), and with the worker Git access goes on (git ls-remote answers through the
// forwarder) and off, the proxy on and off, a word whose button is not shown says so, and "shot"
// saves a picture of the window alone; under the launcher the runtime-release checker's first
// look and a release published by --release-after-s are told, the proxy goes on with the signed
// deployment and the launcher commits the new release. The copy of the helper's log is there to
// read. One SIGINT, as Ctrl-C sends it, leaves no process (launcher and worker included), no
// socket, no git configuration, no X server, no mount and nothing in /tmp behind, and nothing was
// put into the invoking home.
//   node run_test.mjs --script <scripts/run> --build <test build folder> [--launcher]
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { processesOf, sleep, until } from "./stand-ins.mjs";

const { values: opts } = parseArgs({
  options: { script: { type: "string" }, build: { type: "string" }, launcher: { type: "boolean", default: false } },
});
if (process.getuid() !== 0) {
  console.log("SKIP: needs root: the helper runs as root, and scripts/run would ask sudo for a password");
  process.exit(77);
}
const limitMs = 150000;
const { DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, XAUTHORITY, ...env } = process.env;
// The invoking home, which the run must leave as it found it: empty.
env.HOME = mkdtempSync(join(tmpdir(), "kv-run-test-home-"));
// Under LeakSanitizer (the sanitizer build) the toolkit's own process-lifetime allocations pass.
const suppressions = fileURLToPath(new URL("../../client/shell/tests/toolkit-leaks.supp", import.meta.url));
env.LSAN_OPTIONS = [env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(":");
const args = ["--prebuilt", opts.build, "--approve-after-ms", "never", ...(opts.launcher ? ["--launcher", "--release-after-s", "1"] : [])];
const run = spawn(opts.script, args,
  { env, stdio: ["pipe", "pipe", "pipe"], detached: true });
let output = "";
run.stdout.on("data", (chunk) => { output += chunk; });
run.stderr.on("data", (chunk) => { output += chunk; });
const ended = new Promise((done) => run.once("exit", (code, signal) => done({ code, signal })));
// Out of time, or after a failure: the interrupt first, so scripts/run still stops what it started;
// only then the hard way, for its process group and every process of its folder.
let folder;
async function stopHard() {
  if (run.exitCode === null && run.signalCode === null) {
    run.kill("SIGINT");
    await Promise.race([ended, sleep(30000)]);
  }
  try { process.kill(-run.pid, "SIGKILL"); } catch { /* gone */ }
  for (const line of folder ? processesOf(folder) : []) {
    try { process.kill(Number(line.split(":")[0]), "SIGKILL"); } catch { /* gone */ }
  }
}
const timer = setTimeout(stopHard, limitMs);

// Types `word` and Enter in the run's terminal; what the run then says that matches `answer`.
async function type(word, answer, limit = 45000) {
  const from = output.length;
  run.stdin.write(`${word}\n`);
  return (await until(`the answer to "${word}"`, () => output.slice(from).match(answer), limit));
}

// Types `word` again, a second apart, until its answer matches `answer`: the page may still be
// busy with a step that follows the one before by itself (the claim after the approval).
async function typeUntil(word, answer, limit = 30000) {
  const end = Date.now() + limit;
  for (;;) {
    const said = (await type(word, new RegExp(`\\[run\\] ${word}: (.*)`)))[1];
    if (answer.test(said)) return said;
    if (Date.now() > end) throw new Error(`"${word}" answered: ${said}`);
    await sleep(1000);
  }
}

let failed = false;
try {
  const started = Date.now();
  const display = (await until("the Xvfb notice", () => output.match(/under Xvfb on (:\d+)/), 30000))[1];
  folder = (await until("the run's folder", () => output.match(/stand-ins in (\/\S+) \.\.\./), 30000))[1];
  await until("the ready line", () => {
    if (run.exitCode !== null) throw new Error(`scripts/run ended early:\n${output}`);
    return output.includes("[run] ready");
  }, 60000);
  // The window itself, mapped on the display that scripts/run started (asked from inside the run's
  // network namespace, where the server's socket is, with the run's cookie).
  const inside = processesOf(folder)[0].split(":")[0];
  const window = execFileSync("nsenter", [`--net=/proc/${inside}/ns/net`, "xwininfo", "-display", display,
    "-name", "Kestrelvane Vevavu"], { encoding: "utf8", env: { ...env, XAUTHORITY: join(folder, "xauthority") } });
  assert.match(window, /Map State: IsViewable/);
  console.log(`the window is open after ${Date.now() - started} ms`);
  assert.match(output, /git ls-remote https:\/\/gitlab\.kestrelvane\.invalid\//);
  assert.ok(processesOf(folder).length >= 4, processesOf(folder).join("\n"));
  assert.equal(processesOf(folder).some((line) => line.includes(" --supervise ")), opts.launcher, "the launcher");
  if (opts.launcher) {
    await until("the checker's first look and the published release", () =>
      /\[download\] download server: GET \/public\/runtime\/[\w-]+\/latest\.json answered 200/.test(output)
      && /\[download\] runtime release \d+ published/.test(output), 30000);
  }

  // The words, as a user without a display types them.
  await type("help", /git on +presses 开启外网Git[^]*shot +a picture of the window/);
  await type("proxy on", /proxy on: the button 开启流量代理 is not shown now: that button says 尚未授权/);
  await type("enrol", /enrol: pressed 申请访问权限; the page shows: 等待管理员审批 · \d{6}/);
  await type("", /approved 1 waiting join request\(s\)/);
  await typeUntil("refresh", /^pressed 刷新状态; the page shows: 设备权限已生效/);
  assert.match(output, /\[service\] device \w+ claimed its certificates/);
  if (!opts.launcher) {
    await type("git on", /git on: pressed 开启外网Git; the page shows: GitLab 访问已开启/);
    await type("git", /git ls-remote https:\/\/\S+:\n[0-9a-f]{40}\s+HEAD/);
    await type("git off", /git off: pressed 关闭外网Git; the page shows: 外网 Git 未开启/);
  } else {
    // The enrolled device's deployment brings the release published at the start: the launcher
    // installs it and restarts the worker on it.
    await until("the release committed", () => /\[helper\] runtime release committed/.test(output), 90000);
  }
  await type("proxy on", /proxy on: pressed 开启流量代理; the page shows: 流量代理已开启/);
  await type("proxy on", /proxy on: the button 开启流量代理 is not shown now: that button says 关闭流量代理/);
  await type("proxy off", /proxy off: pressed 关闭流量代理; the page shows: 流量代理未开启/);
  // A picture of the window alone, in the run's own folder: its page, as wide as the window and as
  // high but for the menu bar above it; not the screen.
  const picture = (await type("shot", /The window is in (\S+\.png)/))[1];
  assert.ok(picture.startsWith(join(folder, "out")), picture);
  const png = readFileSync(picture);
  const [width, height] = [png.readUInt32BE(16), png.readUInt32BE(20)];
  const [windowWidth, windowHeight] = ["Width", "Height"].map((field) => Number(window.match(new RegExp(`${field}: (\\d+)`))[1]));
  assert.ok(width === windowWidth && height <= windowHeight && height > windowHeight - 60,
    `the picture is ${width}x${height}, the window ${windowWidth}x${windowHeight}`);
  await type("bogus", /unknown word "bogus"; help lists the words/);
  assert.match(readFileSync(join(folder, "out/helper.log"), "utf8"), /component=helper proxy helper started/);
  assert.match(output, /\/out\/helper\.log\n {2}\(yours to read: a copy of the helper's log, which is root's\)/);
  console.log(`the words pressed the buttons; the window's picture is ${width}x${height}`);

  run.kill("SIGINT");
  const { code } = await ended;
  assert.equal(code, 0, output);
  assert.match(output, /no process, socket or git configuration left behind/);
  assert.equal(existsSync(folder), false, "the run's folder is still there");
  assert.deepEqual(processesOf(folder), []);
  assert.deepEqual(processesOf(`Xvfb ${display} `), [], "the Xvfb server still runs");
  assert.equal(existsSync(`/tmp/.X${display.slice(1)}-lock`), false, "the X server's lock file is left");
  assert.equal(readFileSync("/proc/self/mountinfo", "utf8").includes(folder), false, "a mount of the run is left");
  assert.deepEqual(readdirSync(env.HOME), [], "the run put files into the invoking home");
  console.log("SIGINT: everything stopped, nothing left behind");
  console.log("PASS");
} catch (failure) {
  failed = true;
  console.error("FAIL:", failure, `\n--- scripts/run said:\n${output}`);
  await stopHard();
} finally {
  clearTimeout(timer);
  rmSync(env.HOME, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
