export { I18nProvider, useI18n, currentLanguage, translateInCurrentLanguage, type I18nContextValue } from "./I18nProvider";
export {
  LANGUAGE_CODES,
  LANGUAGE_OPTIONS,
  LOCALE_TAGS,
  nativeLabelOf,
  type LanguageCode,
  type LanguageOption,
  type LanguagePreference,
} from "./languages";
export { translateText, translateLines, fillPlaceholders } from "./translator";
export { formatDateTimeIn } from "./formatDateTime";
