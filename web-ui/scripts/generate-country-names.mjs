#!/usr/bin/env node
// Fills the country and region rows of the translation table from CLDR, as
// Node's Intl.DisplayNames carries it. Run once when the list changes:
//
//   node web-ui/scripts/generate-country-names.mjs [--check]
//
// Each zh-CN name of the "countries" group is mapped back to its region code
// (current codes only, no deprecated aliases), then the five targets are the
// names of that code in the page's locale tags. Hong Kong, Taiwan and Macao
// keep the page's own wording in every language; "印尼" is the page's short
// name for Indonesia. With --check nothing is written; the run fails when the
// table differs from what CLDR gives.

import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const TABLE_PATH = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "i18n", "translations.json");
const TARGET_LOCALES = ["en-US", "ru-RU", "ar-SA", "tr-TR", "vi-VN"];

// Names the page words itself; they apply wherever the row stands in the table.
export const FIXED_WORDING = {
  中国香港: ["Hong Kong, China", "Гонконг, Китай", "هونغ كونغ، الصين", "Hong Kong, Çin", "Hồng Kông, Trung Quốc"],
  中国台湾: ["Taiwan, China", "Тайвань, Китай", "تايوان، الصين", "Tayvan, Çin", "Đài Loan, Trung Quốc"],
  中国澳门: ["Macao, China", "Макао, Китай", "ماكاو، الصين", "Makao, Çin", "Ma Cao, Trung Quốc"],
};
const CODE_OVERRIDES = { 印尼: "ID" };

function currentRegionCodes() {
  const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const codes = [];
  for (const a of letters) {
    for (const b of letters) {
      const code = a + b;
      if (Intl.getCanonicalLocales(`und-${code}`)[0] === `und-${code}`) codes.push(code);
    }
  }
  return codes;
}

export function codesByChineseName() {
  const zh = new Intl.DisplayNames(["zh-CN"], { type: "region", fallback: "none" });
  const byName = new Map();
  for (const code of currentRegionCodes()) {
    const name = zh.of(code);
    if (name && !byName.has(name)) byName.set(name, code);
  }
  for (const [name, code] of Object.entries(CODE_OVERRIDES)) byName.set(name, code);
  return byName;
}

export function countryTargets(name, byName) {
  if (FIXED_WORDING[name]) return FIXED_WORDING[name];
  const code = byName.get(name);
  if (!code) throw new Error(`no region code for ${name}`);
  return TARGET_LOCALES.map((tag) => new Intl.DisplayNames([tag], { type: "region" }).of(code));
}

// Same layout as the committed file: one row per line.
function serialise(table) {
  const groups = Object.entries(table).map(([key, rows]) => {
    const lines = rows.map((row) => `    ${JSON.stringify(row)}`).join(",\n");
    return `  ${JSON.stringify(key)}: [\n${lines}\n  ]`;
  });
  return `{\n${groups.join(",\n")}\n}\n`;
}

function main() {
  const check = process.argv.includes("--check");
  const table = JSON.parse(readFileSync(TABLE_PATH, "utf8"));
  const byName = codesByChineseName();
  const differences = [];
  const fill = (row) => {
    const targets = countryTargets(row[0], byName);
    if (JSON.stringify(row.slice(1)) !== JSON.stringify(targets)) differences.push(row[0]);
    row.splice(1, 5, ...targets);
  };
  table.countries.forEach(fill);
  for (const group of ["general", "further"]) {
    for (const row of table[group]) if (FIXED_WORDING[row[0]]) fill(row);
  }
  if (check) {
    if (differences.length) {
      console.error(`rows that differ from CLDR: ${differences.join(", ")}`);
      process.exit(1);
    }
    console.log("country and region rows match CLDR");
    return;
  }
  writeFileSync(TABLE_PATH, serialise(table));
  console.log(`wrote ${table.countries.length} country and region rows (${differences.length} changed)`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
