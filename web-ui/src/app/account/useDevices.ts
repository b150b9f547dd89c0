// The account's devices: read while signed in, and removed one at a time.
import { useCallback, useRef } from "react";
import { invoke } from "../../bridge/invoke";
import { isUnnamedDevice } from "../../lib/account";
import { failureOf } from "../../lib/failure";
import type { Notify } from "../useToast";
import { devicesOf, type AccountAction, type AccountState, type Device } from "./account";

type Translate = (text: string, values?: Record<string, unknown>) => string;

export interface DevicesDeps {
  account: () => AccountState;
  toAccount: (a: AccountAction) => void;
  handleSessionInvalid: (err: unknown) => boolean;
  notify: Notify;
  translator: () => Translate;
}

export function useDevices(deps: DevicesDeps) {
  const { account, toAccount, handleSessionInvalid, notify, translator } = deps;
  const busy = useRef(false);

  const loadDevices = useCallback(async () => {
    if (!account().isLoggedIn || busy.current) return;
    busy.current = true;
    try {
      const r = await invoke("app_devices");
      if (!r.ok) throw failureOf(r, "读取设备列表失败");
      const { devices, limit } = devicesOf(r.data);
      toAccount({ type: "devices", devices, limit });
    } catch (err) {
      if (!handleSessionInvalid(err)) toAccount({ type: "devicesFailed" });
    } finally {
      busy.current = false;
    }
  }, [account, toAccount, handleSessionInvalid]);

  const onRemoveDevice = useCallback(
    async (device: Device) => {
      const r = await invoke("remove_device", { id: device.id });
      if (!r.ok) throw failureOf(r, "移除设备失败");
      await loadDevices();
      const tr = translator();
      notify(
        tr(r.data?.alreadyRemoved ? "设备「{device}」不在当前账号下，未做任何改动" : "设备「{device}」已移除", {
          device: isUnnamedDevice(device.name) ? tr(device.name) : device.name,
        }),
      );
    },
    [loadDevices, notify, translator],
  );

  return { loadDevices, onRemoveDevice };
}
