// Checking for and installing application updates, and keeping the stored
// forced-update requirement in step with what the checks say.
import { useCallback } from "react";
import { invoke } from "../../bridge/invoke";
import { failureOf } from "../../lib/failure";
import { KEYS, readKey, removeKey, writeKey } from "../../lib/storage";
import { useStore } from "../store";
import { text } from "../text";
import { downloadFailureText, initialUpdates, requirementToStore, updatesReducer, type UpdateState } from "./updates";

export const UPDATE_CHECK_MS = 15 * 60_000;

export function useUpdates() {
  const { get: updates, dispatch: toUpdates, state } = useStore(updatesReducer, () =>
    initialUpdates(readKey(KEYS.forceUpdate)),
  );

  const takeCheckAnswer = useCallback(
    (data: unknown): UpdateState => {
      toUpdates({ type: "checked", data });
      const next = updates().update;
      const requirement = requirementToStore(next);
      if (requirement) writeKey(KEYS.forceUpdate, requirement);
      else removeKey(KEYS.forceUpdate);
      return next;
    },
    [updates, toUpdates],
  );

  const applyCurrentVersion = useCallback(
    (version: string) => {
      const wasForced = updates().update.forceUpdate;
      toUpdates({ type: "currentVersion", version });
      if (wasForced && !updates().update.forceUpdate) removeKey(KEYS.forceUpdate);
    },
    [updates, toUpdates],
  );

  const firstCheckOver = useCallback(() => toUpdates({ type: "firstCheckOver" }), [toUpdates]);
  const tellNotInstalled = useCallback((text: string) => toUpdates({ type: "notInstalled", text }), [toUpdates]);

  const automaticCheck = useCallback(() => {
    invoke("check_update")
      .then((r) => {
        if (r.ok) takeCheckAnswer(r.data);
      })
      .catch(() => undefined)
      .finally(firstCheckOver);
  }, [takeCheckAnswer, firstCheckOver]);

  const onCheckUpdate = useCallback(async (): Promise<string> => {
    const r = await invoke("check_update");
    if (!r.ok) throw failureOf(r, "检查更新失败");
    const next = takeCheckAnswer(r.data);
    return next.available
      ? `发现新版本 ${next.latestVersion}，点击确认即可在客户端内更新并重启。`
      : `当前已是最新版本 (${next.currentVersion})`;
  }, [takeCheckAnswer]);

  const onInstallUpdate = useCallback(async (): Promise<string> => {
    const r = await invoke("install_update");
    if (!r.ok) {
      const failure = failureOf(r, "更新失败");
      failure.message = downloadFailureText(failure.code, failure.data) ?? failure.message;
      throw failure;
    }
    return text(r.message) || "已开始更新";
  }, []);

  return {
    updatesState: state,
    applyCurrentVersion,
    firstCheckOver,
    tellNotInstalled,
    automaticCheck,
    onCheckUpdate,
    onInstallUpdate,
  };
}
