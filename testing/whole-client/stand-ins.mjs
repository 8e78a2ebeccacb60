// The whole client's surroundings on this machine, for scripts/run and the end-to-end test: the
// stand-in access service (its Git node in front of a local Git server with one repository; proxy
// sessions signed by a key made here), the stand-in download server (an application-update policy
// saying this version is current) and the helper as root with the stand-in core, whose
// connection counters grow as real traffic would while it runs (the service's usage figures
// follow them); all in one folder. `start` returns the environment that points a test build of
// the desktop program at them, and `stop` ends every process it started. The helper's proxy
// start passes only where default traffic goes through a TUN device: run inside
// testing/whole-client/private-network.
//
// Under the launcher (`supervise`) the stand-ins also serve what the product's launcher path
// needs: the download server answers at the build's download address (its name resolves to it
// and its certificate authority is trusted inside the run's namespace only) with the runtime
// release of this build; the service hands every enrolled device a signed deployment of that
// release with a proxy session, whose probe reaches the download server through the stand-in
// core's inbound as through the managed node; and `publishRelease` publishes a newer runtime
// release of this build's programs with a deployment for it, which the launcher downloads, checks
// and installs.
//
// Every child runs in a process group of its own, so an interrupt in the terminal reaches only
// the caller, which then stops them in order; should the caller end abruptly, its exit handler
// still kills the groups.
import { execFile, execFileSync, spawn } from "node:child_process";
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, renameSync, writeFileSync,
} from "node:fs";
import { join } from "node:path";
import { generateKeyPairSync, randomBytes } from "node:crypto";
import { request as httpRequest } from "node:http";
import { createConnection, createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { sleep, until } from "../../client/shell/tests/webdriver.mjs";
import { projectVersion } from "../project-version.mjs";

export { sleep, until };

const here = fileURLToPath(new URL(".", import.meta.url));
export const gitlabHost = "gitlab.kestrelvane.invalid";
export const gitNodeName = "git-node.kestrelvane.invalid";
export const repositoryPath = "demo/project.git";
export const proxyNodeId = "stand-in-node";
// The host of the deployments' probe address (on the download server).
export const probeHost = "probe.kestrelvane.invalid";
const systemTrust = "/etc/ssl/certs/ca-certificates.crt";
export const clientVersion = `${projectVersion}-dudiz0033`;

// Binds `port` on loopback for a moment: the port it got (any free one for 0), or null when the
// port is taken. For listeners a child must be told in advance, and for checks that one is gone.
export function tryListen(port) {
  return new Promise((done) => {
    const probe = createServer();
    probe.once("error", () => done(null));
    probe.listen(port, "127.0.0.1", () => {
      const bound = probe.address().port;
      probe.close(() => done(bound));
    });
  });
}

// One plain-HTTP request to a stand-in's control endpoint; the JSON answer. A connection of its
// own each time: a kept-alive one may be closed by the server just as it is reused.
export function control(port, method, path, body) {
  return new Promise((done, fail) => {
    const request = httpRequest({ host: "127.0.0.1", port, method, path, agent: false,
      headers: { "content-type": "application/json" } }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => { text += chunk; });
      response.on("end", () => {
        try {
          const answer = JSON.parse(text);
          if (response.statusCode >= 300) throw new Error(`${method} ${path}: ${text}`);
          done(answer);
        } catch (failure) { fail(failure); }
      });
      response.on("error", fail);
    });
    request.on("error", fail);
    request.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// One request to the helper at `socket`, one reply per connection.
export function askHelper(socket, request) {
  return new Promise((done, fail) => {
    const connection = createConnection(socket);
    let reply = "";
    connection.on("connect", () => connection.end(JSON.stringify(request)));
    connection.on("data", (chunk) => { reply += chunk; });
    connection.on("end", () => { try { done(JSON.parse(reply)); } catch (failure) { fail(failure); } });
    connection.on("error", fail);
  });
}

// Processes (other than this one) whose command line or environment holds `folder` (any text):
// the stand-ins, the helper and its core carry their folder in their arguments, the desktop
// program and every process it starts in their home. "pid: command line" each.
export function processesOf(folder) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let command;
    let environment;
    try {
      command = readFileSync(`/proc/${entry}/cmdline`, "utf8").replaceAll("\0", " ").trim();
      environment = readFileSync(`/proc/${entry}/environ`, "utf8");
    } catch { continue; }
    if (command.includes(folder) || environment.includes(folder)) found.push(`${entry}: ${command}`);
  }
  return found;
}

