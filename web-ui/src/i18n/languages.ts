// The six languages of the page, the stored preference and the system
// language rule. Pure functions: the provider passes in the platform's values.

export const LANGUAGE_CODES = ["zh-CN", "en", "ru", "ar", "tr", "vi"] as const;
export type LanguageCode = (typeof LANGUAGE_CODES)[number];
export type LanguagePreference = "system" | LanguageCode;

export const SOURCE_LANGUAGE: LanguageCode = "zh-CN";
// Languages written from right to left: the page is laid out mirrored for them.
export const RIGHT_TO_LEFT: ReadonlySet<LanguageCode> = new Set<LanguageCode>(["ar"]);
export const LANGUAGE_STORAGE_KEY = "quorvelin.languagePreference";

export interface LanguageOption {
  value: LanguagePreference;
  nativeLabel: string;
}

export const LANGUAGE_OPTIONS: readonly LanguageOption[] = [
  { value: "system", nativeLabel: "System" },
  { value: "zh-CN", nativeLabel: "简体中文" },
  { value: "en", nativeLabel: "English" },
  { value: "ru", nativeLabel: "Русский" },
  { value: "ar", nativeLabel: "العربية" },
  { value: "tr", nativeLabel: "Türkçe" },
  { value: "vi", nativeLabel: "Tiếng Việt" },
];

// Locale tags for dates and region names.
export const LOCALE_TAGS: Record<LanguageCode, string> = {
  "zh-CN": "zh-CN",
  en: "en-US",
  ru: "ru-RU",
  ar: "ar-SA",
  tr: "tr-TR",
  vi: "vi-VN",
};

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === "string" && (LANGUAGE_CODES as readonly string[]).includes(value);
}

export function isLanguagePreference(value: unknown): value is LanguagePreference {
  return value === "system" || isLanguageCode(value);
}

export function nativeLabelOf(value: LanguagePreference): string {
  return LANGUAGE_OPTIONS.find((option) => option.value === value)?.nativeLabel ?? value;
}

// Desktop Linux hands the web view POSIX locale names ("zh_CN.UTF-8",
// "C"); they are brought to tag form so the same rule applies to them.
function normaliseEntry(entry: string): string {
  let tag = entry.trim().toLowerCase();
  tag = tag.replace(/[.@].*$/, "").replace(/_/g, "-");
  if (tag === "c" || tag === "posix") return "";
  return tag;
}

const SYSTEM_RULES: ReadonlyArray<[string, LanguageCode]> = [
  ["zh", "zh-CN"],
  ["ru", "ru"],
  ["ar", "ar"],
  ["tr", "tr"],
  ["vi", "vi"],
  ["en", "en"],
];

// The first preferred language that names one of ours decides; else English.
export function resolveSystemLanguage(preferred: readonly string[]): LanguageCode {
  for (const raw of preferred) {
    if (typeof raw !== "string") continue;
    const entry = normaliseEntry(raw);
    if (entry === "") continue;
    for (const [prefix, code] of SYSTEM_RULES) {
      if (entry === prefix || entry.startsWith(`${prefix}-`)) return code;
    }
  }
  return "en";
}

// The platform's list, else its one language, else English.
export function platformLanguages(nav: { languages?: readonly string[]; language?: string } | undefined): string[] {
  if (nav?.languages && nav.languages.length > 0) return [...nav.languages];
  if (nav?.language) return [nav.language];
  return ["en"];
}

export function readStoredPreference(storage: Pick<Storage, "getItem"> | undefined): LanguagePreference {
  try {
    const stored = storage?.getItem(LANGUAGE_STORAGE_KEY);
    return isLanguagePreference(stored) ? stored : "system";
  } catch {
    return "system";
  }
}

export function storePreference(storage: Pick<Storage, "setItem"> | undefined, value: LanguagePreference): void {
  try {
    storage?.setItem(LANGUAGE_STORAGE_KEY, value);
  } catch {
    // A full or blocked storage only loses the choice for the next start.
  }
}
