import { describe, expect, it } from "vitest";
import { aiEgressView, catalogTrialOffer, accountModel, BUILT_IN_TRIAL } from "./account";
import { flagPath } from "./flags";
import FLAG_CODES from "./flag-codes.json";
import { connectedTime, expiryStatus, isoDate, quotaText, releaseNoteLines, speedBarHeight, speedText } from "./format";
import { chooseLine, chooseLineId } from "./lines";
import { sessionInvalidCode } from "./session";
import { toastDuration } from "./toast";
import { compareVersions, satisfies } from "./version";

describe("version comparison", () => {
  it.each([
    ["V1.0.107", "1.0.106 (206)", 1],
    ["1.0.106 (206)", "1.0.106", 1],
    ["1.0", "1.0.0", 0],
    ["1.0.106( 206 )", "1.0.106 (206)", 0],
    ["1.x.3", "1.0.3", 0],
    ["1.10", "1.9", 1],
    [" v2 ", "1.99.99 (999)", 1],
  ])("%s vs %s", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
    expect(compareVersions(b, a)).toBe(-want || 0);
  });
  it("satisfies needs both texts", () => {
    expect(satisfies("", "1.0")).toBe(false);
    expect(satisfies("1.0", "")).toBe(false);
    expect(satisfies("1.0.107", "1.0.107")).toBe(true);
    expect(satisfies("1.0.106", "1.0.107")).toBe(false);
  });
});

describe("expiry status", () => {
  const now = new Date(2026, 5, 15, 10, 0, 0).getTime();
  it.each([
    ["", "unset", undefined],
    ["未设置", "unset", undefined],
    ["2026-02-30", "unset", undefined],
    ["not a date", "unset", undefined],
    ["2026-06-15", "hours", 14],
    ["2026-06-14", "expired", undefined],
    ["2026-06-18", "days", 4],
  ])("%s", (text, kind, count) => {
    const s = expiryStatus(text, now);
    expect(s.kind).toBe(kind);
    if (count !== undefined) expect((s as { count: number }).count).toBe(count);
  });
  it("three days and one hour rounds up to four", () => {
    const at = new Date(now + 3 * 86400_000 + 3600_000).toISOString();
    expect(expiryStatus(at, now)).toMatchObject({ kind: "days", count: 4 });
  });
  it("less than an hour still counts one hour", () => {
    expect(expiryStatus(new Date(now + 60_000).toISOString(), now)).toMatchObject({ kind: "hours", count: 1 });
  });
});

describe("formats", () => {
  it.each([
    [NaN, "0MB"],
    [-1, "0MB"],
    [0, "0MB"],
    [0.0001, "<1MB"],
    [1000 / 1024, "1000MB"],
    [1, "1GB"],
    [12.34, "12.3GB"],
    [100, "100GB"],
  ])("quota %s", (gb, want) => expect(quotaText(gb)).toBe(want));

  it.each([
    [0, "0 B/s"],
    [512, "512 B/s"],
    [1536, "1.5 KB/s"],
    [1024 ** 2 * 3.25, "3.3 MB/s"],
    [1024 ** 4 * 2, "2048.0 GB/s"],
  ])("speed %s", (bps, want) => expect(speedText(bps)).toBe(want));

  it.each([
    [true, "0 B/s", 4],
    [true, "garbage", 4],
    [false, "5 MB/s", 4],
    [true, "1 B/s", 8],
    [true, "1.5 kb/s", Math.round(Math.log10(1537) * 15)],
    [true, "900 GB/s", 92],
  ])("speed bar connected=%s %s", (c, text, want) => expect(speedBarHeight(c, text)).toBe(want));

  it("connected time", () => {
    expect(connectedTime(0)).toEqual({ clock: "00:00:00", days: 0 });
    expect(connectedTime(3723)).toEqual({ clock: "01:02:03", days: 0 });
    expect(connectedTime(86400 + 5)).toEqual({ clock: "00:00:05", days: 1 });
  });

  it("release notes: bullets, blanks and language fallback", () => {
    expect(releaseNoteLines("- a\n* b\n\n• c", "zh-CN")).toEqual(["a", "b", "c"]);
    expect(releaseNoteLines({ en: "x", "zh-CN": "y" }, "ru")).toEqual(["x"]);
    expect(releaseNoteLines({ "zh-CN": "y" }, "tr-TR")).toEqual(["y"]);
    expect(releaseNoteLines({ tr: "t" }, "tr-TR")).toEqual(["t"]);
    expect(releaseNoteLines("", "vi")).toEqual(["Chưa có ghi chú phát hành cho phiên bản này."]);
    expect(releaseNoteLines(undefined, "de")).toEqual(["Release notes were not provided for this version."]);
    expect(releaseNoteLines(Array.from({ length: 40 }, (_, i) => `l${i}`).join("\n"), "en")).toHaveLength(30);
  });

  it("iso dates", () => {
    expect(isoDate("")).toBe("—");
    expect(isoDate("2026-01-02")).toBe("2026-01-02");
    expect(isoDate("2026-13-45T99:00")).toBe("2026-13-45");
  });
});

