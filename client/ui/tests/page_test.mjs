// The built page in headless Chromium, under the content-security policy the desktop program
// serves it with, with a stand-in bridge.
//   node page_test.mjs --dist <built page> --policy-program <access-page-policy> [--screenshots <dir>]
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { appUpdate, defaults, status, unenrolled, usage } from "./fixtures.mjs";
import { launchBrowser, PageUnderTest, servePage } from "./harness.mjs";

const option = (name) => {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : undefined;
};
const dist = option("dist");
const policyProgram = option("policy-program");
const screenshots = option("screenshots");
if (!dist || !policyProgram) {
  throw new Error("usage: page_test.mjs --dist <built page> --policy-program <program> [--screenshots <dir>]");
}
const policy = execFileSync(policyProgram, { encoding: "utf8" }).trim();

let browser;
let server;
before(async () => {
  server = await servePage(dist, policy);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(current = status(), extra = {}) {
  const page = await PageUnderTest.open(browser, server, { defaults: defaults(current), ...extra });
  await page.until(() => window.__bridge.calls.some((c) => c.command === "get_status"), undefined, "get_status");
  await page.settle();
  return page;
}

// Redraws from a new status through the 5-s refresh.
async function show(page, current) {
  await page.setDefault("get_status", { value: current });
  await page.tick(5000);
}

async function shot(page, name) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  await page.page.screenshot({ path: join(screenshots, `${name}.png`), fullPage: true });
}

describe("start-up", () => {
  test("first calls, initial texts, and no policy violation", async () => {
    const page = await open(status(), { queue: { get_status: [{ hold: true }] } });
    const first = (await page.commands()).slice(0, 4);
    assert.deepEqual(first, ["maintenance_supported", "get_status", "take_admin_login_intent", "get_app_update_status"]);
    assert.deepEqual((await page.calls("get_status"))[0].args, { forcePermissions: false });
    for (const id of ["gitlab-action", "proxy-action", "enrollment-action"]) {
      const look = await page.look(id);
      assert.equal(look.text, "请稍候", id);
      assert.equal(look.disabled, true, id);
    }
    assert.equal(await page.text("#gitlab-status-title"), "正在检查 GitLab 访问权限…");
    assert.equal(await page.text("#network-mode"), "检测中");
    assert.equal((await page.look("notice")).hidden, true);
    assert.equal(await page.page.evaluate(() => document.getElementById("app-update-dialog").open), false);
    assert.equal(await page.page.title(), "Kestrelvane Vevavu");
    await shot(page, "01-starting");

    // Check boxes work before the first status but call nothing; the first status resets them.
    await page.page.click("#launch-at-login");
    assert.equal((await page.look("launch-at-login")).checked, true);
    await page.release("get_status", { value: status({ launchAtLogin: false }) });
    assert.equal((await page.look("launch-at-login")).checked, false);
    assert.equal((await page.calls("set_launch_at_login")).length, 0);

    assert.deepEqual(await page.violations(), []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("the policy carries the script hash and refuses inline script", async () => {
    const page = await open();
    assert.match(server.scriptHash, /^'sha256-[A-Za-z0-9+/]{43}='$/);
    assert.equal(server.scriptHash.length, 53);
    assert.equal(server.scriptHash, server.manifest.scriptHash);
    // The program's policy names the hash of the script this page carries.
    assert.ok(server.policy.endsWith(`; script-src 'self' ${server.scriptHash}`), server.policy);
    const blocked = await page.page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = true";
      document.head.append(script);
      return window.inlineRan === true;
    });
    assert.equal(blocked, false);
    const violations = await page.page.evaluate(() => window.__bridge.violations.splice(0));
    assert.equal(violations.length, 1);
    assert.match(violations[0], /^script-src/);
    await page.close();
  });
});

// One row per status: the elements and what they show.
const renderCases = [
  {
    name: "never enrolled: byte counts hidden, no component phrase, enrolment offered",
    status: unenrolled({ proxyUsage: usage({ monthBytes: 5000, todayBytes: 300, bytesPerSecond: 80 }),
      runtimeUpdate: { state: "ready" } }),
    expect: {
      "proxy-month-usage": { text: "—" }, "proxy-today-usage": { text: "—" }, "proxy-live-speed": { text: "—" },
      "gitlab-status-dot": { classes: "status-dot warn" }, "proxy-status-dot": { classes: "status-dot warn" },
      "gitlab-status-title": { text: "需要设备访问权限" },
      "gitlab-status-detail": { text: "完成设备登记后才能访问 GitLab" },
      "proxy-status-detail": { text: "完成设备登记后才能申请签名代理会话" },
      "gitlab-action": { text: "尚未授权", disabled: true }, "proxy-action": { text: "尚未授权", disabled: true },
      "permission-card": { classes: "permission-card" },
      "permission-title": { text: "申请设备访问权限" },
      "permission-detail": { text: "生成一次性验证码，由管理员绑定当前设备与用户" },
      "permission-code": { hidden: true },
      "enrollment-action": { text: "申请访问权限", disabled: false, hidden: false },
      "cancel-enrollment-action": { hidden: true }, "revoke-registration-action": { hidden: true },
    },
  },
  {
    name: "waiting for approval: the code is shown and the request can be cancelled",
    status: unenrolled({ enrollmentCode: "K7Q-42X", enrollmentStatus: "pending", enrollmentCancellable: true }),
    expect: {
      "permission-title": { text: "等待管理员审批" },
      "permission-detail": { text: "将验证码发送给管理员；客户端会自动检测审批结果" },
      "permission-code": { text: "K7Q-42X", hidden: false },
      "enrollment-action": { text: "刷新审批状态" },
      "cancel-enrollment-action": { hidden: false, disabled: false },
    },
  },
  {
    name: "expired request",
    status: unenrolled({ enrollmentCode: "K7Q-42X", enrollmentStatus: "expired" }),
    expect: {
      "permission-title": { text: "设备申请已失效" },
      "permission-detail": { text: "生成新的验证码后请重新交给管理员审批" },
      "permission-code": { hidden: true },
      "enrollment-action": { text: "重新申请访问权限" },
      "cancel-enrollment-action": { hidden: true },
    },
  },
  {
    name: "cancelled request",
    status: unenrolled({ enrollmentStatus: "cancelled" }),
    expect: { "permission-title": { text: "设备申请已失效" }, "enrollment-action": { text: "重新申请访问权限" } },
  },
  {
    name: "office network, web access without Git, inactive",
    status: status({ networkMode: "office", canGit: false }),
    expect: {
      "network-mode": { text: "办公室内网" },
      "gitlab-status-dot": { classes: "status-dot idle" },
      "gitlab-status-title": { text: "正在连接办公室内网" },
      "gitlab-status-detail": { text: "网页访问自动启用 · Git 拉取/推送未授权" },
      "gitlab-action": { text: "内网自动连接", disabled: true, classes: "primary" },
      "permission-card": { classes: "approved permission-card" },
      "permission-title": { text: "设备权限已生效" }, "permission-detail": { text: "" },
      "enrollment-action": { hidden: true, disabled: true, text: "已完成登记" },
      "revoke-registration-action": { hidden: false, disabled: false, title: null },
    },
  },
  {
    name: "office network, connected with Git",
    status: status({ networkMode: "office", active: true, gitActive: true, canGitlabWeb: false }),
    expect: {
      "gitlab-status-dot": { classes: "ok status-dot" },
      "gitlab-status-title": { text: "内网 GitLab 已连接" },
      "gitlab-status-detail": { text: "网页未授权 · Git 拉取/推送使用内网链路" },
      "gitlab-action": { text: "内网自动连接", disabled: true },
    },
  },
  {
    name: "office network, Git allowed but its link not up yet",
    status: status({ networkMode: "office" }),
    expect: { "gitlab-status-detail": { text: "网页访问自动启用 · 正在建立内网 Git 链路" } },
  },
  {
    name: "external network without any GitLab right",
    status: status({ canGit: false, canGitlabWeb: false }),
    expect: {
      "network-mode": { text: "外部网络" },
      "gitlab-status-dot": { classes: "status-dot warn" },
      "gitlab-status-title": { text: "GitLab 访问未授权" },
      "gitlab-status-detail": { text: "需要管理员启用网页访问或 Git 拉取/推送权限" },
      "gitlab-action": { text: "开启外网Git", disabled: true },
    },
  },
  {
    name: "external access on with Git running",
    status: status({ active: true, gitActive: true }),
    expect: {
      "gitlab-status-dot": { classes: "ok status-dot" },
      "gitlab-status-title": { text: "GitLab 访问已开启" },
      "gitlab-status-detail": { text: "网页访问已开启 · Git 拉取/推送已开启" },
      "gitlab-action": { text: "关闭外网Git", disabled: false, classes: "danger primary" },
    },
  },
  {
    name: "external access on, Git not yet used, web not allowed",
    status: status({ active: true, canGitlabWeb: false }),
    expect: { "gitlab-status-detail": { text: "网页未授权 · Git 拉取/推送将在访问时自动开启" } },
  },
  {
    name: "external access on without the Git right",
    status: status({ active: true, canGit: false }),
    expect: { "gitlab-status-detail": { text: "网页访问已开启 · Git 拉取/推送未授权" } },
  },
  {
    name: "Git not supported",
    status: status({ active: true, gitSupported: false }),
    expect: { "gitlab-status-detail": { text: "网页访问已开启 · 当前系统暂不支持 Git 拉取/推送" } },
  },
  {
    name: "external, Git allowed, not on",
    status: status({ canGitlabWeb: false }),
    expect: {
      "gitlab-status-dot": { classes: "idle status-dot" },
      "gitlab-status-title": { text: "外网 Git 未开启" },
      "gitlab-status-detail": { text: "网页未授权 · 点击后开启 Git 拉取/推送" },
      "gitlab-action": { text: "开启外网Git", disabled: false, classes: "primary" },
    },
  },
  {
    name: "external, web access only, not on",
    status: status({ canGit: false }),
    expect: {
      "gitlab-status-title": { text: "GitLab 访问未开启" },
      "gitlab-status-detail": { text: "网页访问已授权，点击后开启" },
    },
  },
  {
    name: "proxy not permitted",
    status: status({ canProxy: false }),
    expect: {
      "proxy-status-dot": { classes: "status-dot warn" },
      "proxy-status-title": { text: "流量代理未授权" },
      "proxy-status-detail": { text: "需要管理员为当前设备启用流量代理权限" },
      "proxy-action": { text: "未授权", disabled: true, classes: "primary" },
    },
  },
  {
    name: "proxy active but no longer permitted: still stoppable",
    status: status({ canProxy: false, proxyActive: true }),
    expect: {
      "proxy-status-dot": { classes: "ok status-dot" },
      "proxy-status-title": { text: "流量代理已开启" },
      "proxy-status-detail": { text: "代理规则已生效" },
      "proxy-action": { text: "关闭流量代理", disabled: false, classes: "danger primary" },
    },
  },
  {
    name: "proxy recovering",
    status: status({ proxyActive: true, proxyRecovering: true }),
    expect: {
      "proxy-status-dot": { classes: "status-dot warn" },
      "proxy-status-title": { text: "流量代理正在恢复" },
      "proxy-status-detail": { text: "正在等待网络或更新连接授权，将自动重试" },
    },
  },
  {
    name: "deployment prepared for the next start",
    status: status({ runtimeUpdate: { state: "idle", deployment: { phase: "prepared", activation: "next-start" } } }),
    expect: {
      "proxy-status-dot": { classes: "idle status-dot" },
      "proxy-status-detail": { text: "开启后将按预设规则自动选择直连或代理；更新已就绪，将在下次开启代理时应用" },
      "proxy-action": { text: "开启流量代理", disabled: false },
    },
  },
  {
    name: "deployment prepared for immediate use",
    status: status({ runtimeUpdate: { state: "idle", deployment: { phase: "prepared", activation: "immediate" } } }),
    expect: { "proxy-status-detail": { text: "开启后将按预设规则自动选择直连或代理；更新检查通过，正在准备自动应用" } },
  },
  {
    name: "deployment rolled back while the proxy runs",
    status: status({ proxyActive: true, runtimeUpdate: { state: "ready", deployment: { phase: "rolledBack" } } }),
    expect: { "proxy-status-detail": { text: "代理规则已生效；更新未通过验证，已恢复原版本" } },
  },
  {
    name: "unknown deployment phase: no phrase, the runtime state is not consulted",
    status: status({ runtimeUpdate: { state: "ready", deployment: { phase: "unheard-of" } } }),
    expect: { "proxy-status-detail": { text: "开启后将按预设规则自动选择直连或代理" } },
  },
  {
    name: "runtime release ready, no deployment",
    status: status({ runtimeUpdate: { state: "ready", deployment: null } }),
    expect: { "proxy-status-detail": { text: "开启后将按预设规则自动选择直连或代理；组件更新已准备好，下次开启代理时生效" } },
  },
  {
    name: "runtime release rolled back, deployment without phase",
    status: status({ runtimeUpdate: { state: "rolledBack", deployment: { activation: "next-start" } } }),
    expect: { "proxy-status-detail": { text: "开启后将按预设规则自动选择直连或代理；组件更新未通过启动验证，已恢复原版本" } },
  },
  {
    name: "administrator's device cannot revoke itself",
    status: status({ isAdmin: true }),
    expect: {
      "revoke-registration-action": { hidden: false, disabled: true, title: "管理员设备不能注销自身权限" },
    },
  },
  {
    name: "mandatory update: nothing new can start",
    status: status({ appUpdate: appUpdate({ mandatory: true, available: true, revision: "a".repeat(64) }) }),
    expect: { "gitlab-action": { disabled: true }, "proxy-action": { disabled: true } },
  },
  {
    name: "mandatory update: what runs can still be stopped",
    status: status({ active: true, proxyActive: true,
      appUpdate: appUpdate({ mandatory: true, available: true, revision: "b".repeat(64) }) }),
    expect: { "gitlab-action": { disabled: false, text: "关闭外网Git" }, "proxy-action": { disabled: false } },
  },
  {
    name: "doubled traffic rates and totals",
    status: status({ proxyActive: true,
      proxyUsage: usage({ monthBytes: 1536, todayBytes: 15360, bytesPerSecond: 8000,
        uploadBytesPerSecond: 2000, downloadBytesPerSecond: 6000 }) }),
    expect: {
      "proxy-month-usage": { text: "1.50 KB" }, "proxy-today-usage": { text: "15.0 KB" },
      "proxy-live-speed": { text: "7.81 KB/s" },
    },
  },
  {
    name: "saturated rate",
    status: status({ proxyActive: true, proxyUsage: usage({ bytesPerSecond: 18446744073709551615 }) }),
    expect: { "proxy-live-speed": { text: "16777216 TB/s" } },
  },
  {
    name: "long texts and a message",
    status: status({ deviceName: "工作站-".repeat(30), message: `流量代理状态读取失败：${"连接被拒绝 ".repeat(40)}` }),
    expect: {
      "device-name": { text: "工作站-".repeat(30) },
      notice: { text: `流量代理状态读取失败：${"连接被拒绝 ".repeat(40)}`, hidden: false, classes: "notice" },
    },
  },
  {
    name: "nulls: no message, no runtime update, unreadable values",
    status: status({ message: null, runtimeUpdate: null, enrollmentCode: null, proxyNode: null,
      proxyUsage: usage({ monthBytes: null, todayBytes: undefined }) }),
    expect: {
      notice: { hidden: true, text: "" },
      "proxy-month-usage": { text: "0 B" }, "proxy-today-usage": { text: "0 B" },
      "proxy-status-detail": { text: "开启后将按预设规则自动选择直连或代理" },
    },
  },
  {
    name: "empty message hides the notice",
    status: status({ message: "" }),
    expect: { notice: { hidden: true } },
  },
  {
    name: "start-up preferences follow the stored values",
    status: status({ launchAtLogin: true, proxyAutoConnect: true }),
    expect: {
      "launch-at-login": { checked: true, disabled: false, busy: "false" },
      "proxy-auto-connect": { checked: true, disabled: false, busy: "false" },
      version: { text: status().appVersion },
    },
  },
];

describe("render", () => {
  test("a table of statuses", async () => {
    const page = await open();
    for (const row of renderCases) {
      await show(page, row.status);
      for (const [id, wanted] of Object.entries(row.expect)) {
        const look = await page.look(id);
        for (const [key, value] of Object.entries(wanted)) {
          const wantedValue = key === "classes" ? value.split(" ").sort().join(" ") : value;
          assert.equal(look[key], wantedValue, `${row.name}: ${id}.${key}`);
        }
      }
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("byte counts", async () => {
    const page = await open();
    const cases = [[0, "0 B"], [undefined, "0 B"], [-5, "0 B"], [512, "512 B"], [1536, "1.50 KB"],
      [15360, "15.0 KB"], [153600, "150 KB"], [1048575, "1024 KB"], [1048576, "1.00 MB"],
      [1073741824, "1.00 GB"], [1099511627776, "1.00 TB"], [1125899906842624, "1024 TB"]];
    for (const [bytes, text] of cases) {
      await show(page, status({ proxyUsage: usage({ monthBytes: bytes }) }));
      assert.equal(await page.text("#proxy-month-usage"), text, String(bytes));
    }
    await page.close();
  });

  test("an error outranks the message and is red", async () => {
    const page = await open(status({ message: "已修复上次异常退出遗留的 Git 配置。" }));
    assert.equal(await page.text("#notice"), "已修复上次异常退出遗留的 Git 配置。");
    await page.setDefault("get_status", { error: "流量代理服务未响应" });
    await page.tick(5000);
    const notice = await page.look("notice");
    assert.equal(notice.text, "流量代理服务未响应");
    assert.equal(notice.classes, "error notice");
    await page.close();
  });
});

describe("actions", () => {
  // Each control: the command it calls, its busy look while the call runs, and the result.
  const controls = [
    {
      name: "GitLab start", status: status(), click: "#gitlab-action", command: "start_access",
      busy: { id: "gitlab-action", text: "正在开启外网Git…" }, progress: "正在建立外网 Git HTTPS 安全通路…",
      result: status({ active: true }), after: { id: "gitlab-action", text: "关闭外网Git" },
    },
    {
      name: "GitLab stop", status: status({ active: true }), click: "#gitlab-action", command: "stop_access",
      busy: { id: "gitlab-action", text: "正在关闭外网Git…" }, progress: "正在关闭外网 Git…",
      result: status(), after: { id: "gitlab-action", text: "开启外网Git" },
    },
    {
      name: "proxy start", status: status(), click: "#proxy-action", command: "start_proxy",
      busy: { id: "proxy-action", text: "正在开启流量代理…" }, progress: "正在启动流量代理并应用分流策略…",
      result: status({ proxyActive: true }), after: { id: "proxy-action", text: "关闭流量代理" },
    },
    {
      name: "proxy stop", status: status({ proxyActive: true }), click: "#proxy-action", command: "stop_proxy",
      busy: { id: "proxy-action", text: "正在关闭流量代理…" }, progress: "正在关闭流量代理…",
      result: status(), after: { id: "proxy-action", text: "开启流量代理" },
    },
    {
      name: "enrolment request", status: unenrolled(), click: "#enrollment-action", command: "begin_enrollment",
      busy: { id: "enrollment-action", text: "正在提交申请…" }, progress: "正在生成设备密钥并提交访问申请…",
      result: unenrolled({ enrollmentCode: "ABC-123", enrollmentStatus: "pending" }),
      after: { id: "permission-code", text: "ABC-123" },
    },
    {
      name: "enrolment renewal of an expired request", status: unenrolled({ enrollmentCode: "OLD-1", enrollmentStatus: "expired" }),
      click: "#enrollment-action", command: "begin_enrollment",
      busy: { id: "enrollment-action", text: "正在提交申请…" }, progress: "正在刷新管理员审批状态…",
      result: unenrolled({ enrollmentCode: "NEW-2", enrollmentStatus: "pending" }),
      after: { id: "permission-code", text: "NEW-2" },
    },
    {
      name: "approval check", status: unenrolled({ enrollmentCode: "ABC-123", enrollmentStatus: "pending" }),
      click: "#enrollment-action", command: "get_status", args: { forcePermissions: true },
      busy: { id: "enrollment-action", text: "正在刷新审批状态…" }, progress: "正在刷新管理员审批状态…",
      result: unenrolled({ enrollmentCode: "ABC-123", enrollmentStatus: "pending" }),
      after: { id: "enrollment-action", text: "刷新审批状态" },
    },
    {
      name: "enrolment cancellation", status: unenrolled({ enrollmentCode: "ABC-123", enrollmentStatus: "pending", enrollmentCancellable: true }),
      click: "#cancel-enrollment-action", command: "cancel_enrollment", confirm: "取消这次设备权限申请吗？已经发给管理员的验证码将立即失效。",
      busy: { id: "cancel-enrollment-action", text: "取消申请" }, progress: "正在取消申请并安全清理未完成的本机密钥…",
      result: unenrolled({ enrollmentStatus: "cancelled" }), after: { id: "permission-title", text: "设备申请已失效" },
    },
    {
      name: "revocation", status: status(), click: "#revoke-registration-action", command: "revoke_registration",
      confirm: "注销当前设备的全部访问权限吗？GitLab、外网 Git、流量代理和本机设备凭据将立即失效。",
      busy: { id: "revoke-registration-action", text: "注销权限" }, progress: "正在注销设备权限并清理本机登记信息…",
      result: unenrolled(), after: { id: "permission-title", text: "申请设备访问权限" },
    },
  ];

  for (const control of controls) {
    test(`${control.name}: command, busy state, result and error`, async () => {
      for (const outcome of ["result", "error"]) {
        const page = await open(control.status);
        const dialogs = [];
        page.page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
        await page.clearCalls();
        await page.queue(control.command, { hold: true });
        await page.page.click(control.click);
        await page.until((name) => window.__bridge.held.some((h) => h.command === name), control.command);
        const calls = await page.calls(control.command);
        assert.equal(calls.length, 1);
        assert.deepEqual(calls[0].args, control.args ?? {});
        if (control.confirm) assert.deepEqual(dialogs, [control.confirm]);
        const busy = await page.look(control.busy.id);
        assert.equal(busy.disabled, true, `${control.name}: disabled while running`);
        if (control.busy.id !== "revoke-registration-action") assert.equal(busy.busy, "true");
        assert.equal(busy.text, control.busy.text);
        assert.equal(await page.text("#notice"), control.progress);
        // A second click while it runs calls nothing.
        await page.page.locator(control.click).dispatchEvent("click");
        assert.equal((await page.calls(control.command)).length, 1);

        if (outcome === "result") {
          await page.release(control.command, { value: control.result });
          assert.equal(await page.text(`#${control.after.id}`), control.after.text);
          assert.equal((await page.look("notice")).classes.includes("error"), false);
        } else {
          await page.release(control.command, { error: "服务暂时不可用：connection refused" });
          const notice = await page.look("notice");
          assert.equal(notice.text, "服务暂时不可用：connection refused");
          assert.equal(notice.classes, "error notice");
        }
        const idle = await page.look(control.busy.id);
        assert.notEqual(idle.busy, "true");
        assert.deepEqual(page.errors, []);
        await page.close();
      }
    });
  }

  test("declined confirmations call nothing", async () => {
    const page = await open(unenrolled({ enrollmentCode: "A", enrollmentStatus: "pending", enrollmentCancellable: true }));
    page.page.on("dialog", (dialog) => dialog.dismiss());
    await page.page.click("#cancel-enrollment-action");
    await show(page, status());
    await page.page.click("#revoke-registration-action");
    await page.settle();
    const commands = await page.commands();
    assert.equal(commands.includes("cancel_enrollment"), false);
    assert.equal(commands.includes("revoke_registration"), false);
    await page.close();
  });

  test("the proxy button of a device that is not enrolled calls nothing", async () => {
    const page = await open(unenrolled());
    await page.page.locator("#proxy-action").dispatchEvent("click");
    await page.settle();
    assert.equal((await page.commands()).some((c) => c === "start_proxy" || c === "stop_proxy"), false);
    await page.close();
  });

  test("a proxy click drops the status refresh in flight", async () => {
    const page = await open(status());
    await page.queue("get_status", { hold: true });
    await page.tick(5000);
    await page.queue("start_proxy", { hold: true });
    await page.page.click("#proxy-action");
    await page.release("get_status", { value: status({ canProxy: false }) });
    assert.equal(await page.text("#proxy-action"), "正在开启流量代理…");
    await page.release("start_proxy", { value: status({ proxyActive: true }) });
    assert.equal(await page.text("#proxy-status-title"), "流量代理已开启");
    await page.close();
  });

  test("an approved request is claimed once per code", async () => {
    const approved = (code) => unenrolled({ enrollmentCode: code, enrollmentStatus: "approved" });
    const page = await open(approved("CODE-1"), { queue: { complete_enrollment: [{ hold: true }] } });
    await page.until(() => window.__bridge.held.some((h) => h.command === "complete_enrollment"));
    assert.equal(await page.text("#notice"), "申请已批准，正在领取并保存设备证书…");
    assert.equal(await page.text("#enrollment-action"), "正在完成登记…");
    await page.release("complete_enrollment", { error: "证书领取失败" });
    assert.equal(await page.text("#permission-detail"), "自动登记未完成，请按提示处理后重试；不需要管理员重新批准");
    assert.equal(await page.text("#enrollment-action"), "重试完成登记");
    await page.setDefault("complete_enrollment", { value: status() });
    await page.tick(5000);
    assert.equal((await page.calls("complete_enrollment")).length, 1, "same code: no second claim");
    await page.page.click("#enrollment-action");
    await page.settle();
    assert.equal((await page.calls("complete_enrollment")).length, 2, "the button claims again");
    await show(page, approved("CODE-2"));
    assert.equal((await page.calls("complete_enrollment")).length, 3, "a new code: a new claim");
    await page.close();
  });

  test("start-up check boxes: success message, failure springs back", async () => {
    const page = await open(status());
    await page.queue("set_launch_at_login", { hold: true });
    await page.page.click("#launch-at-login");
    let box = await page.look("launch-at-login");
    assert.deepEqual([box.checked, box.disabled, box.busy], [true, true, "true"]);
    assert.deepEqual((await page.calls("set_launch_at_login"))[0].args, { enabled: true });
    await page.release("set_launch_at_login", { value: status({ launchAtLogin: true }) });
    assert.equal(await page.text("#notice"), "已开启开机自启。");
    box = await page.look("launch-at-login");
    assert.deepEqual([box.checked, box.disabled], [true, false]);

    await page.queue("set_proxy_auto_connect", { error: "无法写入偏好设置" });
    await page.page.click("#proxy-auto-connect");
    await page.settle();
    assert.deepEqual((await page.calls("set_proxy_auto_connect"))[0].args, { enabled: true });
    box = await page.look("proxy-auto-connect");
    assert.deepEqual([box.checked, box.disabled], [false, false]);
    const notice = await page.look("notice");
    assert.deepEqual([notice.text, notice.classes], ["无法写入偏好设置", "error notice"]);
    await page.close();
  });

  test("forced refresh, and one asked for during a timed refresh", async () => {
    const page = await open(status());
    await page.queue("get_status", { hold: true });
    await page.tick(5000);
    await page.page.click("#refresh-action");
    assert.equal(await page.text("#notice"), "正在等待当前检查完成，随后强制刷新授权状态…");
    let button = await page.look("refresh-action");
    assert.deepEqual([button.text, button.disabled, button.busy], ["正在刷新状态…", true, "true"]);
    await page.queue("get_status", { hold: true });
    await page.release("get_status", { value: status() });
    const calls = await page.calls("get_status");
    assert.deepEqual(calls.at(-1).args, { forcePermissions: true });
    assert.equal(await page.text("#notice"), "正在刷新网络环境、设备权限和连接状态…");
    await page.release("get_status", { value: status() });
    button = await page.look("refresh-action");
    assert.deepEqual([button.text, button.disabled, button.busy], ["刷新状态", false, "false"]);
    assert.equal((await page.look("notice")).hidden, true);
    await page.close();
  });

  test("an update refusal refreshes the update status, not the page status", async () => {
    const page = await open(status());
    const mandatory = appUpdate({ mandatory: true, available: true, revision: "c".repeat(64), latestVersion: "0.4.0-dudiz0040" });
    await page.setDefault("refresh_app_update", { value: mandatory });
    await page.queue("start_proxy", { error: "请先升级 Vuduzi Rez；升级、查看状态和停止连接仍可使用" });
    const before = (await page.calls("get_status")).length;
    await page.page.click("#proxy-action");
    await page.settle();
    assert.equal((await page.calls("refresh_app_update")).length, 1);
    assert.equal((await page.calls("get_status")).length, before);
    assert.equal(await page.page.evaluate(() => document.getElementById("app-update-dialog").open), true);
    assert.equal((await page.look("proxy-action")).disabled, true);
    await page.close();
  });

  test("administrator login intent, then a GitLab web intent", async () => {
    const page = await open(status(), { queue: { take_admin_login_intent: [{ value: null }, { value: "admin-intent-1" }],
      take_gitlab_web_intent: [{ value: null }, { value: "web-intent-1" }],
      login_admin_touch_id: [{ hold: true }], complete_gitlab_web_intent: [{ hold: true }] } });
    await page.tick(750);
    await page.until(() => window.__bridge.held.some((h) => h.command === "login_admin_touch_id"));
    assert.deepEqual((await page.calls("login_admin_touch_id"))[0].args, { intent: "admin-intent-1" });
    let panel = await page.look("admin-auth");
    assert.deepEqual([panel.hidden, panel.classes], [false, "admin-auth"]);
    assert.equal(await page.text("#admin-auth-title"), "管理员认证请求");
    // No intent is polled while the login runs.
    const polls = (await page.calls("take_admin_login_intent")).length;
    await page.tick(3000);
    assert.equal((await page.calls("take_admin_login_intent")).length, polls);
    assert.equal((await page.calls("take_gitlab_web_intent")).length, 1);
    await page.release("login_admin_touch_id", { value: { message: "已登录管理控制台" } });
    panel = await page.look("admin-auth");
    assert.equal(panel.classes, "admin-auth success");
    assert.equal(await page.text("#admin-auth-title"), "Touch ID 验证成功");
    assert.equal(await page.text("#admin-auth-detail"), "已登录管理控制台");
    await shot(page, "06-admin-login");
    // Then the GitLab web intent of the same poll.
    await page.until(() => window.__bridge.held.some((h) => h.command === "complete_gitlab_web_intent"));
    assert.deepEqual((await page.calls("complete_gitlab_web_intent"))[0].args, { intent: "web-intent-1" });
    assert.equal(await page.text("#notice"), "正在为当前浏览器签发 GitLab 网页访问票据…");
    await page.release("complete_gitlab_web_intent", { value: status({ active: true }) });
    assert.equal(await page.text("#gitlab-status-title"), "GitLab 访问已开启");
    assert.equal((await page.look("notice")).hidden, true);
    await page.close();
  });

  test("a failed administrator login shows in the panel, not the notice", async () => {
    const page = await open(status(), { queue: { take_admin_login_intent: [{ value: "i" }],
      login_admin_touch_id: [{ error: "用户取消了 Touch ID 验证" }] } });
    await page.until(() => document.getElementById("admin-auth").classList.contains("error"));
    assert.equal(await page.text("#admin-auth-title"), "管理员认证未完成");
    assert.equal(await page.text("#admin-auth-detail"), "用户取消了 Touch ID 验证");
    assert.equal((await page.look("notice")).hidden, true);
    await page.close();
  });
});

describe("polling", () => {
  const count = async (page, command) => (await page.calls(command)).length;

  test("status every 5 s, intents every 750 ms, update status every 5 s, no live traffic while the proxy is off", async () => {
    const page = await open(status());
    await page.clearCalls();
    for (let i = 0; i < 20; i += 1) await page.tick(500);
    assert.equal(await count(page, "get_status"), 2);
    assert.equal(await count(page, "take_admin_login_intent"), 13);
    assert.equal(await count(page, "take_gitlab_web_intent"), 13);
    assert.equal(await count(page, "get_app_update_status"), 2);
    assert.equal(await count(page, "proxy_live_stats"), 0);
    const times = (await page.calls("get_status")).map((c) => c.at);
    assert.equal(times[1] - times[0], 5000);
    await page.close();
  });

  test("live traffic once a second, doubled, never two calls at a time", async () => {
    const page = await open(status({ proxyActive: true }));
    await page.setDefault("proxy_live_stats", { value: { uploadBytesPerSecond: 1000, downloadBytesPerSecond: 3000 } });
    await page.clearCalls();
    await page.tick(1000);
    assert.equal(await count(page, "proxy_live_stats"), 1);
    assert.equal(await page.text("#proxy-live-speed"), "7.81 KB/s");
    await page.queue("proxy_live_stats", { hold: true });
    await page.tick(1000);
    await page.tick(1000);
    await page.tick(1000);
    assert.equal(await count(page, "proxy_live_stats"), 2);
    await page.release("proxy_live_stats", { value: { uploadBytesPerSecond: 512, downloadBytesPerSecond: 0 } });
    assert.equal(await page.text("#proxy-live-speed"), "1.00 KB/s");
    await page.tick(1000);
    assert.equal(await count(page, "proxy_live_stats"), 3);
    await page.close();
  });

  test("the 5-s refresh pauses while an operation runs and never overlaps itself", async () => {
    const page = await open(status());
    await page.queue("start_access", { hold: true });
    await page.page.click("#gitlab-action");
    await page.clearCalls();
    await page.tick(5000);
    await page.tick(5000);
    assert.equal(await count(page, "get_status"), 0);
    await page.release("start_access", { value: status({ active: true }) });
    await page.queue("get_status", { hold: true });
    await page.tick(5000);
    await page.tick(5000);
    assert.equal(await count(page, "get_status"), 1);
    await page.release("get_status", { value: status() });
    await page.tick(5000);
    assert.equal(await count(page, "get_status"), 2);
    await page.close();
  });

  test("update checks 30 s after load and then every 6 h", async () => {
    const page = await open(status());
    await page.setDefault("check_for_update", { value: { available: true, version: "0.4.0" } });
    await page.tick(29_000);
    assert.equal(await count(page, "refresh_app_update"), 0);
    await page.tick(1000);
    assert.equal(await count(page, "refresh_app_update"), 1);
    assert.equal(await count(page, "check_for_update"), 1);
    assert.equal(await page.text("#update-action"), "发现更新，点击安装");
    await page.page.clock.fastForward(21_600_000 - 30_000 - 1000);
    await page.settle();
    assert.equal(await count(page, "refresh_app_update"), 1);
    await page.tick(1000);
    assert.equal(await count(page, "refresh_app_update"), 2);
    await page.close();
  });
});

describe("update dialog", () => {
  const isOpen = (page) => page.page.evaluate(() => document.getElementById("app-update-dialog").open);
  const mandatory = (revision = "d".repeat(64)) => appUpdate({ revision, available: true, mandatory: true,
    latestVersion: "0.4.0-dudiz0040", minimumVersion: "0.4.0-dudiz0040", message: "此版本修复了代理的安全问题" });

  test("a mandatory update: cannot be dismissed, brings the window forward once per key", async () => {
    const page = await open(status({ appUpdate: mandatory() }));
    await page.settle();
    assert.equal(await isOpen(page), true);
    assert.equal(await page.text("#app-update-title"), "需要升级 Vuduzi Rez");
    assert.equal((await page.look("app-update-later")).hidden, true);
    assert.equal((await page.look("app-update-quit")).hidden, false);
    const detail = await page.text("#app-update-detail");
    assert.equal(detail, [`当前版本：${appUpdate().currentVersion}`, "最新版本：0.4.0-dudiz0040", "最低版本：0.4.0-dudiz0040",
      "此版本修复了代理的安全问题", "流量代理：已关闭；GitLab：已关闭",
      "升级前不能新建业务连接；已连接的代理保留用于下载。可升级、查看状态、停止连接或退出。"].join("\n"));
    await shot(page, "05-mandatory-update");
    for (let press = 0; press < 3; press += 1) {
      await page.page.keyboard.press("Escape");
      assert.equal(await isOpen(page), true, `Escape ${press + 1}`);
    }
    assert.equal((await page.calls("present_app_update")).length, 1);
    await page.page.evaluate(() => document.getElementById("app-update-dialog").close());
    await page.tick(5000);
    assert.equal(await isOpen(page), true);
    assert.equal((await page.calls("present_app_update")).length, 1);
    await page.page.click("#app-update-quit");
    await page.settle();
    assert.equal((await page.calls("quit_app")).length, 1);
    await page.close();
  });

  test("an optional reminder opens once per revision; an update that went away closes it", async () => {
    const optional = (revision) => appUpdate({ revision, available: true, remind: true, latestVersion: "0.3.1-dudiz0035",
      requiredAfter: 1_900_000_000 });
    const page = await open(status({ appUpdate: optional("e".repeat(64)) }));
    await page.settle();
    assert.equal(await isOpen(page), true);
    assert.equal(await page.text("#app-update-title"), "发现 Vuduzi Rez 新版本");
    assert.match(await page.text("#app-update-detail"), /\n升级期限：.+/);
    await page.page.click("#app-update-later");
    assert.equal(await isOpen(page), false);
    await page.tick(5000);
    assert.equal(await isOpen(page), false);
    await page.setDefault("get_app_update_status", { value: optional("f".repeat(64)) });
    await page.tick(5000);
    assert.equal(await isOpen(page), true);
    await page.setDefault("get_app_update_status", { value: appUpdate() });
    await page.tick(5000);
    assert.equal(await isOpen(page), false);
    assert.equal((await page.calls("present_app_update")).length, 0);
    await page.close();
  });

  test("install with a mandatory update and no package offered", async () => {
    const page = await open(status({ appUpdate: mandatory() }));
    await page.settle();
    await page.page.click("#app-update-install");
    await page.settle();
    assert.equal(await page.text("#notice"), "更新源暂未提供可安装包，请使用官方下载页");
    assert.equal(await page.text("#app-update-result"),
      "Error: 更新源暂未提供可安装包，请使用官方下载页。可以重试，或打开官方下载页手动安装。");
    assert.equal((await page.calls("install_update")).length, 0);
    assert.equal((await page.look("app-update-install")).disabled, false);
    await page.close();
  });

  test("install while a user check runs calls nothing", async () => {
    const page = await open(status({ appUpdate: mandatory() }));
    await page.queue("check_for_update", { hold: true });
    await page.page.locator("#update-action").dispatchEvent("click");
    await page.settle();
    assert.equal((await page.look("update-action")).text, "正在检查更新…");
    await page.page.click("#app-update-install");
    await page.settle();
    assert.equal(await page.text("#app-update-result"),
      "Error: 已有更新操作正在执行，请稍后重试。可以重试，或打开官方下载页手动安装。");
    assert.equal((await page.calls("check_for_update")).length, 1);
    await page.close();
  });

  test("install from the dialog finds a package and installs without asking", async () => {
    const page = await open(status({ appUpdate: mandatory() }));
    await page.setDefault("check_for_update", { value: { available: true, version: "0.4.0" } });
    await page.queue("install_update", { hold: true });
    await page.page.click("#app-update-install");
    await page.until(() => window.__bridge.held.some((h) => h.command === "install_update"));
    assert.equal(await page.text("#app-update-result"), "正在检查、下载并安装签名更新，请完成可能出现的系统授权。");
    assert.equal((await page.look("app-update-download")).disabled, true);
    await page.release("install_update", { error: "签名校验失败" });
    assert.equal(await page.text("#app-update-result"), "签名校验失败。可以重试，或打开官方下载页手动安装。");
    assert.equal(await page.text("#notice"), "签名校验失败");
    await page.close();
  });

  test("footer check: latest, declined, accepted", async () => {
    const page = await open(status({ message: "正在使用本地配置自动启动流量代理。" }));
    await page.page.click("#update-action");
    await page.settle();
    assert.equal(await page.text("#notice"), "当前已经是最新版本。");
    assert.equal(await page.text("#update-action"), "检查更新");

    await page.setDefault("check_for_update", { value: { available: true, version: "0.4.0" } });
    const answers = ["dismiss", "accept"];
    const questions = [];
    page.page.on("dialog", (dialog) => { questions.push(dialog.message()); dialog[answers.shift()](); });
    await page.page.click("#update-action");
    await page.settle();
    assert.equal((await page.calls("install_update")).length, 0);
    assert.equal(await page.text("#notice"), "正在使用本地配置自动启动流量代理。");
    await page.queue("install_update", { hold: true });
    await page.page.click("#update-action");
    await page.until(() => window.__bridge.held.some((h) => h.command === "install_update"));
    assert.deepEqual(questions, Array(2).fill("发现已签名版本 0.4.0，现在下载并安装吗？"));
    assert.equal((await page.look("update-action")).busy, "true");
    await page.close();
  });

  test("stop from the dialog: both stops, a refresh, then the first failure", async () => {
    const page = await open(status({ appUpdate: mandatory(), active: true, proxyActive: true }));
    await page.queue("stop_proxy", { error: "代理停止失败" });
    await page.queue("stop_access", { value: status() });
    await page.clearCalls();
    await page.page.click("#app-update-stop");
    await page.settle();
    const commands = await page.commands();
    assert.deepEqual(commands.filter((c) => ["stop_proxy", "stop_access", "get_status"].includes(c)),
      ["stop_proxy", "stop_access", "get_status"]);
    assert.equal(await page.text("#app-update-result"), "代理停止失败。可以重试，或打开官方下载页手动安装。");
    await page.page.click("#app-update-download");
    await page.settle();
    assert.equal((await page.calls("open_update_download")).length, 1);
    await page.close();
  });
});

describe("screenshots", { skip: !screenshots }, () => {
  test("main states", async () => {
    const page = await open(unenrolled({ enrollmentCode: "K7Q-42X", enrollmentStatus: "pending", enrollmentCancellable: true }));
    await shot(page, "02-waiting-for-approval");
    await show(page, status({ active: true, gitActive: true, proxyActive: true, launchAtLogin: true, proxyAutoConnect: true,
      deviceName: "dev-laptop", proxyUsage: usage({ monthBytes: 3_456_789_012, todayBytes: 123_456_789, bytesPerSecond: 1_843_200 }),
      runtimeUpdate: { state: "idle", deployment: { phase: "current" } } }));
    await shot(page, "03-connected");
    await page.setDefault("get_status", { value: status({ networkMode: "office", canGit: false }) });
    await page.queue("start_proxy", { error: "流量代理启动失败：sing-box check failed: unknown outbound" });
    await page.tick(5000);
    await page.page.click("#proxy-action");
    await page.settle();
    await shot(page, "04-office-network-error");
    await page.close();
  });
});
