// Settings screen: switches that revert on a refused command, route mode,
// region and AI-egress outcomes, the diagnostic report and the update check.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { ARTIFACTS, account, calls, openPage, settle, shot, useBrowser } from "./harness.mjs";

const session = useBrowser();

const ready = (over) => ({ ready: [{ reply: { ok: true, app: account(over) } }] });
const toast = (page) => page.textContent("#global-toast-notifier");

async function openSettings(script, opts) {
  const opened = await session.open(script, opts);
  await settle(opened.page, 100);
  await opened.page.click("#nav-settings");
  await settle(opened.page);
  return opened;
}

describe("switches", () => {
  const cases = [
    { id: "#settings-auto-update", cmd: "set_auto_update_rules", before: "true", refusal: { reply: { ok: false, message: "" } }, text: "规则包自动更新设置失败" },
    { id: "#settings-auto-update", cmd: "set_auto_update_rules", before: "true", refusal: { reject: "boom" }, text: "规则包自动更新设置失败" },
    { id: "#settings-start-on-boot", cmd: "set_start_on_boot", before: "false", refusal: { reply: { ok: false, message: "无法写入自启动项" } }, text: "无法写入自启动项" },
  ];
  for (const c of cases) {
    it(`${c.cmd} refused (${JSON.stringify(c.refusal)}) reverts`, async () => {
      const { page, context } = await openSettings({ answers: { [c.cmd]: [c.refusal] } });
      await page.click(c.id);
      await settle(page);
      assert.equal(await page.getAttribute(c.id, "aria-checked"), c.before);
      assert.equal(await toast(page), c.text);
      await context.close();
    });
  }

  it("an accepted switch takes the answer's value and message", async () => {
    const { page, context } = await openSettings({ answers: { set_start_on_boot: [{ reply: { ok: true, data: { startOnBoot: true } } }] } });
    await page.click("#settings-start-on-boot");
    await settle(page);
    assert.equal(await page.getAttribute("#settings-start-on-boot", "aria-checked"), "true");
    assert.equal(await toast(page), "开机后台守护运行：已开启");
    await context.close();
  });
});

describe("route mode and region", () => {
  it("route mode: sent after a frame, refused reverts; accepted while connected", async () => {
    const { page, context } = await openSettings({
      answers: {
        set_route_mode: [{ reply: { ok: false, message: "" } }, { reply: { ok: true, data: { routeMode: "global" } } }],
        vpn_status: [{ reply: { ok: true, data: { connected: true } } }],
      },
    });
    await settle(page, 1000);
    await page.click("#settings-route-mode [data-value='global']");
    await settle(page, 50);
    assert.deepEqual((await calls(page, "set_route_mode"))[0].args, { mode: "rule" === "x" ? "" : "global" });
    assert.equal(await page.getAttribute("#settings-route-mode", "data-active"), "0");
    assert.equal(await toast(page), "代理模式切换失败");
    await page.click("#settings-route-mode [data-value='global']");
    await settle(page, 50);
    assert.equal(await page.getAttribute("#settings-route-mode", "data-active"), "1");
    assert.equal(await toast(page), "已切换为全局模式，路由策略已生效");
    await context.close();
  });

  it("region: the page lists one entry per country; a refused change reverts", async () => {
    const lines = [
      { id: "a", countryCode: "jp", countryRank: 2, region: "东京" },
      { id: "b", countryCode: "JP", countryRank: 1, region: "大阪" },
      { id: "c", countryCode: "hk", countryRank: 1 },
      { id: "d", countryCode: "ZZ", region: "自定义" },
    ];
    const { page, context } = await openSettings({
      answers: {
        ...ready({ connection: { lines } }),
        set_country_preference: [{ hold: "country" }],
      },
    });
    await page.click("#settings-region-row");
    await settle(page);
    const names = await page.$$eval("#settings-region-page button[id^='region-option-']", (els) => els.map((e) => e.id));
    assert.deepEqual(names.sort(), ["region-option-HK", "region-option-JP", "region-option-ZZ", "region-option-fastest"].sort());
    assert.match(await page.textContent("#region-option-HK"), /中国香港/);
    assert.match(await page.textContent("#region-option-ZZ"), /自定义/);
    await page.click("#region-option-JP");
    await settle(page);
    assert.deepEqual((await calls(page, "set_country_preference"))[0].args, { countryCode: "JP", country_code: "JP" });
    // While it runs, the region page's options are disabled.
    await page.click("#settings-region-row");
    await settle(page);
    assert.ok(await page.isDisabled("#region-option-JP"));
    await page.evaluate(() => window.__qv.release("country", { reply: { ok: false, message: "" } }));
    await settle(page);
    assert.equal(await toast(page), "切换国家和地区失败");
    assert.equal(await page.getAttribute("#region-option-fastest", "aria-pressed"), "true");
    await context.close();
  });
});

