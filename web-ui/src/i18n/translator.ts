// Text translation: the table, the reverse map and the patterns. Every text
// of the page is written in zh-CN; a text may also arrive already shown in
// another language, and the reverse map finds its source again.

import tableData from "./translations.json";
import { LANGUAGE_CODES, RIGHT_TO_LEFT, type LanguageCode } from "./languages";
import { isolated } from "../lib/bidi";

export type TableRow = readonly [string, string, string, string, string, string];
export type PatternRow = readonly [string, string, string, string, string, string];

export interface TranslationTable {
  general: readonly TableRow[];
  further: readonly TableRow[];
  countries: readonly TableRow[];
  patterns: readonly PatternRow[];
  // Texts the page itself assembles (placeholders of the account record, the
  // unnamed device, the update failure) that the groups above do not carry;
  // they come after them, so they never shadow a row or pattern there.
  pageTexts: readonly TableRow[];
  pagePatterns: readonly PatternRow[];
  // The back end's and the account service's own messages (whole texts, and
  // patterns for those built around a name, a number or a library's text).
  // Last of all: the catch-all "failure: detail" pattern ends the list.
  messages: readonly TableRow[];
  messagePatterns: readonly PatternRow[];
}

export const TABLE = tableData as unknown as TranslationTable;

interface CompiledPattern {
  expression: RegExp;
  templates: readonly string[]; // en, ru, ar, tr, vi
}

export class Translator {
  private readonly rows = new Map<string, TableRow>();
  private readonly reverse = new Map<string, string>();
  private readonly patterns: CompiledPattern[];

  constructor(table: TranslationTable) {
    // Later rows win for a duplicated source; the Map keeps the place of the
    // first one, which is the order the reverse map walks.
    for (const row of [...table.general, ...table.further, ...table.countries, ...table.pageTexts, ...table.messages]) {
      this.rows.set(row[0], row);
    }
    for (const [source, row] of this.rows) {
      if (!this.reverse.has(source)) this.reverse.set(source, source);
      for (const target of row.slice(1)) {
        if (!this.reverse.has(target)) this.reverse.set(target, source);
      }
    }
    this.patterns = [...table.patterns, ...table.pagePatterns, ...table.messagePatterns].map(([expression, ...templates]) => ({
      expression: new RegExp(expression),
      templates,
    }));
  }

  get sourceCount(): number {
    return this.rows.size;
  }

  sourceOf(text: string): string | undefined {
    return this.reverse.get(text);
  }

  translate(text: string | null | undefined, language: LanguageCode): string {
    const whole = text ?? "";
    if (whole === "") return whole;
    const parts = /^(\s*)([\s\S]*?)(\s*)$/.exec(whole);
    if (!parts || parts[2] === "") return whole;
    const [, leading, core, trailing] = parts;
    const source = this.reverse.get(core) ?? core;
    if (language === "zh-CN") return whole;
    const column = LANGUAGE_CODES.indexOf(language);
    if (column < 1) return whole;

    const row = this.rows.get(source);
    if (row) return leading + row[column] + trailing;

    for (const { expression, templates } of this.patterns) {
      const match = expression.exec(source);
      if (!match) continue;
      // In a right-to-left language each captured part (a price, a date, a
      // name) keeps its own direction inside the template. Blanks around it
      // (a column's padding) stay outside, so they fall on the sentence's side.
      const rightToLeft = RIGHT_TO_LEFT.has(language);
      const captured = match.slice(1).map((part) => {
        const shown = this.translate(part ?? "", language);
        if (!rightToLeft || shown.trim() === "") return shown;
        const [, before, value, after] = /^(\s*)([\s\S]*?)(\s*)$/.exec(shown)!;
        return before + isolated(value) + after;
      });
      const filled = templates[column - 1].replace(/\{(\d)\}/g, (_, index: string) => captured[Number(index) - 1] ?? "");
      return leading + filled + trailing;
    }
    return whole;
  }
}

export const translator = new Translator(TABLE);

export function translateText(text: string | null | undefined, language: LanguageCode): string {
  return translator.translate(text, language);
}

export function fillPlaceholders(text: string, values?: Record<string, unknown>): string {
  if (!values) return text;
  let result = text;
  for (const [name, value] of Object.entries(values)) {
    result = result.split(`{${name}}`).join(String(value));
  }
  return result;
}

export function translateLines(text: string | null | undefined, language: LanguageCode): string {
  return (text ?? "")
    .split("\n")
    .map((line) => translator.translate(line, language))
    .join("\n");
}
