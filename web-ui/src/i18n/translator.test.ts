import { describe, expect, it } from "vitest";
import { TABLE, Translator, translator as realTranslator, fillPlaceholders, translateLines, translateText, type TranslationTable } from "./translator";
import type { LanguageCode } from "./languages";

const row = (...cells: string[]) => cells as unknown as readonly [string, string, string, string, string, string];

describe("translating one text", () => {
  it.each<[string, LanguageCode, string | null | undefined, string]>([
    ["table row", "en", "已连接", "Connected"],
    ["blanks around the text are kept", "tr", "  已连接 ", "  Bağlı "],
    ["line breaks around the text are kept", "ru", "\n未连接\t", "\nНе подключено\t"],
    ["zh-CN returns the text as given", "zh-CN", "已连接", "已连接"],
    ["zh-CN keeps a text shown in another language", "zh-CN", "Connected", "Connected"],
    ["text shown in English found again in Vietnamese", "vi", "Connected", "Đã kết nối"],
    ["text shown in Russian found again in Arabic", "ar", "Не подключено", "غير متصل"],
    ["unknown text unchanged", "en", "正常", "正常"],
    ["only blanks unchanged", "en", "   ", "   "],
    ["empty text", "en", "", ""],
    ["absent text", "en", undefined, ""],
    ["null text", "en", null, ""],
    ["country name", "ru", "南非", "Южно-Африканская Республика"],
    ["later of two rows wins", "en", "重新获取", "Get a new code"],
    ["page's own row", "vi", "Quorvelin App 套餐", "Gói Quorvelin App"],
    ["page's own row found again", "tr", "Quorvelin user", "Quorvelin kullanıcısı"],
    ["lone full stop", "ru", "。", "."],
    ["update hint after the version line", "en", "，点击确认即可在客户端内更新并重启。", ". Confirm to update and restart the app."],
    // Only the later row of a repeated source feeds the reverse map.
    ["earlier row's own target is not recognised", "ru", "Fetch again", "Fetch again"],
  ])("%s", (_, language, input, expected) => {
    expect(translateText(input, language)).toBe(expected);
  });
});

describe("patterns", () => {
  it.each<[LanguageCode, string, string]>([
    ["en", "当前出口 · 日本", "Current exit · Japan"],
    ["ru", "当前出口 · 日本", "Текущий выход · Япония"],
    // The optional part did not take part: it is empty, and 正常 has no row.
    ["en", "系统接管：正常", "System tunnel: 正常"],
    ["en", "系统接管: 已接管 (tun0)", "System tunnel: Active (tun0)"],
    ["en", "  发现新版本 1.0.107 ", "  New version 1.0.107 "],
    ["en", "语言已切换：English", "Language changed: English"],
    // A captured part that itself matches a pattern is translated by it.
    ["en", "升级：Pro月度套餐", "Upgrade: Pro Monthly plan"],
    ["ru", "升级：Pro月度套餐", "Повышение: Pro — Месячный"],
    ["en", "高级档 年度套餐", "Yearly plan · 高级 tier"],
    ["tr", "高级档 年度套餐", "Yıllık paket · 高级 seviye"],
    ["en", "DNS策略: fake-ip / 代理域名 remote / 未知流量 unknown", "DNS policy: fake-ip / Proxy domains remote / Unknown traffic unknown"],
    ["vi", "方案续费成功！共支付¥29.90元，订阅到期日已自动延展至：2026-03-01", "Gia hạn thành công. Đã trả ¥29.90; hết hạn mới: 2026-03-01"],
    ["en", "已切换为全局模式，路由策略已生效", "Switched to Global mode. Routing is active."],
    ["en", "设备「MacBook」已被成功移除并撤销授权标识。", "Device “MacBook” was removed."],
    // Arabic keeps each captured part in its own direction.
    ["ar", "60s 后可重发", "إعادة الإرسال بعد \u206860\u2069 ث"],
    // A price keeps its sign on the left of its number.
    ["ar", "¥29.90 起", "ابتداءً من \u2066¥\u206829.90\u2069 \u2069"],
    // The sign-in code toast is handed over whole, colon included.
    ["tr", "验证码已生成：123456", "Doğrulama kodu: 123456"],
    // The page's own patterns, after the table's.
    ["en", "更新失败：请稍后再试", "Update failed: Please try again later"],
    ["ru", "更新失败：更新包地址为空", "Не удалось обновить: У пакета обновления нет адреса"],
    ["vi", "未命名设备 A1B2", "Thiết bị chưa đặt tên A1B2"],
    ["ar", "未命名设备 A1B2", "جهاز بلا اسم \u2068A1B2\u2069"],
    // A report row's column padding stays outside the isolates, so in Arabic
    // it falls between the columns and not inside a left-to-right value.
    ["ar", `FAIL ${"Apple".padEnd(14)}  320 ms  超时`, `FAIL \u2068Apple\u2069${" ".repeat(11)}\u2068320 ms\u2069  \u2068انتهت المهلة\u2069`],
    ["ar", `${"selected-line".padEnd(18)} ${"fixed".padEnd(8)} 当前选择线路`, `\u2068selected-line\u2069${" ".repeat(6)}\u2068fixed\u2069${" ".repeat(4)}\u2068المسار المحدد\u2069`],
  ])("%s: %s", (language, input, expected) => {
    expect(translateText(input, language)).toBe(expected);
  });

  it("tries patterns in order: the first that matches decides", () => {
    // "^已切换为(.+)$" would take the whole tail of the first text as well.
    expect(translateText("已切换为规则模式，路由策略已生效", "en")).toBe("Switched to Rule mode. Routing is active.");
    expect(translateText("已切换为规则模式", "en")).toBe("Switched to Rule mode");
  });
});

