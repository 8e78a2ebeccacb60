'use strict';
// Stand-in download server for tests: files of a directory served over HTTPS (the test's own
// certificate for 127.0.0.1), the same files over plain HTTP (to show what must never be fetched
// from there), and a plain-HTTP control endpoint, all on 127.0.0.1. Bodies are streamed from disk.
//
// Usage: node server.js --root DIR --cert FILE --key FILE --info FILE [--https-port N]
// When all three listen, FILE holds {"httpsPort","httpPort","controlPort","pid"} (also printed).
// The HTTPS endpoint listens on port N (default: any free port).
// A request path names the file below DIR ("/public/runtime/x" is DIR/public/runtime/x); a path
// that leaves DIR or names no regular file answers 404. Every HTTPS request but the application's
// update checks (every minute) is also a line "step: <text>" on standard output, which
// scripts/run shows in the terminal.
//
// Control endpoint:
//   GET  /log           every request the two file endpoints saw: {"endpoint","method","path","headers"}
//   POST /log/clear
//   POST /script        a scripted failure for one exact path on both file endpoints:
//                       {"path", "status": answer this status with an empty body instead,
//                        "delayMs": wait before the head,
//                        "chunkBytes", "chunkDelayMs": send the body in pieces this far apart (slow),
//                        "padBytes": this many "x" after the file (oversized),
//                        "chunked": no Content-Length, chunked transfer encoding,
//                        "cutBodyAt": announce the whole body, send this many bytes, end the connection,
//                        "once": only for the next request}
//   POST /script/clear
const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const { send, readBody } = require('../stand-in-http');

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (!['--root', '--cert', '--key', '--info', '--https-port'].includes(key)) throw new Error(`unknown argument ${key}`);
    out[key.slice(2)] = value;
  }
  for (const required of ['root', 'cert', 'key', 'info']) {
    if (!out[required]) throw new Error(`--${required} is required`);
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const root = path.resolve(args.root);
const log = [];
const scripts = [];

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function takeScript(url) {
  const k = scripts.findIndex((s) => s.path === url);
  if (k < 0) return {};
  const s = scripts[k];
  if (s.once) scripts.splice(k, 1);
  return s;
}

// The regular file a request path names below the root, or null.
function fileFor(url) {
  let decoded;
  try {
    decoded = decodeURIComponent(url.split('?')[0]);
  } catch (e) {
    return null;
  }
  const file = path.resolve(root, '.' + decoded);
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch (e) {
    return null;
  }
}

// Writes a piece and waits until the socket took it (or the client went away).
function write(res, piece) {
  return new Promise((resolve) => {
    if (res.destroyed) return resolve(false);
    if (res.write(piece)) return resolve(true);
    const settle = (done) => () => {
      res.off('drain', drained);
      res.off('close', closed);
      resolve(done);
    };
    const drained = settle(true);
    const closed = settle(false);
    res.once('drain', drained);
    res.once('close', closed);
  });
}

async function streamBody(res, file, script) {
  const pieces = fs.createReadStream(file, { highWaterMark: script.chunkBytes || 65536 });
  let sent = 0;
  const limit = script.cutBodyAt;
  for await (const piece of pieces) {
    let part = piece;
    if (limit !== undefined) part = part.subarray(0, Math.max(0, limit - sent));
    if (part.length && !(await write(res, part))) return false;
    sent += part.length;
    if (limit !== undefined && sent >= limit) return true;
    if (script.chunkDelayMs) await pause(script.chunkDelayMs);
  }
  let padding = script.padBytes || 0;
  while (padding > 0 && (limit === undefined || sent < limit)) {
    let part = Buffer.alloc(Math.min(padding, 65536), 'x');
    if (limit !== undefined) part = part.subarray(0, limit - sent);
    if (!(await write(res, part))) return false;
    padding -= part.length;
    sent += part.length;
    if (script.chunkDelayMs) await pause(script.chunkDelayMs);
  }
  return true;
}

async function serveFile(endpoint, req, res) {
  log.push({ endpoint, method: req.method, path: req.url, headers: req.headers });
  if (endpoint === 'https' && !/^\/public\/(client-app-update|updates)\//.test(req.url)) {
    res.once('finish', () => process.stdout.write(`step: download server: ${req.method} ${req.url} answered ${res.statusCode}\n`));
  }
  const script = takeScript(req.url);
  if (script.delayMs) await pause(script.delayMs);
  if (script.status) return send(res, script.status, '');
  if (req.method !== 'GET' && req.method !== 'HEAD') return send(res, 405, { error: 'method not allowed' });
  const file = fileFor(req.url);
  if (!file) return send(res, 404, { error: 'not found' });
  const size = fs.statSync(file).size + (script.padBytes || 0);
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (!script.chunked) headers['Content-Length'] = String(size);
  res.writeHead(200, headers);
  if (req.method === 'HEAD') return res.end();
  const complete = await streamBody(res, file, script);
  if (script.cutBodyAt !== undefined) {
    // The announced body is not all there: the connection ends instead.
    setTimeout(() => res.socket && res.socket.destroy(), 50);
    return;
  }
  if (complete) res.end();
}

function fileHandler(endpoint) {
  return (req, res) => {
    req.resume();
    serveFile(endpoint, req, res).catch((e) => {
      if (!res.headersSent) send(res, 500, { error: String(e && e.message) });
      else res.destroy();
    });
  };
}

async function handleControl(req, res) {
  const text = await readBody(req);
  const body = text ? JSON.parse(text) : {};
  if (req.method === 'GET' && req.url === '/log') return send(res, 200, log);
  if (req.method === 'POST' && req.url === '/log/clear') {
    log.length = 0;
    return send(res, 200, {});
  }
  if (req.method === 'POST' && req.url === '/script') {
    if (typeof body.path !== 'string') return send(res, 400, { error: 'path is required' });
    scripts.unshift({ ...body, once: Boolean(body.once) });
    return send(res, 200, {});
  }
  if (req.method === 'POST' && req.url === '/script/clear') {
    scripts.length = 0;
    return send(res, 200, {});
  }
  send(res, 404, { error: 'not found' });
}

function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function main() {
  const tls = { key: fs.readFileSync(args.key), cert: fs.readFileSync(args.cert) };
  const info = {
    httpsPort: await listen(https.createServer(tls, fileHandler('https')), Number(args['https-port'] ?? 0)),
    httpPort: await listen(http.createServer(fileHandler('http'))),
    controlPort: await listen(http.createServer((req, res) => {
      handleControl(req, res).catch((e) => send(res, 400, { error: String(e && e.message) }));
    })),
    pid: process.pid,
  };
  fs.writeFileSync(args.info + '.tmp', JSON.stringify(info));
  fs.renameSync(args.info + '.tmp', args.info);
  process.stdout.write(JSON.stringify(info) + '\n');
}

process.on('SIGTERM', () => process.exit(0));
main().catch((e) => {
  process.stderr.write(`download server stand-in failed: ${e && e.message}\n`);
  process.exit(1);
});