// The children started here, newest last; their groups are killed when this process ends.
const children = [];
process.on("exit", () => {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, "SIGKILL"); } catch { /* already gone */ }
    }
  }
});

// Starts a child in a group of its own. Its output goes to `logFile` (else its errors to this
// process's); the lines "step: <text>" it prints go to `onStep` as well.
function launch(name, program, args, { env = process.env, logFile, onStep } = {}) {
  const out = logFile || onStep ? ["ignore", "pipe", logFile ? "pipe" : "inherit"] : ["ignore", "ignore", "inherit"];
  const child = spawn(program, args, { env, stdio: out, detached: true });
  child.label = name;
  if (logFile) {
    const chunks = [];
    const keep = (chunk) => { chunks.push(chunk); writeFileSync(logFile, Buffer.concat(chunks)); };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
  }
  if (onStep) {
    let partial = "";
    child.stdout.on("data", (chunk) => {
      const lines = (partial + chunk).split("\n");
      partial = lines.pop();
      for (const line of lines) if (line.startsWith("step: ")) onStep(line.slice(6));
    });
  }
  child.ended = new Promise((done) => child.once("exit", done));
  child.once("error", () => {});
  children.push(child);
  return child;
}

// Ends one child: SIGTERM, then SIGKILL for its group after `graceMs`.
export async function end(child, graceMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try { child.kill("SIGTERM"); } catch { /* already gone */ }
  const timer = setTimeout(() => { try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ } }, graceMs);
  await child.ended;
  clearTimeout(timer);
}

function openssl(...args) {
  execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
}

// A certificate authority of its own in `dir`: {ca, caKey}.
function certificateAuthority(dir, subject) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const ca = join(dir, "ca.pem");
  const caKey = join(dir, "ca.key");
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3",
    "-subj", `/CN=${subject}`, "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign", "-keyout", caKey, "-out", ca);
  return { ca, caKey };
}

// A server certificate for the host names `dns` and addresses `ips` from the authority {ca, caKey},
// as "<name>.pem" and "<name>.key" in `dir`: {cert, key}.
function serverCertificate(dir, name, { ca, caKey }, { dns = [], ips = [] }) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = (suffix) => join(dir, `${name}${suffix}`);
  const names = [...dns.map((host) => `DNS:${host}`), ...ips.map((ip) => `IP:${ip}`)].join(",");
  writeFileSync(file(".ext"), `basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n`
    + `extendedKeyUsage=serverAuth\nsubjectAltName=${names}\n`);
  openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-subj", `/CN=${dns[0] ?? ips[0]}`, "-keyout", file(".key"), "-out", file(".csr"));
  openssl("x509", "-req", "-in", file(".csr"), "-CA", ca, "-CAkey", caKey, "-set_serial",
    `0x${randomBytes(16).toString("hex")}`, "-days", "3", "-extfile", file(".ext"), "-out", file(".pem"));
  return { cert: file(".pem"), key: file(".key") };
}

