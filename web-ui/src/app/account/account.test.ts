import { describe, expect, it } from "vitest";
import { accountModel, BUILT_IN_TRIAL, signedOutPlaceholder } from "../../lib/account";
import { accountReducer, devicesOf, disabledReason, initialAccount, type AccountState } from "./account";

const now = new Date(2026, 5, 15);
const signedInApp = (over: Record<string, unknown> = {}) => ({
  user: { email: "a@example.com", name: "a", planId: "p", planName: "Pro", expiresAt: "2026-12-31" },
  access: { enabled: true },
  connection: { lines: [{ id: "l1", countryCode: "hk" }] },
  commerce: { dedicatedProducts: [{ id: "d1" }], settings: { usdt: true } },
  ...over,
});
const model = (app: unknown) => accountModel(app, now)!;
const payload = (s: AccountState, app: unknown, fromCache = false) =>
  accountReducer(s, { type: "payload", model: model(app), fromCache });

describe("account payloads", () => {
  it("a signed-in payload ends the restore and marks the account seen", () => {
    const next = payload(initialAccount("a@example.com", false), signedInApp());
    expect(next).toMatchObject({
      isLoggedIn: true,
      sessionSyncing: false,
      accountSeen: true,
      guestTrialOffer: null,
      accountCached: false,
      dedicatedProducts: [{ id: "d1" }],
      commerceSettings: { usdt: true },
    });
    expect(next.subscription.tier).toBe("Pro");
  });

  it.each([
    [false, BUILT_IN_TRIAL, "新人试用套餐"],
    [true, null, "未登录"],
  ])("a guest payload (account seen before: %s) offers %j", (seen, offer, tier) => {
    const from = { ...initialAccount("", seen), devices: [{ id: "x" } as never], deviceLimit: 3, dedicatedGrants: [1] };
    const next = payload(from, { user: { guest: true }, commerce: { dedicatedProducts: [{ id: "d" }] } });
    expect(next).toMatchObject({
      isLoggedIn: false,
      guestTrialOffer: offer,
      devices: [],
      deviceLimit: 0,
      dedicatedGrants: [],
      dedicatedProducts: [{ id: "d" }],
      guestReady: true,
      lastReason: null,
    });
    expect(next.subscription.tier).toBe(tier);
  });

  it("a remembered payload stands in until the service answers, which clears the warning", () => {
    const failed = accountReducer(initialAccount("a@example.com", true), { type: "syncFailed" });
    const cached = payload(failed, signedInApp(), true);
    expect(cached).toMatchObject({ isLoggedIn: true, accountCached: true, syncFailed: true });
    // Another remembered payload keeps the warning.
    expect(payload(cached, signedInApp(), true)).toMatchObject({ accountCached: true, syncFailed: true });
    expect(payload(cached, signedInApp())).toMatchObject({ accountCached: false, syncFailed: false });
  });

  it("a live payload leaves a sync warning without a remembered account alone", () => {
    const failed = accountReducer(initialAccount("", true), { type: "syncFailed" });
    expect(payload(failed, signedInApp()).syncFailed).toBe(true);
  });

  it.each([
    ["access on", { enabled: true }, [{ id: "l1" }], null],
    ["access off with lines", { enabled: false, disabledReason: "x" }, [{ id: "l1" }], null],
    ["access off, no lines, no reason", { enabled: false }, [], "订阅到期或流量不足，请续费后再连接"],
    ["access off, no lines", { enabled: false, disabledReason: "流量已用完" }, [], "流量已用完"],
  ])("disabled reason: %s", (_, access, lines, want) => {
    const m = model(signedInApp({ access, connection: { lines } }));
    expect(disabledReason(m)).toBe(want);
    expect(payload(initialAccount("", true), signedInApp({ access, connection: { lines } })).lastReason).toBe(want);
  });
});

describe("restore, catalog and sign-in", () => {
  it("a restore without an account lets the guest catalog load", () => {
    const next = accountReducer(initialAccount("a@example.com", true), { type: "noAccount" });
    expect(next).toMatchObject({ sessionSyncing: false, guestReady: true });
  });

  it.each([
    ["no offer in the catalog", false, undefined, BUILT_IN_TRIAL, "新人试用套餐"],
    ["an offer switched off", false, { enabled: false }, null, "未登录"],
    ["an account seen before", true, { trafficGb: 2, durationHours: 24 }, null, "未登录"],
    ["a valid offer", false, { planName: "T", trafficGb: 2, durationHours: 24 }, undefined, "T"],
  ])("catalog: %s", (_, seen, trialOffer, offer, tier) => {
    const next = accountReducer(initialAccount("", seen), { type: "catalog", trialOffer });
    if (offer !== undefined) expect(next.guestTrialOffer).toEqual(offer);
    expect(next.subscription.tier).toBe(tier);
  });

  it("a catalog does not replace a signed-in plan", () => {
    const signedIn = payload(initialAccount("", true), signedInApp());
    const next = accountReducer(signedIn, { type: "catalog", trialOffer: undefined });
    expect(next.subscription).toBe(signedIn.subscription);
  });

  it.each([
    [false, "未登录"],
    [true, "Pro"],
  ])("a remembered e-mail (signed in: %s) ends the guest offer", (signedIn, tier) => {
    const from = signedIn ? payload(initialAccount("", false), signedInApp()) : initialAccount("", false);
    const next = accountReducer(from, { type: "emailRemembered", email: "b@example.com" });
    expect(next).toMatchObject({ accountSeen: true, guestTrialOffer: null, lastLoginEmail: "b@example.com" });
    expect(next.subscription.tier).toBe(tier);
  });
});

