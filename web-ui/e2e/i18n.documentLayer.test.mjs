// The translation layer in a real browser, on a small page of its own built
// from src/i18n/testing/harnessEntry.tsx: text nodes, attributes, skip
// markers, sources kept across language switches, the system language.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { launch, shot } from "./harness.mjs";

const webUi = join(dirname(fileURLToPath(import.meta.url)), "..");
const ORIGIN = "http://i18n.test";
const PAGE = `<!doctype html><html><head><meta charset="utf-8"></head><body><div id="root"></div><script src="/harness.js"></script></body></html>`;

let browser;
let script;
let outDir;

before(async () => {
  outDir = mkdtempSync(join(tmpdir(), "qv-i18n-"));
  await build({
    configFile: false,
    root: webUi,
    logLevel: "warn",
    plugins: [react()],
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(webUi, "src/i18n/testing/harnessEntry.tsx"), formats: ["iife"], name: "I18nHarness", fileName: () => "harness.js" },
    },
  });
  script = readFileSync(join(outDir, "harness.js"));
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

// Opens the page on a routed origin (so local storage works) with the
// given stored preference and platform languages.
async function open({ stored, languages = ["zh-CN"] } = {}) {
  const context = await browser.newContext({ viewport: { width: 420, height: 520 } });
  await context.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/harness.js") return route.fulfill({ body: script, contentType: "text/javascript" });
    return route.fulfill({ body: PAGE, contentType: "text/html" });
  });
  await context.addInitScript(
    ({ stored, languages }) => {
      Object.defineProperty(navigator, "languages", { configurable: true, get: () => window.__languages ?? languages });
      if (stored !== undefined && !sessionStorage.getItem("seeded")) {
        localStorage.setItem("quorvelin.languagePreference", stored);
        sessionStorage.setItem("seeded", "1");
      }
    },
    { stored, languages },
  );
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await page.goto(`${ORIGIN}/`);
  await page.waitForFunction(() => window.__i18n !== undefined);
  return { page, context, errors };
}

const text = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);
const attrs = (page, id) =>
  page.evaluate((id) => {
    const el = document.getElementById(id);
    return Object.fromEntries(["placeholder", "title", "aria-label", "alt"].filter((a) => el.hasAttribute(a)).map((a) => [a, el.getAttribute(a)]));
  }, id);
async function choose(page, value) {
  await page.evaluate((value) => window.__i18n.setLanguagePreference(value), value);
  await page.waitForFunction((value) => value === "system" || document.documentElement.lang === value, value);
}
// Mutation observers run as microtasks; one animation frame is past them.
const frame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));

describe("document layer", () => {
  it("translates texts and the four attributes, keeps blanks, skips marked blocks and scripts", async () => {
    const { page, context, errors } = await open({ stored: "tr" });
    assert.equal(await text(page, "plain"), "Bağlı");
    assert.equal(await text(page, "spaced"), "  Bağlı ");
    assert.equal(await text(page, "pattern"), "Mevcut çıkış · Japonya");
    assert.equal(await text(page, "assembled"), "Mevcut sürüm: 1.0.106");
    assert.equal(await text(page, "mixed"), "Ana sayfaAyarlarHesap");
    assert.deepEqual(await attrs(page, "field"), { placeholder: "E-posta adresinizi girin", title: "E-posta", "aria-label": "Doğrulama kodu" });
    assert.deepEqual(await attrs(page, "pic"), { alt: "Ödeme QR kodu" });
    assert.equal(await text(page, "skipped"), "已连接");
    assert.deepEqual(await attrs(page, "skip"), { title: "关闭" });
    assert.equal(await text(page, "inline-script"), "/* 已连接 */");
    assert.equal(await text(page, "unknown"), "正常");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("sets lang, lays Arabic out right to left and the rest left to right, and marks the body for the style sheet", async () => {
    const { page, context } = await open({ stored: "zh-CN" });
    for (const code of ["ar", "en", "ru", "tr", "vi", "zh-CN"]) {
      await choose(page, code);
      const marks = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir, document.body.dataset.locale]);
      assert.deepEqual(marks, [code, code === "ar" ? "rtl" : "ltr", code]);
    }
    await context.close();
  });

  it("switches between any two languages from the page's own sources, and back to them in zh-CN", async () => {
    const { page, context } = await open({ stored: "en" });
    assert.equal(await text(page, "pattern"), "Current exit · Japan");
    // The English text the layer wrote is not in the reverse map; only the
    // remembered source lets Russian be shown.
    await choose(page, "ru");
    assert.equal(await text(page, "pattern"), "Текущий выход · Япония");
    assert.equal(await text(page, "plain"), "Подключено");
    assert.equal((await attrs(page, "field")).placeholder, "Введите адрес эл. почты");
    await choose(page, "zh-CN");
    assert.equal(await text(page, "pattern"), "当前出口 · 日本");
    assert.equal(await text(page, "spaced"), "  已连接 ");
    assert.deepEqual(await attrs(page, "field"), { placeholder: "请输入邮箱地址", title: "邮箱账号", "aria-label": "验证码" });
    await choose(page, "ar");
    assert.equal(await text(page, "plain"), "متصل");
    await context.close();
  });

  it("recognises a text the page wrote in another language, and leaves it alone in zh-CN", async () => {
    const { page, context } = await open({ stored: "vi" });
    assert.equal(await text(page, "english"), "Đã kết nối");
    await choose(page, "zh-CN");
    assert.equal(await text(page, "english"), "Connected");
    await context.close();
  });

  it("takes a text or attribute the page changes as a new source; its own writes are not", async () => {
    const { page, context } = await open({ stored: "en" });
    assert.equal(await text(page, "phase"), "Connecting");
    // React rewrites its text node.
    await page.evaluate(() => window.__setPhase("恢复中"));
    await page.waitForFunction(() => document.getElementById("phase").textContent === "Recovering");
    // Plain DOM writes: text, attribute, and a new subtree with both.
    await page.evaluate(() => {
      document.getElementById("plain").firstChild.data = "发现新版本 1.0.107";
      document.getElementById("field").setAttribute("placeholder", "6 位验证码");
      const added = document.createElement("section");
      added.id = "added";
      added.innerHTML = `<span title="复制">设置</span><span data-i18n-skip>设置</span>`;
      document.getElementById("page").append(added);
    });
    await frame(page);
    assert.equal(await text(page, "plain"), "New version 1.0.107");
    assert.equal((await attrs(page, "field")).placeholder, "6-digit code");
    assert.equal(await page.evaluate(() => document.getElementById("added").innerHTML), `<span title="Copy">Settings</span><span data-i18n-skip="">设置</span>`);
    await choose(page, "ru");
    assert.equal(await text(page, "phase"), "Восстановление");
    assert.equal(await text(page, "plain"), "Новая версия 1.0.107");
    assert.equal((await attrs(page, "field")).placeholder, "6-значный код");
    await choose(page, "zh-CN");
    assert.equal(await text(page, "plain"), "发现新版本 1.0.107");
    assert.equal(await page.evaluate(() => document.getElementById("added").textContent), "设置设置");
    await context.close();
  });
});

