// Pieces of generated C++ source shared by the build steps that embed bytes in the programs.

// A C++ string literal of plain text (no control characters).
export const cppString = (text) => `"${text.replace(/[\\"]/g, "\\$&")}"`;

// `constexpr unsigned char <name>[] = { ... };` holding the bytes, 16 to a line.
export function byteArray(name, bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    lines.push(`    ${Array.from(bytes.subarray(at, at + 16), (b) => `0x${b.toString(16).padStart(2, "0")}`).join(", ")},`);
  }
  return `constexpr unsigned char ${name}[] = {\n${lines.join("\n")}\n};\n`;
}
