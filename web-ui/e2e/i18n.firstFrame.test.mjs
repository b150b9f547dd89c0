// No frame shows a source text before its translation: a watcher that runs
// at the start of every animation frame (before the browser paints it) looks
// for Chinese below #root while another language is in use, from the first
// frame after load through toasts, dialogs and failures, in two languages.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, settle, useBrowser } from "./harness.mjs";

const session = useBrowser();

function watchFrames() {
  const han = /[\u3400-\u4dbf\u4e00-\u9fff\u3000-\u303f\uff01-\uff60]/u;
  window.__framesWithSource = [];
  window.__frames = 0;
  const look = () => {
    window.__frames += 1;
    const root = document.getElementById("root");
    if (root && document.documentElement.lang && document.documentElement.lang !== "zh-CN") {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        // Texts marked as never translated (names, the language's own label) are not sources.
        if (node.parentElement?.closest("[data-i18n-skip], script, style")) continue;
        if (han.test(node.data) && node.data.trim() !== "简体中文") window.__framesWithSource.push(node.data.trim());
      }
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

describe("first frame", () => {
  it("never paints a source text in English, from load through dialogs, failures and another language", async () => {
    const { page, context } = await session.open({
      local: { "quorvelin.languagePreference": "en" },
      answers: {
        ready: [{ reply: { ok: true, app: account() } }],
        check_update: [
          { reply: { ok: true, data: { available: false } } },
          { reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: "- fixes" } } } },
        ],
        install_update: [{ reply: { ok: false, message: "更新包下载失败：HTTP 404 Not Found" } }],
        network_diagnostic: [{ reply: { ok: false, message: "系统 VPN 未返回结果" } }],
      },
    });
    // From the very first frame of a fresh load.
    await context.addInitScript(watchFrames);
    await page.reload();
    await page.waitForSelector("#root > *");
    const steps = ["#nav-settings", "#settings-diagnostic-btn", "#diagnostic-terminal-modal button", "#settings-check-update-btn", "#update-now-btn"];
    await settle(page, 100);
    for (const step of steps) {
      await page.click(step);
      for (let i = 0; i < 5; i++) await settle(page, 50);
    }
    const watched = () => page.evaluate(() => ({ frames: window.__frames, seen: [...new Set(window.__framesWithSource)] }));
    const english = await watched();
    // A fresh load in Russian.
    await page.evaluate(() => localStorage.setItem("quorvelin.languagePreference", "ru"));
    await page.reload();
    await page.waitForSelector("#root > *");
    for (let i = 0; i < 5; i++) await settle(page, 50);
    const russian = await watched();
    for (const { frames } of [english, russian]) assert.ok(frames > 10, `the watcher saw ${frames} frames`);
    assert.deepEqual({ english: english.seen, russian: russian.seen }, { english: [], russian: [] });
    await context.close();
  });
});