// Inside testing/whole-client/private-network only, whose mount namespace this process must be
// in: `names` resolve to 127.0.0.1 and the authority `ca` is trusted as the system's own
// authorities are, for every program of the run (the helper's curl among them). The files lie
// in `dir`; nothing outside the namespace sees them, and they go with it.
function privateNamesAndTrust(dir, names, ca) {
  if (process.env.KV_PRIVATE_MOUNTS !== readlinkSync("/proc/self/ns/mnt")) {
    throw new Error("the launcher's stand-ins run only inside testing/whole-client/private-network");
  }
  const hosts = join(dir, "hosts");
  const trust = join(dir, "ca-certificates.crt");
  writeFileSync(hosts, `${readFileSync("/etc/hosts", "utf8")}\n127.0.0.1 ${names.join(" ")}\n`, { mode: 0o644 });
  writeFileSync(trust, `${readFileSync(systemTrust, "utf8")}\n${readFileSync(ca, "utf8")}`, { mode: 0o644 });
  execFileSync("mount", ["--bind", hosts, "/etc/hosts"]);
  execFileSync("mount", ["--bind", trust, systemTrust]);
}

// The runtime version built into a helper program: the number its build information carries as
// text ("runtimeVersion": N), which must be there exactly once. `withRuntimeVersion` is a copy of
// the program with that number replaced by another of as many digits: a newer release of it.
const builtVersion = /"runtimeVersion": (\d+),/g;
function builtRuntimeVersion(program) {
  const found = [...program.toString("latin1").matchAll(builtVersion)];
  if (found.length !== 1) throw new Error(`the helper program holds ${found.length} runtime versions, not one`);
  return Number(found[0][1]);
}
function withRuntimeVersion(program, version) {
  const text = program.toString("latin1");
  const current = String(builtRuntimeVersion(program));
  if (String(version).length !== current.length) throw new Error(`runtime version ${version} is not ${current.length} digits`);
  return Buffer.from(text.replace(builtVersion, `"runtimeVersion": ${version},`), "latin1");
}

// The desktop program's environment for a home of its own: every file of the user's below it (the
// default XDG folders, whatever the session running this uses), and where the program keeps them.
export const homeEnv = (home) => ({ HOME: home, XDG_DATA_HOME: undefined, XDG_STATE_HOME: undefined, XDG_CONFIG_HOME: undefined });
export const userFiles = (home) => ({
  appDir: join(home, ".local/share/Kestrelvane/AccessApp"),
  deviceDir: join(home, ".local/share/Kestrelvane/VezIzuror"),
  appLog: join(home, ".local/state/Kestrelvane/AccessApp/logs/access.log"),
});

// git with nothing of the caller's configuration beyond `home`'s and `env`; `as` is a command
// prefix that runs it as another account (setpriv ...). Its output; `gitInBackground` is the same
// without blocking this process, a promise of the output.
function gitCall(args, { home, cwd, env: extra = {}, as = [] }) {
  const env = { ...extra, PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: "1", GIT_TERMINAL_PROMPT: "0",
    GIT_AUTHOR_NAME: "Stand-in", GIT_AUTHOR_EMAIL: "stand-in@kestrelvane.invalid",
    GIT_COMMITTER_NAME: "Stand-in", GIT_COMMITTER_EMAIL: "stand-in@kestrelvane.invalid" };
  const [program, ...rest] = [...as, "git", ...args];
  return [program, rest, { env, cwd, stdio: ["ignore", "pipe", "pipe"], timeout: 60000 }];
}
export function git(args, options = {}) {
  return execFileSync(...gitCall(args, options)).toString();
}
export function gitInBackground(args, options = {}) {
  return new Promise((done, fail) => execFile(...gitCall(args, options), (failure, stdout, stderr) => {
    if (failure) fail(Object.assign(failure, { stderr }));
    else done(String(stdout));
  }));
}

// A bare repository with one commit; its commit id.
function seedRepository(dir) {
  const bare = join(dir, "repos", repositoryPath);
  const seed = join(dir, "seed");
  git(["init", "-q", "--bare", "-b", "main", bare], { home: dir });
  git(["init", "-q", "-b", "main", seed], { home: dir });
  writeFileSync(join(seed, "README"), "A repository of the stand-in GitLab server.\n");
  git(["add", "README"], { home: dir, cwd: seed });
  git(["commit", "-q", "-m", "First commit"], { home: dir, cwd: seed });
  git(["push", "-q", bare, "main"], { home: dir, cwd: seed });
  return git(["rev-parse", "HEAD"], { home: dir, cwd: seed }).trim();
}

