// The Chinese string literals of the C++ sources under app/ and helper/: the
// messages the back end and the daemon can hand the page. Tests and fuzz
// folders are skipped, and so are comments and lines written to standard
// error (the log, never the page). Used by the translation table's checks.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

export const REPOSITORY = fileURLToPath(new URL("../..", import.meta.url));
const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u3000-\u303f\uff01-\uff60]/u;

function sourceFiles(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== "tests" && name !== "fuzz") sourceFiles(path, out);
    } else if (/\.(cpp|h)$/.test(name)) {
      out.push(path);
    }
  }
  return out;
}

// The code of one line without its comment (a "//" outside a string).
function codeOf(line) {
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (quoted && c === "\\") i++;
    else if (c === '"') quoted = !quoted;
    else if (!quoted && c === "/" && line[i + 1] === "/") return line.slice(0, i);
  }
  return line;
}

// [{ text, where: "path:line" }] for every literal holding Chinese, except in
// the files named in `skip` (paths relative to the repository).
export function chineseLiterals(skip = []) {
  const found = [];
  for (const file of [...sourceFiles(join(REPOSITORY, "app")), ...sourceFiles(join(REPOSITORY, "helper"))]) {
    const where = relative(REPOSITORY, file);
    if (skip.includes(where)) continue;
    readFileSync(file, "utf8")
      .split("\n")
      .forEach((line, index) => {
        const code = codeOf(line);
        if (code.includes("std::cerr")) return;
        for (const match of code.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
          const text = match[1].replace(/\\(.)/g, "$1");
          if (HAN.test(text)) found.push({ text, where: `${where}:${index + 1}` });
        }
      });
  }
  return found;
}
