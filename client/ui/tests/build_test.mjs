// The page build: what it writes, the script hash, the compressed copies, and that one changed
// byte of the script changes the hash, the script's name and the embedded bytes.
//   node build_test.mjs --dist <built page> --cpp <generated source> --version <project version>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { brotliDecompressSync } from "node:zlib";

const option = (name) => {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0) throw new Error(`missing --${name}`);
  return process.argv[at + 1];
};
const dist = option("dist");
const cppPath = option("cpp");
const version = option("version");
const pageDir = join(dirname(fileURLToPath(import.meta.url)), "..");

// The table of the generated source: path, content type, decoded size and the compressed bytes.
function embedded(cpp) {
  const arrays = new Map();
  for (const match of cpp.matchAll(/constexpr unsigned char (asset_\d+)\[\] = \{([^}]*)\};/g)) {
    arrays.set(match[1], Buffer.from(match[2].split(",").map((b) => b.trim()).filter(Boolean).map(Number)));
  }
  const rows = [...cpp.matchAll(/\{"([^"]+)", "([^"]+)", (asset_\d+), (\d+)\},/g)];
  return {
    scriptHash: cpp.match(/script_hash\(\) \{ return "([^"]+)"; \}/)[1],
    assets: rows.map(([, path, type, name, size]) => ({ path, type, size: Number(size), brotli: arrays.get(name) })),
  };
}

const made = [];
after(() => { for (const dir of made) rmSync(dir, { recursive: true, force: true }); });
const tempDir = (prefix) => {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  made.push(dir);
  return dir;
};

function build(sourceDir, versionText = version) {
  const out = tempDir("kv-page-build-");
  execFileSync(process.execPath, [join(pageDir, "build.mjs"), "--src", sourceDir, "--out", join(out, "dist"),
    "--cpp", join(out, "page_assets.cpp"), "--version", versionText], { stdio: "pipe" });
  return { out, dist: join(out, "dist"), cpp: readFileSync(join(out, "page_assets.cpp"), "utf8") };
}

test("the built page: hashed names, script hash, and compressed copies that decode to the files", () => {
  const manifest = JSON.parse(readFileSync(join(dist, "manifest.json"), "utf8"));
  const table = embedded(readFileSync(cppPath, "utf8"));
  const files = readdirSync(join(dist, "assets")).sort();
  assert.equal(files.length, 2);
  assert.match(files.find((f) => f.endsWith(".js")), /^index-[A-Za-z0-9_-]{8}\.js$/);
  assert.match(files.find((f) => f.endsWith(".css")), /^index-[A-Za-z0-9_-]{8}\.css$/);

  const script = readFileSync(join(dist, "assets", files.find((f) => f.endsWith(".js"))));
  const hash = `'sha256-${createHash("sha256").update(script).digest("base64")}'`;
  assert.equal(hash.length, 53);
  assert.equal(table.scriptHash, hash);
  assert.equal(manifest.scriptHash, hash);

  const html = readFileSync(join(dist, "index.html"), "utf8");
  for (const file of files) assert.ok(html.includes(`"/assets/${file}"`), `index.html names ${file}`);
  assert.doesNotMatch(html, /\.\/src\//);
  assert.doesNotMatch(html, /<script>|<style|\sstyle=|\son[a-z]+=/i, "no inline script, style or handler");
  // The version shown before the first status is the project's, which the build was given.
  assert.ok(html.includes(`<span id="version" class="version">${version}</span>`), "index.html shows the version");
  assert.doesNotMatch(html, /@APP_VERSION@/);

  assert.deepEqual(table.assets.map((a) => [a.path, a.type]).sort(), [
    [`/assets/${files.find((f) => f.endsWith(".css"))}`, "text/css"],
    [`/assets/${files.find((f) => f.endsWith(".js"))}`, "text/javascript"],
    ["/index.html", "text/html"],
  ].sort());
  for (const asset of table.assets) {
    const decoded = brotliDecompressSync(asset.brotli);
    assert.deepEqual(decoded, readFileSync(join(dist, asset.path)), asset.path);
    assert.equal(asset.size, decoded.length);
    assert.ok(asset.brotli.length < decoded.length / 2, `${asset.path} compresses`);
  }
});

test("one changed byte of the script changes its hash, its name and the embedded copy", () => {
  const source = tempDir("kv-page-src-");
  for (const part of ["index.html", "src"]) cpSync(join(pageDir, part), join(source, part), { recursive: true });
  const first = build(source);
  const scriptFile = join(source, "src/main.js");
  const bytes = readFileSync(scriptFile);
  const at = bytes.indexOf("1000");
  assert.ok(at >= 0);
  bytes[at] = 0x32;
  writeFileSync(scriptFile, bytes);
  const second = build(source);

  const [a, b] = [embedded(first.cpp), embedded(second.cpp)];
  assert.notEqual(a.scriptHash, b.scriptHash);
  const script = (table) => table.assets.find((asset) => asset.type === "text/javascript");
  assert.notEqual(script(a).path, script(b).path);
  assert.notDeepEqual(script(a).brotli, script(b).brotli);
  assert.deepEqual(brotliDecompressSync(script(b).brotli), bytes);
  // The document names the new script; the style sheet is untouched.
  const html = (table) => brotliDecompressSync(table.assets.find((asset) => asset.path === "/index.html").brotli).toString();
  assert.ok(html(b).includes(script(b).path));
  const css = (table) => table.assets.find((asset) => asset.type === "text/css");
  assert.equal(css(a).path, css(b).path);
  // Building unchanged sources again gives the same output.
  assert.equal(build(source).cpp, second.cpp);
});

test("a document that does not name its script fails the build", () => {
  const source = tempDir("kv-page-src-");
  cpSync(join(pageDir, "src"), join(source, "src"), { recursive: true });
  writeFileSync(join(source, "index.html"), readFileSync(join(pageDir, "index.html"), "utf8")
    .replace(`src="./src/main.js"`, `src="./src/other.js"`));
  assert.throws(() => build(source), /must reference src="\.\/src\/main\.js" exactly once/);
});

test("a version that is not plain version text fails the build", () => {
  const source = tempDir("kv-page-src-");
  for (const part of ["index.html", "src"]) cpSync(join(pageDir, part), join(source, part), { recursive: true });
  for (const bad of ["", `${version}<script>`, `${version} beta`, `"${version}"`]) {
    assert.throws(() => build(source, bad), /not a version/, JSON.stringify(bad));
  }
});
