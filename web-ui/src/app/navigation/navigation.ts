// Which screen shows. Signing in is a detour: the screen it started from is
// remembered and returned to.
export type Tab = "home" | "settings" | "account" | "auth";

export interface NavigationState {
  currentTab: Tab;
  preAuthTab: Tab;
  // The account screen opens with its renewal panel.
  initialShowRenew: boolean;
}

export type NavigationAction =
  | { type: "go"; tab: Tab }
  | { type: "signIn" }
  | { type: "back" }
  // Signed in (by the form or a restored session): back where sign-in began.
  | { type: "signedIn" }
  | { type: "renew" }
  | { type: "renewClosed" }
  | { type: "signedOut" };

export function initialNavigation(): NavigationState {
  return { currentTab: "home", preAuthTab: "home", initialShowRenew: false };
}

const notAuth = (tab: Tab): Tab => (tab === "auth" ? "home" : tab);

export function navigationReducer(state: NavigationState, action: NavigationAction): NavigationState {
  switch (action.type) {
    case "go":
      return state.currentTab === action.tab ? state : { ...state, currentTab: action.tab };
    case "signIn":
      return { ...state, preAuthTab: notAuth(state.currentTab), currentTab: "auth" };
    case "back":
      return { ...state, currentTab: state.preAuthTab };
    case "signedIn":
      return { ...state, currentTab: notAuth(state.preAuthTab) };
    case "renew":
      return { ...state, initialShowRenew: true, currentTab: "account" };
    case "renewClosed":
      return state.initialShowRenew ? { ...state, initialShowRenew: false } : state;
    case "signedOut":
      return state.initialShowRenew ? { ...state, initialShowRenew: false } : state;
  }
}
