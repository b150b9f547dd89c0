// The translation provider around the application root: holds the language
// preference and the system language, drives the document layer and offers
// `t`, `translateMultiline` and `formatDateTime` to components that assemble
// texts themselves.

import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { DocumentTranslator } from "./documentTranslator";
import {
  LANGUAGE_OPTIONS,
  RIGHT_TO_LEFT,
  LOCALE_TAGS,
  isLanguagePreference,
  platformLanguages,
  readStoredPreference,
  resolveSystemLanguage,
  storePreference,
  type LanguageCode,
  type LanguageOption,
  type LanguagePreference,
} from "./languages";
import { fillPlaceholders, translateLines, translateText } from "./translator";
import { formatDateTimeIn } from "./formatDateTime";
import { isolated } from "../lib/bidi";
import { tellShellLanguage } from "../bridge/shellLanguage";

// In a right-to-left language each value put into a text (a date, a price,
// a version, an address) keeps its own direction.
function isolatedValues(values: Record<string, unknown> | undefined): Record<string, unknown> | undefined {
  if (!values) return values;
  return Object.fromEntries(Object.entries(values).map(([name, value]) => [name, isolated(value)]));
}

export interface I18nContextValue {
  locale: LanguageCode;
  systemLocale: LanguageCode;
  languagePreference: LanguagePreference;
  languageOptions: readonly LanguageOption[];
  setLanguagePreference: (value: unknown) => void;
  t: (text: string, values?: Record<string, unknown>) => string;
  translateMultiline: (text: string) => string;
  formatDateTime: (value: unknown) => string;
}

const I18nContext = createContext<I18nContextValue | null>(null);

function browserStorage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

function systemLanguageNow(): LanguageCode {
  return resolveSystemLanguage(platformLanguages(typeof navigator === "undefined" ? undefined : navigator));
}

// The language in use as the provider would choose it, for the few places
// that render outside it (the error boundary around the whole page).
export function currentLanguage(): LanguageCode {
  const preference = readStoredPreference(browserStorage());
  return preference === "system" ? systemLanguageNow() : preference;
}

export function translateInCurrentLanguage(text: string): string {
  return translateText(text, currentLanguage());
}

// Runs before the browser paints, so the first frame is already translated.
const useBeforePaint = typeof document === "undefined" ? useEffect : useLayoutEffect;

export function I18nProvider({ children }: { children?: ReactNode }) {
  const [languagePreference, setPreference] = useState<LanguagePreference>(() => readStoredPreference(browserStorage()));
  const [systemLocale, setSystemLocale] = useState<LanguageCode>(systemLanguageNow);
  const locale: LanguageCode = languagePreference === "system" ? systemLocale : languagePreference;

  useEffect(() => {
    const onChange = () => setSystemLocale(systemLanguageNow());
    window.addEventListener("languagechange", onChange);
    return () => window.removeEventListener("languagechange", onChange);
  }, []);

  const layer = useRef<DocumentTranslator | null>(null);
  useBeforePaint(() => {
    if (typeof document === "undefined") return;
    layer.current ??= new DocumentTranslator(document, translateText);
    layer.current.apply(locale);
  }, [locale]);
  useEffect(() => () => layer.current?.disconnect(), []);
  // The shell's native alerts follow the language the page shows.
  useEffect(() => tellShellLanguage(locale), [locale]);

  const setLanguagePreference = useCallback((value: unknown) => {
    if (!isLanguagePreference(value)) return;
    setPreference(value);
    storePreference(browserStorage(), value);
  }, []);

  const value = useMemo<I18nContextValue>(
    () => ({
      locale,
      systemLocale,
      languagePreference,
      languageOptions: LANGUAGE_OPTIONS,
      setLanguagePreference,
      t: (text, values) => fillPlaceholders(translateText(text, locale), RIGHT_TO_LEFT.has(locale) ? isolatedValues(values) : values),
      translateMultiline: (text) => translateLines(text, locale),
      formatDateTime: (input) => formatDateTimeIn(input, LOCALE_TAGS[locale]),
    }),
    [locale, systemLocale, languagePreference, setLanguagePreference],
  );

  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nContextValue {
  const context = useContext(I18nContext);
  if (!context) throw new Error("useI18n must be used inside I18nProvider");
  return context;
}
