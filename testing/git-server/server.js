'use strict';
// Stand-in Git server for tests: Git smart HTTP (`git http-backend` run as a CGI program) behind
// an HTTPS front on 127.0.0.1. Pushes are allowed (every request counts as the user "tester").
//
// Usage: node server.js --root DIR --cert FILE --key FILE --ready FILE [--port N]
// Once it listens, FILE holds {"port": N}.
const fs = require('fs');
const https = require('https');
const { spawn } = require('child_process');

function parseArgs(argv) {
  const out = { root: null, cert: null, key: null, ready: null, port: 0, backend: '/usr/lib/git-core/git-http-backend' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (argv[i + 1] === undefined || !(key in out)) throw new Error(`bad argument ${argv[i]}`);
    out[key] = key === 'port' ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (!out.root || !out.cert || !out.key || !out.ready) throw new Error('--root, --cert, --key and --ready are required');
  return out;
}

const args = parseArgs(process.argv.slice(2));

function serve(req, res) {
  const url = new URL(req.url, 'https://localhost');
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    GIT_PROJECT_ROOT: args.root,
    GIT_HTTP_EXPORT_ALL: '1',
    REMOTE_USER: 'tester',
    REMOTE_ADDR: req.socket.remoteAddress || '127.0.0.1',
    REQUEST_METHOD: req.method,
    PATH_INFO: decodeURIComponent(url.pathname),
    QUERY_STRING: url.search.replace(/^\?/, ''),
    CONTENT_TYPE: req.headers['content-type'] || '',
  };
  if (req.headers['content-length'] !== undefined) env.CONTENT_LENGTH = req.headers['content-length'];
  if (req.headers['content-encoding']) env.HTTP_CONTENT_ENCODING = req.headers['content-encoding'];
  if (req.headers['git-protocol']) env.GIT_PROTOCOL = req.headers['git-protocol'];
  const child = spawn(args.backend, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  req.pipe(child.stdin);
  let head = Buffer.alloc(0);
  let started = false;
  child.stdout.on('data', (chunk) => {
    if (started) return res.write(chunk);
    head = Buffer.concat([head, chunk]);
    let end = head.indexOf('\r\n\r\n');
    let gap = 4;
    if (end < 0) {
      end = head.indexOf('\n\n');
      gap = 2;
    }
    if (end < 0) return;
    started = true;
    let status = 200;
    const headers = {};
    for (const line of head.subarray(0, end).toString('latin1').split(/\r?\n/)) {
      const colon = line.indexOf(':');
      if (colon < 0) continue;
      const name = line.slice(0, colon).trim();
      const value = line.slice(colon + 1).trim();
      if (name.toLowerCase() === 'status') status = parseInt(value, 10);
      else headers[name] = value;
    }
    res.writeHead(status, headers);
    res.write(head.subarray(end + gap));
  });
  child.on('close', () => {
    if (!started) res.writeHead(500);
    res.end();
  });
  child.on('error', () => {
    if (!started) res.writeHead(500);
    res.end();
  });
}

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, serve);
server.listen(args.port, '127.0.0.1', () => {
  fs.writeFileSync(args.ready + '.tmp', JSON.stringify({ port: server.address().port }));
  fs.renameSync(args.ready + '.tmp', args.ready);
});
process.on('SIGTERM', () => process.exit(0));
