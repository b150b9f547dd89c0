import { describe, expect, it } from "vitest";
import { TABLE, type TableRow } from "./translator";
import { LANGUAGE_CODES } from "./languages";
import { FIXED_PATTERNS_EN, FIXED_PATTERN_ROWS, FIXED_ROWS } from "./fixedTexts.testdata";
import { FIXED_WORDING, codesByChineseName, countryTargets } from "../../scripts/generate-country-names.mjs";

const ROWS: TableRow[] = [...TABLE.general, ...TABLE.further, ...TABLE.countries];
// The rows the page adds for texts it assembles itself; held to the same rules.
const CHECKED_ROWS: TableRow[] = [...ROWS, ...TABLE.pageTexts, ...TABLE.messages];
const ALL_PATTERNS = [...TABLE.patterns, ...TABLE.pagePatterns, ...TABLE.messagePatterns];
const TARGET_LANGUAGES = LANGUAGE_CODES.slice(1);
// Han ideographs and the full-width CJK punctuation that travels with them.
const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u3000-\u303f\uff01-\uff60]/u;
// Texts that are the same in every language (brand names).
const SAME_IN_EVERY_LANGUAGE = new Set(["Quorvelin"]);
const DUPLICATED_SOURCES = [
  "长期有效",
  "您的服务套餐已过期",
  "邮箱验证码",
  "发送验证码失败",
  "AI 线路暂时获取失败，请重试",
  "获取 AI 线路超时，请重试",
  "请先登录后再获取 AI 线路",
  "重新获取",
];

const placeholders = (text: string) => (text.match(/\{[A-Za-z]+\}/g) ?? []).sort();
const groupCount = (expression: string) => new RegExp(`${expression}|`).exec("")!.length - 1;

describe("translation table shape", () => {
  // The forced-update lock's button no longer says "正在打开更新…": its row is gone.
  it("has 879 rows in three groups and 871 distinct sources", () => {
    expect([TABLE.general.length, TABLE.further.length, TABLE.countries.length]).toEqual([469, 168, 242]);
    expect(ROWS).toHaveLength(879);
    expect(new Set(ROWS.map((row) => row[0])).size).toBe(871);
  });

  it("repeats exactly the eight known sources, each twice", () => {
    const counts = new Map<string, number>();
    for (const [source] of ROWS) counts.set(source, (counts.get(source) ?? 0) + 1);
    const repeated = [...counts].filter(([, count]) => count > 1);
    expect(repeated.map(([source]) => source).sort()).toEqual([...DUPLICATED_SOURCES].sort());
    expect(repeated.every(([, count]) => count === 2)).toBe(true);
  });

  it("has six non-empty texts in every row", () => {
    const bad = CHECKED_ROWS.filter((row) => row.length !== 6 || row.some((cell) => typeof cell !== "string" || cell.trim() === ""));
    expect(bad).toEqual([]);
  });

  it("keeps every placeholder of the source in each target, and adds none", () => {
    const bad = CHECKED_ROWS.flatMap((row) =>
      row.slice(1).filter((target) => placeholders(target).join() !== placeholders(row[0]).join()).map((target) => [row[0], target]),
    );
    expect(bad).toEqual([]);
  });

  it("leaves no target equal to its Chinese source except brand names", () => {
    const bad = CHECKED_ROWS.filter((row) => row.slice(1).includes(row[0]) && !SAME_IN_EVERY_LANGUAGE.has(row[0]));
    expect(bad).toEqual([]);
  });

  it("leaves no Chinese text in any target", () => {
    const bad = CHECKED_ROWS.flatMap((row) => row.slice(1).filter((target) => HAN.test(target)).map((target) => [row[0], target]));
    const badPatterns = ALL_PATTERNS.flatMap((row) => row.slice(1).filter((template) => HAN.test(template)));
    expect(bad).toEqual([]);
    expect(badPatterns).toEqual([]);
  });

  it("keeps leading and trailing blanks out of the cells", () => {
    const bad = CHECKED_ROWS.flat().filter((cell) => cell !== cell.trim());
    expect(bad).toEqual([]);
  });
});

