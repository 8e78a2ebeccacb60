// The whole client end to end through its real window (test build, WebKitGTK under Xvfb, driven by
// WebKitWebDriver): the stand-in access service (signing proxy sessions), its Git node before a
// local Git server, the download server and the helper as root with the stand-in core
// (testing/whole-client). The page enrols (the service's administrator approves, the page
// claims), logs an administrator in (a deep link's intent, the key registered and the challenge
// signed by the real key tool, the console opened), starts Git access (git ls-remote through the
// forwarder reaches the Git server) and the proxy (active at the helper, live traffic from the
// core's counters, the service's usage figures following them), stops both and quits; then nothing
// of the run is left and the git configuration is the user's again. Each step the stand-ins saw
// must have been told (scripts/run prints them). Whatever happens, the test ends what it started
// within its limit.
// With --launcher the helper runs under its launcher, as the service job starts it: the proxy's
// session comes in the signed deployment the program follows, which the launcher proves before
// the worker stages it; then a newer runtime release is published, and the launcher installs it
// and the proxy comes back on the new worker (Git access, which does not depend on the launcher,
// is left to the first way).
//   private-network dbus-run-session -- xvfb-run -a node whole_client_test.mjs
//     --program <kestrelvane-access> --driver <WebKitWebDriver> --helper <kestrelvane-proxy-helper>
//     --core <fake-sing-box> --signer <proxy-session-signer> [--launcher]
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Driver, endWithin, runTest, sleep, until } from "./webdriver.mjs";
import { askHelper, control, git, homeEnv, processesOf, start, tryListen, userFiles } from "../../../testing/whole-client/stand-ins.mjs";