describe("line choice", () => {
  const lines = [
    { id: "a", name: "乙", status: "bad", pingMs: 10 },
    { id: "b", name: "乙", pingMs: 50 },
    { id: "c", name: "甲", localPingMs: 50, pingMs: 5 },
    { id: "d", name: "丙" },
  ];
  it.each([
    ["recommended and usable", "b", "b"],
    ["recommended but bad", "a", "c"],
    ["unknown recommendation", "zz", "c"],
  ])("%s", (_, rec, want) => expect(chooseLineId(lines, rec)).toBe(want));
  it("all bad: the fastest of all", () => {
    expect(chooseLineId([{ id: "x", status: "bad", pingMs: 90 }, { id: "y", status: "bad", pingMs: 30 }], "")).toBe("y");
  });
  it("no latency sorts last and ties go by zh-CN collation then order", () => {
    expect(chooseLineId([{ id: "p", name: "上海" }, { id: "q", name: "北京" }], null)).toBe("q");
    expect(chooseLineId([{ id: "p", name: "同" }, { id: "q", name: "同" }], null)).toBe("p");
  });
  it("no lines keeps the waiting line", () => {
    expect(chooseLine([], "x").selected.id).toBe("waiting-config");
    expect(chooseLine([{ name: "n" }], "").selected.id).toBe("line-1");
  });
});

describe("session-invalid classification", () => {
  it.each([
    [{ code: "SESSION_REVOKED" }, "SESSION_REVOKED"],
    [{ code: " ACCOUNT_DISABLED " }, "ACCOUNT_DISABLED"],
    [{ data: { code: "SESSION_INVALID" } }, "SESSION_INVALID"],
    [{ code: "SESSION_EXPIRED", message: "登录已失效，请重新登录" }, null],
    ["登录已失效，请重新登录", "SESSION_REVOKED"],
    [{ message: "错误：设备授权已变更，请重新登录" }, "APP_DEVICE_LOGIN_REMOVED"],
    [new Error("该登录凭证不属于这台设备"), "APP_SESSION_NOT_DEVICE_BOUND"],
    [{ message: "网络错误" }, null],
    [null, null],
  ])("%j", (err, want) => expect(sessionInvalidCode(err)).toBe(want));
});

describe("toast duration", () => {
  it.each([
    ["连接失败", 6000],
    ["请求超时", 6000],
    ["服务不可用", 6000],
    ["已连接", 3200],
    ["", 3200],
  ])("%s", (text, ms) => expect(toastDuration(text)).toBe(ms));
});

describe("account model and flags", () => {
  it("maps a guest payload and a signed-in one", () => {
    expect(accountModel({})).toBeNull();
    expect(accountModel({ user: { guest: true, email: "a@b" } })!.loggedIn).toBe(false);
    expect(accountModel({ user: { email: "  " } })!.loggedIn).toBe(false);
    const m = accountModel(
      { user: { email: "a@b", planId: "p", usage: { usage: { total: 1.25 * 1024 ** 3 }, limit: { bytes: 10 * 1024 ** 3 }, reset: { daysRemaining: 20 } } } },
      new Date(2026, 5, 15),
    )!;
    expect(m.subscription).toMatchObject({ hasPlan: true, tier: "Quorvelin App 套餐", expiryDate: "未设置", usedTraffic: 1.3, totalTraffic: 10 });
    expect(m.subscription.dailyTraffic).toBe(0.13);
  });
  it("AI egress view keeps only two-letter codes", () => {
    expect(aiEgressView({ enabled: 1, preferCountry: "us", availableCountries: ["jp", "USA", 3, "de"] })).toEqual({
      enabled: true,
      preferCountry: "US",
      preferenceHonored: true,
      availableCountries: ["JP", "DE"],
    });
    expect(aiEgressView([])).toBeNull();
  });
  it("trial offer validity", () => {
    expect(catalogTrialOffer({ trafficGb: 2, durationHours: 24, planName: "x" }, true)).toBeNull();
    expect(catalogTrialOffer({ enabled: false }, false)).toBeNull();
    expect(catalogTrialOffer({ trafficGb: 0, durationHours: 24 }, false)).toBe(BUILT_IN_TRIAL);
    expect(catalogTrialOffer({ trafficGb: 2, durationHours: 24, planName: "x" }, false)).toMatchObject({ trafficGb: 2 });
  });
  it("flag lookup covers every code and shares the gb image", () => {
    expect(FLAG_CODES).toHaveLength(263);
    expect(flagPath(" GB ")).toBe("/node-flags/uk.svg");
    expect(flagPath("uk")).toBe("/node-flags/uk.svg");
    expect(flagPath("zz")).toBeUndefined();
    for (const code of ["an", "cp", "dg", "ea", "eu", "fx", "ic", "su", "ta", "un", "xk", "yu"]) expect(flagPath(code)).toBeTruthy();
  });
});
