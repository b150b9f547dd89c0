// Display formats shared by the screens.

export function quotaText(gb: unknown): string {
  const v = typeof gb === "number" ? gb : Number(gb);
  if (typeof gb !== "number" && (gb === null || gb === undefined || gb === "")) return "0MB";
  if (!Number.isFinite(v) || v <= 0) return "0MB";
  if (v < 1) {
    const mb = Math.round(v * 1024);
    return mb === 0 ? "<1MB" : `${mb}MB`;
  }
  return `${parseFloat(v.toFixed(1))}GB`;
}

const two = (n: number) => String(n).padStart(2, "0");

export interface ConnectedTime {
  clock: string;
  days: number;
}

export function connectedTime(seconds: number): ConnectedTime {
  const s = Math.max(0, Math.floor(seconds));
  const days = Math.floor(s / 86400);
  const rest = s % 86400;
  const clock = `${two(Math.floor(rest / 3600))}:${two(Math.floor((rest % 3600) / 60))}:${two(rest % 60)}`;
  return { clock, days };
}

export type ExpiryStatus =
  | { kind: "unset" }
  | { kind: "expired"; at: Date }
  | { kind: "hours"; count: number; at: Date }
  | { kind: "days"; count: number; at: Date };

const HOUR = 3600_000;
const DAY = 24 * HOUR;

export function expiryInstant(text: unknown): Date | null {
  const raw = typeof text === "string" ? text.trim() : "";
  if (!raw || raw === "未设置") return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(raw);
  if (m) {
    const y = Number(m[1]);
    const mo = Number(m[2]);
    const d = Number(m[3]);
    const at = new Date(y, mo - 1, d, 23, 59, 59, 999);
    if (at.getFullYear() !== y || at.getMonth() !== mo - 1 || at.getDate() !== d) return null;
    return at;
  }
  const at = new Date(raw);
  return Number.isNaN(at.getTime()) ? null : at;
}

export function expiryStatus(text: unknown, now: number): ExpiryStatus {
  const at = expiryInstant(text);
  if (!at) return { kind: "unset" };
  const remaining = at.getTime() - now;
  if (remaining <= 0) return { kind: "expired", at };
  if (remaining < DAY) return { kind: "hours", count: Math.max(1, Math.ceil(remaining / HOUR)), at };
  return { kind: "days", count: Math.max(1, Math.ceil(remaining / DAY)), at };
}

export function localDate(at: Date): string {
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
}

const SPEED_UNITS = ["B/s", "KB/s", "MB/s", "GB/s"];

export function speedText(bytesPerSecond: number): string {
  let v = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  let unit = 0;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(v)} B/s` : `${v.toFixed(1)} ${SPEED_UNITS[unit]}`;
}

const SPEED_FACTORS: Record<string, number> = { "b/s": 1, "kb/s": 1024, "mb/s": 1024 ** 2, "gb/s": 1024 ** 3 };

// Height in percent of one bar of the speed chart.
export function speedBarHeight(connected: boolean, text: string): number {
  if (!connected) return 4;
  const m = /^\s*([0-9]+(?:\.[0-9]+)?)\s*([kmg]?b\/s)\s*$/i.exec(text ?? "");
  if (!m) return 4;
  const bps = Number(m[1]) * SPEED_FACTORS[m[2].toLowerCase()];
  if (!Number.isFinite(bps) || bps <= 0) return 4;
  return Math.round(Math.min(92, Math.max(8, Math.log10(bps + 1) * 15)));
}

const NO_NOTES: Record<string, string> = {
  "zh-CN": "此版本未提供更新说明。",
  en: "Release notes were not provided for this version.",
  ru: "Описание изменений для этой версии не предоставлено.",
  ar: "لم يتم توفير ملاحظات إصدار لهذا الإصدار.",
  tr: "Bu sürüm için sürüm notları sağlanmadı.",
  vi: "Chưa có ghi chú phát hành cho phiên bản này.",
};

function notesText(notes: unknown, lang: string): string {
  if (typeof notes === "string") return notes;
  if (Array.isArray(notes)) return notes.filter((x) => typeof x === "string").join("\n");
  if (notes && typeof notes === "object") {
    const table = notes as Record<string, unknown>;
    const base = lang.split("-")[0];
    for (const key of [lang, base, "en", "zh-CN", "zh"]) {
      const v = table[key];
      if (typeof v === "string") return v;
      if (Array.isArray(v)) return v.filter((x) => typeof x === "string").join("\n");
    }
  }
  return "";
}

export function releaseNoteLines(notes: unknown, lang: string): string[] {
  const text = notesText(notes, lang).slice(0, 8192).trim();
  const lines = text
    .split(/\r?\n/)
    .map((line) => line.trim().replace(/^[-*•]\s*/, "").trim())
    .filter((line) => line.length > 0)
    .slice(0, 30);
  if (lines.length) return lines;
  return [NO_NOTES[lang] ?? NO_NOTES.en];
}

export function isoDate(text: unknown): string {
  const raw = typeof text === "string" ? text : "";
  if (!raw) return "—";
  if (!raw.includes("T")) return raw;
  const at = new Date(raw);
  if (Number.isNaN(at.getTime())) return raw.slice(0, 10);
  return localDate(at);
}
