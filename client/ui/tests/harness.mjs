// Test support for the page: serves the built page with its content-security policy, starts
// headless Chromium, and installs a stand-in command bridge that records every call and answers
// from scripted replies (values, errors, or calls held until the test releases them).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// Serves the built page with `policy` on its documents: the policy the desktop program itself
// serves (its test driver prints it), so the page is tested under the rules it lives under.
export async function servePage(dist, policy) {
  const manifest = JSON.parse(readFileSync(join(dist, "manifest.json"), "utf8"));
  const files = new Map(manifest.assets.map((asset) => [asset.path, readFileSync(join(dist, asset.path))]));
  const script = manifest.assets.find((asset) => asset.contentType === "text/javascript");
  // Computed here from the served bytes, independently of the build's own figure.
  const scriptHash = `'sha256-${createHash("sha256").update(files.get(script.path)).digest("base64")}'`;
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://page").pathname);
    const key = files.has(path) ? path : "/index.html";
    const type = TYPES[key.slice(key.lastIndexOf("."))];
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (type === "text/html") headers["content-security-policy"] = policy;
    response.writeHead(200, headers);
    response.end(files.get(key));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    manifest,
    scriptHash,
    policy,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh, temporary --user-data-dir of its own; the home
  // directory is a fresh one too, so nothing of the user's is read or written.
  const home = mkdtempSync(join(tmpdir(), "kv-page-home-"));
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", "--disable-dev-shm-usage"],
    env: { ...process.env, HOME: home },
  });
  browser.on("disconnected", () => rmSync(home, { recursive: true, force: true }));
  return browser;
}

// Runs in the page before its script: the bridge the shell would register, answering from
// window.__bridge.defaults (per command) or window.__bridge.queue (per command, used first).
// A reply spec is { value }, { error } (rejected as the shell rejects: an Error with the text),
// or { hold: true } (answered later by release()).
function installStandInBridge(config) {
  const bridge = {
    calls: [],
    defaults: config.defaults,
    queue: config.queue ?? {},
    held: [],
    violations: [],
  };
  window.__bridge = bridge;
  document.addEventListener("securitypolicyviolation", (event) => {
    bridge.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  const answer = (spec, resolve, reject) => {
    if ("error" in spec) reject(new Error(spec.error));
    else resolve(spec.value === undefined ? undefined : JSON.stringify(spec.value));
  };
  window.webkit = {
    messageHandlers: {
      kv: {
        postMessage(message) {
          const call = { command: message.command, args: structuredClone(message.args), at: Date.now() };
          bridge.calls.push(call);
          const queued = bridge.queue[message.command];
          const spec = (queued && queued.length ? queued.shift() : undefined)
            ?? bridge.defaults[message.command] ?? { value: null };
          return new Promise((resolve, reject) => {
            if (spec.hold) bridge.held.push({ command: message.command, resolve, reject, answer });
            else answer(spec, resolve, reject);
          });
        },
      },
    },
  };
}

export class PageUnderTest {
  constructor(page, server) {
    this.page = page;
    this.server = server;
  }

  // Opens the page on a paused fake clock unless realClock is set.
  static async open(browser, server, { defaults, queue, realClock = false, viewport } = {}) {
    const context = await browser.newContext({ viewport: viewport ?? { width: 760, height: 700 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    if (!realClock) {
      // The installed clock runs in real time until it is paused, and it can only be paused ahead
      // of where it stands: an hour ahead, which no start-up on a loaded machine reaches. The page
      // loads after the pause, so its timers count from there.
      await page.clock.install({ time: new Date("2026-01-05T08:00:00Z") });
      await page.clock.pauseAt(new Date("2026-01-05T09:00:00Z"));
    }
    await page.addInitScript(installStandInBridge, { defaults, queue });
    await page.goto(server.url);
    const under = new PageUnderTest(page, server);
    under.errors = errors;
    return under;
  }

  // Every test ends here: the page must have run without a policy violation or an uncaught error.
  async close() {
    const violations = await this.violations();
    await this.page.context().close();
    assert.deepEqual(violations, [], "content-security policy violations");
    assert.deepEqual(this.errors, [], "uncaught errors in the page");
  }

  // Bounded poll of a predicate evaluated in the page (real time, a few seconds at most).
  async until(predicate, arg, what = String(predicate)) {
    const deadline = Date.now() + 5000;
    for (;;) {
      if (await this.page.evaluate(predicate, arg)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  calls(command) {
    return this.page.evaluate((name) => window.__bridge.calls
      .filter((call) => !name || call.command === name), command);
  }

  async commands() {
    return (await this.calls()).map((call) => call.command);
  }

  clearCalls() {
    return this.page.evaluate(() => { window.__bridge.calls.length = 0; });
  }

  setDefault(command, spec) {
    return this.page.evaluate(([name, value]) => { window.__bridge.defaults[name] = value; }, [command, spec]);
  }

  queue(command, ...specs) {
    return this.page.evaluate(([name, values]) => {
      (window.__bridge.queue[name] ??= []).push(...values);
    }, [command, specs]);
  }

  heldCount(command) {
    return this.page.evaluate((name) => window.__bridge.held.filter((h) => h.command === name).length, command);
  }

  // Answers the oldest held call of a command, then lets the page finish what follows.
  async release(command, spec) {
    await this.until((name) => window.__bridge.held.some((h) => h.command === name), command,
      `a held ${command} call`);
    await this.page.evaluate(([name, value]) => {
      const at = window.__bridge.held.findIndex((h) => h.command === name);
      const [held] = window.__bridge.held.splice(at, 1);
      held.answer(value, held.resolve, held.reject);
    }, [command, spec]);
    await this.settle();
  }

  // Lets pending promise continuations run (a macrotask round trip inside the page).
  settle() {
    return this.page.evaluate(() => new Promise((resolve) => queueMicrotask(() => queueMicrotask(resolve))));
  }

  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  text(selector) {
    return this.page.locator(selector).evaluate((node) => node.textContent);
  }

  // What a test compares: text, classes, disabled, hidden, busy mark and tooltip of an element.
  look(id) {
    return this.page.evaluate((name) => {
      const node = document.getElementById(name);
      return {
        text: node.textContent,
        classes: [...node.classList].sort().join(" "),
        disabled: node.disabled === true,
        hidden: node.hidden,
        busy: node.getAttribute("aria-busy"),
        title: node.getAttribute("title"),
        checked: node.checked,
      };
    }, id);
  }

  violations() {
    return this.page.evaluate(() => window.__bridge.violations);
  }
}
