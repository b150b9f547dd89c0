// Build step for the files beside the bundle: the ten fonts, the flag
// images (with the check that every listed code exists) and the document's
// Content-Security-Policy with the hash of its inline skin script.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const modules = join(root, "node_modules");
const codes = JSON.parse(readFileSync(join(root, "src/lib/flag-codes.json"), "utf8"));

export function flagFiles() {
  const dir = join(modules, "circle-flags", "flags");
  const missing = codes.filter((c) => c !== "uk" && !existsSync(join(dir, `${c}.svg`)));
  if (missing.length) throw new Error(`circle-flags lacks: ${missing.join(", ")}`);
  const files = new Map();
  for (const code of codes) {
    // "uk" carries the "gb" image; both codes point at it.
    const source = code === "uk" ? "gb" : code;
    files.set(`node-flags/${code}.svg`, readFileSync(join(dir, `${source}.svg`)));
  }
  files.set("node-flags/LICENSE.md", readFileSync(join(modules, "circle-flags", "LICENSE.md")));
  return files;
}

function python() {
  for (const candidate of ["/usr/bin/python3", "python3"]) {
    try {
      execFileSync(candidate, ["-c", "import fontTools"], { stdio: "ignore" });
      return candidate;
    } catch {
      /* next */
    }
  }
  throw new Error("python3 with fontTools (python3-fonttools) is needed to build the fonts");
}

export function fontFiles() {
  const out = mkdtempSync(join(tmpdir(), "qv-fonts-"));
  try {
    execFileSync(python(), [join(here, "fonts.py"), modules, out], { stdio: "inherit" });
    const files = new Map();
    for (const name of readdirSync(out).sort()) files.set(`fonts/${name}`, readFileSync(join(out, name)));
    if (files.size !== 10) throw new Error(`expected 10 fonts, made ${files.size}`);
    return files;
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

export function contentSecurityPolicy(html, imageOrigin) {
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
    (m) => `'sha256-${createHash("sha256").update(m[1]).digest("base64")}'`,
  );
  const images = ["'self'", "data:", imageOrigin].filter(Boolean).join(" ");
  return [
    "default-src 'self'",
    `script-src 'self' ${inline.join(" ")}`.trim(),
    "style-src 'self' 'unsafe-inline'",
    `img-src ${images}`,
    "font-src 'self'",
    "connect-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

export function quorvelinAssets({ imageOrigin }) {
  return {
    name: "quorvelin-assets",
    apply: "build",
    generateBundle() {
      for (const [fileName, source] of [...fontFiles(), ...flagFiles()]) {
        this.emitFile({ type: "asset", fileName, source });
      }
    },
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const policy = contentSecurityPolicy(html, imageOrigin);
        return html.replace(
          "<title>",
          `<meta http-equiv="Content-Security-Policy" content="${policy}" />\n    <title>`,
        );
      },
    },
  };
}
