// Plan purchase arithmetic: prices, traffic per duration, the new expiry date
// and the payment QR image address.
import { objectOf } from "../bridge/replies";
import { WEBSITE_ORIGIN } from "./build";

export type Duration = "weekly" | "monthly" | "quarterly" | "yearly";
export const DURATIONS: { id: Duration; label: string }[] = [
  { id: "weekly", label: "7天" },
  { id: "monthly", label: "1个月" },
  { id: "quarterly", label: "3个月" },
  { id: "yearly", label: "1年" },
];

const PRICE_FIELD: Record<Duration, string> = {
  weekly: "weeklyPriceCny",
  monthly: "monthlyPriceCny",
  quarterly: "quarterlyPriceCny",
  yearly: "yearlyPriceCny",
};

// A plan's, product's or order's id as the commands take it: text ("" for none).
export const idText = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

export function parsePrice(value: unknown): number {
  if (value === undefined || value === null) return 0;
  const cleaned = String(value).replace(/[^0-9.]/g, "");
  const n = cleaned ? Number(cleaned) : Number.NaN;
  return Number.isFinite(n) ? n : 0;
}

export function planPrice(plan: unknown, duration: Duration): number {
  return parsePrice(objectOf(plan)[PRICE_FIELD[duration]]);
}

// "29.90" keeps its two decimals, "30" shows none.
export function priceText(price: number): string {
  return Number.isInteger(price) ? String(price) : price.toFixed(2);
}

export function planTraffic(raw: unknown, duration: Duration): string {
  const plan = objectOf(raw);
  const pick = (...values: unknown[]) => {
    for (const v of values) if (v !== undefined && v !== null && String(v) !== "") return String(v);
    return "";
  };
  return duration === "weekly" ? pick(plan.weeklyTrafficGb, plan.trafficGb, "100") : pick(plan.trafficGb, "300");
}

const two = (n: number) => String(n).padStart(2, "0");

function addMonthsUtc(at: Date, months: number): Date {
  const d = new Date(at.getTime());
  const day = d.getUTCDate();
  d.setUTCDate(1);
  d.setUTCMonth(d.getUTCMonth() + months);
  const last = new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 0)).getUTCDate();
  d.setUTCDate(Math.min(day, last));
  return d;
}

// From the current expiry when it is still ahead, else from now; UTC calendar.
export function newExpiryDate(expiryDate: unknown, duration: Duration, now: number): string {
  let start = new Date(now);
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(typeof expiryDate === "string" ? expiryDate : "");
  if (m) {
    const current = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59));
    if (!Number.isNaN(current.getTime()) && current.getTime() > now) start = current;
  }
  let end: Date;
  if (duration === "weekly") end = new Date(start.getTime() + 7 * 86400_000);
  else end = addMonthsUtc(start, duration === "monthly" ? 1 : duration === "quarterly" ? 3 : 12);
  return `${end.getUTCFullYear()}-${two(end.getUTCMonth() + 1)}-${two(end.getUTCDate())}`;
}

export function qrImageUrl(raw: unknown, origin: string = WEBSITE_ORIGIN): string {
  const order = objectOf(raw);
  const direct = [order.qrImageUrl, order.paymentQrUrl].find((v): v is string => typeof v === "string" && v.trim() !== "");
  if (direct) {
    const v = direct.trim();
    return v.startsWith("/") ? origin + v : v;
  }
  const payload = [order.qrPayload, order.usdtTrc20Address].find((v): v is string => typeof v === "string" && v !== "");
  return payload ? `${origin}/api/payments/qr?data=${encodeURIComponent(payload)}` : "";
}

export function checkoutUrl(raw: unknown): string {
  const order = objectOf(raw);
  const v = typeof order.payUrl === "string" && order.payUrl.trim() ? order.payUrl : order.paymentUrl;
  return typeof v === "string" ? v.trim() : "";
}
