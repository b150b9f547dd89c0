import { describe, expect, it } from "vitest";
import { checkoutUrl, idText, newExpiryDate, parsePrice, planPrice, planTraffic, priceText, qrImageUrl } from "./purchase";

describe("purchase arithmetic", () => {
  it.each([
    ["¥29.90", 29.9, "29.90"],
    ["30", 30, "30"],
    ["免费", 0, "0"],
    [undefined, 0, "0"],
    ["1.2.3", 0, "0"],
  ])("price %s", (text, value, shown) => {
    expect(parsePrice(text)).toBe(value);
    expect(priceText(parsePrice(text))).toBe(shown);
  });

  it("traffic defaults", () => {
    expect(planTraffic({}, "weekly")).toBe("100");
    expect(planTraffic({}, "monthly")).toBe("300");
    expect(planTraffic({ trafficGb: 500 }, "weekly")).toBe("500");
    expect(planTraffic({ trafficGb: 500, weeklyTrafficGb: 50 }, "weekly")).toBe("50");
    expect(planPrice({ yearlyPriceCny: "¥199" }, "yearly")).toBe(199);
  });

  const now = Date.UTC(2026, 11, 20, 12, 0, 0);
  it.each([
    ["expired last week: from today", "2026-12-13", "weekly", "2026-12-27"],
    ["month end into the next year", "2026-12-31", "monthly", "2027-01-31"],
    ["January 31 plus one month clamps", "2027-01-31", "monthly", "2027-02-28"],
    ["quarter across the year", "2026-12-25T08:00:00Z", "quarterly", "2027-03-25"],
    ["year", "", "yearly", "2027-12-20"],
    ["no expiry: from now", "未设置", "monthly", "2027-01-20"],
  ])("%s", (_, expiry, duration, want) => {
    expect(newExpiryDate(expiry, duration as never, now)).toBe(want);
  });

  it("QR image addresses", () => {
    const o = "https://site.example";
    expect(qrImageUrl({ qrImageUrl: "/qr/1.png" }, o)).toBe("https://site.example/qr/1.png");
    expect(qrImageUrl({ paymentQrUrl: "https://cdn.example/q.png" }, o)).toBe("https://cdn.example/q.png");
    expect(qrImageUrl({ qrPayload: "tron:T1 ?a=b&c" }, o)).toBe("https://site.example/api/payments/qr?data=tron%3AT1%20%3Fa%3Db%26c");
    expect(qrImageUrl({ usdtTrc20Address: "TXYZ" }, o)).toBe("https://site.example/api/payments/qr?data=TXYZ");
    expect(qrImageUrl({}, o)).toBe("");
  });

  // The commands take ids as text: a service that numbers its orders still
  // has them polled; anything else is no id at all.
  it.each([
    ["ord-1", "ord-1"],
    [42, "42"],
    [null, ""],
    [undefined, ""],
    [{ id: 1 }, ""],
    [true, ""],
  ])("id %j", (raw, want) => {
    expect(idText(raw)).toBe(want);
  });

  it.each([null, "text", 5, []])("an order that is no object (%j) has neither QR image nor checkout", (order) => {
    expect(qrImageUrl(order, "https://site.example")).toBe("");
    expect(checkoutUrl(order)).toBe("");
    expect(planPrice(order, "monthly")).toBe(0);
  });
});
