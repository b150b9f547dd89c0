import { describe, expect, it } from "vitest";
import { translateText } from "../../i18n/translator";
import {
  downloadFailureText,
  forcePending,
  initialUpdates,
  REFUSED_WHERE_INSTALLED,
  requirementToStore,
  storedUpdate,
  updatesReducer,
  WHERE_INSTALLED_ADVICE,
  WHERE_INSTALLED_ANY_ADVICE,
  WHERE_INSTALLED_REASONS,
  whereInstalledAdvice,
  type UpdatesState,
} from "./updates";
import whereInstalled from "./whereInstalled.json";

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

// Each reason the back end sends (from the list both take them from) gets
// the one instruction that fits it; a reason the list does not hold borrows
// none of theirs.
describe("what to do when refused because of where the application lives", () => {
  it("takes the code and the reasons from the one list", () => {
    expect(REFUSED_WHERE_INSTALLED).toBe(whereInstalled.code);
    expect([...WHERE_INSTALLED_REASONS].sort()).toEqual(Object.keys(WHERE_INSTALLED_ADVICE).sort());
  });

  it.each([
    ["not_writable", "你可以：请管理员为你更新 Quorvelin，或把它重新安装到你自己可以写入的文件夹（例如你的主文件夹）并在那里更新。"],
    ["cannot_swap", "你可以：把 Quorvelin 重新安装到本机自身磁盘上的文件夹并在那里更新，或请管理员为你更新。"],
    ["own_mount", "你可以：把 Quorvelin 重新安装到一个普通文件夹（不是单独挂载的位置，例如你的主文件夹中的文件夹）并在那里更新，或请管理员为你更新。"],
    ["overlay_lower_layer", "你可以：把 Quorvelin 重新安装到一个新建的文件夹（不是系统映像自带的文件夹）并在那里更新，或请管理员为你更新。"],
    ["fixed_folder", "你可以：请管理员取消应用目录及其所在目录的不可更改（或只能追加）设置后再更新，或把 Quorvelin 重新安装到其他文件夹并在那里更新。"],
  ])("%s", (reason, advice) => {
    expect(WHERE_INSTALLED_REASONS).toContain(reason);
    expect(whereInstalledAdvice({ code: REFUSED_WHERE_INSTALLED, reason })).toBe(advice);
  });

  it("gives every reason an instruction of its own, translated into every language", () => {
    const advices = WHERE_INSTALLED_REASONS.map((reason) => whereInstalledAdvice({ reason }));
    expect(new Set([...advices, WHERE_INSTALLED_ANY_ADVICE]).size).toBe(advices.length + 1);
    for (const advice of [...advices, WHERE_INSTALLED_ANY_ADVICE]) {
      for (const language of ["en", "ru", "ar", "tr", "vi"] as const) {
        expect(translateText(advice, language), `${language}: ${advice}`).not.toBe(advice);
      }
    }
  });

  it.each([
    ["an unknown reason", { reason: "read_only" }],
    ["no reason", {}],
    ["a reason that is no word", { reason: 3 }],
    ["a name every object has", { reason: "constructor" }],
    ["no data", undefined],
  ])("%s gets what fits any such refusal", (_name, data) => {
    expect(whereInstalledAdvice(data)).toBe(WHERE_INSTALLED_ANY_ADVICE);
  });
});
