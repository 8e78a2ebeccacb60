// The real program's window under Xvfb, driven by WebKitWebDriver (test build only): the embedded
// page loads from the program's own scheme under its policy, the first get_status answer of the
// shared state reaches the page, and a button press reaches the native side and comes back.
// Run inside a session bus and an X server: dbus-run-session -- xvfb-run -a node window_test.mjs ...
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Driver, until } from "./webdriver.mjs";

const { values: opts } = parseArgs({ options: { program: { type: "string" }, driver: { type: "string" } } });
const home = mkdtempSync(join(tmpdir(), "kv-window-"));
// Under LeakSanitizer (the sanitizer build) only the toolkit's own process-lifetime allocations are
// let through; the program's are still reported.
const suppressions = fileURLToPath(new URL("toolkit-leaks.supp", import.meta.url));
const leakOptions = [process.env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(":");
const driver = new Driver(opts.driver, { ...process.env, HOME: home, LSAN_OPTIONS: leakOptions });
const call = (method, path, body) => driver.call(method, path, body);

// Runs the program to its end; its exit status and standard error.
function runToEnd(args, env) {
  return new Promise((done) => {
    const child = spawn(opts.program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    child.on("close", (status) => done({ status, stderr }));
  });
}

let session;
let failed = false;
try {
  // A home where the application directory cannot be made: the start fails before any window.
  const notADirectory = join(home, "plain-file");
  writeFileSync(notADirectory, "");
  const broken = await runToEnd([], { HOME: notADirectory });
  assert.equal(broken.status, 101);
  assert.match(broken.stderr, /^Kestrelvane Vevavu initialization failed: /);
  // A git configuration left by an earlier run that cannot be put back: the shared state refuses to
  // start, with its own text.
  const unrepairable = join(home, "unrepairable");
  const appDir = join(unrepairable, "Library/Application Support/Kestrelvane/AccessApp");
  mkdirSync(appDir, { recursive: true });
  writeFileSync(join(appDir, "git-config-recovery.json"), JSON.stringify({ version: 2, values: {} }));
  const refused = await runToEnd([], { HOME: unrepairable });
  assert.equal(refused.status, 101);
  assert.equal(refused.stderr, "Kestrelvane Vevavu initialization failed: 拒绝恢复未知 Git 配置\n");


  // The driver starts the program through a wrapper that keeps its exit status.
  const exitFile = join(home, "exit-status");
  const wrapper = join(home, "program.sh");
  writeFileSync(wrapper, `#!/bin/sh\n"${opts.program}" "$@"\necho $? > "${exitFile}"\n`);
  chmodSync(wrapper, 0o755);
  await until("the driver", () => call("GET", "/status").then((s) => s.ready));
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: wrapper, args: [] } } },
  });
  session = created.sessionId;
  const run = (script) => call("POST", `/session/${session}/execute/sync`, { script, args: [] });

  // The page from the program's own scheme, with its script running.
  const url = await until("the page", async () => {
    const here = await call("GET", `/session/${session}/url`);
    return here.startsWith("kv-app://main/") && (await run("return document.readyState")) === "complete" && here;
  });
  console.log("page:", url);

  // The first get_status answer came from the shared state and was rendered: a fresh home is not
  // enrolled, and the page says so.
  const first = await until("the first status", () => run(
    "const t = document.getElementById('gitlab-status-title').textContent.trim();" +
    " return t === '需要设备访问权限' && document.getElementById('device-name').textContent.trim();"));
  console.log("first status rendered: not enrolled, device", first);
  assert.equal(await run("return document.getElementById('enrollment-action').hidden"), false);

  // The policy of the HTML response is in force: no network connections from the page.
  const fetchOutcome = await call("POST", `/session/${session}/execute/async`, {
    script: "const done = arguments[0]; fetch('/index.html').then(() => done('allowed'), () => done('refused'));",
    args: [],
  });
  assert.equal(fetchOutcome, "refused");

  // A button press reaches the native side: the update check fails offline with the program's text.
  const noticeBefore = await run("const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent.trim();");
  const button = await call("POST", `/session/${session}/element`, { using: "css selector", value: "#update-action" });
  await call("POST", `/session/${session}/element/${Object.values(button)[0]}/click`, {});
  const after = await until("the update check's answer", () => run(
    "const n = document.getElementById('notice'); const t = n && !n.hidden && n.textContent.trim();" +
    ` return t && t !== ${JSON.stringify(noticeBefore)} && t;`));
  console.log("after the button press:", after);

  // Links handed to a second start reach the running program, which routes them: a GitLab-web
  // link hides the window, an admin-login link shows it with the Touch ID panel.
  const intent = "A".repeat(21) + "-_" + "z".repeat(20);
  const visibility = () => run("return document.visibilityState");
  assert.equal(await visibility(), "visible");
  const second = await runToEnd([`kestrelvane-access://gitlab-web?intent=${intent}`], { HOME: home });
  assert.equal(second.status, 0);
  await until("the window to hide", async () => (await visibility()) === "hidden");
  const third = await runToEnd([`kestrelvane-access://admin-login/?intent=${intent}`, "--ignored"], { HOME: home });
  assert.equal(third.status, 0);
  await until("the window to show", async () => (await visibility()) === "visible");
  await until("the Touch ID panel", () => run("return !document.getElementById('admin-auth').hidden"));
  console.log("deep links from second starts: hidden, then shown with the Touch ID panel");
  // Only the running program built the shared state: the starts that forwarded links left it alone.
  const log = readFileSync(join(home, "Library/Application Support/Kestrelvane/AccessApp/logs/access.log"), "utf8");
  assert.equal(log.split("Kestrelvane Vevavu started").length - 1, 1);

  // quit_app ends the event loop through the exit step with status 0.
  await run("window.webkit.messageHandlers.kv.postMessage({ command: 'quit_app', args: {} }); return true;").catch(() => {});
  const status = await until("the program's end", () => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim());
  assert.equal(status, "0");
  session = undefined;
  console.log("quit_app: exit status 0");
  console.log("PASS");
} catch (failure) {
  failed = true;
  console.error("FAIL:", failure);
} finally {
  if (session) await call("DELETE", `/session/${session}`).catch(() => {});
  driver.stop();
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
