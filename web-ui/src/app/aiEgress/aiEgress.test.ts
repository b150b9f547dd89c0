import { describe, expect, it } from "vitest";
import type { AiEgressView } from "../../lib/account";
import { aiEgressCode, aiEgressReducer, initialAiEgress, refreshFailureText, type AiEgressState } from "./aiEgress";

const view: AiEgressView = { enabled: true, preferCountry: "US", preferenceHonored: true, availableCountries: ["US"] };
const signedIn = (): AiEgressState => aiEgressReducer(initialAiEgress(), { type: "account", identity: "a" });

describe("epochs and generations", () => {
  it("another account starts a new epoch and forgets the AI exit", () => {
    const shown = aiEgressReducer(
      { ...signedIn(), aiEgressRefreshing: true, aiEgressSyncError: "x" },
      { type: "view", view },
    );
    const next = aiEgressReducer({ ...shown, aiEgressRefreshing: true }, { type: "account", identity: "b" });
    expect(next).toMatchObject({ identity: "b", epoch: shown.epoch + 1, aiEgress: null, aiEgressRefreshing: false, aiEgressSyncError: "" });
  });

  it("the same account keeps everything", () => {
    const s = aiEgressReducer(signedIn(), { type: "view", view });
    expect(aiEgressReducer(s, { type: "account", identity: "a" })).toBe(s);
  });

  it("signing out starts a new epoch even without an account before", () => {
    const s = initialAiEgress();
    expect(aiEgressReducer(s, { type: "signedOut" })).toMatchObject({ epoch: 1, identity: "" });
  });

  it("a view clears the failure and starts a new generation", () => {
    const s = { ...signedIn(), aiEgressSyncError: "获取 AI 线路超时，请重试" };
    expect(aiEgressReducer(s, { type: "view", view })).toMatchObject({ aiEgress: view, generation: 1, aiEgressSyncError: "" });
  });
});

describe("refresh failures and the wait", () => {
  const s = signedIn();
  it.each([
    ["current, no view", s, { epoch: s.epoch, generation: s.generation }, "AI 线路暂时获取失败，请重试"],
    ["an older epoch", s, { epoch: s.epoch - 1, generation: s.generation }, ""],
    ["an older generation", s, { epoch: s.epoch, generation: s.generation - 1 }, ""],
    ["a view already shown", { ...s, aiEgress: view }, { epoch: s.epoch, generation: s.generation }, ""],
  ])("%s", (_, from, at, shown) => {
    const next = aiEgressReducer(from, { type: "refreshFailed", ...at, message: "boom" });
    expect(next.aiEgressSyncError).toBe(shown);
  });

  it.each([
    ["request timeout", "获取 AI 线路超时，请重试"],
    ["TIMEOUT", "获取 AI 线路超时，请重试"],
    ["请求超时", "获取 AI 线路超时，请重试"],
    ["", "AI 线路暂时获取失败，请重试"],
    ["登录状态刷新失败", "AI 线路暂时获取失败，请重试"],
  ])("%j reads as %s", (message, shown) => {
    expect(refreshFailureText(message)).toBe(shown);
  });

  it.each([
    ["no view in this epoch", s, s.epoch, "获取 AI 线路超时，请重试"],
    ["a wait from an older epoch", s, s.epoch - 1, ""],
    ["a view arrived", { ...s, aiEgress: view }, s.epoch, ""],
  ])("wait over: %s", (_, from, epoch, shown) => {
    expect(aiEgressReducer(from, { type: "waitOver", epoch }).aiEgressSyncError).toBe(shown);
  });
});

describe("picker codes", () => {
  it.each([
    [" us ", "US"],
    ["", ""],
    ["Jp", "JP"],
    ["ıi", "ıI"], // only ASCII letters change case
  ])("%j → %j", (raw, code) => {
    expect(aiEgressCode(raw)).toBe(code);
  });
});
