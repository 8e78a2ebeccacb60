// The page's first render after the first status, beside a peer in the same run: the bare writes
// of the same texts into the same document (no rendering logic at all). Both are timed inside
// headless Chromium from the status answer to the changed document, and again with style and
// layout of the new content. The page is served under the program's own policy.
//   node page_render_bench.mjs --dist <built page> --policy-program <access-page-policy> [--runs N]
import { execFileSync } from "node:child_process";
import { defaults, status } from "../client/ui/tests/fixtures.mjs";
import { launchBrowser, PageUnderTest, servePage } from "../client/ui/tests/harness.mjs";

const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : fallback;
};
const dist = option("dist");
const policyProgram = option("policy-program");
const runs = Number(option("runs", "15"));
if (!dist || !policyProgram) throw new Error("usage: page_render_bench.mjs --dist <dir> --policy-program <program> [--runs N]");

const server = await servePage(dist, execFileSync(policyProgram, { encoding: "utf8" }).trim());
const browser = await launchBrowser();
const first = status();

// A page whose first status is held, ready to be answered.
async function heldPage() {
  const page = await PageUnderTest.open(browser, server, {
    defaults: defaults(first), queue: { get_status: [{ hold: true }] }, realClock: true,
  });
  await page.until(() => window.__bridge.held.some((h) => h.command === "get_status"));
  return page;
}

// The texts of every element with an id once the first status has been rendered.
async function renderedTexts() {
  const page = await heldPage();
  await page.release("get_status", { value: first });
  const texts = await page.page.evaluate(() => Object.fromEntries([...document.querySelectorAll("[id]")]
    .filter((node) => node.children.length === 0).map((node) => [node.id, node.textContent])));
  await page.page.context().close();
  return texts;
}

// Ours: answer the held status and wait for the title to change.
const ours = (page) => page.page.evaluate((current) => new Promise((resolve) => {
  const title = document.getElementById("gitlab-status-title");
  const start = performance.now();
  const observer = new MutationObserver(() => {
    observer.disconnect();
    const rendered = performance.now();
    void document.body.offsetHeight;
    resolve({ render: rendered - start, layout: performance.now() - start });
  });
  observer.observe(title, { childList: true, characterData: true, subtree: true });
  const at = window.__bridge.held.findIndex((h) => h.command === "get_status");
  const [held] = window.__bridge.held.splice(at, 1);
  held.answer({ value: current }, held.resolve, held.reject);
}), first);

// The peer: the same texts written straight into the same elements.
const peer = (page, texts) => page.page.evaluate((wanted) => {
  const start = performance.now();
  for (const [id, text] of Object.entries(wanted)) document.getElementById(id).textContent = text;
  const rendered = performance.now();
  void document.body.offsetHeight;
  return { render: rendered - start, layout: performance.now() - start };
}, texts);

async function measure(step) {
  const figures = [];
  for (let run = 0; run < runs; run += 1) {
    const page = await heldPage();
    figures.push(await step(page));
    await page.page.context().close();
  }
  const median = (key) => figures.map((f) => f[key]).sort((a, b) => a - b)[Math.floor(runs / 2)];
  return { render: median("render"), layout: median("layout") };
}

try {
  const texts = await renderedTexts();
  const a = await measure(ours);
  const b = await measure((page) => peer(page, texts));
  const row = (name, f) => `${name.padEnd(44)} ${f.render.toFixed(2).padStart(8)} ms ${f.layout.toFixed(2).padStart(8)} ms`;
  console.log(`${"first render after the first status".padEnd(44)} ${"script".padStart(11)} ${"+ layout".padStart(11)}`);
  console.log(row("page (ours)", a));
  console.log(row(`peer: ${Object.keys(texts).length} texts written directly`, b));
  const ratio = (a.layout / b.layout).toFixed(2);
  console.log(`ratio (ours / peer, with layout): ${ratio}x (median of ${runs} each)`);
  // The row of scripts/bench's table; this figure has no goal of its own.
  console.log(["kv-bench-summary", "page: first render after the first status, with layout",
    `${a.layout.toFixed(2)} ms`, `${b.layout.toFixed(2)} ms`, `${ratio}x`, "none", "—"].join("\t"));
} finally {
  await browser.close();
  await server.close();
}
