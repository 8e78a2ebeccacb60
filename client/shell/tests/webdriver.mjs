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

  stop() { this.process.kill("SIGTERM"); }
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