describe("fixed texts", () => {
  it.each(FIXED_ROWS.map((row) => [row[0], row]))("row %s is exact in every language", (source, expected) => {
    const last = [...ROWS].reverse().find((row) => row[0] === source);
    expect(last).toEqual(expected);
  });

  it("has the 53 patterns in order with their English templates", () => {
    expect(TABLE.patterns.map((row) => [row[0], row[1]])).toEqual(FIXED_PATTERNS_EN.map((row) => [...row]));
  });

  it.each(FIXED_PATTERN_ROWS.map((row) => [row[0], row]))("pattern %s is exact in every language", (expression, expected) => {
    expect(TABLE.patterns.find((row) => row[0] === expression)).toEqual(expected);
  });

  it("writes every pattern template in five languages using only its own captures", () => {
    const bad = TABLE.patterns.flatMap(([expression, ...templates]) => {
      const groups = groupCount(expression);
      return templates
        .filter((template) => !template || (template.match(/\{(\d)\}/g) ?? []).some((slot) => Number(slot[1]) > groups))
        .map((template) => [expression, template]);
    });
    expect(TABLE.patterns).toHaveLength(53);
    expect(TABLE.patterns.every((row) => row.length === 6)).toBe(true);
    expect(bad).toEqual([]);
  });

  it("names the light skin by the brand in every language, and its toast too", () => {
    const label = TABLE.general.find((row) => row[0] === "Quorvelin");
    const toast = TABLE.further.find((row) => row[0] === "已切换至 [Quorvelin云白]");
    expect(label).toEqual(["Quorvelin", "Quorvelin", "Quorvelin", "Quorvelin", "Quorvelin", "Quorvelin"]);
    expect(toast?.slice(1).every((text) => text.includes("[Quorvelin"))).toBe(true);
  });
});

describe("the page's own rows and patterns", () => {
  it("add no source and no expression the table already has", () => {
    const sources = new Set(ROWS.map((row) => row[0]));
    const expressions = new Set(TABLE.patterns.map((row) => row[0]));
    expect(TABLE.pageTexts.filter((row) => sources.has(row[0]))).toEqual([]);
    expect(TABLE.pagePatterns.filter((row) => expressions.has(row[0]))).toEqual([]);
  });

  it("write every template in five languages using only the pattern's own captures", () => {
    const bad = TABLE.pagePatterns.flatMap(([expression, ...templates]) => {
      const groups = groupCount(expression);
      return templates
        .filter((template) => !template || (template.match(/\{(\d)\}/g) ?? []).some((slot) => Number(slot[1]) > groups))
        .map((template) => [expression, template]);
    });
    expect(TABLE.pagePatterns.every((row) => row.length === 6)).toBe(true);
    expect(bad).toEqual([]);
  });

  it("keep the brand name in every language", () => {
    const branded = TABLE.pageTexts.filter((row) => row[0].includes("Quorvelin"));
    expect(branded.length).toBeGreaterThan(0);
    expect(branded.filter((row) => !row.slice(1).every((target) => target.includes("Quorvelin")))).toEqual([]);
  });
});

describe("country and region names", () => {
  const byName = codesByChineseName();

  it("match what CLDR gives for their region code", () => {
    const differing = TABLE.countries.filter((row) => JSON.stringify(row.slice(1)) !== JSON.stringify(countryTargets(row[0], byName)));
    expect(differing).toEqual([]);
  });

  it.each([
    ["南非", "ZA"],
    ["库拉索", "CW"],
    ["印尼", "ID"],
    ["科索沃", "XK"],
    ["刚果（金）", "CD"],
  ])("%s maps back to %s", (name, code) => {
    expect(byName.get(name)).toBe(code);
  });

  it("keep the product's own wording for Hong Kong, Taiwan and Macao wherever they stand", () => {
    for (const [name, targets] of Object.entries(FIXED_WORDING)) {
      const row = ROWS.find((candidate) => candidate[0] === name);
      expect(row?.slice(1)).toEqual(targets);
    }
  });
});
