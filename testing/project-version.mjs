// The project's version, for the scripts of tests and stand-ins: read from project() in the top
// CMakeLists.txt, the one place it is written (the build gives the same to the programs).
import { readFileSync } from "node:fs";

const cmakeLists = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
const found = /^project\(\S+ VERSION (\d+\.\d+\.\d+)[ )]/m.exec(cmakeLists);
if (!found) throw new Error("the top CMakeLists.txt names no project version");
export const projectVersion = found[1];
