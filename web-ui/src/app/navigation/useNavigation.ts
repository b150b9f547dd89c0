// Moving between screens. Signing in waits while a remembered session is
// still being restored; the account screen asks a guest to sign in first.
import { useCallback } from "react";
import type { AccountState } from "../account/account";
import { useStore } from "../store";
import type { Notify } from "../useToast";
import { initialNavigation, navigationReducer, type Tab } from "./navigation";

export function useNavigation(account: () => AccountState, notify: Notify) {
  const { state, get, dispatch } = useStore(navigationReducer, initialNavigation);

  const onTriggerAuth = useCallback(() => {
    const a = account();
    if (a.sessionSyncing && !a.isLoggedIn) {
      notify("正在恢复登录状态，请稍候");
      return;
    }
    dispatch({ type: "signIn" });
  }, [account, notify, dispatch]);

  const goTab = useCallback(
    (tab: Tab) => {
      if (tab === "account" && !account().isLoggedIn) {
        onTriggerAuth();
        return;
      }
      dispatch({ type: "go", tab });
    },
    [account, onTriggerAuth, dispatch],
  );
  const onAuthBack = useCallback(() => dispatch({ type: "back" }), [dispatch]);
  const onTriggerRenew = useCallback(() => dispatch({ type: "renew" }), [dispatch]);
  const onRenewClosed = useCallback(() => dispatch({ type: "renewClosed" }), [dispatch]);

  return {
    navigation: state,
    getNavigation: get,
    toNavigation: dispatch,
    onTriggerAuth,
    goTab,
    onAuthBack,
    onTriggerRenew,
    onRenewClosed,
  };
}
