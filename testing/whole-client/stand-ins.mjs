// The whole client's surroundings on this machine, for scripts/run and the end-to-end test: the
// stand-in access service (its Git node in front of a local Git server with one repository; proxy
// sessions signed by a key made here), the stand-in download server (an application-update policy
// saying this version is current) and the helper as root with the stand-in core, whose
// connection counters grow as real traffic would; all in one folder. `start` returns the
// environment that points a test build of the desktop program at them, and `stop` ends every
// process it started. The helper's proxy start passes only where default traffic goes through a
// TUN device: run inside testing/whole-client/private-network.
//
// Every child runs in a process group of its own, so an interrupt in the terminal reaches only
// the caller, which then stops them in order; should the caller end abruptly, its exit handler
// still kills the groups.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { generateKeyPairSync } from "node:crypto";
import { createConnection, createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { sleep, until } from "../../client/shell/tests/webdriver.mjs";

export { sleep, until };

const here = fileURLToPath(new URL(".", import.meta.url));
export const gitlabHost = "gitlab.kestrelvane.invalid";
export const gitNodeName = "git-node.kestrelvane.invalid";
export const repositoryPath = "demo/project.git";
export const clientVersion = "0.3.0-dudiz0033";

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

// One plain-HTTP request to a stand-in's control endpoint; the JSON answer.
export async function control(port, method, path, body) {
  const response = await fetch(`http://127.0.0.1:${port}${path}`, {
    method, headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer)}`);
  return answer;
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

function launch(name, program, args, { env = process.env, logFile } = {}) {
  const out = logFile ? ["ignore", "pipe", "pipe"] : ["ignore", "ignore", "inherit"];
  const child = spawn(program, args, { env, stdio: out, detached: true });
  child.label = name;
  if (logFile) {
    const chunks = [];
    const keep = (chunk) => { chunks.push(chunk); writeFileSync(logFile, Buffer.concat(chunks)); };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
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

// A CA and a server certificate for `name` (the Git server's, as the office GitLab has its own).
function gitServerCertificates(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = (n) => join(dir, n);
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3",
    "-subj", "/CN=Kestrelvane Stand-in GitLab CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign", "-keyout", file("ca.key"), "-out", file("ca.pem"));
  writeFileSync(file("server.ext"), `basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n`
    + `extendedKeyUsage=serverAuth\nsubjectAltName=DNS:${gitlabHost}\n`);
  openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-subj", `/CN=${gitlabHost}`, "-keyout", file("server.key"), "-out", file("server.csr"));
  openssl("x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
    "-CAcreateserial", "-days", "3", "-extfile", file("server.ext"), "-out", file("server.pem"));
  return { ca: file("ca.pem"), cert: file("server.pem"), key: file("server.key") };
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
// prefix that runs it as another account (setpriv ...).
export function git(args, { home, cwd, env: extra = {}, as = [] } = {}) {
  const env = { ...extra, PATH: process.env.PATH, HOME: home, GIT_CONFIG_NOSYSTEM: "1", GIT_TERMINAL_PROMPT: "0",
    GIT_AUTHOR_NAME: "Stand-in", GIT_AUTHOR_EMAIL: "stand-in@kestrelvane.invalid",
    GIT_COMMITTER_NAME: "Stand-in", GIT_COMMITTER_EMAIL: "stand-in@kestrelvane.invalid" };
  const [program, ...rest] = [...as, "git", ...args];
  return execFileSync(program, rest, { env, cwd, stdio: ["ignore", "pipe", "pipe"], timeout: 60000 }).toString();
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
// about `rate` bytes a second each way while `running.traffic.flowing`, written where the core
// reads its cues at every controller request.
function feedCoreCounters(cues, traffic) {
  let upload = 0;
  let download = 0;
  const write = () => {
    if (traffic.flowing) {
      upload += Math.round(traffic.rate * (0.05 + 0.02 * Math.random()));
      download += Math.round(traffic.rate * (0.4 + 0.2 * Math.random()));
    }
    const body = JSON.stringify({ connections: [{ id: "stand-in-1", chains: ["company-proxy"], upload, download }] });
    writeFileSync(`${cues}.tmp`, `GET/connections body ${body}\n`);
    renameSync(`${cues}.tmp`, cues);
  };
  write();
  setInterval(write, 500).unref();
}

// Starts everything below `dir` (as root: the helper is root's). Options: `helper`, `core` and
// `signer` (programs: the helper, the stand-in core, testing's proxy-session-signer; no helper
// without the first two), `approveAfterMs` (the service approves join requests that long after
// they are made; none: only through `approvePending`), `userUid` (the account the helper serves
// besides root), `logs` (a folder for the stand-ins' output; none: their errors go to this
// process's standard error), `supervise` (the helper runs as the launcher, which runs the worker,
// as the system's service job would start it; else the worker alone. Under the launcher the
// client leaves proxy starts to signed deployments, which these stand-ins do not make). Certificates others must trust are copied to `dir`/public.
export async function start(dir, { helper, core, signer, approveAfterMs, userUid = 0, logs, supervise = false } = {}) {
  const node = process.execPath;
  const logFile = (name) => (logs ? join(logs, `${name}.log`) : undefined);
  const running = { dir, children: [] };
  const publicDir = join(dir, "public");
  mkdirSync(publicDir, { recursive: true, mode: 0o755 });

  const serviceDir = join(dir, "service");
  mkdirSync(serviceDir, { recursive: true });
  const serviceArgs = [join(here, "../access-service/server.js"), "--state", serviceDir];
  if (approveAfterMs !== undefined) serviceArgs.push("--approve-after-ms", String(approveAfterMs));
  // The proxy-signing key pair of this run: the service signs sessions, the helper trusts them.
  const signing = generateKeyPairSync("ed25519");
  const signingPublic = join(publicDir, "proxy-signing-public.pem");
  writeFileSync(signingPublic, signing.publicKey.export({ type: "spki", format: "pem" }));

  running.service = launch("access service", node, serviceArgs, { logFile: logFile("access-service") });
  const service = await readyFile("the access service", join(serviceDir, "service.json"), running.service);
  running.ports = { public: service.publicPort, mtls: service.mtlsPort, control: service.controlPort };
  // The session the service hands out: a signed bootstrap of the sample policy for the node
  // "stand-in-node", its grant valid for a day.
  if (signer) {
    const key = join(serviceDir, "proxy-signing.key");
    writeFileSync(key, signing.privateKey.export({ type: "pkcs8", format: "pem" }), { mode: 0o600 });
    const expiry = String(Math.floor(Date.now() / 1000) + 86400);
    const bootstrap = JSON.parse(execFileSync(signer, [key, "stand-in-node", expiry]).toString());
    await control(running.ports.control, "POST", "/proxy-session", { bootstrap });
  }
  running.rootCa = join(publicDir, "access-ca.pem");
  copyFileSync(service.rootCa, running.rootCa);

  // The Git server (its own CA, as the office GitLab's) behind the service's Git node.
  const gitDir = join(dir, "git");
  const tls = gitServerCertificates(join(gitDir, "tls"));
  running.commit = seedRepository(gitDir);
  running.gitCa = join(publicDir, "git-ca.pem");
  copyFileSync(tls.ca, running.gitCa);
  running.gitServer = launch("Git server", node, [join(here, "../git-server/server.js"), "--root", join(gitDir, "repos"),
    "--cert", tls.cert, "--key", tls.key, "--ready", join(gitDir, "ready.json")], { logFile: logFile("git-server") });
  const gitServer = await readyFile("the Git server", join(gitDir, "ready.json"), running.gitServer);
  await control(running.ports.control, "POST", "/git-node", { upstreamPort: gitServer.port, serverName: gitNodeName });
  running.repositoryUrl = `https://${gitlabHost}/${repositoryPath}`;

  // The download server over the service's own server certificate (so one CA file serves both),
  // holding an application-update policy that names this version as the latest.
  const downloads = join(dir, "downloads");
  mkdirSync(join(downloads, "files/public/client-app-update"), { recursive: true });
  const chain = join(downloads, "server-chain.pem");
  writeFileSync(chain, readFileSync(join(serviceDir, "pki/server.crt"), "utf8") + readFileSync(service.issuingCa, "utf8"));
  running.download = launch("download server", node, [join(here, "../download-server/server.js"),
    "--root", join(downloads, "files"), "--cert", chain, "--key", join(serviceDir, "pki/server.key"),
    "--info", join(downloads, "info.json")], { logFile: logFile("download-server") });
  const download = await readyFile("the download server", join(downloads, "info.json"), running.download);
  running.downloadBase = `https://127.0.0.1:${download.httpsPort}`;
  running.downloadControl = download.controlPort;
  writeFileSync(join(downloads, "files/public/client-app-update/linux"), JSON.stringify({
    schemaVersion: 1, platform: "linux", revision: "0".repeat(64), latestVersion: clientVersion,
    serverTime: Math.floor(Date.now() / 1000), remind: false, message: "", updateUrl: `${running.downloadBase}/access`,
  }));

  // The helper as root (its directories are root's), serving the user's account, with the core's
  // counters fed from here.
  if (helper && core) {
    const helperDir = join(dir, "helper");
    mkdirSync(helperDir, { recursive: true });
    running.helperSocket = join(helperDir, "run/proxy-helper.sock");
    writeFileSync(join(helperDir, "helper.json"), JSON.stringify({
      socketPath: running.helperSocket, allowedUid: userUid === 0 ? 4321 : userUid, singBoxPath: core,
      signingPublicKeyFile: signingPublic, runtimeDirectory: join(helperDir, "run"),
      stateDirectory: join(helperDir, "state"), metricsListenAddress: `127.0.0.1:${await tryListen(0)}`,
      logFile: join(helperDir, "helper.log"),
    }, null, 2));
    running.traffic = { flowing: true, rate: 600000 };
    const cues = join(helperDir, "core-cues");
    feedCoreCounters(cues, running.traffic);
    const { ACCESS_RUNTIME_SUPERVISED, ACCESS_RUNTIME_CHECK_SUPERVISED, ...plain } = process.env;
    // The launcher starts its worker from the helper's installed name beside its own file.
    const installed = join(helperDir, "bin/cn.kestrelvane.proxy-helper");
    mkdirSync(join(helperDir, "bin"));
    copyFileSync(helper, installed);
    chmodSync(installed, 0o755);
    running.helper = launch("helper", installed, [supervise ? "--supervise" : "--config", join(helperDir, "helper.json")],
      { env: { ...plain, FAKE_SING_BOX_CUES: cues }, logFile: logFile("helper-output") });
    running.helperLog = join(helperDir, "helper.log");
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
  };
  return running;
}
