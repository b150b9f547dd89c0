import { describe, expect, it } from "vitest";
import { downloadFailureText, forcePending, initialUpdates, requirementToStore, storedUpdate, updatesReducer, type UpdatesState } from "./updates";

const forced = (latest: string, current = "1.0.106"): UpdatesState => ({
  update: { available: true, forceUpdate: true, latestVersion: latest, currentVersion: current, notes: undefined },
  initialUpdateCheckPending: false,
  notInstalled: "",
});

describe("the remembered forced update", () => {
  it.each([
    [null, false, ""],
    ["", false, ""],
    ["not json", false, ""],
    ['{"latestVersion":""}', false, ""],
    ['{"latestVersion":7}', false, ""],
    ['{"latestVersion":" 1.0.110 "}', true, "1.0.110"],
  ])("%j", (raw, locked, latest) => {
    const u = storedUpdate(raw);
    expect(forcePending(u)).toBe(locked);
    expect(u.latestVersion).toBe(latest);
  });

  it.each([
    [{ forceUpdate: true, latestVersion: "1.0.110" }, '{"latestVersion":"1.0.110"}'],
    [{ forceUpdate: true, latestVersion: "" }, null],
    [{ forceUpdate: false, latestVersion: "1.0.110" }, null],
  ])("%j is stored as %j", (u, want) => {
    expect(requirementToStore({ ...storedUpdate(null), ...u })).toBe(want);
  });
});

describe("check answers", () => {
  it.each([
    [{ available: true, forceUpdate: true, latestVersion: "1.0.110" }, true, true],
    [{ available: false, forceUpdate: true, latestVersion: "1.0.110" }, false, false],
    [{ available: true, latestVersion: "1.0.110" }, true, false],
    [null, false, false],
  ])("%j", (data, available, force) => {
    const next = updatesReducer(initialUpdates(null), { type: "checked", data });
    expect([next.update.available, next.update.forceUpdate]).toEqual([available, force]);
  });

  it("versions missing from the answer keep the earlier ones; notes come from the manifest", () => {
    const from = forced("1.0.110", "1.0.106");
    const next = updatesReducer(from, { type: "checked", data: { available: false, manifest: { notes: ["a"] } } });
    expect(next.update).toEqual({
      available: false,
      forceUpdate: false,
      latestVersion: "1.0.110",
      currentVersion: "1.0.106",
      notes: ["a"],
    });
  });

  it("a non-forced answer lifts a forced lock", () => {
    const next = updatesReducer(forced("1.0.110"), { type: "checked", data: { available: true, latestVersion: "1.0.111" } });
    expect(forcePending(next.update)).toBe(false);
  });
});

describe("the forced-update lock and the running version", () => {
  it.each([
    ["1.0.110", false],
    ["1.0.111", false],
    ["1.0.109", true],
    ["", true],
  ])("running %j: locked %s", (version, locked) => {
    const next = updatesReducer(forced("1.0.110"), { type: "currentVersion", version });
    expect(forcePending(next.update)).toBe(locked);
    expect(next.update.currentVersion).toBe(version);
  });

  it("a version without a lock only records the version", () => {
    const next = updatesReducer(initialUpdates(null), { type: "currentVersion", version: "1.0.106" });
    expect(next.update).toMatchObject({ available: false, forceUpdate: false, currentVersion: "1.0.106" });
  });

  it("the first check's wait ends once", () => {
    const from = initialUpdates(null);
    const over = updatesReducer(from, { type: "firstCheckOver" });
    expect(over.initialUpdateCheckPending).toBe(false);
    expect(updatesReducer(over, { type: "firstCheckOver" })).toBe(over);
  });
});

describe("a failed download in the page's words", () => {
  it.each([
    ["update_download_failed", { code: "update_download_failed", status: 404 }, "更新包下载失败：HTTP 404"],
    ["update_signature_download_failed", { status: 403 }, "更新包签名下载失败：HTTP 403"],
    // No status: the client's own text (a library's words) is not shown.
    ["update_download_failed", {}, "更新包下载失败"],
    ["update_read_failed", { status: "404 Not Found" }, "读取更新包失败"],
    ["update_download_failed", { status: 4040 }, "更新包下载失败"],
    ["toString", {}, undefined],
    [undefined, { status: 404 }, undefined],
  ])("%s %j", (code, data, shown) => {
    expect(downloadFailureText(code, data)).toBe(shown);
  });
});