describe("AI egress outcomes", () => {
  const view = (prefer, extra = {}) => ({ enabled: true, preferCountry: prefer, availableCountries: ["US", "JP"], ...extra });
  const refreshWith = (prefer) => ({ reply: { ok: true, app: account({ connection: { aiEgress: view(prefer) } }) } });
  const cases = [
    { name: "applied", apply: [{ reply: { ok: true, message: "", data: { aiEgress: view("US") } } }], refresh: [], text: "AI 线路已更新", chosen: "US", applies: 1 },
    { name: "unconfirmed", apply: [{ reject: "timeout" }], refresh: [{ reject: "offline" }], text: "AI 线路切换结果未确认，请稍后刷新查看", chosen: "auto", applies: 1 },
    { name: "not saved", apply: [{ reply: { ok: false } }], refresh: [refreshWith("JP")], text: "AI 线路没有切换成功，当前选择未变，请重试", chosen: "JP", applies: 1 },
    { name: "applied after a retry", apply: [{ reply: { ok: false } }, { reply: { ok: true, message: "已切换" } }], refresh: [refreshWith("US")], text: "已切换", chosen: "US", applies: 2 },
    { name: "saved, not applied", apply: [{ reply: { ok: false } }], refresh: [refreshWith("US")], text: "AI 线路已保存，断开后重新连接即可生效", chosen: "US", applies: 2 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { page, context } = await openSettings({ answers: { ...ready({ connection: { aiEgress: view("") } }) } });
      await page.click("#settings-ai-row");
      await settle(page);
      await page.evaluate(([a, r]) => {
        window.__qv.script("set_ai_egress", a);
        if (r.length) window.__qv.script("refresh", r);
      }, [c.apply, c.refresh]);
      await page.click("#ai-option-US");
      await settle(page);
      await settle(page);
      assert.equal(await toast(page), c.text);
      assert.equal((await calls(page, "set_ai_egress")).length, c.applies);
      assert.deepEqual((await calls(page, "set_ai_egress"))[0].args, { countryCode: "US", country_code: "US" });
      const chosen = c.chosen === "auto" ? "#ai-option-auto" : `#ai-option-${c.chosen}`;
      assert.equal(await page.getAttribute(chosen, "aria-pressed"), "true");
      await context.close();
    });
  }

  it("choosing the current choice sends nothing; a disabled value shows no options", async () => {
    const { page, context } = await openSettings({ answers: ready({ connection: { aiEgress: view("JP") } }) });
    await page.click("#settings-ai-row");
    await settle(page);
    await page.click("#ai-option-JP");
    await settle(page);
    assert.equal((await calls(page, "set_ai_egress")).length, 0);
    await context.close();
    const second = await openSettings({ answers: ready({ connection: { aiEgress: { enabled: false } } }) });
    await second.page.click("#settings-ai-row");
    await settle(second.page);
    assert.equal(await second.page.textContent("#ai-egress-note"), "暂无可用线路，AI 将跟随上面的地区");
    assert.equal(await second.page.locator("#ai-option-auto").count(), 0);
    await second.context.close();
  });

  it("no AI egress value after 30 s reads as a time-out; retry fetches it", async () => {
    const { page, context } = await openSettings({
      answers: { ...ready({ connection: { aiEgress: null } }), refresh: [{ hold: "r1" }] },
    });
    await settle(page, 30_000);
    await page.click("#settings-ai-row");
    await settle(page);
    assert.equal(await page.textContent("#ai-egress-error span"), "获取 AI 线路超时，请重试");
    await page.evaluate(() => window.__qv.release("r1", { reply: { ok: true, app: { user: { email: "mei@example.com", name: "mei" }, connection: { aiEgress: { enabled: true, availableCountries: ["US"] } } } } }));
    await settle(page);
    assert.equal(await page.locator("#ai-egress-error").count(), 0);
    assert.equal(await page.locator("#ai-option-US").count(), 1);
    await context.close();
  });
  it("an account switch while a refresh is in flight drops its answer", async () => {
    const { page, context } = await openSettings({
      answers: { ...ready({ connection: { aiEgress: null } }), refresh: [{ hold: "late" }] },
    });
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await settle(page);
    assert.equal((await calls(page, "refresh")).length, 1);
    await page.click("#nav-account");
    await settle(page);
    await page.click("#account-logout-btn");
    await settle(page);
    await page.evaluate(() => window.__qv.release("late", { reply: { ok: false, message: "超时" } }));
    await settle(page);
    await page.click("#nav-settings");
    await settle(page);
    assert.equal(await page.textContent("#settings-ai-row span span:nth-child(2)"), "AI 线路待同步");
    assert.equal((await calls(page, "logout")).length, 1, "only the user's sign-out");
    await context.close();
  });
});

