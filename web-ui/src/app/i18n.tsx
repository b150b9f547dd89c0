// One place where the screens take the translation layer from.
export { I18nProvider, useI18n } from "../i18n";
export { translateInCurrentLanguage as boundaryTranslate } from "../i18n";