describe("reverse map", () => {
  const table: TranslationTable = {
    general: [
      row("甲", "Alpha", "Альфа", "ألفا", "Alfa", "An"),
      // Its Russian target equals the earlier row's: the earlier row keeps it.
      row("乙", "Beta", "Альфа", "بيتا", "Beta", "Bê"),
      // A source that is also an earlier row's target stays that row's.
      row("Alpha", "Alpha again", "Снова альфа", "ألفا مجددًا", "Yine alfa", "Lại an"),
    ],
    further: [row("丙", "Gamma", "Гамма", "غاما", "Gama", "Ga")],
    countries: [],
    patterns: [["^前(.+)后$", "Before {1} after", "До {1} после", "قبل {1} بعد", "Önce {1} sonra", "Trước {1} sau"]],
    pageTexts: [row("丁", "Delta", "Дельта", "دلتا", "Delta", "Đen-ta"), row("Gamma", "Gamma too", "Тоже гамма", "غاما أيضًا", "Gama da", "Ga nữa")],
    pagePatterns: [["^前(.+)$", "Front {1}", "Перед {1}", "أمام {1}", "Ön {1}", "Trước {1}"]],
    messages: [],
    messagePatterns: [],
  };
  const translator = new Translator(table);

  it.each([
    ["甲", "甲"],
    ["Alpha", "甲"],
    ["Альфа", "甲"],
    ["Beta", "乙"],
    ["Gamma", "丙"],
    ["Alpha again", "Alpha"],
  ])("%s belongs to %s", (text, source) => {
    expect(translator.sourceOf(text)).toBe(source);
  });

  it("uses the first entry when two rows share a text", () => {
    expect(translator.translate("Альфа", "tr")).toBe("Alfa");
    expect(translator.translate("Alpha", "ru")).toBe("Альфа");
  });

  it("puts the page's own rows and patterns after the table's", () => {
    expect(translator.translate("丁", "ru")).toBe("Дельта");
    expect(translator.sourceOf("Delta")).toBe("丁");
    // The page's source that is a table target stays with the table's row.
    expect(translator.sourceOf("Gamma")).toBe("丙");
    expect(translator.translate("前甲后", "en")).toBe("Before Alpha after");
    expect(translator.translate("前甲", "en")).toBe("Front Alpha");
  });

  it("translates captured parts through the reverse map too", () => {
    expect(translator.translate("前Beta后", "vi")).toBe("Trước Bê sau");
    expect(translator.translate("前 丙 后", "en")).toBe("Before  Gamma  after");
  });

  it("holds one entry per distinct source of the real table, the page's own rows and the messages", () => {
    // The page's own rows and the messages never repeat a source of the rows before them.
    expect(realTranslator.sourceCount).toBe(871 + TABLE.pageTexts.length + TABLE.messages.length);
  });
});

describe("placeholders and lines", () => {
  it.each<[string, LanguageCode, Record<string, unknown>, string]>([
    ["当前版本：{version}", "ru", { version: "1.0.106" }, "Текущая версия: 1.0.106"],
    ["{count}GB / 7天", "en", { count: 5 }, "5GB / 7 days"],
    ["当前版本 {currentVersion} 已停止支持，请更新至 {latestVersion}。", "en", { currentVersion: "1.0.100", latestVersion: "1.0.106" }, "Version 1.0.100 is no longer supported. Please update to 1.0.106."],
    ["{days}天 {clock}", "tr", { days: 2, clock: "03:04:05" }, "2g 03:04:05"],
    ["设备「{device}」已移除", "ar", { device: "{device}" }, "تمت إزالة الجهاز «{device}»"],
  ])("%s in %s", (text, language, values, expected) => {
    expect(fillPlaceholders(translateText(text, language), values)).toBe(expected);
  });

  it("replaces every occurrence of a name, once per name in turn", () => {
    expect(fillPlaceholders("{a}-{a}-{b}", { a: "{b}", b: 1 })).toBe("1-1-1");
    expect(fillPlaceholders("{a}", undefined)).toBe("{a}");
  });

  it("translates multi-line text line by line", () => {
    const report = "Quorvelin 网络可用性诊断\n状态等级: 未知\n\n[DNS泄露检查]\n结论: 诊断完成\n";
    expect(translateLines(report, "en")).toBe(
      "Quorvelin network diagnostics\nStatus: Unknown\n\n[DNS leak check]\nResult: Diagnostics complete\n",
    );
  });
});