describe("diagnostic and update check", () => {
  it("shows the report text and announces the outcome; failure appends its message", async () => {
    const data = { level: "良好", okCount: 1, totalCount: 1, results: [{ group: "基础网络", name: "Apple", ok: true, latencyMs: 35, status: 200 }] };
    const { page, context } = await openSettings({
      answers: { network_diagnostic: [{ reply: { ok: true, data } }, { reply: { ok: false, message: "" } }] },
    });
    await page.click("#settings-diagnostic-btn");
    await settle(page);
    const text = await page.inputValue("#diagnostic-terminal-text");
    assert.ok(text.startsWith("Quorvelin 网络可用性诊断\n状态等级: 良好\n"));
    assert.ok(text.includes("[基础网络]\nOK   Apple            35 ms  HTTP 200\n"));
    assert.equal(await toast(page), "网络可用性诊断完成");
    await shot(page, "settings-diagnostic-light");
    await page.click("#diagnostic-terminal-modal button:has-text('关闭')");
    await page.click("#settings-diagnostic-btn");
    await settle(page);
    assert.equal(await page.inputValue("#diagnostic-terminal-text"), "🔄 正在执行网络可用性诊断...\n❌ 诊断失败：网络诊断失败\n");
    assert.equal(await toast(page), "网络可用性诊断失败");
    await context.close();
  });

  it("a long report: the text area shows a good part of it, with a scroll bar to reach the rest", async () => {
    // About seventy lines, as a full run of the back end's checks writes.
    const results = Array.from({ length: 13 }, (_, i) => ({
      group: ["基础网络", "AI 服务", "海外常用", "流媒体"][i % 4],
      name: `probe-${i}`,
      ok: i % 3 !== 0,
      latencyMs: 40 + i,
      status: 200,
      url: "https://example.com/",
      ruleTrace: { ruleSet: "geosite", outbound: "proxy", dnsServer: "remote", fakeIP: true },
    }));
    const leakTests = Array.from({ length: 12 }, (_, i) => ({ ok: true, name: `check-${i}`, detail: "外部 DoH 探测可达" }));
    const data = { level: "优秀", okCount: 9, totalCount: 13, results, leakTests, strategyGroups: [{ tag: "selected-line", type: "fixed", label: "当前选择线路" }] };
    // Headless Chromium hides scroll bars unless asked not to.
    const browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      ignoreDefaultArgs: ["--hide-scrollbars"],
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
    });
    try {
      for (const skin of ["light", "cosmic"]) {
        const { page, context } = await openPage(browser, session.origin, {
          local: { "pqs05-skin": skin },
          answers: { ready: [{ reply: { ok: true, app: account() } }], network_diagnostic: [{ reply: { ok: true, data } }] },
        });
        await settle(page, 100);
        await page.click("#nav-settings");
        await settle(page);
        await page.click("#settings-diagnostic-btn");
        await settle(page);
        const area = await page.evaluate(() => {
          const el = document.getElementById("diagnostic-terminal-text");
          const lineHeight = parseFloat(getComputedStyle(el).lineHeight);
          return { lines: el.value.split("\n").length, shown: Math.floor(el.clientHeight / lineHeight), scrollBar: el.offsetWidth - el.clientWidth, overflows: el.scrollHeight > el.clientHeight };
        });
        await shot(page, `settings-diagnostic-long-${skin}`);
        assert.ok(area.lines >= 60, `the report has ${area.lines} lines`);
        assert.ok(area.overflows);
        assert.ok(area.shown >= 25, `the area shows ${area.shown} lines`);
        assert.ok(area.scrollBar > 0, "the scroll bar is visible");
        await context.close();
      }
    } finally {
      await browser.close();
    }
  });

  it("a newer version opens the update dialog; installing shows its result", async () => {
    const { page, context } = await openSettings({
      answers: {
        check_update: [
          { reply: { ok: true, data: { available: false, currentVersion: "1.0.106" } } },
          { reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: { en: "- a\n* b\n\n• c" } } } } },
        ],
        install_update: [{ reply: { ok: true, message: "" } }],
      },
    });
    await page.click("#settings-check-update-btn");
    await settle(page);
    assert.match(await page.textContent("#update-modal"), /发现新版本 1.0.107/);
    assert.deepEqual(await page.$$eval("#update-modal li", (els) => els.map((e) => e.textContent)), ["a", "b", "c"]);
    await shot(page, "settings-update-dialog-light");
    await page.click("#update-now-btn");
    await settle(page);
    assert.match(await page.textContent("#update-progress-text"), /已打开系统安装器/);
    assert.equal(await toast(page), "已开始更新");
    await context.close();
  });
});

