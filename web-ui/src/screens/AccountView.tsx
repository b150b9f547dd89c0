import type { AppRoot } from "../app/useAppRoot";

export function AccountView(_: { root: AppRoot }) {
  return <div id="account-view" />;
}
