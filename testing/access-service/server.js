'use strict';
// Stand-in access service for tests and the demo: a public HTTPS endpoint (join requests), a
// mutual-TLS endpoint (device API) and a plain-HTTP control endpoint, all on 127.0.0.1.
// A test PKI (root CA, issuing CA, server certificate for 127.0.0.1) is made at start with the
// openssl command-line tool; device certificate requests are signed with it the same way.
//
// Usage: node server.js --state DIR [--public-port N] [--mtls-port N] [--control-port N]
//                       [--approve-after-ms N]
// When all three listen, DIR/service.json holds the ports and the CA paths (also printed).
// With --approve-after-ms, every join request is approved that long after it was made (as an
// administrator would), unless something else decided it first.
//
// Control endpoint (plain HTTP, loopback only):
//   GET  /log                          every request the two service endpoints saw
//   POST /log/clear
//   POST /script                       {"endpoint":"public"|"mtls","method","path","status",
//                                       "body": text, "headers": {...}, "delayMs", "once",
//                                       "bodyFile": path (served instead of "body"),
//                                       "bodyDelayMs": head now, body this much later,
//                                       "cutBodyAt": bytes of the body sent before the connection ends}
//   POST /script/clear
//   GET  /requests                     the join requests
//   POST /requests/{id}/approve | expire | refuse | cancel
//   POST /requests/{id}/claim-reply    {"patch": {...}, "appendCa": bool}
//   GET  /admin-keys                   the registered administrator keys by device id
//   POST /issue-days                   {"days": N}: validity of the client certificates issued from now on
//   POST /gitlab-intents               {"intent": text}: a GitLab web sign-in intent waiting for a device
//   GET  /revoked                      the common names of the devices that revoked themselves
//   POST /git-node                     {"upstreamPort": N, "serverName": name}: starts the Git node, a
//                                      mutual-TLS front on 127.0.0.1 (server certificate for the
//                                      name from the issuing CA, client certificates of this CA)
//                                      relaying bytes to 127.0.0.1:N; answers {"port"}. From then on
//                                      GET /api/v1/me names it as the device's "gitEndpoint".
//   POST /proxy-session                {"bootstrap": value, "configurationSha256"?: text}: the answer of
//                                       POST /api/v1/proxy/session from now on
//   POST /deployment                   {"revision": text, "deployment": value}: the answer of
//                                       POST /api/v1/proxy/client-update from now on (404 before)
//   POST /device-deployments           {"command": [program, args...]}: from now on every device gets a
//                                       deployment of its own, signed by running the command with two
//                                       more arguments, the device id (its client certificate's
//                                       common name) and a tag, printing the signed deployment; each
//                                       call is a new generation (a new revision) that the devices'
//                                       held client-update polls learn of at once. Their polls are then
//                                       answered by the service itself: at once when the device's
//                                       revision is not the current one, else {"changed": false}
//                                       after 5 s. Answers {"generation"}.
//   POST /proxy-usage                  {"monthBytes", "todayBytes", "bytesPerSecond", "sampledAt"?}:
//                                       the device's "proxyUsage" in GET /api/v1/me from now on
//   GET  /long-polls                   {"update": n, "client-update": n}: the long polls held open now
//   POST /long-polls/answer            {"kind": "update"|"client-update", "status"?: N, "body": value}:
//                                       answers the oldest held poll of that kind, or the next one
//                                       when none is held
//
// The two long polls, GET /api/v1/proxy/update-wait?… ("update") and
// GET /api/v1/proxy/client-update-wait?… ("client-update"), are held open until the test answers
// them through /long-polls/answer (a scripted answer for the exact path comes first; client-update
// polls are the service's own to answer once /device-deployments was set). The two
// reports, POST /api/v1/client/report and POST /api/v1/proxy/client-update/report, are answered
// {"ok":true}; like every request they are in the log with their bodies.
//
// Certificates of the mutual-TLS endpoint: POST /api/v1/git-vpn/certificate (the Git client
// certificate; needs the "Origin" of the public endpoint and "X-QZ-CSRF: device-console") and
// POST /api/v1/identity/certificate (identity renewal) sign the "csrPem" of the body.
//
// Administrator login: POST /public/admin-auth/challenge answers 404 until the device (by the
// common name of its client certificate) has registered a key through the mutual-TLS endpoint
// POST /api/v1/admin-auth/register; /public/admin-auth/complete checks the P-256 signature of the
// challenge with openssl and answers a login address on the public endpoint.
//
// Each step of the flow (a join request made, approved and claimed, certificates issued, a proxy
// session or deployment handed out, a device's deployment report, ...) is also one line
// "step: <text>" on standard output, which scripts/run shows in the terminal.
const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const net = require('net');
const tls = require('tls');
const { execFileSync } = require('child_process');
const { send, readBody } = require('../stand-in-http');