describe("language preference", () => {
  for (const [name, stored, languages, expected] of [
    ["system: German then Russian gives Russian", undefined, ["de-DE", "ru-RU"], "ru"],
    ["system: only German gives English", "system", ["de-DE"], "en"],
    ["a stored 'fr' reads as system", "fr", ["vi-VN"], "vi"],
    ["a stored language wins over the system's", "ar", ["ru-RU"], "ar"],
  ]) {
    it(name, async () => {
      const { page, context } = await open({ stored, languages });
      assert.equal(await page.evaluate(() => document.documentElement.lang), expected);
      assert.equal(await text(page, "locale"), expected);
      await context.close();
    });
  }

  it("ignores values that are no language, stores the choice and follows a change of system languages", async () => {
    const { page, context } = await open({ languages: ["de-DE"] });
    const state = () =>
      page.evaluate(() => [window.__i18n.languagePreference, window.__i18n.locale, window.__i18n.systemLocale, localStorage.getItem("quorvelin.languagePreference")]);
    assert.deepEqual(await state(), ["system", "en", "en", null]);
    for (const bad of ["fr", "EN", "", null, 3]) await page.evaluate((bad) => window.__i18n.setLanguagePreference(bad), bad);
    await frame(page);
    assert.deepEqual(await state(), ["system", "en", "en", null]);
    await page.evaluate(() => {
      window.__languages = ["tr-TR"];
      window.dispatchEvent(new Event("languagechange"));
    });
    await page.waitForFunction(() => document.documentElement.lang === "tr");
    assert.equal(await text(page, "plain"), "Bağlı");
    await choose(page, "vi");
    assert.deepEqual(await state(), ["vi", "vi", "tr", "vi"]);
    // The choice survives a reload.
    await page.reload();
    await page.waitForFunction(() => window.__i18n !== undefined);
    assert.equal(await text(page, "plain"), "Đã kết nối");
    await context.close();
  });

  it("formats dates in the locale of the language in use", async () => {
    const { page, context } = await open({ stored: "ru" });
    const when = await page.evaluate(() => [window.__i18n.formatDateTime(new Date(2026, 0, 5, 17, 3)), window.__i18n.formatDateTime("later")]);
    assert.deepEqual(when, ["05.01.2026, 17:03", "later"]);
    await context.close();
  });
});

describe("screenshots of the small page", () => {
  it("shows it in all six languages", async () => {
    const { page, context } = await open({ stored: "zh-CN" });
    for (const code of ["zh-CN", "en", "ru", "ar", "tr", "vi"]) {
      await choose(page, code);
      await frame(page);
      await shot(page, `i18n-layer-${code}`);
    }
    await context.close();
  });
});
