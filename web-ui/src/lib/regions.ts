import { flagPath } from "./flags";
import type { LineRecord } from "./lines";

const FIXED: Record<string, Record<string, string>> = {
  HK: { "zh-CN": "中国香港", en: "Hong Kong, China", ru: "Гонконг, Китай", ar: "هونغ كونغ، الصين", tr: "Çin Hong Kong", vi: "Hồng Kông, Trung Quốc" },
  TW: { "zh-CN": "中国台湾", en: "Taiwan, China", ru: "Тайвань, Китай", ar: "تايوان، الصين", tr: "Çin Tayvan", vi: "Đài Loan, Trung Quốc" },
};
const FIXED_ZH: Record<string, string> = { MO: "中国澳门", AE: "阿联酋", ID: "印尼" };
const LOCALE_TAGS: Record<string, string> = { "zh-CN": "zh-CN", en: "en-US", ru: "ru-RU", ar: "ar-SA", tr: "tr-TR", vi: "vi-VN" };

const namers = new Map<string, Intl.DisplayNames | null>();
function namer(language: string): Intl.DisplayNames | null {
  if (!namers.has(language)) {
    try {
      namers.set(language, new Intl.DisplayNames([LOCALE_TAGS[language] ?? "en-US"], { type: "region" }));
    } catch {
      namers.set(language, null);
    }
  }
  return namers.get(language) ?? null;
}

export function regionName(code: string, language: string): string {
  const c = (code ?? "").trim().toUpperCase();
  if (!/^[A-Z]{2}$/.test(c) || !flagPath(c)) return "";
  if (FIXED[c]) return FIXED[c][language] ?? FIXED[c].en;
  if (language === "zh-CN" && FIXED_ZH[c]) return FIXED_ZH[c];
  try {
    const name = namer(language)?.of(c);
    return name && name !== c ? name : "";
  } catch {
    return "";
  }
}

export interface Region {
  code: string;
  name: string;
}

export function regionList(nodes: LineRecord[], language: string): Region[] {
  const best = new Map<string, LineRecord>();
  for (const n of nodes) {
    const code = (n.countryCode ?? "").trim().toUpperCase();
    if (code.length !== 2) continue;
    const seen = best.get(code);
    if (!seen || n.countryRank < seen.countryRank) best.set(code, n);
  }
  const collator = new Intl.Collator(LOCALE_TAGS[language] ?? "en-US");
  return [...best.entries()]
    .map(([code, n]) => ({ code, name: regionName(code, language) || n.region || code }))
    .sort((a, b) => collator.compare(a.name, b.name));
}
