// The real program's window under Xvfb, driven by WebKitWebDriver (test build only): the embedded
// page loads from the program's own scheme under its policy, the first get_status answer of the
// shared state reaches the page, every post to the bridge is answered or refused (whatever the
// page's own scripts try: frames, replaced built-ins, getters, Proxies, document.open), a button press
// reaches the native side and comes back, deep links route to the window and the intent slots,
// closing the window hides it and a new start shows it again, and quitting stops the proxy at the
// real helper worker. Whatever happens, the test ends everything it started within its limit.
// Run inside a session bus and an X server: dbus-run-session -- xvfb-run -a node window_test.mjs ...
import { spawn, spawnSync } from "node:child_process";
import { generateKeyPairSync } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Driver, endChild, endWithin, runTest, sleep, until } from "./webdriver.mjs";
import { askHelper as askHelperAt, homeEnv, processesOf, userFiles } from "../../../testing/whole-client/stand-ins.mjs";

const { values: opts } = parseArgs({
  options: {
    program: { type: "string" }, driver: { type: "string" }, helper: { type: "string" }, core: { type: "string" },
    "close-window": { type: "string" },
  },
});
const home = mkdtempSync(join(tmpdir(), "kv-window-"));
// Under LeakSanitizer (the sanitizer build) only the toolkit's own process-lifetime allocations are
// let through; the program's are still reported.
const suppressions = fileURLToPath(new URL("toolkit-leaks.supp", import.meta.url));
const leakOptions = [process.env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(":");
// The real helper worker (it secures root-owned directories, so only as root) with the stand-in
// core; the test build's program is pointed at its socket.
const helperDir = join(home, "helper");
const helperSocket = join(helperDir, "proxy-helper.sock");
const withHelper = process.getuid() === 0 && Boolean(opts.helper);
let helper;
if (withHelper) {
  mkdirSync(helperDir);
  const { publicKey } = generateKeyPairSync("ed25519");
  writeFileSync(join(helperDir, "signing.pem"), publicKey.export({ type: "spki", format: "pem" }));
  writeFileSync(join(helperDir, "helper.json"), JSON.stringify({
    socketPath: helperSocket, allowedUid: 4321, singBoxPath: opts.core, signingPublicKeyFile: join(helperDir, "signing.pem"),
    runtimeDirectory: helperDir, stateDirectory: join(helperDir, "state"), metricsListenAddress: "127.0.0.1:17996",
    logFile: join(helperDir, "helper.log"),
  }));
  const { ACCESS_RUNTIME_SUPERVISED, ACCESS_RUNTIME_CHECK_SUPERVISED, ...plain } = process.env;
  helper = spawn(opts.helper, ["--config", join(helperDir, "helper.json")], { env: plain, stdio: "ignore" });
}
// Ends, in order, the session, the driver (and with it the program), the helper and anything
// else still running with this test's home; then removes the home. Runs on every way out.
let session;
async function cleanUp() {
  if (session) await Promise.race([call("DELETE", `/session/${session}`).catch(() => {}), sleep(5000)]);
  session = undefined;
  await driver.stop();
  await endChild(helper);
  for (const line of processesOf(home)) {
    try { process.kill(Number(line.split(":")[0]), "SIGKILL"); } catch { /* gone */ }
  }
  rmSync(home, { recursive: true, force: true });
}
const disarm = endWithin(100000, cleanUp);

// The running program keeps its files where the session's XDG variables say (the starts that
// fail below use the default folders of their homes).
const sessionEnv = { ...homeEnv(home), XDG_DATA_HOME: join(home, "data"), XDG_STATE_HOME: join(home, "state") };
const driver = new Driver(opts.driver, {
  ...process.env, ...sessionEnv, LSAN_OPTIONS: leakOptions, ...(withHelper ? { KV_TEST_HELPER_SOCKET: helperSocket } : {}),
});
const call = (method, path, body) => driver.call(method, path, body);

// One request to the helper worker, one reply per connection.
const askHelper = (request) => askHelperAt(helperSocket, request);

// Runs the program to its end; its exit status and standard error. A start that hands its links
// over has started the toolkit too, so the toolkit's own allocations are let through.
function runToEnd(args, env) {
  return new Promise((done) => {
    const child = spawn(opts.program, args, {
      env: { ...process.env, LSAN_OPTIONS: leakOptions, ...env }, stdio: ["ignore", "ignore", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    child.on("close", (status) => done({ status, stderr }));
  });
}

await runTest(async () => {
  // A home where the application directory cannot be made: the start fails before any window.
  const notADirectory = join(home, "plain-file");
  writeFileSync(notADirectory, "");
  const broken = await runToEnd([], homeEnv(notADirectory));
  assert.equal(broken.status, 101);
  assert.match(broken.stderr, /^Kestrelvane Vevavu initialization failed: /);
  // A git configuration left by an earlier run that cannot be put back: the shared state refuses to
  // start, with its own text.
  const unrepairable = join(home, "unrepairable");
  const { appDir } = userFiles(unrepairable);
  mkdirSync(appDir, { recursive: true });
  writeFileSync(join(appDir, "git-config-recovery.json"), JSON.stringify({ version: 2, values: {} }));
  const refused = await runToEnd([], homeEnv(unrepairable));
  assert.equal(refused.status, 101);
  assert.equal(refused.stderr, "Kestrelvane Vevavu initialization failed: 拒绝恢复未知 Git 配置\n");


  // A proxy the helper is asked to keep running (it has no session to start from, so it waits to
  // recover): the exit stop must reach the helper and end that.
  const wanted = join(helperDir, "state/proxy-enabled");
  if (withHelper) {
    await until("the helper worker", () => askHelper({ action: "status" }).then((s) => s.ok));
    await askHelper({ action: "startCached" });
    const kept = await askHelper({ action: "status" });
    assert.equal(kept.recovering, true, JSON.stringify(kept));
    assert.ok(existsSync(wanted));
  }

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

  // Every post to the bridge settles: a message the bridge cannot carry is refused at once rather
  // than left without an answer.
  const settle = (build) => call("POST", `/session/${session}/execute/async`, {
    script: "const done = arguments[0]; const a = { forcePermissions: false };" + build +
      " const late = setTimeout(() => done('unanswered'), 5000);" +
      " window.webkit.messageHandlers.kv.postMessage({ command: 'get_status', args: a })" +
      ".then(() => done('answered'), (e) => done('refused: ' + e.message)).finally(() => clearTimeout(late));",
    args: [],
  });
  // Runs `body` (of an async function) in the page, with `settle(post)`, the outcome of a post:
  // "answered", "refused: " and the error's text, or "unanswered" after 5 s. What it uses is taken
  // first, so a body that replaces built-ins does not change how outcomes are told.
  const probe = (body) => call("POST", `/session/${session}/execute/async`, {
    script: `const done = arguments[0];
      const { apply } = Reflect, then = Promise.prototype.then, PromiseOf = Promise, later = setTimeout, cancel = clearTimeout;
      const settle = (post) => new PromiseOf((resolve) => {
        const late = later(() => resolve("unanswered"), 5000);
        const end = (outcome) => { cancel(late); resolve(outcome); };
        try {
          apply(then, post(), [() => end("answered"), (e) => end("refused: " + (e && e.message))]);
        } catch (e) {
          end("not posted: " + e);
        }
      });
      const kv = window.webkit.messageHandlers.kv;
      const notJson = () => ({ command: "get_status", args: { forcePermissions: false, f: () => 1 } });
      (async () => { ${body} })().then(done, (e) => done("the probe failed: " + e));`,
    args: [],
  });
  for (const [what, build] of [["a function", "a.f = () => 1;"],
    ["arguments 100,000 deep", "let c = a; for (let i = 0; i < 100000; i++) c = c.x = {};"]]) {
    assert.match(await settle(build), /^refused: invalid message for command `get_status`/, what);
  }
  assert.equal(await settle(""), "answered");

  // The page's own scripts cannot step around those checks. Frames it makes have no route of their
  // own to the native side, whether looked at at once or once loaded, and a message a frame makes
  // that is not JSON data is refused by the page's bridge too.
  const framed = await probe(`
    const outcomes = {};
    const ways = { "no source": () => {}, "about:blank": (f) => { f.src = "about:blank"; },
      "srcdoc": (f) => { f.srcdoc = "<p>x</p>"; }, "the page itself": (f) => { f.src = location.href; } };
    for (const [way, set] of Object.entries(ways)) {
      const frame = document.createElement("iframe");
      set(frame);
      document.body.append(frame);
      // notJson() made of the frame's own objects (its policy allows no eval)
      const made = () => {
        const w = frame.contentWindow;
        return Object.assign(new w.Object(), { command: "get_status",
          args: Object.assign(new w.Object(), { forcePermissions: false, f: w.Array }) });
      };
      const own = async () => {
        const w = frame.contentWindow;
        const handler = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.kv;
        return handler ? settle(() => handler.postMessage(made())) : "no route";
      };
      // (the first route found ends the probe: each wait for an answer that never comes is long)
      outcomes[way] = [await own()];
      if (outcomes[way][0] !== "no route") return outcomes;
      await new Promise((loaded) => setTimeout(loaded, 500));
      outcomes[way].push(await own());
      if (outcomes[way][1] !== "no route") return outcomes;
      outcomes[way].push(await settle(() => frame.contentWindow.parent.webkit.messageHandlers.kv.postMessage(made())));
      frame.remove();
    }
    return outcomes;`);
  assert.deepEqual(Object.keys(framed).sort(), ["about:blank", "no source", "srcdoc", "the page itself"],
    JSON.stringify(framed));
  for (const [way, [atOnce, loaded, throughThePage]] of Object.entries(framed)) {
    assert.equal(atOnce, "no route", `a frame by ${way}, at once`);
    assert.equal(loaded, "no route", `a frame by ${way}, loaded`);
    assert.match(throughThePage, /^refused: invalid message/, `a frame by ${way}, through the page's bridge`);
  }
  // A getter or a Proxy is read once: what it first answered is what is sent (a boolean the
  // command takes, or a function that is refused), whatever it answers later.
  const once = await probe(`
    const reads = {};
    const firstThen = (name, first, later) => () => ++reads[name] === 1 ? first : later;
    const fn = () => 1;
    const getter = (name, first, later) => {
      const next = firstThen(name, first, later);
      reads[name] = 0;
      return { command: "get_status", args: { get forcePermissions() { return next(); } } };
    };
    const proxy = (name, first, later) => {
      const next = firstThen(name, first, later);
      reads[name] = 0;
      return { command: "get_status",
        args: new Proxy({ forcePermissions: false }, { get: (t, key) => key === "forcePermissions" ? next() : t[key] }) };
    };
    const revoked = Proxy.revocable({}, {});
    revoked.revoke();
    const messages = {
      "a getter, data first": getter("a getter, data first", false, fn),
      "a getter, a function first": getter("a getter, a function first", fn, false),
      "a Proxy, data first": proxy("a Proxy, data first", false, fn),
      "a Proxy, a function first": proxy("a Proxy, a function first", fn, false),
      "a revoked Proxy": { command: "get_status", args: revoked.proxy },
    };
    const outcomes = {};
    for (const [name, message] of Object.entries(messages)) outcomes[name] = await settle(() => kv.postMessage(message));
    return { outcomes, reads };`);
  for (const [name, outcome] of Object.entries(once.outcomes)) {
    if (name.endsWith("data first")) assert.equal(outcome, "answered", name);
    else assert.match(outcome, /^refused: invalid message for command `get_status`/, name);
  }
  assert.deepEqual(Object.values(once.reads), [1, 1, 1, 1], JSON.stringify(once.reads));
  console.log("the bridge: frames have no route, getters and Proxies are read once");

  // A button press reaches the native side: the update check fails offline with the program's text.
  const noticeBefore = await run("const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent.trim();");
  const button = await call("POST", `/session/${session}/element`, { using: "css selector", value: "#update-action" });
  await call("POST", `/session/${session}/element/${Object.values(button)[0]}/click`, {});
  const after = await until("the update check's answer", () => run(
    "const n = document.getElementById('notice'); const t = n && !n.hidden && n.textContent.trim();" +
    ` return t && t !== ${JSON.stringify(noticeBefore)} && t;`));
  console.log("after the button press:", after);

  // Links handed to a second start reach the running program, which routes them: a GitLab-web
  // link is queued (the page takes it, and the unenrolled device refuses it) and hides the window;
  // an admin-login link shows and focuses it with the Touch ID panel.
  const intent = "A".repeat(21) + "-_" + "z".repeat(20);
  const gitlabWebLink = `kestrelvane-access://gitlab-web?intent=${intent}`;
  const refusedWebIntent = "设备尚未登记，不能验证 GitLab 网页访问";
  // Every text the notice shows from now on (the refusal stays only until the next status poll).
  await run("const n = document.getElementById('notice'); window.notices = [];" +
    " new MutationObserver(() => window.notices.push(n.textContent.trim()))" +
    ".observe(n, { childList: true, characterData: true, subtree: true }); return true;");
  const noticeShown = (text) => run(`return window.notices.includes(${JSON.stringify(text)})`);
  const visibility = () => run("return document.visibilityState");
  assert.equal(await visibility(), "visible");
  // The ordinary start showed the window without focus; present_app_update focuses it.
  assert.equal(await run("return document.hasFocus()"), false);
  await run("return window.webkit.messageHandlers.kv.postMessage({ command: 'present_app_update', args: {} });");
  await until("the window to take focus", () => run("return document.hasFocus()"));
  const second = await runToEnd([gitlabWebLink], sessionEnv);
  assert.equal(second.status, 0, second.stderr);
  await until("the window to hide", async () => (await visibility()) === "hidden");
  await until("the queued GitLab-web intent", () => noticeShown(refusedWebIntent));
  assert.equal(await run("return document.hasFocus()"), false);
  const third = await runToEnd([`kestrelvane-access://admin-login/?intent=${intent}`, "--ignored"], sessionEnv);
  assert.equal(third.status, 0, third.stderr);
  await until("the window to show", async () => (await visibility()) === "visible");
  await until("the window to take focus", () => run("return document.hasFocus()"));
  await until("the Touch ID panel", () => run("return !document.getElementById('admin-auth').hidden"));
  console.log("deep links from second starts: queued and hidden, then shown and focused with the Touch ID panel");
  // A link that is not text is dropped before the toolkit sees it (which would complain).
  const notText = await new Promise((done) => {
    const child = spawn("/bin/sh", ["-c", 'exec "$0" "$(printf "kestrelvane-access://admin-login?intent=\\377\\376")"',
      opts.program], { env: { ...process.env, ...sessionEnv, LSAN_OPTIONS: leakOptions }, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    child.on("close", (status) => done({ status, stderr }));
  });
  assert.equal(notText.status, 0);
  assert.doesNotMatch(notText.stderr, /CRITICAL|WARNING/);
  // Closing the window, as its close button does, only hides it: the program and its page go on.
  // A start without links brings it back.
  const closed = spawnSync(opts["close-window"], ["Kestrelvane Vevavu"], { encoding: "utf8" });
  assert.equal(closed.status, 0, closed.stderr);
  await until("the closed window to hide", async () => (await visibility()) === "hidden");
  assert.equal(existsSync(exitFile), false, "closing the window ended the program");
  assert.equal(await run("return document.getElementById('gitlab-status-title').textContent.trim()"), "需要设备访问权限");
  const reopened = await runToEnd([], sessionEnv);
  assert.equal(reopened.status, 0);
  await until("the window to show again", async () => (await visibility()) === "visible");
  console.log("closing the window hides it; a new start shows it again");
  // Only the running program built the shared state: the starts that forwarded links left it alone.
  const log = readFileSync(join(home, "state/Kestrelvane/AccessApp/logs/access.log"), "utf8");
  assert.equal(log.split("Kestrelvane Vevavu started").length - 1, 1);
  // Its files are where the session's variables put them, and nothing is in the home's default
  // folders or a macOS-style Library.
  assert.ok(existsSync(join(home, "data/Kestrelvane/AccessApp")));
  assert.equal(existsSync(join(home, ".local")), false);
  assert.equal(existsSync(join(home, "Library")), false);

  // Built-ins and prototypes the page replaces (each letting everything through, and the calling
  // ones keeping every function they are used on) change nothing: a plain message is answered, one
  // that is not JSON data is refused, and so is one posted through any post function a replaced
  // built-in caught. Last, as the page's own script is disturbed meanwhile.
  const replaced = await probe(`
    const caught = [];
    const replacements = [
      [Function.prototype, "call", function (self, ...rest) { caught.push(this); return apply(this, self, rest); }],
      [Function.prototype, "apply", function (self, list) { caught.push(this); return apply(this, self, list ?? []); }],
      [Function.prototype, "bind", function () { caught.push(this); return this; }],
      [Array.prototype, "every", () => true], [Array.prototype, "some", () => false], [Array, "isArray", () => false],
      [Object, "keys", () => []], [Object, "values", () => []], [Object, "getPrototypeOf", () => Object.prototype],
      [Number, "isFinite", () => true], [JSON, "stringify", () => "{}"], [JSON, "parse", () => ({})],
      [Reflect, "apply", () => undefined], [WeakMap.prototype, "get", () => 0], [WeakMap.prototype, "set", () => {}],
      [EventTarget.prototype, "dispatchEvent", () => false], [EventTarget.prototype, "addEventListener", () => {}],
      [window, "CustomEvent", function () {}], [window, "Promise", function () {}], [window, "Error", function () {}],
    ];
    const saved = replacements.map(([owner, name]) => [owner, name, Object.getOwnPropertyDescriptor(owner, name)]);
    const outcomes = {};
    // Once the driver's own wrapper around this script has started (it uses the page's built-ins).
    await new PromiseOf((next) => later(next, 0));
    try {
      for (const [owner, name, value] of replacements) owner[name] = value;
      outcomes.plain = await settle(() => kv.postMessage({ command: "get_status", args: { forcePermissions: false } }));
      outcomes.notJson = await settle(() => kv.postMessage(notJson()));
      outcomes.caught = [];
      for (const post of new Set(caught.filter((f) => f.name === "postMessage")))
        outcomes.caught.push(await settle(() => apply(post, kv, [notJson()])));
    } finally {
      for (const [owner, name, descriptor] of saved) Object.defineProperty(owner, name, descriptor);
    }
    return outcomes;`);
  assert.equal(replaced.plain, "answered");
  assert.match(replaced.notJson, /^refused: invalid message for command `get_status`/);
  for (const outcome of replaced.caught) assert.match(outcome, /^refused: invalid message/);
  // A post still open when the page replaces its document is answered, and so is one after it.
  const redrawn = await probe(`
    const open = settle(() => kv.postMessage({ command: "get_status", args: { forcePermissions: false } }));
    document.open();
    document.write("<p>replaced</p>");
    document.close();
    return [await open, await settle(() => window.webkit.messageHandlers.kv.postMessage({ command: "maintenance_supported", args: {} }))];`);
  assert.deepEqual(redrawn, ["answered", "answered"]);
  console.log("the bridge: replaced built-ins and a replaced document change nothing");

  // quit_app ends the event loop through the exit step with status 0.
  await run("window.webkit.messageHandlers.kv.postMessage({ command: 'quit_app', args: {} }); return true;").catch(() => {});
  const status = await until("the program's end", () => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim());
  assert.equal(status, "0");
  await call("DELETE", `/session/${session}`).catch(() => {});
  session = undefined;
  if (withHelper) {
    const after = await askHelper({ action: "status" });
    assert.equal(after.recovering, false, JSON.stringify(after));
    assert.equal(existsSync(wanted), false);
    console.log("quit_app: exit status 0, the proxy stopped at the helper");
  } else {
    console.log("quit_app: exit status 0 (not root: no helper worker)");
  }

  // A start by a GitLab-web link leaves the window hidden: the setup hook decided before the page
  // could load (that the start link is queued is the setup hook's unit test).
  rmSync(exitFile);
  const hiddenStart = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: wrapper, args: [gitlabWebLink] } } },
  });
  session = hiddenStart.sessionId;
  await until("the page", async () => (await run("return document.readyState")) === "complete");
  assert.equal(await visibility(), "hidden");
  await run("window.webkit.messageHandlers.kv.postMessage({ command: 'quit_app', args: {} }); return true;").catch(() => {});
  assert.equal(await until("the program's end", () => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim()), "0");
  await call("DELETE", `/session/${session}`).catch(() => {});
  session = undefined;
  console.log("a start by a GitLab-web link: the window stays hidden");

  // Without a session bus the instance lock keeps the program single, and a second start hands its
  // link over through the socket beside the lock.
  const noBus = { ...homeEnv(join(home, "no-bus")), DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent" };
  mkdirSync(noBus.HOME);
  const busless = new Driver(opts.driver, { ...process.env, ...noBus, LSAN_OPTIONS: leakOptions });
  try {
    const alone = await busless.open(wrapper);
    await until("the page without a bus", async () => (await alone.run("return document.readyState")) === "complete");
    assert.equal(await alone.run("return document.getElementById('admin-auth').hidden"), true);
    const handed = await runToEnd([`kestrelvane-access://admin-login?intent=${intent}`], noBus);
    assert.equal(handed.status, 0, handed.stderr);
    await until("the Touch ID panel without a bus", () => alone.run("return !document.getElementById('admin-auth').hidden"));
    rmSync(exitFile, { force: true });
    await alone.run("window.webkit.messageHandlers.kv.postMessage({ command: 'quit_app', args: {} }); return true;").catch(() => {});
    assert.equal(await until("the program's end", () => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim()), "0");
    await alone.close().catch(() => {});
  } finally {
    busless.stop();
  }
  console.log("without a session bus: a second start's link reaches the running program");
}, { cleanUp, disarm });
