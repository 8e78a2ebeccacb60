// The screen picture of scripts/run: small XWD images of known pixels, as Xvfb writes them, come
// out as PNG files of the same pixels; images it cannot read are refused with a reason.
//   node screenshot_test.mjs
import assert from "node:assert/strict";
import zlib from "node:zlib";
import { xwdToPng } from "./screenshot.mjs";

// An XWD image of `pixels` (rows of [r, g, b]) with the layout Xvfb uses for a true-colour screen:
// a header naming the window, a colour map of `colours` entries, rows padded to `bytesPerLine`.
function xwd(pixels, { bitsPerPixel = 32, byteOrder = 0, colours = 0, padding = 0, masks = [0xff0000, 0xff00, 0xff] }) {
  const height = pixels.length;
  const width = pixels[0].length;
  const bytes = bitsPerPixel / 8;
  const bytesPerLine = width * bytes + padding;
  const name = Buffer.from("Xvfb main window\0");
  const header = Buffer.alloc(100);
  const fields = [100 + name.length, 7, 2, 24, width, height, 0, byteOrder, 32, byteOrder, 32, bitsPerPixel,
    bytesPerLine, 4, ...masks, 8, 256, colours, width, height, 0, 0, 0];
  fields.forEach((value, k) => header.writeUInt32BE(value, k * 4));
  const image = Buffer.alloc(bytesPerLine * height, 0xee);
  pixels.forEach((row, y) => row.forEach((rgb, x) => {
    const value = rgb.reduce((sum, level, k) => sum + level * (masks[k] / 0xff), 0);
    const at = y * bytesPerLine + x * bytes;
    if (byteOrder === 0) image.writeUIntLE(value, at, bytes);
    else image.writeUIntBE(value, at, bytes);
  }));
  return Buffer.concat([header, name, Buffer.alloc(colours * 12, 0x55), image]);
}

// The chunks of a PNG file, their CRCs checked where this Node has zlib.crc32.
function chunks(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const found = {};
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    if (zlib.crc32) assert.equal(png.readUInt32BE(at + 8 + length), zlib.crc32(png.subarray(at + 4, at + 8 + length)), type);
    found[type] = data;
    at += 12 + length;
  }
  return found;
}

const pixels = [[[255, 0, 0], [0, 255, 0], [0, 0, 255]], [[255, 255, 255], [0, 0, 0], [18, 52, 86]]];
const cases = [
  { name: "32 bits, least significant byte first", layout: {} },
  { name: "32 bits, most significant byte first", layout: { byteOrder: 1 } },
  { name: "24 bits, a colour map, padded rows", layout: { bitsPerPixel: 24, colours: 3, padding: 3 } },
  { name: "other channel order (blue high)", layout: { masks: [0xff, 0xff00, 0xff0000] } },
];
for (const { name, layout } of cases) {
  const { IHDR, IDAT, IEND } = chunks(xwdToPng(xwd(pixels, layout)));
  assert.equal(IHDR.readUInt32BE(0), 3, name);
  assert.equal(IHDR.readUInt32BE(4), 2, name);
  assert.deepEqual([...IHDR.subarray(8)], [8, 2, 0, 0, 0], name);
  assert.ok(IEND, name);
  const rows = zlib.inflateSync(IDAT);
  const expected = pixels.flatMap((row) => [0, ...row.flat()]);
  assert.deepEqual([...rows], expected, name);
  console.log(`ok: ${name}`);
}

const whole = xwd(pixels, {});
assert.throws(() => xwdToPng(whole.subarray(0, whole.length - 1)), /cut short/);
const paletted = Buffer.from(whole);
paletted.writeUInt32BE(8, 11 * 4);
assert.throws(() => xwdToPng(paletted), /not a true-colour screen image \(format 2, 8 bits a pixel\)/);
console.log("PASS");
