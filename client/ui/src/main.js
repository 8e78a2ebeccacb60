// The whole user interface of kestrelvane-access. It reaches the native side only through `invoke`.
//
// Command bridge: the shell gives the page this object before its script runs (the WebKit script
// message handler "kv" behind it lives in a script world of the shell's own, out of the page's reach).
//   window.webkit.messageHandlers.kv.postMessage({ command: "get_status", args: { forcePermissions: false } })
// `command` is the IPC command name, `args` an object of its arguments ({} when it takes none). The
// returned promise resolves with the result's JSON text (a string; no reply at all stands for null)
// and rejects with the native error text. Tests install a stand-in handler of the same shape.

const BRIDGE_HANDLER = "kv";

async function invoke(command, args = {}) {
  const handler = window.webkit?.messageHandlers?.[BRIDGE_HANDLER];
  if (!handler) throw new Error("command bridge unavailable");
  let reply;
  try {
    reply = await handler.postMessage({ command, args });
  } catch (failure) {
    // Native failures travel as plain text, so they can be told apart from the page's own Errors.
    throw failure instanceof Error ? failure.message : String(failure);
  }
  if (reply === undefined || reply === null) return null;
  return typeof reply === "string" ? JSON.parse(reply) : reply;
}

const $ = (id) => document.getElementById(id);

const el = {
  version: $("version"),
  launchAtLogin: $("launch-at-login"),
  proxyAutoConnect: $("proxy-auto-connect"),
  gitlabDot: $("gitlab-status-dot"),
  gitlabTitle: $("gitlab-status-title"),
  gitlabDetail: $("gitlab-status-detail"),
  gitlabAction: $("gitlab-action"),
  proxyDot: $("proxy-status-dot"),
  proxyTitle: $("proxy-status-title"),
  proxyDetail: $("proxy-status-detail"),
  monthUsage: $("proxy-month-usage"),
  todayUsage: $("proxy-today-usage"),
  liveSpeed: $("proxy-live-speed"),
  proxyAction: $("proxy-action"),
  permissionCard: $("permission-card"),
  permissionTitle: $("permission-title"),
  permissionDetail: $("permission-detail"),
  permissionCode: $("permission-code"),
  enrollmentAction: $("enrollment-action"),
  cancelEnrollmentAction: $("cancel-enrollment-action"),
  revokeRegistrationAction: $("revoke-registration-action"),
  deviceName: $("device-name"),
  networkMode: $("network-mode"),
  notice: $("notice"),
  adminAuth: $("admin-auth"),
  adminAuthTitle: $("admin-auth-title"),
  adminAuthDetail: $("admin-auth-detail"),
  updateAction: $("update-action"),
  refreshAction: $("refresh-action"),
};

// Everything the page knows lives here; nothing is persisted.
const page = {
  currentStatus: null,
  errorText: null,
  progressText: null,
  infoText: null,
  gitlabBusy: false,
  proxyBusy: false,
  enrollmentBusy: false,
  launchBusy: false,
  autoConnectBusy: false,
  updateBusy: false,
  gitlabWebBusy: false,
  proxyEpoch: 0,
  statusLoading: false,
  forcedRefreshQueued: false,
  adminBusy: false,
  claimedCode: null,
  liveStatsLoading: false,
  updateFound: false,
  updateStatusLoading: false,
};

const present = (value) => value !== null && value !== undefined && value !== "";

function formatBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || !(n > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  // The whole part of log base 1024, found by comparison so no rounding can move a boundary.
  let index = 0;
  while (index < units.length - 1 && n >= 1024 ** (index + 1)) index += 1;
  const value = n / 1024 ** index;
  const decimals = value >= 100 || index === 0 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(decimals)} ${units[index]}`;
}

function networkLabel(mode) {
  return mode === "office" ? "办公室内网" : "外部网络";
}

function connectionSummary(status) {
  return `流量代理：${status.proxyActive ? "已连接" : "已关闭"}；GitLab：${
    status.active || status.gitActive ? "已连接" : "已关闭"}`;
}

const setText = (node, text) => { node.textContent = text ?? ""; };
const markBusy = (node, busy) => node.setAttribute("aria-busy", busy ? "true" : "false");

function deploymentPhrase(runtimeUpdate) {
  const deployment = runtimeUpdate?.deployment;
  if (deployment && present(deployment.phase)) {
    switch (deployment.phase) {
      case "pending": return "正在后台准备更新";
      case "downloading": return "正在后台下载组件与配置";
      case "checking": return "正在检查更新兼容性";
      case "prepared":
        return deployment.activation === "next-start"
          ? "更新已就绪，将在下次开启代理时应用" : "更新检查通过，正在准备自动应用";
      case "validating": return "正在验证新版本运行状态";
      case "applying": return "正在应用更新，代理可能短暂重连";
      case "ready": return "组件与配置已就绪，开启代理即可使用";
      case "current": return "组件与配置已同步";
      case "deferred": return "更新暂未就绪，保留当前版本并后台重试";
      case "failed": return "更新失败，保留当前版本";
      case "rolledBack": return "更新未通过验证，已恢复原版本";
      default: return null;
    }
  }
  if (runtimeUpdate?.state === "ready") return "组件更新已准备好，下次开启代理时生效";
  if (runtimeUpdate?.state === "rolledBack") return "组件更新未通过启动验证，已恢复原版本";
  return null;
}

function renderNotice(status) {
  const text = [page.errorText, page.progressText, page.infoText, status?.message].find(present);
  setText(el.notice, text ?? "");
  el.notice.hidden = text === undefined;
  el.notice.classList.toggle("error", page.errorText !== null);
}

function renderDeviceCard(status) {
  el.permissionCard.classList.toggle("approved", status.enrolled === true);
  el.permissionCode.hidden = true;
  el.enrollmentAction.disabled = page.enrollmentBusy;
  el.enrollmentAction.hidden = status.enrolled === true;
  el.cancelEnrollmentAction.hidden = !(!status.enrolled && status.enrollmentCancellable);
  el.cancelEnrollmentAction.disabled = page.enrollmentBusy;
  el.revokeRegistrationAction.hidden = !status.enrolled;
  el.revokeRegistrationAction.disabled = page.enrollmentBusy || status.isAdmin === true;
  if (status.isAdmin) el.revokeRegistrationAction.title = "管理员设备不能注销自身权限";
  else el.revokeRegistrationAction.removeAttribute("title");
}

function renderNotEnrolled(status) {
  el.gitlabDot.classList.add("warn");
  el.proxyDot.classList.add("warn");
  setText(el.gitlabTitle, "需要设备访问权限");
  setText(el.gitlabDetail, "完成设备登记后才能访问 GitLab");
  setText(el.proxyTitle, "需要设备访问权限");
  setText(el.proxyDetail, "完成设备登记后才能申请签名代理会话");
  setText(el.gitlabAction, page.gitlabBusy ? "正在处理…" : "尚未授权");
  setText(el.proxyAction, page.proxyBusy ? "正在处理…" : "尚未授权");
  el.gitlabAction.disabled = true;
  el.proxyAction.disabled = true;

  const busy = page.enrollmentBusy;
  let title, detail, action;
  if (status.enrollmentStatus === "approved") {
    title = "申请已批准";
    detail = page.errorText !== null
      ? "自动登记未完成，请按提示处理后重试；不需要管理员重新批准" : "正在自动领取并绑定设备访问凭证";
    action = busy ? "正在完成登记…" : page.errorText !== null ? "重试完成登记" : "完成设备登记";
  } else if (status.enrollmentStatus === "expired" || status.enrollmentStatus === "cancelled") {
    title = "设备申请已失效";
    detail = "生成新的验证码后请重新交给管理员审批";
    action = busy ? "正在提交申请…" : "重新申请访问权限";
  } else if (present(status.enrollmentCode)) {
    title = "等待管理员审批";
    detail = "将验证码发送给管理员；客户端会自动检测审批结果";
    action = busy ? "正在刷新审批状态…" : "刷新审批状态";
    setText(el.permissionCode, status.enrollmentCode);
    el.permissionCode.hidden = false;
  } else {
    title = "申请设备访问权限";
    detail = "生成一次性验证码，由管理员绑定当前设备与用户";
    action = busy ? "正在提交申请…" : "申请访问权限";
  }
  setText(el.permissionTitle, title);
  setText(el.permissionDetail, detail);
  setText(el.enrollmentAction, action);
}

function renderGitlab(status) {
  const gitAllowed = status.gitSupported === true && status.canGit === true;
  const anyAccess = gitAllowed || status.canGitlabWeb === true;
  const office = status.networkMode === "office";
  const gitPhrase = !status.gitSupported ? "当前系统暂不支持 Git 拉取/推送"
    : !status.canGit ? "Git 拉取/推送未授权"
      : status.gitActive ? "Git 拉取/推送已开启" : "Git 拉取/推送将在访问时自动开启";
  const web = (authorised) => (status.canGitlabWeb ? authorised : "网页未授权");

  let dot, title, detail;
  if (!anyAccess) {
    [dot, title, detail] = ["warn", "GitLab 访问未授权", "需要管理员启用网页访问或 Git 拉取/推送权限"];
  } else if (office) {
    dot = status.active ? "ok" : "idle";
    title = status.active ? "内网 GitLab 已连接" : "正在连接办公室内网";
    const git = gitAllowed && status.gitActive ? "Git 拉取/推送使用内网链路"
      : gitAllowed ? "正在建立内网 Git 链路" : "Git 拉取/推送未授权";
    detail = `${web("网页访问自动启用")} · ${git}`;
  } else if (status.active) {
    [dot, title, detail] = ["ok", "GitLab 访问已开启", `${web("网页访问已开启")} · ${gitPhrase}`];
  } else if (gitAllowed) {
    [dot, title, detail] = ["idle", "外网 Git 未开启", `${web("网页访问已授权，当前未开启")} · 点击后开启 Git 拉取/推送`];
  } else {
    [dot, title, detail] = ["idle", "GitLab 访问未开启", "网页访问已授权，点击后开启"];
  }
  el.gitlabDot.classList.add(dot);
  setText(el.gitlabTitle, title);
  setText(el.gitlabDetail, detail);

  if (office && anyAccess) {
    setText(el.gitlabAction, "内网自动连接");
    el.gitlabAction.disabled = true;
  } else {
    const label = page.gitlabBusy
      ? (status.active ? "正在关闭外网Git…" : "正在开启外网Git…")
      : (status.active ? "关闭外网Git" : "开启外网Git");
    setText(el.gitlabAction, label);
    el.gitlabAction.disabled = page.gitlabBusy || !anyAccess;
    el.gitlabAction.classList.toggle("danger", status.active === true);
  }
}

function renderProxy(status) {
  let dot, title, detail;
  if (!status.canProxy && !status.proxyActive) {
    [dot, title, detail] = ["warn", "流量代理未授权", "需要管理员为当前设备启用流量代理权限"];
    setText(el.proxyAction, "未授权");
    el.proxyAction.disabled = true;
  } else if (status.proxyActive) {
    dot = status.proxyRecovering ? "warn" : "ok";
    title = status.proxyRecovering ? "流量代理正在恢复" : "流量代理已开启";
    detail = status.proxyRecovering ? "正在等待网络或更新连接授权，将自动重试" : "代理规则已生效";
    setText(el.proxyAction, page.proxyBusy ? "正在关闭流量代理…" : "关闭流量代理");
    el.proxyAction.disabled = page.proxyBusy;
    el.proxyAction.classList.add("danger");
  } else {
    [dot, title, detail] = ["idle", "流量代理未开启", "开启后将按预设规则自动选择直连或代理"];
    setText(el.proxyAction, page.proxyBusy ? "正在开启流量代理…" : "开启流量代理");
    el.proxyAction.disabled = page.proxyBusy;
  }
  const phrase = deploymentPhrase(status.runtimeUpdate);
  el.proxyDot.classList.add(dot);
  setText(el.proxyTitle, title);
  setText(el.proxyDetail, phrase ? `${detail}；${phrase}` : detail);
}

function render(status) {
  page.currentStatus = status;
  updateDialog.update(status.appUpdate, connectionSummary(status));

  markBusy(el.gitlabAction, page.gitlabBusy);
  markBusy(el.proxyAction, page.proxyBusy);
  markBusy(el.enrollmentAction, page.enrollmentBusy);
  markBusy(el.cancelEnrollmentAction, page.enrollmentBusy);
  markBusy(el.updateAction, page.updateBusy);
  markBusy(el.launchAtLogin, page.launchBusy);
  markBusy(el.proxyAutoConnect, page.autoConnectBusy);
  el.gitlabAction.hidden = false;

  el.launchAtLogin.checked = status.launchAtLogin === true;
  el.launchAtLogin.disabled = page.launchBusy;
  el.proxyAutoConnect.checked = status.proxyAutoConnect === true;
  el.proxyAutoConnect.disabled = page.autoConnectBusy;

  el.gitlabAction.classList.remove("danger");
  el.proxyAction.classList.remove("danger");

  setText(el.version, status.appVersion);
  setText(el.deviceName, status.deviceName);
  setText(el.networkMode, networkLabel(status.networkMode));

  if (status.enrolled) {
    const usage = status.proxyUsage ?? {};
    setText(el.monthUsage, formatBytes(usage.monthBytes));
    setText(el.todayUsage, formatBytes(usage.todayBytes));
    setText(el.liveSpeed, `${formatBytes(usage.bytesPerSecond)}/s`);
  } else {
    for (const figure of [el.monthUsage, el.todayUsage, el.liveSpeed]) setText(figure, "—");
  }

  el.gitlabDot.className = "status-dot";
  el.proxyDot.className = "status-dot";
  renderNotice(status);
  renderDeviceCard(status);

  if (!status.enrolled) {
    renderNotEnrolled(status);
    return;
  }
  setText(el.permissionTitle, "设备权限已生效");
  setText(el.permissionDetail, "");
  setText(el.enrollmentAction, "已完成登记");
  el.enrollmentAction.disabled = true;

  renderGitlab(status);
  renderProxy(status);

  if (status.appUpdate?.mandatory === true) {
    if (!status.active && !status.gitActive) el.gitlabAction.disabled = true;
    if (!status.proxyActive) el.proxyAction.disabled = true;
  }
}

function renderCurrent() {
  if (page.currentStatus) render(page.currentStatus);
}

// The text of a failure: native failures arrive as their error text, the page's own as Errors.
const failureText = (failure) => (failure instanceof Error ? failure.message : String(failure));

function showError(failure) {
  const text = failureText(failure);
  page.errorText = text;
  setText(el.notice, text);
  el.notice.hidden = false;
  el.notice.classList.add("error");
  if (text.includes("升级 Vuduzi Rez")) {
    invoke("refresh_app_update").then((appUpdate) => {
      if (!page.currentStatus) return;
      page.currentStatus.appUpdate = appUpdate;
      render(page.currentStatus);
    }, () => {});
  }
}

function setRefreshButtonBusy(busy) {
  el.refreshAction.disabled = busy;
  markBusy(el.refreshAction, busy);
  setText(el.refreshAction, busy ? "正在刷新状态…" : "刷新状态");
}

async function refreshStatus(forced) {
  if (page.statusLoading) {
    if (forced) {
      page.forcedRefreshQueued = true;
      page.errorText = null;
      page.infoText = null;
      page.progressText = "正在等待当前检查完成，随后强制刷新授权状态…";
      setRefreshButtonBusy(true);
      renderCurrent();
    }
    return;
  }
  page.statusLoading = true;
  if (forced) {
    page.errorText = null;
    page.infoText = null;
    setRefreshButtonBusy(true);
    page.progressText = "正在刷新网络环境、设备权限和连接状态…";
    renderCurrent();
  }
  if (!page.currentStatus) {
    for (const button of [el.gitlabAction, el.proxyAction, el.enrollmentAction]) button.disabled = true;
  }
  const epoch = page.proxyEpoch;
  try {
    const status = await invoke("get_status", { forcePermissions: forced });
    if (epoch === page.proxyEpoch && !page.proxyBusy) {
      page.errorText = null;
      render(status);
      if (!status.enrolled && status.enrollmentStatus === "approved"
          && present(status.enrollmentCode) && status.enrollmentCode !== page.claimedCode) {
        page.claimedCode = status.enrollmentCode;
        claimApprovedEnrollment();
      }
    }
  } catch (failure) {
    showError(failure);
  } finally {
    page.statusLoading = false;
    if (forced) {
      page.progressText = null;
      setRefreshButtonBusy(false);
    }
    renderCurrent();
    if (page.forcedRefreshQueued) {
      page.forcedRefreshQueued = false;
      refreshStatus(true);
    }
  }
}

// One control operation: busy cycle, progress text, the command, and the status it returns.
async function runOperation(flag, progress, call, onSuccess) {
  page[flag] = true;
  page.errorText = null;
  page.infoText = null;
  page.progressText = progress;
  renderCurrent();
  try {
    const status = await call();
    if (status !== undefined) {
      page.currentStatus = status;
      page.errorText = null;
      onSuccess?.(status);
    }
  } catch (failure) {
    showError(failure);
  } finally {
    page[flag] = false;
    page.progressText = null;
    renderCurrent();
  }
}

function onGitlabAction() {
  const status = page.currentStatus;
  if (!status || status.networkMode === "office" || page.gitlabBusy || !status.enrolled
      || !(status.canGit || status.canGitlabWeb)) return;
  const stopping = status.active === true;
  runOperation("gitlabBusy",
    stopping ? "正在关闭外网 Git…" : "正在建立外网 Git HTTPS 安全通路…",
    () => invoke(stopping ? "stop_access" : "start_access"));
}

function onProxyAction() {
  page.proxyEpoch += 1;
  const status = page.currentStatus;
  if (!status || page.proxyBusy) return;
  const stopping = status.proxyActive === true;
  runOperation("proxyBusy",
    stopping ? "正在关闭流量代理…" : "正在启动流量代理并应用分流策略…",
    async () => (status.enrolled ? invoke(stopping ? "stop_proxy" : "start_proxy") : undefined),
    (fresh) => render(fresh));
}

async function claimApprovedEnrollment() {
  const status = page.currentStatus;
  if (!status || status.enrolled || page.enrollmentBusy) return;
  page.enrollmentBusy = true;
  page.progressText = "申请已批准，正在领取并保存设备证书…";
  render(status);
  try {
    page.currentStatus = await invoke("complete_enrollment");
    page.errorText = null;
  } catch (failure) {
    showError(failure);
  } finally {
    page.enrollmentBusy = false;
    page.progressText = null;
    renderCurrent();
  }
}

function onEnrollmentAction() {
  const status = page.currentStatus;
  if (!status || status.enrolled || page.enrollmentBusy) return;
  const waiting = present(status.enrollmentCode);
  runOperation("enrollmentBusy",
    waiting ? "正在刷新管理员审批状态…" : "正在生成设备密钥并提交访问申请…",
    async () => {
      if (status.enrollmentStatus === "approved") {
        page.enrollmentBusy = false;
        await claimApprovedEnrollment();
        return undefined;
      }
      if (status.enrollmentStatus === "expired" || status.enrollmentStatus === "cancelled" || !waiting) {
        return invoke("begin_enrollment");
      }
      return invoke("get_status", { forcePermissions: true });
    },
    (fresh) => render(fresh));
}

function onCancelEnrollment() {
  const status = page.currentStatus;
  if (!status || !status.enrollmentCancellable || page.enrollmentBusy) return;
  if (!window.confirm("取消这次设备权限申请吗？已经发给管理员的验证码将立即失效。")) return;
  runOperation("enrollmentBusy", "正在取消申请并安全清理未完成的本机密钥…",
    () => invoke("cancel_enrollment"), () => { page.claimedCode = null; });
}

function onRevokeRegistration() {
  const status = page.currentStatus;
  if (!status || !status.enrolled || status.isAdmin || page.enrollmentBusy) return;
  if (!window.confirm("注销当前设备的全部访问权限吗？GitLab、外网 Git、流量代理和本机设备凭据将立即失效。")) return;
  runOperation("enrollmentBusy", "正在注销设备权限并清理本机登记信息…",
    () => invoke("revoke_registration"), () => { page.claimedCode = null; });
}

async function onStartupSetting(box, flag, command, onText, offText) {
  if (!page.currentStatus || page[flag]) return;
  const enabled = box.checked;
  page[flag] = true;
  page.errorText = null;
  page.infoText = null;
  render(page.currentStatus);
  box.checked = enabled;
  try {
    page.currentStatus = await invoke(command, { enabled });
    page.infoText = enabled ? onText : offText;
  } catch (failure) {
    showError(failure);
  } finally {
    page[flag] = false;
    renderCurrent();
  }
}

// The pending intent of a deep link, or null; a failure to take one is tried again next tick.
async function takeIntent(command) {
  try {
    const intent = await invoke(command);
    return present(intent) ? intent : null;
  } catch {
    return null;
  }
}

async function pollAdminIntent() {
  if (page.adminBusy) return;
  const intent = await takeIntent("take_admin_login_intent");
  if (intent === null) return;
  page.adminBusy = true;
  el.adminAuth.hidden = false;
  el.adminAuth.classList.remove("success", "error");
  setText(el.adminAuthTitle, "管理员认证请求");
  setText(el.adminAuthDetail, "请在系统窗口中验证 Touch ID");
  try {
    const result = await invoke("login_admin_touch_id", { intent });
    el.adminAuth.classList.add("success");
    setText(el.adminAuthTitle, "Touch ID 验证成功");
    setText(el.adminAuthDetail, result?.message);
  } catch (failure) {
    el.adminAuth.classList.add("error");
    setText(el.adminAuthTitle, "管理员认证未完成");
    setText(el.adminAuthDetail, failureText(failure));
  } finally {
    page.adminBusy = false;
  }
}

async function pollIntents() {
  await pollAdminIntent();
  if (page.gitlabWebBusy) return;
  const intent = await takeIntent("take_gitlab_web_intent");
  if (intent === null) return;
  page.gitlabWebBusy = true;
  page.errorText = null;
  page.infoText = null;
  page.progressText = "正在为当前浏览器签发 GitLab 网页访问票据…";
  renderCurrent();
  try {
    page.currentStatus = await invoke("complete_gitlab_web_intent", { intent });
  } catch (failure) {
    showError(failure);
  } finally {
    page.gitlabWebBusy = false;
    page.progressText = null;
    renderCurrent();
  }
}

async function sampleLiveTraffic() {
  page.liveStatsLoading = true;
  try {
    const stats = await invoke("proxy_live_stats");
    const status = page.currentStatus;
    if (status?.proxyActive) {
      // Shown at twice the sampled rates, as the status record shows them, so a redraw does not jump.
      const upload = 2 * Number(stats?.uploadBytesPerSecond ?? 0);
      const download = 2 * Number(stats?.downloadBytesPerSecond ?? 0);
      const usage = status.proxyUsage ?? (status.proxyUsage = {});
      usage.bytesPerSecond = upload + download;
      usage.uploadBytesPerSecond = upload;
      usage.downloadBytesPerSecond = download;
      setText(el.liveSpeed, `${formatBytes(upload + download)}/s`);
    }
  } catch {
    // The next tick tries again.
  } finally {
    page.liveStatsLoading = false;
  }
}

class UpdateDialog {
  constructor(actions) {
    this.dialog = $("app-update-dialog");
    this.title = $("app-update-title");
    this.detail = $("app-update-detail");
    this.result = $("app-update-result");
    this.install = $("app-update-install");
    this.download = $("app-update-download");
    this.later = $("app-update-later");
    this.quit = $("app-update-quit");
    this.stop = $("app-update-stop");
    this.reminded = new Set();
    this.status = null;
    this.busy = false;
    this.mandatoryKey = null;
    this.present = actions.present;

    const locked = () => this.status?.mandatory === true || this.busy;
    this.dialog.addEventListener("cancel", (event) => { if (locked()) event.preventDefault(); });
    // Without a recent user activation a browser may refuse to cancel the close request, so the
    // Escape key itself is stopped as well.
    this.dialog.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && locked()) event.preventDefault();
    });
    this.later.addEventListener("click", () => { if (!locked()) this.dialog.close(); });
    this.install.addEventListener("click", () => this.run(actions.install, true));
    this.download.addEventListener("click", () => this.run(actions.download, false));
    this.stop.addEventListener("click", () => this.run(actions.stop, false));
    this.quit.addEventListener("click", () => this.run(actions.quit, false));
  }

  get buttons() {
    return [this.install, this.download, this.stop, this.later, this.quit];
  }

  update(status, extra = "") {
    if (!status) return;
    this.status = status;
    const key = `${status.revision}:${status.currentVersion}`;
    const mandatory = status.mandatory === true;
    setText(this.title, mandatory ? "需要升级 Vuduzi Rez" : "发现 Vuduzi Rez 新版本");

    const lines = [`当前版本：${status.currentVersion ?? ""}`,
      `最新版本：${present(status.latestVersion) ? status.latestVersion : "暂不可用"}`];
    if (present(status.minimumVersion)) lines.push(`最低版本：${status.minimumVersion}`);
    if (present(status.requiredAfter) && !mandatory) {
      lines.push(`升级期限：${new Date(Number(status.requiredAfter) * 1000).toLocaleString()}`);
    }
    if (present(status.message)) lines.push(status.message);
    if (present(extra)) lines.push(extra);
    if (present(status.error)) lines.push(status.error);
    if (mandatory) lines.push("升级前不能新建业务连接；已连接的代理保留用于下载。可升级、查看状态、停止连接或退出。");
    setText(this.detail, lines.join("\n"));

    this.later.hidden = mandatory;
    this.quit.hidden = !mandatory;

    if (!this.busy && status.available !== true && !mandatory) {
      if (this.dialog.open) this.dialog.close();
      return;
    }
    if (mandatory || (status.available === true && status.remind === true && !this.reminded.has(key))) {
      this.reminded.add(key);
      if (!this.dialog.open) {
        setText(this.result, "");
        this.dialog.showModal();
      }
      if (mandatory && this.mandatoryKey !== key) {
        this.mandatoryKey = key;
        Promise.resolve().then(() => this.present()).catch(() => {});
      }
    }
    if (!mandatory) this.mandatoryKey = null;
  }

  async run(action, installing) {
    if (this.busy) return;
    this.busy = true;
    for (const button of this.buttons) button.disabled = true;
    setText(this.result, installing ? "正在检查、下载并安装签名更新，请完成可能出现的系统授权。" : "");
    try {
      await action();
      // An install action ends without failing only when no signed package was offered.
      if (installing) setText(this.result, "当前已经是最新版本。");
    } catch (failure) {
      setText(this.result, `${String(failure)}。可以重试，或打开官方下载页手动安装。`);
    } finally {
      this.busy = false;
      for (const button of this.buttons) button.disabled = false;
    }
  }
}

function setUpdateButton(busy) {
  el.updateAction.disabled = busy;
  markBusy(el.updateAction, busy);
  setText(el.updateAction, busy ? "正在检查更新…" : page.updateFound ? "发现更新，点击安装" : "检查更新");
}

async function checkForUpdate(dialogMode) {
  if (page.updateBusy) {
    if (dialogMode) throw new Error("已有更新操作正在执行，请稍后重试");
    return;
  }
  page.updateBusy = true;
  page.errorText = null;
  page.infoText = null;
  setUpdateButton(true);
  page.progressText = "正在检查已签名的正式版本…";
  renderCurrent();
  try {
    const answer = await invoke("check_for_update");
    if (answer?.available !== true) {
      page.infoText = "当前已经是最新版本。";
      if (dialogMode && page.currentStatus?.appUpdate?.mandatory === true) {
        throw new Error("更新源暂未提供可安装包，请使用官方下载页");
      }
      return;
    }
    if (!dialogMode && !window.confirm(`发现已签名版本 ${answer.version ?? ""}，现在下载并安装吗？`)) return;
    // A successful installation never answers: the native side restarts the application.
    await invoke("install_update");
  } catch (failure) {
    showError(failure);
    if (dialogMode) throw failure;
  } finally {
    page.updateBusy = false;
    page.progressText = null;
    setUpdateButton(false);
    renderCurrent();
  }
}

async function backgroundUpdateCheck() {
  if (page.updateBusy) return;
  try {
    const appUpdate = await invoke("refresh_app_update");
    if (page.currentStatus) {
      page.currentStatus.appUpdate = appUpdate;
      render(page.currentStatus);
    }
    const answer = await invoke("check_for_update");
    page.updateFound = answer?.available === true;
    if (!page.updateBusy) setText(el.updateAction, page.updateFound ? "发现更新，点击安装" : "检查更新");
  } catch {
    // Tried again at the next scheduled check.
  }
}

async function pollUpdateStatus() {
  if (page.updateStatusLoading) return;
  page.updateStatusLoading = true;
  try {
    const appUpdate = await invoke("get_app_update_status");
    if (page.currentStatus) page.currentStatus.appUpdate = appUpdate;
    updateDialog.update(appUpdate,
      page.currentStatus ? connectionSummary(page.currentStatus) : "正在读取连接状态");
  } catch {
    // Polled again in 5 s.
  } finally {
    page.updateStatusLoading = false;
  }
}

async function stopConnections() {
  const outcomes = await Promise.allSettled([invoke("stop_proxy"), invoke("stop_access")]);
  await refreshStatus(false);
  const failed = outcomes.find((outcome) => outcome.status === "rejected");
  if (failed) throw failed.reason;
}

// Start-up, in the order the native side expects its first calls.
invoke("maintenance_supported").catch(() => {});

const updateDialog = new UpdateDialog({
  install: () => checkForUpdate(true),
  download: () => invoke("open_update_download"),
  quit: () => invoke("quit_app"),
  present: () => invoke("present_app_update"),
  stop: stopConnections,
});

el.gitlabAction.addEventListener("click", onGitlabAction);
el.proxyAction.addEventListener("click", onProxyAction);
el.enrollmentAction.addEventListener("click", onEnrollmentAction);
el.cancelEnrollmentAction.addEventListener("click", onCancelEnrollment);
el.revokeRegistrationAction.addEventListener("click", onRevokeRegistration);
el.launchAtLogin.addEventListener("change", () => onStartupSetting(el.launchAtLogin, "launchBusy",
  "set_launch_at_login", "已开启开机自启。", "已关闭开机自启。"));
el.proxyAutoConnect.addEventListener("change", () => onStartupSetting(el.proxyAutoConnect,
  "autoConnectBusy", "set_proxy_auto_connect", "已开启自动代理。", "已关闭自动代理。"));
el.refreshAction.addEventListener("click", () => refreshStatus(true));
el.updateAction.addEventListener("click", () => checkForUpdate(false));

refreshStatus(false);
pollIntents();

setInterval(() => {
  const status = page.currentStatus;
  if (page.liveStatsLoading || !status || !status.enrolled || !status.proxyActive) return;
  sampleLiveTraffic();
}, 1000);
setInterval(() => {
  if (page.statusLoading || page.gitlabBusy || page.gitlabWebBusy || page.proxyBusy
      || page.enrollmentBusy || page.launchBusy || page.autoConnectBusy) return;
  refreshStatus(false);
}, 5000);
setInterval(() => {
  if (!page.adminBusy) pollIntents();
}, 750);

setTimeout(backgroundUpdateCheck, 30_000);
setInterval(backgroundUpdateCheck, 21_600_000);

pollUpdateStatus();
setInterval(pollUpdateStatus, 5000);
