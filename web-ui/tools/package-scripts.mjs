// The package's scripts and the files each names (a folder and a name, or a
// pattern such as "e2e/*.test.mjs") with the files of the package each stands
// for. Used by the package's checks.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const PACKAGE_ROOT = fileURLToPath(new URL("..", import.meta.url));

function matches(named) {
  if (!named.includes("*")) return existsSync(join(PACKAGE_ROOT, named)) ? [named] : [];
  const folder = join(PACKAGE_ROOT, dirname(named));
  const pattern = new RegExp(`^${basename(named).replace(/\./g, "\\.").replace(/\*/g, "[^/]*")}$`);
  return existsSync(folder) ? readdirSync(folder).filter((name) => pattern.test(name)) : [];
}

// [{ script, command, files: [{ named, found }] }] for each script of package.json.
export function packageScripts() {
  const { scripts } = JSON.parse(readFileSync(join(PACKAGE_ROOT, "package.json"), "utf8"));
  return Object.entries(scripts).map(([script, command]) => ({
    script,
    command,
    files: command
      .split(/\s+/)
      .filter((word) => /^[\w.-]+\/[\w.*/-]+$/.test(word))
      .map((named) => ({ named, found: matches(named) })),
  }));
}

// The text of a file of the package.
export const packageFile = (name) => readFileSync(join(PACKAGE_ROOT, name), "utf8");