// One step of the flow, for the terminal of scripts/run (see the top).
function step(text) {
  process.stdout.write(`step: ${text}\n`);
}

// A device as the steps name it: the start of its id.
function deviceName(id) {
  return `device ${String(id || '?').slice(0, 8)}`;
}

function parseArgs(argv) {
  const out = { state: null, publicPort: 0, mtlsPort: 0, controlPort: 0, openssl: 'openssl', approveAfterMs: null };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === '--state') out.state = value;
    else if (key === '--public-port') out.publicPort = Number(value);
    else if (key === '--mtls-port') out.mtlsPort = Number(value);
    else if (key === '--control-port') out.controlPort = Number(value);
    else if (key === '--openssl') out.openssl = value;
    else if (key === '--approve-after-ms') out.approveAfterMs = Number(value);
    else throw new Error(`unknown argument ${key}`);
  }
  if (!out.state) throw new Error('--state DIR is required');
  return out;
}

const args = parseArgs(process.argv.slice(2));
const pkiDir = path.join(args.state, 'pki');
fs.mkdirSync(pkiDir, { recursive: true, mode: 0o700 });

function openssl(...argv) {
  return execFileSync(args.openssl, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
}

function pki(name) {
  return path.join(pkiDir, name);
}

function writeExt(name, lines) {
  const file = pki(name);
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

function newKey(name) {
  openssl('ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', pki(name));
  fs.chmodSync(pki(name), 0o600);
}

function signRequest(csrFile, outFile, caName, extFile, days) {
  openssl('x509', '-req', '-in', csrFile, '-CA', pki(`${caName}.crt`), '-CAkey', pki(`${caName}.key`),
    '-set_serial', '0x' + crypto.randomBytes(16).toString('hex'), '-days', String(days), '-sha256',
    '-extfile', extFile, '-out', outFile);
}

function makePki() {
  if (fs.existsSync(pki('server.crt'))) return;
  newKey('root.key');
  openssl('req', '-x509', '-new', '-key', pki('root.key'), '-sha256', '-days', '3',
    '-subj', '/CN=Kestrelvane Test Root CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-out', pki('root.crt'));
  const caExt = writeExt('ca.ext', ['basicConstraints=critical,CA:TRUE,pathlen:0',
    'keyUsage=critical,keyCertSign,cRLSign', 'subjectKeyIdentifier=hash',
    'authorityKeyIdentifier=keyid']);
  newKey('issuing.key');
  openssl('req', '-new', '-key', pki('issuing.key'), '-subj', '/CN=Kestrelvane Test Issuing CA',
    '-out', pki('issuing.csr'));
  signRequest(pki('issuing.csr'), pki('issuing.crt'), 'root', caExt, 3);
  const serverExt = writeExt('server.ext', ['basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature', 'extendedKeyUsage=serverAuth',
    'subjectAltName=IP:127.0.0.1', 'authorityKeyIdentifier=keyid']);
  newKey('server.key');
  openssl('req', '-new', '-key', pki('server.key'), '-subj', '/CN=127.0.0.1', '-out', pki('server.csr'));
  signRequest(pki('server.csr'), pki('server.crt'), 'issuing', serverExt, 3);
  writeExt('client.ext', ['basicConstraints=critical,CA:FALSE', 'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=clientAuth', 'authorityKeyIdentifier=keyid']);
}

makePki();
const rootPem = fs.readFileSync(pki('root.crt'), 'utf8');
const issuingPem = fs.readFileSync(pki('issuing.crt'), 'utf8');
const serverChain = fs.readFileSync(pki('server.crt'), 'utf8') + issuingPem;
const serverKey = fs.readFileSync(pki('server.key'));

// Signs a PEM certificate request with the issuing CA; returns the certificate PEM.
let issueDays = 30;
const pendingIntents = new Set();
const revoked = new Set();
let proxySession = { bootstrap: { stub: true } };
let deployment = null;
let proxyUsage = null;
// Per long-poll kind: the held responses, oldest first, and answers given before a poll came.
const longPolls = { update: { held: [], queued: [] }, 'client-update': { held: [], queued: [] } };

function longPollKind(url) {
  if (url.startsWith('/api/v1/proxy/update-wait?')) return 'update';
  if (url.startsWith('/api/v1/proxy/client-update-wait?')) return 'client-update';
  return null;
}

function holdLongPoll(res, kind) {
  const poll = longPolls[kind];
  if (poll.queued.length > 0) {
    const answer = poll.queued.shift();
    return send(res, answer.status, answer.body);
  }
  poll.held.push(res);
  // A client that gives up (curl's time limit, a killed request) leaves the queue.
  res.on('close', () => {
    const k = poll.held.indexOf(res);
    if (k >= 0) poll.held.splice(k, 1);
  });
}

function answerLongPoll(kind, status, body) {
  const poll = longPolls[kind];
  if (!poll) throw new Error(`unknown long poll ${kind}`);
  const res = poll.held.shift();
  if (res) send(res, status, body);
  else poll.queued.push({ status, body });
}

function issueClientCertificate(csrPem) {
  const dir = fs.mkdtempSync(path.join(args.state, 'sign-'));
  try {
    fs.writeFileSync(path.join(dir, 'request.csr'), csrPem);
    openssl('req', '-in', path.join(dir, 'request.csr'), '-noout', '-verify');
    signRequest(path.join(dir, 'request.csr'), path.join(dir, 'issued.crt'), 'issuing', pki('client.ext'), issueDays);
    return fs.readFileSync(path.join(dir, 'issued.crt'), 'utf8');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The Git node: the device's Git client certificate opens it; bytes go on to the Git server as
// they are (the Git server's own TLS runs inside).
let gitNode = null;

async function startGitNode(upstreamPort, serverName) {
  if (gitNode) return gitNode;
  if (!Number.isInteger(upstreamPort) || !/^[a-z0-9.-]+$/.test(serverName || '')) {
    throw new Error('upstreamPort and serverName are required');
  }
  const ext = writeExt('git-node.ext', ['basicConstraints=critical,CA:FALSE', 'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth', `subjectAltName=DNS:${serverName}`, 'authorityKeyIdentifier=keyid']);
  newKey('git-node.key');
  openssl('req', '-new', '-key', pki('git-node.key'), '-subj', `/CN=${serverName}`, '-out', pki('git-node.csr'));
  signRequest(pki('git-node.csr'), pki('git-node.crt'), 'issuing', ext, 3);
  const server = tls.createServer({
    key: fs.readFileSync(pki('git-node.key')), cert: fs.readFileSync(pki('git-node.crt'), 'utf8') + issuingPem,
    ca: [rootPem], requestCert: true, rejectUnauthorized: true,
  }, (device) => {
    step(`Git node: a connection of ${deviceName(device.getPeerCertificate().subject?.CN)}, relayed to the Git server`);
    const upstream = net.connect(upstreamPort, '127.0.0.1');
    const end = () => { device.destroy(); upstream.destroy(); };
    device.on('error', end);
    upstream.on('error', end);
    device.pipe(upstream);
    upstream.pipe(device);
  });
  server.on('tlsClientError', () => {});
  const port = await listen(server, 0);
  gitNode = { port, serverName };
  return gitNode;
}

// ---------------------------------------------------------------------------------------------
const log = [];
const scripts = [];
const requests = new Map();
const adminKeys = new Map();
const challenges = new Map();
let publicBase = '';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TOKEN = /^[A-Za-z0-9_-]{43}$/;

function takeScript(endpoint, method, url) {
  const k = scripts.findIndex((s) => s.endpoint === endpoint && s.method === method && s.path === url);
  if (k < 0) return null;
  const s = scripts[k];
  if (s.once) scripts.splice(k, 1);
  return s;
}

async function answerScripted(res, script) {
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  if (script.delayMs) await pause(script.delayMs);
  const body = script.bodyFile ? fs.readFileSync(script.bodyFile)
                               : Buffer.from(script.body === undefined ? '' : script.body);
  const headers = { 'Content-Length': String(body.length), ...(script.headers || {}) };
  res.writeHead(script.status, headers);
  if (script.bodyDelayMs) {
    // The head goes out now; the body follows later (or never, when the client gives up first).
    res.flushHeaders();
    await pause(script.bodyDelayMs);
    if (res.destroyed) return;
  }
  if (script.cutBodyAt !== undefined) {
    // Part of the announced body, then the connection ends: a body that cannot be read.
    res.write(body.subarray(0, script.cutBodyAt));
    setTimeout(() => res.socket && res.socket.destroy(), 50);
    return;
  }
  res.end(body);
}

function bearer(req) {
  const h = req.headers.authorization || '';
  return h.startsWith('Bearer ') ? h.slice(7) : null;
}

function authorised(req, res, id) {
  const r = requests.get(id);
  if (!r) {
    send(res, 404, { error: 'join request not found' });
    return null;
  }
  if (bearer(req) !== r.token) {
    send(res, 401, { error: 'invalid enrollment token' });
    return null;
  }
  return r;
}

function createJoinRequest(res, text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch (e) {
    return send(res, 400, { error: 'request body is not JSON' });
  }
  if (!UUID.test(body.deviceId || '') || !TOKEN.test(body.enrollmentToken || '') ||
      typeof body.csrPem !== 'string' || typeof body.browserCsrPem !== 'string') {
    return send(res, 400, { error: 'invalid join request' });
  }
  const old = requests.get(body.deviceId);
  if (old && old.status !== 'cancelled' && old.status !== 'expired') {
    return send(res, 409, { error: 'join request already exists' });
  }
  const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
  const expiresAt = new Date(Date.now() + 3600 * 1000).toISOString();
  requests.set(body.deviceId, {
    id: body.deviceId, token: body.enrollmentToken, verificationCode: code, expiresAt,
    status: 'pending', csrPem: body.csrPem, browserCsrPem: body.browserCsrPem,
    displayName: body.displayName, platformProof: body.platformProof, claimPatch: {}, appendCa: false,
  });
  step(`join request from ${deviceName(body.deviceId)} ("${body.displayName}"), verification code ${code}`);
  if (args.approveAfterMs !== null) {
    const made = requests.get(body.deviceId);
    setTimeout(() => {
      if (made.status !== 'pending') return;
      made.status = 'approved';
      step(`join request of ${deviceName(made.id)} approved by the stand-in administrator, ${args.approveAfterMs} ms after it was made`);
    }, args.approveAfterMs).unref();
  }
  send(res, 201, {
    request: { id: body.deviceId, verification_code: code, expires_at: expiresAt, status: 'pending' },
    token: body.enrollmentToken,
  });
}

function claim(res, r) {
  if (r.status !== 'approved') return send(res, 409, { error: `join request is ${r.status}` });
  let certificate;
  let browserCertificate;
  try {
    certificate = issueClientCertificate(r.csrPem);
    browserCertificate = issueClientCertificate(r.browserCsrPem);
  } catch (e) {
    return send(res, 400, { error: 'certificate request could not be signed' });
  }
  const cas = [issuingPem, rootPem];
  if (r.appendCa) cas.push(rootPem);
  step(`${deviceName(r.id)} claimed its certificates (device and browser)`);
  send(res, 200, {
    deviceId: r.id, certificate, caCertificates: cas, bindingAssurance: 'macos-device-id-low',
    browserCertificate, ...r.claimPatch,
  });
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// SubjectPublicKeyInfo of a P-256 public point (65 bytes, uncompressed), as PEM.
function p256PublicKeyPem(point) {
  const der = Buffer.concat([Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex'), point]);
  return `-----BEGIN PUBLIC KEY-----\n${der.toString('base64').match(/.{1,64}/g).join('\n')}\n-----END PUBLIC KEY-----\n`;
}

function adminChallenge(res, text) {
  const body = parseJson(text);
  if (!body || !UUID.test(body.deviceId || '') || !TOKEN.test(body.intent || '')) {
    return send(res, 400, { error: 'invalid challenge request' });
  }
  if (!adminKeys.has(body.deviceId)) return send(res, 404, { error: 'administrator key not registered' });
  const challengeId = crypto.randomUUID();
  const bytes = crypto.randomBytes(64);
  challenges.set(challengeId, { deviceId: body.deviceId, bytes });
  send(res, 200, { challengeId, message: bytes.toString('base64url') });
}

function adminComplete(res, text) {
  const body = parseJson(text);
  const challenge = body && challenges.get(body.challengeId);
  if (!challenge || typeof body.signature !== 'string') return send(res, 400, { error: 'unknown challenge' });
  challenges.delete(body.challengeId);
  const key = adminKeys.get(challenge.deviceId);
  const dir = fs.mkdtempSync(path.join(args.state, 'verify-'));
  try {
    fs.writeFileSync(path.join(dir, 'key.pem'), p256PublicKeyPem(Buffer.from(key.publicKey, 'base64url')));
    fs.writeFileSync(path.join(dir, 'signature.der'), Buffer.from(body.signature, 'base64url'));
    fs.writeFileSync(path.join(dir, 'challenge.bin'), challenge.bytes);
    openssl('dgst', '-sha256', '-verify', path.join(dir, 'key.pem'), '-signature', path.join(dir, 'signature.der'),
      path.join(dir, 'challenge.bin'));
  } catch (e) {
    return send(res, 401, { error: 'signature verification failed' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  step(`administrator login of ${deviceName(challenge.deviceId)} confirmed by its key`);
  send(res, 200, { loginUrl: `${publicBase}/admin/session?ticket=${crypto.randomBytes(16).toString('hex')}` });
}

function adminRegister(req, res, text) {
  const peer = req.socket.getPeerCertificate();
  const deviceId = peer && peer.subject ? peer.subject.CN : null;
  const body = parseJson(text);
  const point = body && typeof body.publicKey === 'string' ? Buffer.from(body.publicKey, 'base64url') : null;
  if (!deviceId || !point || point.length !== 65 || point[0] !== 4 || typeof body.label !== 'string') {
    return send(res, 400, { error: 'invalid administrator key' });
  }
  adminKeys.set(deviceId, { label: body.label, publicKey: body.publicKey });
  step(`${deviceName(deviceId)} registered its administrator key`);
  send(res, 200, { ok: true });
}

async function handlePublic(req, res, text) {
  const url = req.url;
  if (req.method === 'POST' && url === '/public/admin-auth/challenge') return adminChallenge(res, text);
  if (req.method === 'POST' && url === '/public/admin-auth/complete') return adminComplete(res, text);
  if (req.method === 'POST' && url === '/public/join-requests') return createJoinRequest(res, text);
  const m = /^\/public\/join-requests\/([^/?]+)(\/certificate|\/cancel)?$/.exec(url);
  if (!m) return send(res, 404, { error: 'not found' });
  const r = authorised(req, res, decodeURIComponent(m[1]));
  if (!r) return;
  if (req.method === 'GET' && !m[2]) {
    return send(res, 200, { request: { id: r.id, status: r.status, cancellable: r.status === 'pending' } });
  }
  if (req.method === 'POST' && m[2] === '/certificate') return claim(res, r);
  if (req.method === 'POST' && m[2] === '/cancel') {
    if (r.status !== 'pending') return send(res, 409, { error: `join request is ${r.status}` });
    r.status = 'cancelled';
    step(`${deviceName(r.id)} cancelled its join request`);
    return send(res, 200, { request: { id: r.id, status: r.status } });
  }
  send(res, 405, { error: 'method not allowed' });
}

function issueFromBody(req, res, text, git) {
  if (git && (req.headers.origin !== publicBase || req.headers['x-qz-csrf'] !== 'device-console')) {
    return send(res, 403, { error: 'cross-site request refused' });
  }
  const body = parseJson(text);
  if (!body || typeof body.csrPem !== 'string') return send(res, 400, { error: 'csrPem is required' });
  let certificate;
  try {
    certificate = issueClientCertificate(body.csrPem);
  } catch (e) {
    return send(res, 400, { error: 'certificate request could not be signed' });
  }
  const reply = { certificate, caCertificates: [issuingPem, rootPem] };
  const device = deviceName(req.socket.getPeerCertificate().subject?.CN);
  step(git ? `${device} got its Git client certificate` : `${device} renewed its identity certificate`);
  if (!git) reply.certNotAfter = new Date(Date.now() + issueDays * 86400000).toISOString().replace(/\.\d+Z$/, 'Z');
  send(res, 200, reply);
}

// Deployments signed per device (POST /device-deployments): the command, the current generation,
// the deployments signed so far (signed again once 5 minutes old, so one handed out is valid for
// 25 minutes at least), and the client-update polls held until the next generation.
let deviceDeployments = null;
const signedDeployments = new Map();
const heldClientUpdates = new Set();
const resignAfterMs = 5 * 60 * 1000;
const clientUpdateHoldMs = 5000;

function deploymentFor(device) {
  const tag = `${device} ${deviceDeployments.generation}`;
  let signed = signedDeployments.get(tag);
  if (!signed || Date.now() - signed.signedAt > resignAfterMs) {
    const [program, ...rest] = deviceDeployments.command;
    const envelope = JSON.parse(execFileSync(program, [...rest, device, tag], { stdio: ['ignore', 'pipe', 'pipe'] }));
    const { value } = JSON.parse(Buffer.from(envelope.payload, 'base64url').toString('utf8'));
    signed = { envelope, id: value.deploymentId, revision: value.revision, runtimeVersion: value.runtimeVersion,
      signedAt: Date.now() };
    signedDeployments.set(tag, signed);
  }
  return signed;
}

function answerClientUpdate(res, device, changed) {
  const { id, revision } = deploymentFor(device);
  if (changed) step(`${deviceName(device)} is told of deployment ${id.slice(0, 8)}`);
  send(res, 200, { changed, revision, canProxy: true });
}

function clientUpdatePoll(req, res, device) {
  const held = new URL(req.url, publicBase).searchParams.get('revision') || '';
  if (held !== deploymentFor(device).revision) return answerClientUpdate(res, device, true);
  const poll = { res, device };
  heldClientUpdates.add(poll);
  const timer = setTimeout(() => {
    heldClientUpdates.delete(poll);
    answerClientUpdate(res, device, false);
  }, clientUpdateHoldMs);
  res.on('close', () => {
    clearTimeout(timer);
    heldClientUpdates.delete(poll);
  });
}

function publishDeployments(command) {
  deviceDeployments = { command, generation: (deviceDeployments?.generation ?? 0) + 1 };
  for (const poll of heldClientUpdates) {
    heldClientUpdates.delete(poll);
    answerClientUpdate(poll.res, poll.device, true);
  }
  return deviceDeployments.generation;
}

// A device's deployment report, as a step when it differs from that device's last one.
const lastReports = new Map();
function reportStep(device, text) {
  const report = parseJson(text);
  if (!report) return;
  const shown = `deployment ${String(report.deploymentId ?? 'none').slice(0, 8)} ${report.phase}`
    + `${report.error ? ` (${report.error})` : ''}, runtime ${report.runtimeVersion}, proxy ${report.proxyActive ? 'on' : 'off'}`;
  if (lastReports.get(device) === shown) return;
  lastReports.set(device, shown);
  step(`${deviceName(device)} reports: ${shown}`);
}

function handleMtls(req, res, text) {
  const key = `${req.method} ${req.url}`;
  if (key === 'POST /api/v1/admin-auth/register') return adminRegister(req, res, text);
  if (key === 'GET /api/v1/me') {
    const device = { canProxy: true, canGit: true, canGitlabWeb: true };
    if (gitNode) device.gitEndpoint = { host: '127.0.0.1', port: gitNode.port, serverName: gitNode.serverName };
    // The expiry of the certificate the device connected with, as the service records it.
    const validTo = req.socket.getPeerCertificate().valid_to;
    if (validTo) device.certNotAfter = new Date(validTo).toISOString().replace(/\.\d+Z$/, 'Z');
    if (proxyUsage) device.proxyUsage = proxyUsage;
    return send(res, 200, { isAdmin: false, device });
  }
  const device = req.socket.getPeerCertificate().subject?.CN;
  if (revoked.has(device)) return send(res, 403, { error: 'device revoked' });
  if (key === 'POST /api/v1/me/revoke') {
    revoked.add(device);
    step(`${deviceName(device)} revoked its registration`);
    return send(res, 200, { revoked: true });
  }
  if (key === 'POST /api/v1/gitlab-web/device-intents/complete') {
    const body = parseJson(text);
    if (!body || !pendingIntents.delete(body.intent)) return send(res, 409, { error: 'GitLab 网页登录请求已失效' });
    step(`${deviceName(device)} confirmed a GitLab web sign-in`);
    return send(res, 200, { completed: true });
  }
  if (key === 'POST /api/v1/git-vpn/certificate' || key === 'POST /api/v1/identity/certificate') {
    return issueFromBody(req, res, text, key === 'POST /api/v1/git-vpn/certificate');
  }
  if (key === 'POST /api/v1/proxy/session') {
    step(`${deviceName(device)} fetched a signed proxy session`);
    return send(res, 200, proxySession);
  }
  if (deviceDeployments && longPollKind(req.url) === 'client-update' && req.method === 'GET') {
    return clientUpdatePoll(req, res, device);
  }
  if (req.method === 'GET' && longPollKind(req.url)) return holdLongPoll(res, longPollKind(req.url));
  if (key === 'POST /api/v1/proxy/client-update') {
    if (deviceDeployments) {
      const signed = deploymentFor(device);
      step(`${deviceName(device)} fetched its signed deployment ${signed.id.slice(0, 8)} (runtime ${signed.runtimeVersion})`);
      return send(res, 200, { revision: signed.revision, deployment: signed.envelope });
    }
    if (!deployment) return send(res, 404, { error: 'no deployment for this device' });
    return send(res, 200, deployment);
  }
  if (key === 'POST /api/v1/proxy/client-update/report') {
    reportStep(device, text);
    return send(res, 200, { ok: true });
  }
  if (key === 'POST /api/v1/client/report') return send(res, 200, { ok: true });
  if (key === 'POST /api/v1/gitlab-web/access/activate' || key === 'POST /api/v1/gitlab-web/access/deactivate') {
    return send(res, 200, { ok: true });
  }
  send(res, 404, { error: 'not found' });
}

function serve(endpoint, handler) {
  return async (req, res) => {
    let text = '';
    try {
      text = await readBody(req);
    } catch (e) {
      return;
    }
    const entry = { endpoint, method: req.method, path: req.url, headers: req.headers, body: text };
    if (endpoint === 'mtls') {
      const peer = req.socket.getPeerCertificate();
      entry.clientSubject = peer && peer.subject ? peer.subject.CN : null;
    }
    log.push(entry);
    const script = takeScript(endpoint, req.method, req.url);
    try {
      if (script) await answerScripted(res, script);
      else await handler(req, res, text);
    } catch (e) {
      send(res, 500, { error: String(e && e.message) });
    }
  };
}

async function handleControl(req, res) {
  const text = await readBody(req);
  const body = text ? JSON.parse(text) : {};
  const url = req.url;
  if (req.method === 'GET' && url === '/log') return send(res, 200, log);
  if (req.method === 'POST' && url === '/log/clear') {
    log.length = 0;
    return send(res, 200, {});
  }
  if (req.method === 'POST' && url === '/script') {
    scripts.unshift({ endpoint: body.endpoint || 'public', method: body.method || 'GET', path: body.path,
      status: body.status || 200, body: body.body, headers: body.headers, delayMs: body.delayMs,
      bodyFile: body.bodyFile, bodyDelayMs: body.bodyDelayMs, cutBodyAt: body.cutBodyAt,
      once: Boolean(body.once) });
    return send(res, 200, {});
  }
  if (req.method === 'POST' && url === '/script/clear') {
    scripts.length = 0;
    return send(res, 200, {});
  }
  if (req.method === 'POST' && url === '/gitlab-intents') {
    pendingIntents.add(body.intent);
    return send(res, 200, {});
  }
  if (req.method === 'GET' && url === '/revoked') return send(res, 200, [...revoked]);
  if (req.method === 'POST' && url === '/git-node') {
    const node = await startGitNode(body.upstreamPort, body.serverName);
    return send(res, 200, { port: node.port });
  }
  if (req.method === 'POST' && url === '/proxy-session') {
    proxySession = body;
    return send(res, 200, {});
  }
  if (req.method === 'POST' && url === '/deployment') {
    deployment = body;
    return send(res, 200, {});
  }
  if (req.method === 'POST' && url === '/device-deployments') {
    if (!Array.isArray(body.command) || body.command.length === 0) return send(res, 400, { error: 'command is required' });
    return send(res, 200, { generation: publishDeployments(body.command) });
  }
  if (req.method === 'POST' && url === '/proxy-usage') {
    proxyUsage = body;
    return send(res, 200, {});
  }
  if (req.method === 'GET' && url === '/long-polls') {
    return send(res, 200, { update: longPolls.update.held.length, 'client-update': longPolls['client-update'].held.length });
  }
  if (req.method === 'POST' && url === '/long-polls/answer') {
    answerLongPoll(body.kind, body.status || 200, body.body);
    return send(res, 200, {});
  }
  if (req.method === 'POST' && url === '/issue-days') {
    issueDays = Number(body.days);
    return send(res, 200, {});
  }
  if (req.method === 'GET' && url === '/admin-keys') return send(res, 200, Object.fromEntries(adminKeys));
  if (req.method === 'GET' && url === '/requests') {
    return send(res, 200, [...requests.values()].map(({ csrPem, browserCsrPem, ...rest }) => rest));
  }
  const m = /^\/requests\/([^/]+)\/(approve|expire|refuse|cancel|claim-reply)$/.exec(url);
  if (req.method === 'POST' && m) {
    const r = requests.get(decodeURIComponent(m[1]));
    if (!r) return send(res, 404, { error: 'join request not found' });
    const next = { approve: 'approved', expire: 'expired', refuse: 'rejected', cancel: 'cancelled' }[m[2]];
    if (next) {
      r.status = next;
      step(`join request of ${deviceName(r.id)} ${next} by the administrator`);
    }
    else {
      r.claimPatch = body.patch || {};
      r.appendCa = Boolean(body.appendCa);
    }
    return send(res, 200, {});
  }
  send(res, 404, { error: 'not found' });
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function main() {
  const publicServer = https.createServer({ key: serverKey, cert: serverChain }, serve('public', handlePublic));
  const mtlsServer = https.createServer({
    key: serverKey, cert: serverChain, ca: [rootPem], requestCert: true, rejectUnauthorized: true,
  }, serve('mtls', handleMtls));
  const controlServer = http.createServer((req, res) => {
    handleControl(req, res).catch((e) => send(res, 400, { error: String(e && e.message) }));
  });
  const publicPort = await listen(publicServer, args.publicPort);
  publicBase = `https://127.0.0.1:${publicPort}`;
  const info = {
    publicPort,
    mtlsPort: await listen(mtlsServer, args.mtlsPort),
    controlPort: await listen(controlServer, args.controlPort),
    rootCa: pki('root.crt'),
    issuingCa: pki('issuing.crt'),
    pid: process.pid,
  };
  const file = path.join(args.state, 'service.json');
  fs.writeFileSync(file + '.tmp', JSON.stringify(info));
  fs.renameSync(file + '.tmp', file);
  process.stdout.write(JSON.stringify(info) + '\n');
}

process.on('SIGTERM', () => process.exit(0));
main().catch((e) => {
  process.stderr.write(`access service stand-in failed: ${e && e.message}\n`);
  process.exit(1);
});