const { values: opts } = parseArgs({
  options: {
    program: { type: "string" }, driver: { type: "string" }, helper: { type: "string" }, core: { type: "string" },
    signer: { type: "string" }, launcher: { type: "boolean", default: false },
  },
});
if (process.getuid() !== 0) {
  // The helper secures root-owned directories: without root there is no whole client to run.
  console.log("SKIP: needs root: the helper runs as root");
  process.exit(77);
}
const dir = mkdtempSync(join(tmpdir(), "kv-whole-"));
const home = join(dir, "home");
mkdirSync(home, { mode: 0o700 });
// The user's own git configuration, which must be exactly this again at the end.
const userGitConfig = "[user]\n\tname = Newcomer\n\temail = newcomer@example.invalid\n[http]\n\tlowSpeedTime = 30\n";
writeFileSync(join(home, ".gitconfig"), userGitConfig);
const suppressions = fileURLToPath(new URL("toolkit-leaks.supp", import.meta.url));
const leakOptions = [process.env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(":");

// The desktop's opener: a stand-in on the search path that notes what it was asked to open.
const bin = join(dir, "bin");
const openedFile = join(dir, "opened");
mkdirSync(bin);
writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${openedFile}"\n`);
chmodSync(join(bin, "xdg-open"), 0o755);

let standIns;
const steps = [];
let driver;
let session;
// Ends the session, the driver (and with it the program), the stand-ins and the helper, then
// anything else still running with this run's folder; removes the folder. Runs on every way out.
async function cleanUp() {
  if (session) await Promise.race([session.close().catch(() => {}), sleep(5000)]);
  session = undefined;
  if (driver) await driver.stop();
  driver = undefined;
  if (standIns) await standIns.stop();
  standIns = undefined;
  for (const line of processesOf(dir)) {
    try { process.kill(Number(line.split(":")[0]), "SIGKILL"); } catch { /* gone */ }
  }
  rmSync(dir, { recursive: true, force: true });
}
const disarm = endWithin(215000, cleanUp);
await runTest(async () => {
  standIns = await start(join(dir, "run"), {
    helper: opts.helper, core: opts.core, signer: opts.signer, supervise: opts.launcher,
    onStep: (who, text) => { steps.push(`[${who}] ${text}`); console.log(`[${who}] ${text}`); },
  });
  const programEnv = { ...process.env, ...standIns.programEnv, ...homeEnv(home), LSAN_OPTIONS: leakOptions,
    PATH: `${bin}:${process.env.PATH}` };
  driver = new Driver(opts.driver, programEnv);
  // The driver starts the program through a wrapper that keeps its process id and exit status.
  const exitFile = join(dir, "exit-status");
  const pidFile = join(dir, "pid");
  const wrapper = join(dir, "program.sh");
  writeFileSync(wrapper, `#!/bin/sh\n"${opts.program}" "$@" &\necho $! > "${pidFile}"\nwait $!\necho $? > "${exitFile}"\n`);
  chmodSync(wrapper, 0o755);
  const exitStatus = () => until("the program's end", () => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim());
  session = await driver.open(wrapper);
  const text = (id) => session.run(`return document.getElementById(${JSON.stringify(id)}).textContent.trim()`);
  const shown = (id) => session.run(`return !document.getElementById(${JSON.stringify(id)}).hidden`);
  const enabled = (id) => session.run(`const b = document.getElementById(${JSON.stringify(id)}); return !b.hidden && !b.disabled`);
  const notice = () => session.run("const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent.trim()");
  // Waits for `probe`, naming the page's notice when it does not come (an error text shows there).
  const waitFor = async (what, probe, limitMs = 20000) => {
    try { return await until(what, probe, limitMs); } catch (failure) {
      throw new Error(`${failure.message}; the page's notice: "${await notice().catch(() => "?")}"`);
    }
  };

  // A fresh home: not enrolled.
  await waitFor("the first status", async () => (await text("gitlab-status-title")) === "需要设备访问权限"
    && (await enabled("enrollment-action")));

  // Enrolment: the page makes the keys and the join request; the service sees it waiting.
  await session.click("#enrollment-action");
  const code = await waitFor("the verification code", async () => (await shown("permission-code")) && (await text("permission-code")));
  const [request] = await control(standIns.ports.control, "GET", "/requests");
  assert.equal(request.status, "pending");
  assert.equal(request.verificationCode, code);
  console.log("join request made, code", code);
  // The administrator approves; the page's next status sees it and claims the certificates.
  assert.equal(await standIns.approvePending(), 1);
  await session.click("#refresh-action");
  await waitFor("the claimed enrolment", async () => (await shown("revoke-registration-action"))
    && !(await shown("enrollment-action")) && (await enabled("gitlab-action")), 30000);
  const { deviceDir } = userFiles(home);
  assert.ok(existsSync(join(deviceDir, "device.conf")));
  console.log("enrolled: device", await text("device-name"));

  // Administrator login: the browser's deep link with a login intent reaches the running program
  // through a second start, and the page logs in with it. The service knows no administrator key
  // of this device yet, so the login first registers the key tool's key (over mutual TLS), then
  // the key tool signs the challenge (the test build's user-presence stand-in confirms), and the
  // console address the service answers is opened.
  const intent = "Ad-_" + "m".repeat(39);
  const linked = spawnSync(opts.program, [`kestrelvane-access://admin-login/?intent=${intent}`],
    { env: programEnv, encoding: "utf8", timeout: 30000 });
  assert.equal(linked.status, 0, linked.stderr);
  const adminOutcome = await waitFor("the administrator login's outcome", () => session.run(
    "const panel = document.getElementById('admin-auth');"
    + " return !panel.hidden && ['success', 'error'].some((c) => panel.classList.contains(c))"
    + " && document.getElementById('admin-auth-detail').textContent.trim();"), 30000);
  assert.equal(adminOutcome, "Touch ID 验证成功，已打开 15 分钟管理会话。");
  const adminKeys = await control(standIns.ports.control, "GET", "/admin-keys");
  assert.equal(Object.keys(adminKeys).length, 1, JSON.stringify(adminKeys));
  assert.match(readFileSync(openedFile, "utf8"),
    new RegExp(`^https://127\\.0\\.0\\.1:${standIns.ports.public}/admin/session\\?ticket=[0-9a-f]{32}\n$`));
  console.log("administrator login: key registered, challenge signed, console opened");

  // Git access: the forwarder on 127.0.0.1:17444, the user's git configuration pointing at it, and
  // git reaching the local Git server through the service's Git node with the device certificate.
  // (Under the launcher this run is about the proxy's path; Git access does not depend on it.)
  const gitOff = await text("gitlab-status-title");
  if (!opts.launcher) {
    await session.click("#gitlab-action");
    await waitFor("Git access on", async () => (await text("gitlab-status-title")) === "GitLab 访问已开启", 30000);
    assert.match(readFileSync(join(home, ".gitconfig"), "utf8"), /127\.0\.0\.1:17444/);
    const remote = git(["ls-remote", standIns.repositoryUrl], { home, env: { GIT_SSL_CAINFO: standIns.gitCa } });
    assert.match(remote, new RegExp(`^${standIns.commit}\\s+HEAD$`, "m"));
    console.log("git ls-remote through the forwarder:", remote.split("\n")[0]);
  }

  // The proxy. Without the launcher the client fetches a signed session from the service and hands
  // it to the helper; under it, the session came with the signed deployment the client follows,
  // which the launcher's checker proved and the worker staged ("ready"). Either way the helper
  // verifies it, runs the stand-in core and finds traffic captured by the TUN device.
  const helperStatus = () => askHelper(standIns.helperSocket, { action: "status" });
  const deploymentOf = (status) => status.runtimeUpdate?.deployment ?? {};
  if (opts.launcher) {
    await waitFor("the deployment staged by the worker", async () => deploymentOf(await helperStatus()).phase === "ready", 60000);
  }
  await session.click("#proxy-action");
  await waitFor("the proxy on", async () => (await text("proxy-status-title")) === "流量代理已开启", 45000);
  const running = await helperStatus();
  assert.equal(running.active, true, JSON.stringify(running));
  assert.equal(running.nodeId, "stand-in-node");
  const serviceLog = await control(standIns.ports.control, "GET", "/log");
  const asked = (path) => serviceLog.some((entry) => entry.method === "POST" && entry.path === path);
  assert.equal(asked("/api/v1/proxy/session"), !opts.launcher);
  assert.equal(asked("/api/v1/proxy/client-update"), opts.launcher);
  // Live traffic: the core's counters grow, the helper samples them, the page shows the rate; the
  // service's usage figures of the month and the day follow the same counters.
  const speed = await waitFor("live traffic", async () => {
    const shownSpeed = await text("proxy-live-speed");
    return /[1-9]/.test(shownSpeed) && shownSpeed;
  }, 15000);
  const usage = await waitFor("this month's and today's usage", async () => {
    const month = await text("proxy-month-usage");
    const today = await text("proxy-today-usage");
    return /[1-9]/.test(month) && /[1-9]/.test(today) && `${month} this month, ${today} today`;
  }, 30000);
  console.log("proxy on at node", running.nodeId, "live traffic", speed, "usage", usage);

  if (opts.launcher) {
    // A newer runtime release: the program brings its deployment to the helper, the launcher
    // downloads and proves it, installs it, and the new worker brings the proxy back; the
    // launcher commits once it is healthy.
    const version = await standIns.publishRelease();
    const updated = await waitFor(`runtime ${version} committed with the proxy back on`, async () => {
      const status = await helperStatus().catch(() => null);
      const deployment = status ? deploymentOf(status) : {};
      return status?.active && status.runtimeUpdate.state === "current" && status.runtimeUpdate.version === version
        && deployment.runtimeVersion === version && deployment.phase === "current" && status;
    }, 150000);
    assert.equal(updated.nodeId, "stand-in-node");
    await session.click("#refresh-action");
    await waitFor("the proxy on after the update", async () => (await text("proxy-status-title")) === "流量代理已开启", 30000);
    console.log(`runtime ${version} installed by the launcher, the proxy on again`);
  }
  await session.click("#proxy-action");
  await waitFor("the proxy off", async () => (await text("proxy-status-title")) === "流量代理未开启", 30000);
  assert.equal((await askHelper(standIns.helperSocket, { action: "status" })).active, false);
  console.log("proxy off");

  // Git access off: the forwarder is gone and the git configuration is the user's again.
  if (!opts.launcher) {
    await session.click("#gitlab-action");
    await waitFor("Git access off", async () => (await text("gitlab-status-title")) === gitOff, 30000);
    assert.equal(readFileSync(join(home, ".gitconfig"), "utf8"), userGitConfig);
    assert.equal(await tryListen(17444), 17444, "the forwarder's port is still taken");
    console.log("Git access off: git configuration restored");
  }

  // Quit through the page: the exit step runs and the program ends with status 0.
  await session.run("window.webkit.messageHandlers.kv.postMessage({ command: 'quit_app', args: {} }); return true;").catch(() => {});
  assert.equal(await exitStatus(), "0");
  await session.close().catch(() => {});

  // A second start, enrolled already, with Git access on, ended by SIGTERM (a session's end, or
  // scripts/run's Ctrl-C): the same exit step puts the git configuration back.
  if (!opts.launcher) {
    rmSync(exitFile);
    session = await driver.open(wrapper);
    await waitFor("the enrolled status", async () => (await enabled("gitlab-action")) && (await text("gitlab-status-title")) === gitOff);
    await session.click("#gitlab-action");
    await waitFor("Git access on", async () => (await text("gitlab-status-title")) === "GitLab 访问已开启", 30000);
    assert.match(readFileSync(join(home, ".gitconfig"), "utf8"), /127\.0\.0\.1:17444/);
    process.kill(Number(readFileSync(pidFile, "utf8")), "SIGTERM");
    assert.equal(await exitStatus(), "0");
    assert.equal(readFileSync(join(home, ".gitconfig"), "utf8"), userGitConfig);
    console.log("SIGTERM with Git access on: exit status 0, git configuration restored");
    await session.close().catch(() => {});
  }
  session = undefined;
  await driver.stop();
  driver = undefined;
  const helperSocket = standIns.helperSocket;
  await standIns.stop();
  standIns = undefined;
  assert.equal(existsSync(helperSocket), false, "the helper's socket is left");
  await until("every process of the run to end", () => processesOf(dir).length === 0, 10000)
    .catch(() => assert.deepEqual(processesOf(dir), []));
  assert.equal(readFileSync(join(home, ".gitconfig"), "utf8"), userGitConfig);
  console.log("quit: nothing left running, the git configuration is the user's");

  // Every step was told; those of one teller that follow one another in this order (the tellers'
  // lines reach this process each by its own way, so only one teller's lines keep their order).
  const told = [
    [/join request from device \w+ .*verification code \d{6}/, /join request of device \w+ approved/, /claimed its certificates/,
      ...(opts.launcher ? [] : [/got its Git client certificate/, /Git node: a connection of device/])],
    [/\[helper\] start requested reason=manual-start node=stand-in-node/, /\[helper\] sing-box process running/],
    ...(opts.launcher
      ? [[/fetched its signed deployment \w+ \(runtime (\d+)\)/, /reports: deployment \w+ current, runtime \d+, proxy on/,
        /fetched its signed deployment \w+ \(runtime \d+\)/],
      [/\[download\] download server: HEAD \/generate_204 answered 200/,
        /\[download\] download server: GET \/public\/runtime\/[\w-]+\/\d+\/sing-box answered 200/],
      [/\[helper\] deployment staged id=\w+ runtime=\d+/, /\[helper\] runtime release committed; backup removed/],
      [/\[download\] runtime release \d+ published/]]
      : [[/fetched a signed proxy session/]])];
  for (const sequence of told) {
    let from = 0;
    for (const line of sequence) {
      const at = steps.findIndex((seen, k) => k >= from && line.test(seen));
      assert.ok(at >= 0, `no step ${line} after step ${from}:\n${steps.join("\n")}`);
      from = at + 1;
    }
  }
}, {
  cleanUp,
  disarm,
  // The helper's and the program's logs, while cleanUp has not removed them.
  onFailure: () => {
    if (!standIns) return;
    for (const log of [standIns.helperLog, userFiles(home).appLog]) {
      if (existsSync(log)) console.error(`--- ${log}\n${readFileSync(log, "utf8").slice(-4000)}`);
    }
  },
});
