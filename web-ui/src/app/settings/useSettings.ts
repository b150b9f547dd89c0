// Changing the settings: each change shows at once and is settled (or put
// back) by the back end's answer. Also the skin on the document and the
// rule pack kept current while automatic updates are on.
import { useCallback, useEffect } from "react";
import { invoke } from "../../bridge/invoke";
import { diagnosticReport } from "../../lib/diagnostic";
import { failureOf } from "../../lib/failure";
import { KEYS, readKey, writeKey } from "../../lib/storage";
import type { ConnectionState } from "../connection/connection";
import { useStore } from "../store";
import { text } from "../text";
import type { Notify } from "../useToast";
import { countryCodeOf, initialSettings, routeModeOf, settingsReducer, skinOf, type Skin, type Switch } from "./settings";

export const RULE_PACK_MS = 6 * 60 * 60_000;

const modeName = (mode: string) => (mode === "global" ? "全局模式" : "规则模式");
const failureText = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);

export function useSettingsStore() {
  return useStore(settingsReducer, () => initialSettings(skinOf(readKey(KEYS.skin))));
}

export interface SettingsDeps {
  store: ReturnType<typeof useSettingsStore>;
  connection: () => ConnectionState;
  notify: Notify;
}

export function useSettings(deps: SettingsDeps) {
  const { get: settings, dispatch: toSettings, state } = deps.store;
  const { connection, notify } = deps;

  const setProxyMode = useCallback(
    (mode: string) => {
      const s = settings();
      if (s.routeModeApplying || mode === s.proxyMode) return;
      const previous = s.proxyMode;
      const wasConnected = connection().phase === "connected";
      toSettings({ type: "routeModeAsked", mode });
      if (wasConnected) notify(`正在切换为${modeName(mode)}，应用路由策略`);
      window.requestAnimationFrame(async () => {
        try {
          const r = await invoke("set_route_mode", { mode });
          if (!r.ok) throw failureOf(r, "代理模式切换失败");
          const next = routeModeOf(r.data);
          toSettings({ type: "routeModeSettled", mode: next });
          notify(wasConnected ? `已切换为${modeName(next)}，路由策略已生效` : `已切换为${modeName(next)}`);
        } catch (err) {
          toSettings({ type: "routeModeSettled", mode: previous });
          notify(failureText(err, "代理模式切换失败"), true);
        }
      });
    },
    [settings, toSettings, connection, notify],
  );

  const onCountryPreferenceChange = useCallback(
    // `code` is one of the region list's codes, or "" for the fastest line.
    async (code: string) => {
      const s = settings();
      if (s.countryPreferenceApplying || code === s.countryPreference) return;
      const previous = s.countryPreference;
      toSettings({ type: "countryAsked", code });
      try {
        const r = await invoke("set_country_preference", { countryCode: code, country_code: code });
        if (!r.ok) throw failureOf(r, "切换国家和地区失败");
        toSettings({ type: "countrySettled", code: countryCodeOf(r.data?.countryPreference) });
        notify(text(r.message) || (code ? "已切换国家和地区，重连后生效" : "已切换至极速模式"));
      } catch (err) {
        toSettings({ type: "countrySettled", code: previous });
        notify(failureText(err, "切换国家和地区失败"), true);
      }
    },
    [settings, toSettings, notify],
  );

  const switchSetting = useCallback(
    async (
      on: boolean,
      which: Switch,
      command: "set_auto_update_rules" | "set_start_on_boot",
      field: string,
      okText: (v: boolean) => string,
      fallback: string,
    ) => {
      toSettings({ type: "switch", which, on });
      try {
        const r = await invoke(command, { enabled: on });
        if (!r.ok) throw failureOf(r, fallback);
        const answered = (r.data as Record<string, unknown> | undefined)?.[field];
        const value = typeof answered === "boolean" ? answered : on;
        toSettings({ type: "switch", which, on: value });
        notify(text(r.message) || okText(value));
      } catch (err) {
        toSettings({ type: "switch", which, on: !on });
        notify(failureText(err, fallback), true);
      }
    },
    [toSettings, notify],
  );
  const setAutoUpdate = useCallback(
    (on: boolean) =>
      switchSetting(
        on,
        "autoUpdate",
        "set_auto_update_rules",
        "autoUpdateRules",
        (v) => "自动更新已变更为: " + (v ? "已开启自动同步" : "已关闭"),
        "规则包自动更新设置失败",
      ),
    [switchSetting],
  );
  const setStartOnBoot = useCallback(
    (on: boolean) =>
      switchSetting(
        on,
        "startOnBoot",
        "set_start_on_boot",
        "startOnBoot",
        (v) => "开机后台守护运行：" + (v ? "已开启" : "已关闭"),
        "开机后台守护运行设置失败",
      ),
    [switchSetting],
  );
  const setSkin = useCallback((next: Skin) => toSettings({ type: "skin", skin: next }), [toSettings]);

  const onRunNetworkDiagnostic = useCallback(async (): Promise<string> => {
    const r = await invoke("network_diagnostic");
    if (!r.ok) throw failureOf(r, "网络诊断失败");
    return diagnosticReport(r.data, text(r.message));
  }, []);

  const { skin, autoUpdate } = state;
  useEffect(() => {
    const body = document.body;
    body.classList.remove("skin-light", "skin-cosmic");
    body.classList.add(`skin-${skin}`);
    writeKey(KEYS.skin, skin);
  }, [skin]);

  // Rule pack updates every six hours while automatic updates are on.
  useEffect(() => {
    if (!autoUpdate) return;
    const timer = window.setInterval(() => {
      invoke("update_rule_package").catch(() => undefined);
    }, RULE_PACK_MS);
    return () => window.clearInterval(timer);
  }, [autoUpdate]);

  return {
    settingsState: state,
    setProxyMode,
    onCountryPreferenceChange,
    setAutoUpdate,
    setStartOnBoot,
    setSkin,
    onRunNetworkDiagnostic,
  };
}
