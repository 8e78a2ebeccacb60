// A small WebKitWebDriver client for driving the real program's window (test build only): starts
// the driver on a free port, opens a session whose browser is the program, and offers the few
// calls the window scripts use. Every wait is a bounded poll.
import { spawn } from "node:child_process";

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Polls `probe` until it returns a truthy value; bounded, never a fixed wait.
export async function until(what, probe, limitMs = 15000) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try { last = await probe(); if (last) return last; } catch (failure) { last = failure; }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}: ${last}`);
}

// Ends the test within `limitMs` whatever it waits for, and at SIGTERM, SIGINT or SIGHUP: `cleanup`
// runs once (given at most 20 s), then the process exits with status 1, so the X server and the
// session bus around it are ended by their wrappers as after a normal end. Set the limit below the
// test runner's own time-out. Returns the function that disarms it.
export function endWithin(limitMs, cleanup) {
  let ending = false;
  const end = async (why) => {
    if (ending) return;
    ending = true;
    console.error(`FAIL: ${why}; ending what the test started`);
    try {
      await Promise.race([cleanup(), sleep(20000)]);
    } catch (failure) {
      console.error("clean-up:", failure);
    }
    process.exit(1);
  };
  const timer = setTimeout(() => end(`not done within ${limitMs} ms`), limitMs);
  const handlers = ["SIGTERM", "SIGINT", "SIGHUP"].map((signal) => {
    const handler = () => end(signal);
    process.on(signal, handler);
    return [signal, handler];
  });
  return () => {
    clearTimeout(timer);
    for (const [signal, handler] of handlers) process.off(signal, handler);
  };
}

// A test script's body and its end: "PASS" when `body` returns, "FAIL:" with the error when it
// throws (then `onFailure`, to show what explains it); on either way `disarm` (endWithin's) and
// `cleanUp`; then the process ends with status 0 or 1.
export async function runTest(body, { cleanUp, disarm = () => {}, onFailure = () => {} }) {
  let failed = false;
  try {
    await body();
    console.log("PASS");
  } catch (failure) {
    failed = true;
    console.error("FAIL:", failure);
    onFailure();
  } finally {
    disarm();
    await cleanUp();
  }
  process.exit(failed ? 1 : 0);
}

// Ends `child` (a ChildProcess): SIGTERM, then SIGKILL when it has not ended after `graceMs`.
export async function endChild(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((done) => child.once("exit", done));
  try { child.kill("SIGTERM"); } catch { /* already gone */ }
  if (await Promise.race([ended.then(() => true), sleep(graceMs).then(() => false)])) return;
  try { child.kill("SIGKILL"); } catch { /* already gone */ }
  await Promise.race([ended, sleep(graceMs)]);
}

export class Driver {
  // `env` is the environment of the driver and so of the program it starts.
  constructor(driverPath, env) {
    this.port = 40000 + Math.floor(Math.random() * 20000);
    this.base = `http://127.0.0.1:${this.port}`;
    this.process = spawn(driverPath, [`--port=${this.port}`], { env, stdio: "inherit" });
  }

  async call(method, path, body) {
    const response = await fetch(this.base + path, {
      method, headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer)}`);
    return answer.value;
  }

  // A session whose browser is `binary` started with `args`.
  async open(binary, args = []) {
    await until("the driver", () => this.call("GET", "/status").then((s) => s.ready));
    const created = await this.call("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(this, created.sessionId);
  }

  // Ends the driver (which ends the browsers it started), waiting for it.
  stop() { return endChild(this.process); }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  call(method, path, body) { return this.driver.call(method, `/session/${this.id}${path}`, body); }
  run(script, args = []) { return this.call("POST", "/execute/sync", { script, args }); }
  runAsync(script, args = []) { return this.call("POST", "/execute/async", { script, args }); }
  url() { return this.call("GET", "/url"); }

  async click(selector) {
    const element = await this.call("POST", "/element", { using: "css selector", value: selector });
    await this.call("POST", `/element/${Object.values(element)[0]}/click`, {});
  }

  setWindowSize(width, height) { return this.call("POST", "/window/rect", { width, height }); }

  // The window's viewport as PNG bytes.
  async screenshot() { return Buffer.from(await this.call("GET", "/screenshot"), "base64"); }

  close() { return this.call("DELETE", ""); }
}
