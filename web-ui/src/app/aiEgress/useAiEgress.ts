// Refreshing the account for the AI exit, switching the AI exit, and the
// wait that turns into a time-out when no AI exit arrives.
import { useCallback, useEffect, useRef } from "react";
import { invoke } from "../../bridge/invoke";
import { aiEgressOfPayload, aiEgressView, type AiEgressView } from "../../lib/account";
import { CommandError, failureOf } from "../../lib/failure";
import type { AccountState } from "../account/account";
import { useStore } from "../store";
import { errorText, text } from "../text";
import type { Notify } from "../useToast";
import { AI_EGRESS_FAILED, aiEgressCode, aiEgressReducer, initialAiEgress } from "./aiEgress";

const AI_EGRESS_WAIT_MS = 30_000;

export function useAiEgressStore() {
  return useStore(aiEgressReducer, initialAiEgress);
}

export interface AiEgressDeps {
  store: ReturnType<typeof useAiEgressStore>;
  account: () => AccountState;
  isLoggedIn: boolean;
  acceptPayload: (app: unknown) => boolean;
  handleSessionInvalid: (err: unknown) => boolean;
  notify: Notify;
}

interface Outcome {
  message: string;
  view: AiEgressView | null;
  failed?: boolean;
}

export function useAiEgress(deps: AiEgressDeps) {
  const { get: aiEgress, dispatch: toAiEgress, state } = deps.store;
  const { account, isLoggedIn, acceptPayload, handleSessionInvalid, notify } = deps;

  // The refresh in flight and the epoch it began in; a later epoch starts its own.
  const inFlight = useRef<{ epoch: number; run: Promise<void> } | null>(null);

  const refreshAccount = useCallback(
    (manual: boolean): Promise<void> => {
      if (!account().isLoggedIn) {
        toAiEgress({ type: "notSignedIn" });
        return Promise.resolve();
      }
      if (manual) toAiEgress({ type: "refreshing", on: true });
      const { epoch, generation } = aiEgress();
      if (inFlight.current && inFlight.current.epoch === epoch) return inFlight.current.run;
      const holder: { run?: Promise<void> } = {};
      const run: Promise<void> = (async () => {
        try {
          const r = await invoke("refresh");
          if (epoch !== aiEgress().epoch) return;
          if (!r.ok) throw failureOf(r, "登录状态刷新失败");
          if (aiEgress().generation === generation) acceptPayload(r.app);
          if (!aiEgress().aiEgress) throw new CommandError(AI_EGRESS_FAILED);
        } catch (err) {
          if (epoch !== aiEgress().epoch) return;
          handleSessionInvalid(err);
          toAiEgress({ type: "refreshFailed", epoch, generation, message: errorText(err) });
        } finally {
          if (inFlight.current?.run === holder.run) {
            inFlight.current = null;
            toAiEgress({ type: "refreshing", on: false });
          }
        }
      })();
      holder.run = run;
      inFlight.current = { epoch, run };
      return run;
    },
    [account, aiEgress, toAiEgress, acceptPayload, handleSessionInvalid],
  );

  const onRetryAiEgress = useCallback(() => refreshAccount(true), [refreshAccount]);

  const onAiEgressChange = useCallback(
    async (raw: string) => {
      const code = aiEgressCode(raw);
      const current = aiEgress();
      if (current.aiEgressApplying) return;
      if (code === (current.aiEgress?.preferCountry ?? "")) return;
      toAiEgress({ type: "applying", on: true });
      const epoch = current.epoch;
      const apply = async (): Promise<{ ok: boolean; message: string; view: AiEgressView | null }> => {
        try {
          const r = await invoke("set_ai_egress", { countryCode: code, country_code: code });
          if (!r.ok) {
            handleSessionInvalid(failureOf(r, "AI 线路切换失败"));
            return { ok: false, message: "", view: null };
          }
          return { ok: true, message: text(r.message), view: aiEgressView(r.data?.aiEgress) };
        } catch (err) {
          handleSessionInvalid(err);
          return { ok: false, message: "", view: null };
        }
      };
      const readBack = async (): Promise<AiEgressView | null> => {
        try {
          const r = await invoke("refresh");
          if (!r.ok) {
            handleSessionInvalid(failureOf(r, "登录状态刷新失败"));
            return null;
          }
          return aiEgressOfPayload(r.app);
        } catch {
          return null;
        }
      };
      try {
        let outcome: Outcome;
        const first = await apply();
        if (first.ok) {
          outcome = { message: first.message || "AI 线路已更新", view: first.view };
        } else {
          const read = await readBack();
          if (!read) outcome = { message: "AI 线路切换结果未确认，请稍后刷新查看", view: null, failed: true };
          else if (read.preferCountry.toUpperCase() !== code)
            outcome = { message: "AI 线路没有切换成功，当前选择未变，请重试", view: read, failed: true };
          else {
            const again = await apply();
            outcome = again.ok
              ? { message: again.message || "AI 线路已更新", view: again.view ?? read }
              : { message: "AI 线路已保存，断开后重新连接即可生效", view: read };
          }
        }
        if (epoch === aiEgress().epoch) {
          if (outcome.view) toAiEgress({ type: "view", view: outcome.view });
          notify(outcome.message, outcome.failed);
        }
      } finally {
        toAiEgress({ type: "applying", on: false });
      }
    },
    [aiEgress, toAiEgress, handleSessionInvalid, notify],
  );

  // No AI exit 30 s after signing in (or after a new account) reads as a time-out.
  const { aiEgress: view, epoch } = state;
  useEffect(() => {
    if (!isLoggedIn || view) return;
    const timer = window.setTimeout(() => toAiEgress({ type: "waitOver", epoch }), AI_EGRESS_WAIT_MS);
    return () => window.clearTimeout(timer);
  }, [isLoggedIn, view, epoch, toAiEgress]);

  return { aiEgressState: state, refreshAccount, onRetryAiEgress, onAiEgressChange };
}