// A run on a machine whose network is broken: each check waits out its time.
const BROKEN = {
  level: "差",
  connected: false,
  okCount: 1,
  totalCount: 3,
  durationMs: 31000,
  dns: { mode: "fake-ip", proxyRuleDns: "remote", unknownRuleModeDns: "local" },
  tun: { connected: false, dnsHijack: false, strategyMode: "selected" },
  results: [
    { group: "基础网络", name: "Apple", ok: false, latencyMs: 10000, reason: "超时", url: "https://www.apple.com/library/test/success.html", ruleTrace: { ruleSet: "geosite-apple", outbound: "direct", dnsServer: "local" } },
    { group: "AI 服务", name: "OpenAI", ok: true, latencyMs: 320, status: 403, url: "https://api.openai.com/v1/models" },
  ],
  strategyGroups: [{ tag: "selected-line", type: "fixed", label: "当前选择线路" }],
  leakTests: [{ ok: false, name: "system-dns", detail: "外部 DoH 探测可达" }],
  conclusion: "当前未检测到本机 TUN 接管，请先连接后再诊断。",
};

describe("the diagnostic window can be left at any moment", () => {
  const running = (page) => page.inputValue("#diagnostic-terminal-text");
  const toastNow = async (page) => ((await page.locator("#global-toast-notifier").count()) ? toast(page) : "");
  const ways = [
    ["Escape", (page) => page.keyboard.press("Escape")],
    ["its Close button", (page) => page.click("#diagnostic-terminal-close")],
    ["a click outside", (page) => page.mouse.click(8, 8)],
  ];
  for (const [way, leave] of ways) {
    it(`${way} closes a running diagnostic and abandons it; a late answer is dropped`, async () => {
      const { page, context } = await openSettings({ answers: { network_diagnostic: [{ hold: "first" }, { hold: "second" }] } });
      await page.focus("#settings-diagnostic-btn");
      await page.keyboard.press("Enter");
      await settle(page);
      assert.equal(await running(page), "🔄 正在执行网络可用性诊断...\n");
      await leave(page);
      await settle(page);
      assert.equal(await page.locator("#diagnostic-terminal-modal").count(), 0, "the window closed while the run went on");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "settings-diagnostic-btn", "the focus is back on its button");
      assert.equal(await page.getAttribute("#settings-diagnostic-btn", "aria-disabled"), "false", "the button may start a new run");

      // A new run; the abandoned one answers late, then the new one.
      await page.click("#settings-diagnostic-btn");
      await settle(page);
      await page.evaluate((data) => window.__qv.release("first", { reply: { ok: true, data } }), { ...BROKEN, conclusion: "旧的结论" });
      await settle(page);
      assert.equal(await running(page), "🔄 正在执行网络可用性诊断...\n", "the abandoned run's report is not shown");
      assert.notEqual(await toastNow(page), "网络可用性诊断完成");
      await page.evaluate(() => window.__qv.release("second", { reply: { ok: false, message: "" } }));
      await settle(page);
      assert.equal(await running(page), "🔄 正在执行网络可用性诊断...\n❌ 诊断失败：网络诊断失败\n");
      assert.equal(await toast(page), "网络可用性诊断失败");
      await context.close();
    });
  }

  it("an abandoned run's late answer leaves a closed window closed and quiet", async () => {
    const { page, context } = await openSettings({ answers: { network_diagnostic: [{ hold: "run" }] } });
    await page.click("#settings-diagnostic-btn");
    await settle(page);
    await page.click("#diagnostic-terminal-close");
    await settle(page);
    await page.evaluate((data) => window.__qv.release("run", { reply: { ok: true, data } }), BROKEN);
    await settle(page);
    assert.equal(await page.locator("#diagnostic-terminal-modal").count(), 0);
    assert.notEqual(await toastNow(page), "网络可用性诊断完成");
    await context.close();
  });

  it("the title bar holds the title and a Close button, nothing that looks like a window button", async () => {
    const { page, context } = await openSettings({ answers: { network_diagnostic: [{ hold: "run" }] } });
    await page.click("#settings-diagnostic-btn");
    await settle(page);
    const bar = await page.$$eval("#diagnostic-terminal-title ~ *, #diagnostic-terminal-title", (els) =>
      [...els[0].parentElement.children].map((el) => `${el.tagName.toLowerCase()}:${el.textContent.trim()}`),
    );
    assert.deepEqual(bar, ["span:Quorvelin 诊断控制台", "button:关闭"]);
    await context.close();
  });
});

