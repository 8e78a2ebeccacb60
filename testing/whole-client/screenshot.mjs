// A PNG picture of an X screen from the framebuffer file Xvfb keeps with -fbdir (XWD format,
// "Xvfb_screen0"), with nothing but Node's zlib: for scripts/run, whose window may be on an X
// server no one sees.
import { deflateSync } from "node:zlib";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// The lowest set bit's position and the width of a colour mask, to read one channel of a pixel.
function channel(mask) {
  let shift = 0;
  while (shift < 32 && !((mask >>> shift) & 1)) shift += 1;
  let width = 0;
  while (width + shift < 32 && (mask >>> (shift + width)) & 1) width += 1;
  return { shift, max: 2 ** width - 1 };
}

// The PNG (8-bit RGB) of an XWD image of a true-colour screen of 24 or 32 bits a pixel.
export function xwdToPng(xwd) {
  const field = (k) => xwd.readUInt32BE(k * 4);
  const [headerSize, , format, , width, height] = [0, 1, 2, 3, 4, 5].map(field);
  const byteOrder = field(7);
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const masks = [field(14), field(15), field(16)].map(channel);
  const colours = field(19);
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) {
    throw new Error(`not a true-colour screen image (format ${format}, ${bitsPerPixel} bits a pixel)`);
  }
  const pixels = headerSize + colours * 12;
  const bytes = bitsPerPixel / 8;
  if (xwd.length < pixels + bytesPerLine * height) throw new Error("the screen image is cut short");
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    const out = y * (width * 3 + 1);
    rows[out] = 0;  // no filter
    for (let x = 0; x < width; x += 1) {
      const at = pixels + y * bytesPerLine + x * bytes;
      const value = byteOrder === 0 ? xwd.readUIntLE(at, bytes) : xwd.readUIntBE(at, bytes);
      masks.forEach(({ shift, max }, k) => {
        rows[out + 1 + x * 3 + k] = Math.round((((value >>> shift) & max) * 255) / max);
      });
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);  // 8 bits a channel, RGB, deflate, no filter, no interlace
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}
