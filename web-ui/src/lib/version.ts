// Version texts such as "v1.0.107" or "1.0.106 (206)".
interface ParsedVersion {
  parts: number[];
  build: number;
}

function parse(text: string): ParsedVersion {
  let s = text.trim().replace(/^[vV]/, "");
  let build = 0;
  const m = /\(\s*(\d+)\s*\)\s*$/.exec(s);
  if (m) {
    build = Number(m[1]);
    s = s.slice(0, m.index);
  }
  const parts = s
    .trim()
    .split(".")
    .map((p) => {
      const n = parseInt(p.trim(), 10);
      return Number.isFinite(n) ? n : 0;
    });
  return { parts, build };
}

export function compareVersions(a: string, b: string): number {
  const x = parse(a);
  const y = parse(b);
  const len = Math.max(x.parts.length, y.parts.length);
  for (let i = 0; i < len; i++) {
    const d = (x.parts[i] ?? 0) - (y.parts[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  if (x.build !== y.build) return x.build < y.build ? -1 : 1;
  return 0;
}

export function satisfies(current: string | undefined, latest: string | undefined): boolean {
  const c = (current ?? "").trim();
  const l = (latest ?? "").trim();
  if (!c || !l) return false;
  return compareVersions(c, l) >= 0;
}