describe("the diagnostic report right to left", () => {
  // Where pieces of a report line are drawn: the line laid out beside the
  // text area by its own rules (font, direction, bidi), each piece's centre.
  const centres = (page, start, pieces) =>
    page.evaluate(
      ([start, pieces]) => {
        const area = document.getElementById("diagnostic-terminal-text");
        const style = getComputedStyle(area);
        const text = area.value.split("\n").find((line) => line.replace(/[\u2066-\u2069]/g, "").trimStart().startsWith(start));
        if (text === undefined) return `no line starts with ${start}`;
        const line = document.createElement("div");
        for (const name of ["font", "direction", "unicodeBidi", "textAlign", "letterSpacing"]) line.style[name] = style[name];
        Object.assign(line.style, { position: "fixed", top: "0", left: "0", width: `${area.clientWidth}px`, whiteSpace: "pre" });
        line.textContent = text;
        document.body.append(line);
        const at = pieces.map((piece) => {
          const from = text.indexOf(piece);
          if (from < 0) return `${piece} not in ${text}`;
          const range = document.createRange();
          range.setStart(line.firstChild, from);
          range.setEnd(line.firstChild, from + piece.length);
          const box = range.getBoundingClientRect();
          return box.left + box.width / 2;
        });
        line.remove();
        return at;
      },
      [start, pieces],
    );
  const descending = (xs) => xs.every((x, i) => typeof x === "number" && (i === 0 || x < xs[i - 1]));
  const ascending = (xs) => xs.every((x, i) => typeof x === "number" && (i === 0 || x > xs[i - 1]));

  it("each line reads from the right, its left-to-right parts kept whole", async () => {
    const { page, context } = await openSettings(
      { local: { "quorvelin.languagePreference": "ar" }, answers: { ...ready(), network_diagnostic: [{ reply: { ok: true, data: BROKEN } }] } },
      { scale: 2 },
    );
    await page.click("#settings-diagnostic-btn");
    await settle(page, 300);
    await shot(page, "settings-diagnostic-ar");
    await page.locator("#diagnostic-terminal-text").screenshot({ path: join(ARTIFACTS, "settings-diagnostic-report-ar.png") });
    // In reading order, right to left.
    const lines = [
      ["TUN", ["TUN", "OFF", "اعتراض", "DNS", "المخرج", "selected"]],
      ["FAIL", ["FAIL", "Apple", "10000 ms", "انتهت المهلة"]],
      ["OK", ["OK", "OpenAI", "320 ms", "HTTP 403"]],
      ["WARN", ["WARN", "system-dns", "خادم"]],
      ["selected-line", ["selected-line", "fixed", "المسار المحدد"]],
      ["الوقت الإجمالي", ["الوقت الإجمالي", "31000 ms"]],
    ];
    for (const [start, pieces] of lines) {
      const xs = await centres(page, start, pieces);
      assert.ok(descending(xs), `${start}: ${JSON.stringify(xs)}`);
    }
    // A rule trace is one left-to-right whole: the address, then its rule.
    const trace = await centres(page, "https://www.apple.com", ["https://www.apple.com", "geosite-apple/direct", "DNS:local"]);
    assert.ok(ascending(trace), JSON.stringify(trace));
    // Within a figure the order stays: 10000 before ms, HTTP before 403.
    assert.ok(ascending(await centres(page, "FAIL", ["10000", "ms"])));
    assert.ok(ascending(await centres(page, "OK", ["HTTP", "403"])));
    await context.close();
  });

  it("left to right the report is unchanged", async () => {
    const { page, context } = await openSettings({ local: { "quorvelin.languagePreference": "en" }, answers: { ...ready(), network_diagnostic: [{ reply: { ok: true, data: BROKEN } }] } });
    await page.click("#settings-diagnostic-btn");
    await settle(page, 300);
    assert.ok(ascending(await centres(page, "FAIL", ["FAIL", "Apple", "10000 ms", "Timed out"])));
    assert.ok(ascending(await centres(page, "TUN", ["TUN", "OFF", "DNS hijack", "Exit", "selected"])));
    await shot(page, "settings-diagnostic-en");
    await context.close();
  });
});

