// scripts/run with a timer, on the programs of an existing test build (--prebuilt: no set-up, no
// build) and with the helper under its launcher: with no display it says so and starts Xvfb,
// reaches the open window (the program's window is mapped on that display), and one SIGINT, as
// Ctrl-C sends it, leaves no process (launcher and worker included), no socket and no git
// configuration behind.
//   node run_test.mjs --script <scripts/run> --build <test build folder>
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { processesOf, sleep, until } from "./stand-ins.mjs";

const { values: opts } = parseArgs({ options: { script: { type: "string" }, build: { type: "string" } } });
if (process.getuid() !== 0) {
  console.log("SKIP: needs root: the helper runs as root, and scripts/run would ask sudo for a password");
  process.exit(77);
}
const limitMs = 90000;
const { DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, ...env } = process.env;
// Under LeakSanitizer (the sanitizer build) the toolkit's own process-lifetime allocations pass.
const suppressions = fileURLToPath(new URL("../../client/shell/tests/toolkit-leaks.supp", import.meta.url));
env.LSAN_OPTIONS = [env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(":");
const run = spawn(opts.script, ["--prebuilt", opts.build, "--approve-after-ms", "never", "--launcher"],
  { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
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

let failed = false;
try {
  const started = Date.now();
  const display = (await until("the Xvfb notice", () => output.match(/under Xvfb on (:\d+)/), 30000))[1];
  folder = (await until("the run's folder", () => output.match(/stand-ins in (\/\S+) \.\.\./), 30000))[1];
  await until("the ready line", () => {
    if (run.exitCode !== null) throw new Error(`scripts/run ended early:\n${output}`);
    return output.includes("[run] ready");
  }, 60000);
  // The window itself: mapped on the display that scripts/run started.
  // The window itself, mapped on the display that scripts/run started (asked from inside the run's
  // network namespace, where the server's socket is).
  const inside = processesOf(folder)[0].split(":")[0];
  const window = execFileSync("nsenter", [`--net=/proc/${inside}/ns/net`, "xwininfo", "-display", display,
    "-name", "Kestrelvane Vevavu"], { encoding: "utf8" });
  assert.match(window, /Map State: IsViewable/);
  console.log(`the window is open after ${Date.now() - started} ms`);
  assert.match(output, /git ls-remote https:\/\/gitlab\.kestrelvane\.invalid\//);
  assert.ok(processesOf(folder).length >= 4, processesOf(folder).join("\n"));
  assert.ok(processesOf(folder).some((line) => line.includes(" --supervise ")), "no launcher runs");

  run.kill("SIGINT");
  const { code } = await ended;
  assert.equal(code, 0, output);
  assert.match(output, /no process, socket or git configuration left behind/);
  assert.equal(existsSync(folder), false, "the run's folder is still there");
  assert.deepEqual(processesOf(folder), []);
  assert.deepEqual(processesOf(`Xvfb ${display} `), [], "the Xvfb server still runs");
  console.log("SIGINT: everything stopped, nothing left behind");
  console.log("PASS");
} catch (failure) {
  failed = true;
  console.error("FAIL:", failure, `\n--- scripts/run said:\n${output}`);
  await stopHard();
} finally {
  clearTimeout(timer);
}
process.exit(failed ? 1 : 0);
