// Checks the icons of an unpacked package: each hicolor PNG has its folder's size, and the window
// icon the running program shows (xprop's _NET_WM_ICON as 32-bit numbers) is the 32 x 32 icon's
// pixels exactly, so the compiled-in icon and the installed ones come from the same drawing.
//
//   node icons.mjs <unpacked root> <file holding `xprop -notype -f _NET_WM_ICON 32c ' = $0+'` output>
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { decodeRgbaPng } from "../client/icons/png.mjs";

const [root, xpropFile] = process.argv.slice(2);
const hicolor = join(root, "usr/share/icons/hicolor");
const problems = [];

let small;
for (const [folder, pixels] of [["32x32", 32], ["128x128", 128], ["128x128@2", 256]]) {
  const image = decodeRgbaPng(readFileSync(join(hicolor, folder, "apps/kestrelvane-access.png")));
  if (image.width !== pixels || image.height !== pixels) {
    problems.push(`${folder}: ${image.width} x ${image.height} pixels, not ${pixels}`);
  }
  if (pixels === 32) small = image;
}

const numbers = readFileSync(xpropFile, "utf8").replace(/^[^=]*=/, "").split(",").map((n) => Number(n.trim()));
const [width, height] = numbers;
if (width !== 32 || height !== 32) {
  problems.push(`window icon: ${width} x ${height}, not 32 x 32 (xprop said: ${readFileSync(xpropFile, "utf8").slice(0, 80)})`);
} else {
  // _NET_WM_ICON holds ARGB numbers, not premultiplied, rows from the top.
  let differing = 0;
  for (let i = 0; i < 32 * 32; ++i) {
    const [r, g, b, a] = small.pixels.subarray(i * 4, i * 4 + 4);
    if (numbers[2 + i] !== ((a << 24) | (r << 16) | (g << 8) | b) >>> 0) ++differing;
  }
  if (numbers.length !== 2 + 32 * 32) problems.push(`window icon: ${numbers.length - 2} pixels`);
  if (differing) problems.push(`window icon: ${differing} of 1024 pixels differ from the installed 32 x 32 icon`);
}

if (problems.length) {
  console.error(problems.join("\n"));
  process.exit(1);
}
