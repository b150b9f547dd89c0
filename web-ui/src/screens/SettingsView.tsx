import type { AppRoot } from "../app/useAppRoot";

export function SettingsView(_: { root: AppRoot }) {
  return <div id="settings-view" />;
}
