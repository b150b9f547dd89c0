import { describe, expect, it } from "vitest";
import { countryCodeOf, initialSettings, routeModeOf, settingsReducer, skinOf, type SettingsState } from "./settings";

const base = (): SettingsState => initialSettings("light");

describe("route mode and country changes", () => {
  it("a route mode shows at once and the answer settles it", () => {
    const asked = settingsReducer(base(), { type: "routeModeAsked", mode: "global" });
    expect(asked).toMatchObject({ proxyMode: "global", routeModeApplying: true });
    // The back end answered with its own mode (or failed: the previous one).
    const settled = settingsReducer(asked, { type: "routeModeSettled", mode: "rule" });
    expect(settled).toMatchObject({ proxyMode: "rule", routeModeApplying: false });
  });

  it.each([
    [{ routeMode: "global" }, "global"],
    [{ routeMode: "GLOBAL" }, "rule"],
    [{}, "rule"],
    [null, "rule"],
  ])("answer %j settles on %s", (data, mode) => {
    expect(routeModeOf(data)).toBe(mode);
  });

  it("a country change shows at once and the answer settles it", () => {
    const asked = settingsReducer(base(), { type: "countryAsked", code: "JP" });
    expect(asked).toMatchObject({ countryPreference: "JP", countryPreferenceApplying: true });
    expect(settingsReducer(asked, { type: "countrySettled", code: "" })).toMatchObject({
      countryPreference: "",
      countryPreferenceApplying: false,
    });
  });

  it.each([
    ["JP", "JP"],
    ["", ""],
    [7, ""],
    [undefined, ""],
  ])("country %j → %j", (raw, code) => {
    expect(countryCodeOf(raw)).toBe(code);
  });
});

describe("client settings at start", () => {
  it.each([
    [{ autoUpdateRules: false, startOnBoot: true, routeMode: "global", countryPreference: "US" }, { autoUpdate: false, startOnBoot: true, proxyMode: "global", countryPreference: "US" }],
    [{ autoUpdateRules: "false", startOnBoot: 1, routeMode: "smart", countryPreference: 5 }, { autoUpdate: true, startOnBoot: false, proxyMode: "rule", countryPreference: "" }],
    [null, { autoUpdate: true, startOnBoot: false, proxyMode: "rule", countryPreference: "" }],
  ])("%j", (data, want) => {
    expect(settingsReducer(base(), { type: "clientSettings", data })).toMatchObject(want);
  });

  it("settings that change nothing keep the same state", () => {
    const s = base();
    expect(settingsReducer(s, { type: "clientSettings", data: { routeMode: "rule" } })).toBe(s);
    expect(settingsReducer(s, { type: "country", code: "" })).toBe(s);
  });
});

describe("switches, skin and signing out", () => {
  it("switches take the value given", () => {
    const s = settingsReducer(base(), { type: "switch", which: "startOnBoot", on: true });
    expect(settingsReducer(s, { type: "switch", which: "autoUpdate", on: false })).toMatchObject({
      startOnBoot: true,
      autoUpdate: false,
    });
  });

  it.each([
    ["cosmic", "cosmic"],
    ["dark", "light"],
    [null, "light"],
  ])("stored skin %j → %s", (stored, skin) => {
    expect(skinOf(stored)).toBe(skin);
    expect(settingsReducer(base(), { type: "skin", skin: stored as never }).skin).toBe(skin);
  });

  it("signing out puts the route mode and country back, and keeps the switches and skin", () => {
    const s = { ...base(), proxyMode: "global", countryPreference: "JP", autoUpdate: false, startOnBoot: true, skin: "cosmic" as const };
    expect(settingsReducer(s, { type: "signedOut" })).toEqual({ ...s, proxyMode: "rule", countryPreference: "" });
  });
});
