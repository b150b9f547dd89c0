import { describe, expect, it } from "vitest";
import { initialNavigation, navigationReducer, type NavigationAction, type NavigationState, type Tab } from "./navigation";

const at = (currentTab: Tab, preAuthTab: Tab = "home"): NavigationState => ({ ...initialNavigation(), currentTab, preAuthTab });
const run = (from: NavigationState, ...actions: NavigationAction[]) => actions.reduce(navigationReducer, from);

describe("the sign-in detour", () => {
  it.each([
    ["home", "home"],
    ["settings", "settings"],
    ["account", "account"],
    ["auth", "home"],
  ] as const)("from %s it returns to %s", (from, back) => {
    const auth = run(at(from), { type: "signIn" });
    expect(auth.currentTab).toBe("auth");
    expect(run(auth, { type: "back" }).currentTab).toBe(back);
    expect(run(auth, { type: "signedIn" }).currentTab).toBe(back);
  });

  it("a sign-in remembered as starting on the sign-in screen returns home", () => {
    expect(run(at("auth", "auth"), { type: "signedIn" }).currentTab).toBe("home");
  });
});

describe("renewal", () => {
  it("opens the account screen with its renewal panel until closed or signed out", () => {
    const renew = run(at("home"), { type: "renew" });
    expect(renew).toMatchObject({ currentTab: "account", initialShowRenew: true });
    expect(run(renew, { type: "renewClosed" }).initialShowRenew).toBe(false);
    expect(run(renew, { type: "signedOut" })).toMatchObject({ currentTab: "account", initialShowRenew: false });
  });
});
