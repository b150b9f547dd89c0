import { describe, expect, it } from "vitest";
import {
  LANGUAGE_OPTIONS,
  LANGUAGE_STORAGE_KEY,
  platformLanguages,
  readStoredPreference,
  resolveSystemLanguage,
  storePreference,
} from "./languages";
import { formatDateTimeIn } from "./formatDateTime";

describe("system language", () => {
  it.each<[string[], string]>([
    [["de-DE", "ru-RU"], "ru"],
    [["de-DE"], "en"],
    [[], "en"],
    [["", "  ", "zh-TW"], "zh-CN"],
    [["ZH"], "zh-CN"],
    [["en-GB", "ru"], "en"],
    [["ar-EG"], "ar"],
    [["tr"], "tr"],
    [["vi-VN", "en-US"], "vi"],
    [["rus", "zhx", "ru"], "ru"],
    // POSIX names as a Linux desktop hands them over.
    [["zh_CN.UTF-8"], "zh-CN"],
    [["tr_TR.utf8@euro"], "tr"],
    [["C", "POSIX", "ru_RU"], "ru"],
  ])("%j gives %s", (preferred, expected) => {
    expect(resolveSystemLanguage(preferred)).toBe(expected);
  });

  it.each<[Parameters<typeof platformLanguages>[0], string[]]>([
    [{ languages: ["ru-RU", "en"], language: "de" }, ["ru-RU", "en"]],
    [{ languages: [], language: "vi" }, ["vi"]],
    [{ language: "" }, ["en"]],
    [undefined, ["en"]],
  ])("platform list %j", (nav, expected) => {
    expect(platformLanguages(nav)).toEqual(expected);
  });
});

describe("stored preference", () => {
  const storageWith = (value: string | null) => ({ getItem: (key: string) => (key === LANGUAGE_STORAGE_KEY ? value : null) });

  it.each<[string | null, string]>([
    ["fr", "system"],
    [null, "system"],
    ["", "system"],
    ["EN", "system"],
    ["system", "system"],
    ["ru", "ru"],
    ["zh-CN", "zh-CN"],
  ])("stored %j reads as %s", (stored, expected) => {
    expect(readStoredPreference(storageWith(stored))).toBe(expected);
  });

  it("reads 'system' when storage cannot be read, and ignores a failed write", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
    };
    expect(readStoredPreference(broken)).toBe("system");
    expect(() => storePreference(broken, "ar")).not.toThrow();
  });

  it("stores under its key", () => {
    const written: Array<[string, string]> = [];
    storePreference({ setItem: (key, value) => void written.push([key, value]) }, "vi");
    expect(written).toEqual([["quorvelin.languagePreference", "vi"]]);
  });

  it("offers seven options in order with native labels", () => {
    expect(LANGUAGE_OPTIONS.map((option) => `${option.value}:${option.nativeLabel}`)).toEqual([
      "system:System",
      "zh-CN:简体中文",
      "en:English",
      "ru:Русский",
      "ar:العربية",
      "tr:Türkçe",
      "vi:Tiếng Việt",
    ]);
  });
});

describe("date and time", () => {
  const moment = new Date(2026, 0, 5, 7, 3, 59);

  it.each([
    ["en-US", "01/05/2026, 07:03"],
    ["ru-RU", "05.01.2026, 07:03"],
    ["tr-TR", "05.01.2026 07:03"],
    ["zh-CN", "2026/01/05 07:03"],
  ])("%s writes %s", (tag, expected) => {
    expect(formatDateTimeIn(moment, tag)).toBe(expected);
  });

  it("uses a 24-hour clock, also at midnight", () => {
    expect(formatDateTimeIn(new Date(2026, 5, 1, 0, 5), "en-US")).toBe("06/01/2026, 00:05");
    expect(formatDateTimeIn(new Date(2026, 5, 1, 23, 5), "en-US")).toBe("06/01/2026, 23:05");
  });

  it("reads texts and numbers as dates", () => {
    expect(formatDateTimeIn(moment.toISOString(), "en-US")).toBe("01/05/2026, 07:03");
    expect(formatDateTimeIn(moment.getTime(), "en-US")).toBe("01/05/2026, 07:03");
  });

  it.each<[unknown, string]>([
    ["not a date", "not a date"],
    ["2026-02-30T25:00", "2026-02-30T25:00"],
    [new Date(Number.NaN), "Invalid Date"],
    [null, ""],
    [undefined, ""],
  ])("%j is no date and comes back as text", (value, expected) => {
    expect(formatDateTimeIn(value, "en-US")).toBe(expected);
  });
});