async function readyFile(what, file, child) {
  return until(what, () => {
    if (child.exitCode !== null) throw new Error(`${what} ended with status ${child.exitCode}`);
    return existsSync(file) && JSON.parse(readFileSync(file, "utf8"));
  }, 60000);
}

// The stand-in core's connections: one through the managed outbound whose byte counters grow by
// about `traffic.rate` bytes a second each way while `traffic.flowing` and `serving()` says the
// core runs, written where the core reads its cues at every controller request. Each change of the
// counters goes to `counted` with the bytes carried so far and the rate.
function feedCoreCounters(cues, traffic, serving, counted) {
  let upload = 0;
  let download = 0;
  const write = () => {
    const before = upload + download;
    if (traffic.flowing && serving()) {
      upload += Math.round(traffic.rate * (0.05 + 0.02 * Math.random()));
      download += Math.round(traffic.rate * (0.4 + 0.2 * Math.random()));
    }
    const body = JSON.stringify({ connections: [{ id: "stand-in-1", chains: ["company-proxy"], upload, download }] });
    writeFileSync(`${cues}.tmp`, `GET/connections body ${body}\n`);
    renameSync(`${cues}.tmp`, cues);
    if (upload + download !== before) counted(upload + download, (upload + download - before) * 2);
  };
  write();
  setInterval(write, 500).unref();
}

// The helper's own steps, from its log ("<time> component=<name> <text>" a line): its start, proxy
// starts and stops, the launcher's runtime updates and its workers' ends, stop requests, deployment
// activation; each text goes to `told`, and each new piece of the log as it is to `copy` (when
// given). Polls the file twice a second (from its start again when it was rotated) until the
// returned function is called.
const helperSteps = /^\d+ component=(helper|engine|runtime-update|lifecycle|client-update|runtime-helper) (.*)$/;
function followHelperLog(file, told, copy) {
  let offset = 0;
  let partial = "";
  const poll = () => {
    let text;
    try {
      const content = readFileSync(file);
      if (content.length < offset) offset = 0;
      if (content.length > offset) copy?.(content.subarray(offset));
      text = partial + content.subarray(offset).toString("utf8");
      offset = content.length;
    } catch { return; }
    const lines = text.split("\n");
    partial = lines.pop();
    for (const line of lines) {
      const [, component, said] = helperSteps.exec(line) ?? [];
      // Of the workers' forwarded output only their ends (the rest is the worker's own log).
      if (said && (component !== "runtime-helper" || said.startsWith("helper exited:"))) told(said);
    }
  };
  const timer = setInterval(poll, 500);
  return () => { clearInterval(timer); poll(); };
}

// Whether a process of `program` runs the configuration of the helper whose runtime directory is
// `runtimeDirectory` (the checks' throwaway cores run other files).
function runsFrom(program, runtimeDirectory) {
  const prefix = `${program} run -c ${runtimeDirectory}/`;
  return readdirSync("/proc").some((entry) => {
    if (!/^\d+$/.test(entry)) return false;
    try {
      return readFileSync(`/proc/${entry}/cmdline`, "utf8").replaceAll("\0", " ").startsWith(prefix);
    } catch { return false; }
  });
}

