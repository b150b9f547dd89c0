// The settings screen: route mode, preferred exit country, automatic rule
// updates, start on boot and the skin. A change in flight shows as applying;
// the answer settles the value, a failure puts the previous one back.
import type { ReplyOf } from "../../bridge/replies";
import { settle } from "../store";

export type Skin = "light" | "cosmic";

export interface SettingsState {
  proxyMode: string;
  routeModeApplying: boolean;
  countryPreference: string;
  countryPreferenceApplying: boolean;
  autoUpdate: boolean;
  startOnBoot: boolean;
  skin: Skin;
}

export type Switch = "autoUpdate" | "startOnBoot";

export type SettingsAction =
  | { type: "routeModeAsked"; mode: string }
  | { type: "routeModeSettled"; mode: string }
  | { type: "countryAsked"; code: string }
  | { type: "countrySettled"; code: string }
  // The preference the back end reports (a status poll).
  | { type: "country"; code: string }
  | { type: "switch"; which: Switch; on: boolean }
  | { type: "skin"; skin: Skin }
  | { type: "clientSettings"; data: unknown }
  | { type: "signedOut" };

export function initialSettings(skin: Skin): SettingsState {
  return {
    proxyMode: "rule",
    routeModeApplying: false,
    countryPreference: "",
    countryPreferenceApplying: false,
    autoUpdate: true,
    startOnBoot: false,
    skin,
  };
}

export const skinOf = (stored: string | null): Skin => (stored === "cosmic" ? "cosmic" : "light");

// The mode a set_route_mode answer settled on.
export const routeModeOf = (data: ReplyOf<"set_route_mode"> | null | undefined): string =>
  data?.routeMode === "global" ? "global" : "rule";

// A country the back end answered: already in the one normal form it keeps
// (two upper-case letters, or "" for the fastest line), so taken as it comes.
export const countryCodeOf = (raw: unknown): string => (typeof raw === "string" ? raw : "");

function clientSettings(state: SettingsState, data: unknown): SettingsState {
  const d = data && typeof data === "object" ? (data as Record<string, unknown>) : {};
  const next = { ...state };
  if (typeof d.autoUpdateRules === "boolean") next.autoUpdate = d.autoUpdateRules;
  if (typeof d.startOnBoot === "boolean") next.startOnBoot = d.startOnBoot;
  if (d.routeMode === "rule" || d.routeMode === "global") next.proxyMode = d.routeMode;
  if (typeof d.countryPreference === "string") next.countryPreference = countryCodeOf(d.countryPreference);
  return next;
}

export function settingsReducer(state: SettingsState, action: SettingsAction): SettingsState {
  switch (action.type) {
    case "routeModeAsked":
      return { ...state, proxyMode: action.mode, routeModeApplying: true };
    case "routeModeSettled":
      return { ...state, proxyMode: action.mode, routeModeApplying: false };
    case "countryAsked":
      return { ...state, countryPreference: action.code, countryPreferenceApplying: true };
    case "countrySettled":
      return { ...state, countryPreference: action.code, countryPreferenceApplying: false };
    case "country":
      return settle(state, { ...state, countryPreference: action.code });
    case "switch":
      return settle(state, { ...state, [action.which]: action.on });
    case "skin":
      return settle(state, { ...state, skin: action.skin === "cosmic" ? "cosmic" : "light" });
    case "clientSettings":
      return settle(state, clientSettings(state, action.data));
    case "signedOut":
      return settle(state, { ...state, proxyMode: "rule", countryPreference: "" });
  }
}