describe("signing out", () => {
  it("leaves nothing of the account for the next person", () => {
    const signedIn = accountReducer(payload(initialAccount("a@example.com", false), signedInApp(), true), {
      type: "devices",
      devices: [{ id: "1", name: "n", type: "mobile", status: "", current: true, removable: false }],
      limit: 5,
    });
    const next = accountReducer(signedIn, { type: "signedOut" });
    expect(next).toMatchObject({
      isLoggedIn: false,
      sessionSyncing: false,
      accountSeen: true,
      guestTrialOffer: null,
      subscription: signedOutPlaceholder(),
      devices: [],
      deviceLimit: 0,
      dedicatedGrants: [],
      accountCached: false,
      syncFailed: false,
      lastLoginEmail: "",
    });
  });
});

describe("device lists", () => {
  it.each([
    [null, [], 0],
    [{ devices: "x", limit: "3" }, [], 3],
    [{ devices: [{ id: 7, name: " Mac ", current: 1 }], limit: -2 }, [{ id: "7", name: "Mac", current: true }], 0],
    [{ devices: [{ id: "ab", name: "" }], limit: "many" }, [{ id: "ab", name: "未命名设备 AB" }], 0],
    [{ devices: [{ name: "no id" }, { id: null }, null, { id: "" }], limit: 2 }, [], 2],
  ])("%j", (data, want, limit) => {
    const got = devicesOf(data);
    expect(got.devices).toHaveLength(want.length);
    want.forEach((w, i) => expect(got.devices[i]).toMatchObject(w));
    expect(got.limit).toBe(limit);
  });

  // The device poll every few seconds: the same list again keeps the state,
  // so nothing renders; any difference the list shows replaces it.
  const shown = { devices: [{ id: 7, name: "Mac", current: true, removable: false }, { id: 8, name: "Phone" }], limit: 3 };
  it.each([
    ["the same list", shown, true],
    ["a device renamed", { ...shown, devices: [shown.devices[0], { id: 8, name: "Tablet" }] }, false],
    ["another device current", { ...shown, devices: [{ ...shown.devices[0], current: false }, shown.devices[1]] }, false],
    ["a device removable", { ...shown, devices: [shown.devices[0], { ...shown.devices[1], removable: true }] }, false],
    ["the same devices reordered", { ...shown, devices: [shown.devices[1], shown.devices[0]] }, false],
    ["a device gone", { ...shown, devices: [shown.devices[0]] }, false],
    ["another limit", { ...shown, limit: 4 }, false],
  ])("polled again: %s", (_, data, kept) => {
    const from = accountReducer(initialAccount("", true), { type: "devices", ...devicesOf(shown) });
    const next = accountReducer(from, { type: "devices", ...devicesOf(data) });
    expect(next === from).toBe(kept);
    expect(next.devices).toEqual(devicesOf(data).devices);
    expect(next.deviceLimit).toBe(devicesOf(data).limit);
  });

  // Whether the list shown is what the service said: an empty list read from
  // the service is "no devices"; a list never read (the service out of reach
  // at start) is not, and a failed first reading says so.
  const empty = { type: "devices" as const, devices: [], limit: 0 };
  it.each([
    ["nothing read yet", [], "unread"],
    ["an empty list read", [empty], "read"],
    ["the first reading failed", [{ type: "devicesFailed" as const }], "failed"],
    ["a reading after a failure", [{ type: "devicesFailed" as const }, empty], "read"],
    ["a failure after a reading keeps the list", [empty, { type: "devicesFailed" as const }], "read"],
    ["signed out after a reading", [empty, { type: "signedOut" as const }], "unread"],
    ["no devices to read (signed out)", [empty, { type: "noDevices" as const }], "unread"],
  ])("%s", (_, actions, list) => {
    const next = actions.reduce(accountReducer, initialAccount("", true));
    expect(next.deviceList).toBe(list);
  });
});
