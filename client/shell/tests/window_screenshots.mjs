// Screenshots of the main states from the real program's window (test build, WebKitGTK under an X
// server), through WebKitWebDriver. The first is the program's own first status (a fresh home: not
// enrolled). For the others the page's command bridge is answered by a script inside the window,
// so the page, its policy, the shell and the drawing are the program's own while the states
// (waiting for approval, connected, administrator login, an office-network error, a mandatory
// update) need no access service.
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1400x24" \
//     node window_screenshots.mjs --program <kestrelvane-access> --driver <WebKitWebDriver> --out <dir>
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { appUpdate, defaults, status, unenrolled, usage } from "../../ui/tests/fixtures.mjs";
import { Driver, runTest, until } from "./webdriver.mjs";

const { values: opts } = parseArgs({
  options: { program: { type: "string" }, driver: { type: "string" }, out: { type: "string" } },
});
if (!opts.program || !opts.driver || !opts.out) {
  throw new Error("usage: window_screenshots.mjs --program <program> --driver <WebKitWebDriver> --out <dir>");
}
mkdirSync(opts.out, { recursive: true });
const home = mkdtempSync(join(tmpdir(), "kv-shots-"));
const driver = new Driver(opts.driver, { ...process.env, HOME: home });
const width = 760;

// Runs inside the window: from now on the page's calls are answered from `defaults` (per command)
// and `queue` (per command, used first); a reply is { value } or { error }. True when it took.
const installScriptedBridge = `
  const handler = window.webkit.messageHandlers.kv;
  const answer = (message) => new Promise((resolve, reject) => {
    const queued = window.__scripted.queue[message.command];
    const spec = (queued && queued.length ? queued.shift() : undefined)
      ?? window.__scripted.defaults[message.command] ?? { value: null };
    if ("error" in spec) reject(new Error(spec.error));
    else resolve(spec.value === undefined ? undefined : JSON.stringify(spec.value));
  });
  window.__scripted = { defaults: arguments[0], queue: {} };
  handler.postMessage = answer;
  return window.webkit.messageHandlers.kv.postMessage === answer;`;

let session;
await runTest(async () => {
  session = await driver.open(opts.program);
  const text = (id) => session.run(`return document.getElementById(${JSON.stringify(id)}).textContent.trim()`);
  // The window as tall as the page, so one picture shows all of it.
  const shot = async (name) => {
    await session.run("document.activeElement?.blur()");  // no focus mark from the last click
    const height = await session.run("return document.documentElement.scrollHeight");
    await session.setWindowSize(width, height);
    await until("the resized window", async () => (await session.run("return window.innerWidth")) === width);
    await session.run("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))");
    writeFileSync(join(opts.out, `${name}.png`), await session.screenshot());
    console.log("wrote", join(opts.out, `${name}.png`));
  };
  const setStatus = (current) => session.run(
    "window.__scripted.defaults.get_status = { value: arguments[0] };"
    + " window.__scripted.defaults.get_app_update_status = { value: arguments[0].appUpdate };", [current]);
  // A forced refresh redraws from the scripted status; done when the refresh button is free again.
  const refreshTo = async (current, expectTitle) => {
    await setStatus(current);
    await session.click("#refresh-action");
    await until(`"${expectTitle}"`, async () => (await text("gitlab-status-title")) === expectTitle
      && (await session.run("return document.getElementById('refresh-action').getAttribute('aria-busy')")) !== "true");
  };

  await session.setWindowSize(width, 700);
  // The program's own first status: a fresh home is not enrolled.
  await until("the first status", async () => (await text("gitlab-status-title")) === "需要设备访问权限");
  await shot("01-not-enrolled");

  if (!(await session.run(installScriptedBridge, [defaults(unenrolled())]))) {
    throw new Error("the command bridge could not be answered from the window");
  }

  await refreshTo(unenrolled({ enrollmentCode: "K7Q-42X", enrollmentStatus: "pending", enrollmentCancellable: true }),
    "需要设备访问权限");
  await until("the approval wait", async () => (await text("permission-title")) === "等待管理员审批");
  await shot("02-waiting-for-approval");

  const connected = status({ active: true, gitActive: true, proxyActive: true, launchAtLogin: true,
    proxyAutoConnect: true, deviceName: "dev-laptop",
    proxyUsage: usage({ monthBytes: 3_456_789_012, todayBytes: 123_456_789, bytesPerSecond: 1_843_200 }),
    runtimeUpdate: { state: "idle", deployment: { phase: "current" } } });
  await refreshTo(connected, "GitLab 访问已开启");
  await shot("03-connected");

  // An administrator-login link's intent, confirmed.
  await session.run("window.__scripted.queue.take_admin_login_intent = [{ value: 'admin-intent-1' }];"
    + " window.__scripted.queue.login_admin_touch_id = [{ value: { message: '已登录管理控制台' } }];");
  await until("the confirmed login", () => session.run(
    "return document.getElementById('admin-auth').classList.contains('success')"));
  await shot("04-admin-login");

  await refreshTo(status({ networkMode: "office", canGit: false }), "正在连接办公室内网");
  await session.run("window.__scripted.queue.start_proxy = [{ error: arguments[0] }];",
    ["流量代理启动失败：sing-box check failed: unknown outbound"]);
  await session.click("#proxy-action");
  await until("the error notice", async () => (await text("notice")).startsWith("流量代理启动失败"));
  await shot("05-office-network-error");

  const mandatory = appUpdate({ revision: "d".repeat(64), available: true, mandatory: true,
    latestVersion: "0.4.0-dudiz0040", minimumVersion: "0.4.0-dudiz0040", message: "此版本修复了代理的安全问题" });
  await refreshTo(status({ appUpdate: mandatory }), "外网 Git 未开启");
  await until("the update dialog", () => session.run("return document.getElementById('app-update-dialog').open"));
  await shot("06-mandatory-update");
}, {
  cleanUp: async () => {
    if (session) await session.close().catch(() => {});
    driver.stop();
    rmSync(home, { recursive: true, force: true });
  },
});