describe("a failed update download", () => {
  // The back end's answer to a package the server does not have, and the same
  // from a server whose words rode along in the message: the page words it
  // from the code either way, with the status code as the only detail.
  const replies = [
    ["as the back end sends it", { ok: false, message: "更新包下载失败：HTTP 404", data: { code: "update_download_failed", status: 404 } }],
    ["with a server's words in the message", { ok: false, message: "更新包下载失败：HTTP 404 Not Found", data: { code: "update_download_failed", status: 404 } }],
  ];
  const shown = {
    "zh-CN": "更新包下载失败：HTTP 404",
    en: "Couldn't download the update package: HTTP 404",
    ar: "\u2068تعذر تنزيل حزمة التحديث\u2069: \u2068HTTP 404\u2069",
  };
  for (const [name, reply] of replies) {
    for (const language of ["zh-CN", "en", "ar"]) {
      it(`${name}: ${language}`, async () => {
        const { page, context } = await openSettings({
          local: { "quorvelin.languagePreference": language },
          answers: {
            check_update: [{ reply: { ok: true, data: { available: true, latestVersion: "1.0.107", manifest: { notes: "- fixes" } } } }],
            install_update: [{ reply }],
          },
        });
        await page.click("#settings-check-update-btn");
        await settle(page);
        await page.click("#update-now-btn");
        await settle(page, 100);
        const progress = (await page.textContent("#update-progress-text")).trim();
        assert.equal(progress, shown[language]);
        assert.equal(await toast(page), shown[language]);
        if (name === replies[0][0]) await shot(page, `settings-update-download-failed-${language}`);
        await context.close();
      });
    }
  }
});

describe("screenshots", () => {
  for (const [skin, language] of [["light", "zh-CN"], ["cosmic", "zh-CN"], ["light", "ar"]]) {
    it(`settings pages in ${skin} / ${language}`, async () => {
      const { page, context } = await openSettings({
        local: { "pqs05-skin": skin, "quorvelin.languagePreference": language },
        answers: ready({ connection: { lines: [{ id: "a", countryCode: "JP" }, { id: "b", countryCode: "US" }], aiEgress: { enabled: true, preferCountry: "US", preferenceHonored: false, availableCountries: ["US", "JP"] } } }),
      });
      await shot(page, `settings-${skin}-${language}`);
      for (const [row, name] of [["#settings-region-row", "region"], ["#settings-ai-row", "ai"], ["#settings-language-row", "language"]]) {
        await page.click(row);
        await settle(page, 300);
        await shot(page, `settings-${name}-${skin}-${language}`);
        await page.click("button[aria-label]");
        await settle(page);
      }
      await context.close();
    });
  }
});