// Starts everything below `dir` (as root: the helper is root's). Options: `helper`, `core` and
// `signer` (programs: the helper, the stand-in core, testing's proxy-session-signer; no helper
// without the first two), `approveAfterMs` (the service approves join requests that long after
// they are made; none: only through `approvePending`), `userUid` (the account the helper serves
// besides root), `logs` (a folder for the stand-ins' output; none: their errors go to this
// process's standard error), `onStep` (called for each step of the flow the stand-ins see with
// who saw it, "service" or "download", and a line of text; the helper's steps come from its log,
// every new piece of which also goes to `onHelperLog`), `supervise` (the helper runs as the launcher, which runs the worker, as the
// system's service job would start it, and the stand-ins serve the launcher path, see the top;
// needs `signer`; else the worker alone). Certificates others must trust are copied to `dir`/public.
export async function start(dir, {
  helper, core, signer, approveAfterMs, userUid = 0, logs, supervise = false, onStep, onHelperLog,
} = {}) {
  const node = process.execPath;
  const logFile = (name) => (logs ? join(logs, `${name}.log`) : undefined);
  const running = { dir, children: [] };
  const publicDir = join(dir, "public");
  mkdirSync(publicDir, { recursive: true, mode: 0o755 });
  const say = (who) => (onStep ? (text) => onStep(who, text) : undefined);

  const serviceDir = join(dir, "service");
  mkdirSync(serviceDir, { recursive: true });
  const serviceArgs = [join(here, "../access-service/server.js"), "--state", serviceDir];
  if (approveAfterMs !== undefined) serviceArgs.push("--approve-after-ms", String(approveAfterMs));
  // The proxy-signing key pair of this run: the service signs sessions, the helper trusts them.
  const signing = generateKeyPairSync("ed25519");
  const signingPublic = join(publicDir, "proxy-signing-public.pem");
  const signingKey = join(serviceDir, "proxy-signing.key");
  writeFileSync(signingPublic, signing.publicKey.export({ type: "spki", format: "pem" }));
  writeFileSync(signingKey, signing.privateKey.export({ type: "pkcs8", format: "pem" }), { mode: 0o600 });

  running.service = launch("access service", node, serviceArgs,
    { logFile: logFile("access-service"), onStep: say("service") });
  const service = await readyFile("the access service", join(serviceDir, "service.json"), running.service);
  running.ports = { public: service.publicPort, mtls: service.mtlsPort, control: service.controlPort };
  // The session the service hands out: a signed bootstrap of the sample policy for the node
  // "stand-in-node", its grant valid for a day.
  if (signer) {
    const expiry = String(Math.floor(Date.now() / 1000) + 86400);
    const bootstrap = JSON.parse(execFileSync(signer, [signingKey, proxyNodeId, expiry]).toString());
    await control(running.ports.control, "POST", "/proxy-session", { bootstrap });
  }
  running.rootCa = join(publicDir, "access-ca.pem");
  copyFileSync(service.rootCa, running.rootCa);

  // The Git server (its own CA, as the office GitLab has its own) behind the service's Git node.
  const gitDir = join(dir, "git");
  const gitAuthority = certificateAuthority(join(gitDir, "tls"), "Kestrelvane Stand-in GitLab CA");
  const tls = serverCertificate(join(gitDir, "tls"), "server", gitAuthority, { dns: [gitlabHost] });
  running.commit = seedRepository(gitDir);
  running.gitCa = join(publicDir, "git-ca.pem");
  copyFileSync(gitAuthority.ca, running.gitCa);
  running.gitServer = launch("Git server", node, [join(here, "../git-server/server.js"), "--root", join(gitDir, "repos"),
    "--cert", tls.cert, "--key", tls.key, "--ready", join(gitDir, "ready.json")], { logFile: logFile("git-server") });
  const gitServer = await readyFile("the Git server", join(gitDir, "ready.json"), running.gitServer);
  await control(running.ports.control, "POST", "/git-node", { upstreamPort: gitServer.port, serverName: gitNodeName });
  running.repositoryUrl = `https://${gitlabHost}/${repositoryPath}`;

  // The download server, its certificate from the service's authority (so one CA file serves
  // both) for 127.0.0.1 and, under the launcher, for the build's download host and the probe host
  // at the build's download port; holding an application-update policy that names this version as
  // the latest.
  const downloads = join(dir, "downloads");
  const served = join(downloads, "files");
  mkdirSync(join(served, "public/client-app-update"), { recursive: true });
  const settings = supervise ? JSON.parse(execFileSync(signer, ["settings"]).toString()) : null;
  const origin = settings && new URL(settings.downloadBase);
  const downloadTls = serverCertificate(join(downloads, "tls"), "server",
    { ca: service.issuingCa, caKey: join(serviceDir, "pki/issuing.key") },
    { dns: origin ? [origin.hostname, probeHost] : [], ips: ["127.0.0.1"] });
  const chain = join(downloads, "server-chain.pem");
  writeFileSync(chain, readFileSync(downloadTls.cert, "utf8") + readFileSync(service.issuingCa, "utf8"));
  if (origin) privateNamesAndTrust(downloads, [origin.hostname, probeHost], service.rootCa);
  running.download = launch("download server", node, [join(here, "../download-server/server.js"),
    "--root", served, "--cert", chain, "--key", downloadTls.key, "--info", join(downloads, "info.json"),
    ...(origin ? ["--https-port", origin.port || "443"] : [])],
  { logFile: logFile("download-server"), onStep: say("download") });
  const download = await readyFile("the download server", join(downloads, "info.json"), running.download);
  running.downloadBase = `https://127.0.0.1:${download.httpsPort}`;
  running.downloadControl = download.controlPort;
  writeFileSync(join(served, "public/client-app-update/linux"), JSON.stringify({
    schemaVersion: 1, platform: "linux", revision: "0".repeat(64), latestVersion: clientVersion,
    serverTime: Math.floor(Date.now() / 1000), remind: false, message: "", updateUrl: `${running.downloadBase}/access`,
  }));

  // The helper as root (its directories are root's), serving the user's account, its program and
  // the core installed in its folder as the package installs them (a runtime release replaces
  // both there), with the core's counters fed from here and the service's usage figures following
  // them.
  if (helper && core) {
    const helperDir = join(dir, "helper");
    const runtimeDirectory = join(helperDir, "run");
    mkdirSync(join(helperDir, "bin"), { recursive: true });
    running.helperSocket = join(runtimeDirectory, "proxy-helper.sock");
    running.helperProgram = join(helperDir, "bin/cn.kestrelvane.proxy-helper");
    running.coreProgram = join(helperDir, "bin/sing-box");
    for (const [from, to] of [[helper, running.helperProgram], [core, running.coreProgram]]) {
      copyFileSync(from, to);
      chmodSync(to, 0o755);
    }
    writeFileSync(join(helperDir, "helper.json"), JSON.stringify({
      socketPath: running.helperSocket, allowedUid: userUid === 0 ? 4321 : userUid, singBoxPath: running.coreProgram,
      signingPublicKeyFile: signingPublic, runtimeDirectory,
      stateDirectory: join(helperDir, "state"), metricsListenAddress: `127.0.0.1:${await tryListen(0)}`,
      logFile: join(helperDir, "helper.log"),
    }, null, 2));
    running.traffic = { flowing: true, rate: 600000 };
    const cues = join(helperDir, "core-cues");
    const usage = (bytes, rate) => control(running.ports.control, "POST", "/proxy-usage",
      { monthBytes: bytes, todayBytes: bytes, bytesPerSecond: rate }).catch(() => {});
    feedCoreCounters(cues, running.traffic, () => runsFrom(running.coreProgram, runtimeDirectory), usage);

    if (supervise) {
      // This build's runtime as the latest release, and a deployment of it for every device.
      running.releases = { platform: settings.runtimePlatform, folder: join(downloads, "releases") };
      mkdirSync(running.releases.folder);
      running.releases.version = builtRuntimeVersion(readFileSync(helper));
      const current = publishReleaseFiles(running, signer, running.releases.version, running.helperProgram,
        running.coreProgram, served);
      running.deploymentCommand = (release) => [signer, "deployment", signingKey, proxyNodeId, release,
        `https://${probeHost}${origin.port ? `:${origin.port}` : ""}/generate_204`];
      writeFileSync(join(served, "generate_204"), "");
      await control(running.ports.control, "POST", "/device-deployments", { command: running.deploymentCommand(current) });
      // A newer release of this build's programs: the helper with its built-in runtime version
      // raised, the core with a note appended; and a deployment of it for every device. Its version.
      running.publishRelease = async () => {
        const version = running.releases.version + 1;
        const folder = join(downloads, `build-${version}`);
        mkdirSync(folder);
        const newHelper = join(folder, "cn.kestrelvane.proxy-helper");
        const newCore = join(folder, "sing-box");
        writeFileSync(newHelper, withRuntimeVersion(readFileSync(helper), version), { mode: 0o755 });
        writeFileSync(newCore, Buffer.concat([readFileSync(core), Buffer.from(`\nruntime release ${version}\n`)]),
          { mode: 0o755 });
        const release = publishReleaseFiles(running, signer, version, newHelper, newCore, served);
        running.releases.version = version;
        await control(running.ports.control, "POST", "/device-deployments", { command: running.deploymentCommand(release) });
        onStep?.("download", `runtime release ${version} published, with a signed deployment of it for every device`);
        return version;
      };
    }

    const { ACCESS_RUNTIME_SUPERVISED, ACCESS_RUNTIME_CHECK_SUPERVISED, ...plain } = process.env;
    running.helper = launch("helper", running.helperProgram,
      [supervise ? "--supervise" : "--config", join(helperDir, "helper.json")],
      { env: { ...plain, FAKE_SING_BOX_CUES: cues }, logFile: logFile("helper-output") });
    running.helperLog = join(helperDir, "helper.log");
    if (onStep) running.stopFollowing = followHelperLog(running.helperLog, say("helper"), onHelperLog);
    await until("the helper's socket", () => {
      if (running.helper.exitCode !== null) throw new Error(`the helper ended with status ${running.helper.exitCode}`);
      return existsSync(running.helperSocket);
    }, 20000);
  }

  // What points the test build of the desktop program at all of it.
  running.programEnv = {
    KV_TEST_ACCESS_PUBLIC_BASE: `https://127.0.0.1:${running.ports.public}`,
    KV_TEST_ACCESS_MTLS_BASE: `https://127.0.0.1:${running.ports.mtls}`,
    KV_TEST_DOWNLOAD_BASE: running.downloadBase,
    KV_TEST_CA_FILE: running.rootCa,
    CURL_CA_BUNDLE: running.rootCa,
    // The key tool's user-presence stand-in (test builds) confirms the administrator's signature.
    KV_TEST_PRESENCE: "allow",
    ...(running.helperSocket ? { KV_TEST_HELPER_SOCKET: running.helperSocket } : {}),
  };

  // Approves every join request still waiting; how many it approved.
  running.approvePending = async () => {
    const requests = await control(running.ports.control, "GET", "/requests");
    const waiting = requests.filter((r) => r.status === "pending");
    for (const r of waiting) await control(running.ports.control, "POST", `/requests/${encodeURIComponent(r.id)}/approve`);
    return waiting.length;
  };

  // Ends the helper first (it stops the core), then the servers.
  running.stop = async () => {
    for (const child of [running.helper, running.download, running.gitServer, running.service]) await end(child);
    running.stopFollowing?.();
  };
  return running;
}

// Puts runtime release `version` of the two programs on the download server (below `served`, as
// the launcher asks for them) and makes it the latest: the signed release document's path.
function publishReleaseFiles(running, signer, version, helperProgram, coreProgram, served) {
  const platformDir = join(served, "public/runtime", running.releases.platform);
  mkdirSync(join(platformDir, String(version)), { recursive: true });
  copyFileSync(helperProgram, join(platformDir, String(version), "cn.kestrelvane.proxy-helper"));
  copyFileSync(coreProgram, join(platformDir, String(version), "sing-box"));
  const document = execFileSync(signer, ["release", String(version), helperProgram, coreProgram]).toString().trim();
  const release = join(running.releases.folder, `${version}.json`);
  writeFileSync(release, document);
  writeFileSync(join(platformDir, "latest.json"), document);
  return release;
}
