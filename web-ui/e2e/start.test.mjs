// Start sequence, status polling, speed samples, session restore and loss.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, calls, settle, useBrowser } from "./harness.mjs";

const session = useBrowser();

describe("start", () => {
  it("reports the installation once, restores, reads settings, checks updates and polls status every second", async () => {
    const { page, context } = await session.open({
      answers: { record_installation: [{ reply: { ok: true } }] },
    });
    await settle(page);
    const first = (await calls(page)).map((c) => c.cmd);
    assert.deepEqual(first.slice(0, 4), ["record_installation", "ready", "get_client_settings", "check_update"]);
    await settle(page, 3000);
    const status = (await calls(page, "vpn_status")).length;
    assert.ok(status >= 3 && status <= 4, `status polls after 3 s: ${status}`);
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvelin.installationReported.v1")), "reported");
    // A reload in the same session does not report again.
    await page.reload();
    await page.waitForSelector("#vpn-toggle-btn");
    assert.equal((await calls(page, "record_installation")).length, 0);
    await context.close();
  });

  it("a refused installation report is tried again in the next web-view session only", async () => {
    const { page, context } = await session.open({
      answers: { record_installation: [{ reply: { ok: false } }] },
    });
    await settle(page);
    assert.equal((await calls(page, "record_installation")).length, 1);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quorvelin.installationAttempted.v1")), null);
    assert.equal(await page.evaluate(() => localStorage.getItem("quorvelin.installationReported.v1")), null);
    await context.close();
  });

  it("retries a failed restore once after 1.5 s, shows the banner, and ends restoring after 30 s", async () => {
    const { page, context } = await session.open({
      local: { "quorvelin.lastLoginEmail": "mei@example.com" },
      answers: { ready: [{ reply: { ok: false, message: "网络错误" } }] },
    });
    await settle(page);
    await page.waitForSelector("#sync-failed-banner");
    assert.equal((await calls(page, "ready")).length, 1);
    await settle(page, 1400);
    assert.equal((await calls(page, "ready")).length, 1);
    await settle(page, 200);
    assert.equal((await calls(page, "ready")).length, 2);
    await settle(page, 5000);
    assert.equal((await calls(page, "ready")).length, 2, "only one automatic retry");
    // The banner's button tries again and a success hides it.
    await page.evaluate(() => window.__qv.script("ready", [{ reply: { ok: true, app: null } }]));
    await page.click("#sync-failed-banner button");
    await settle(page);
    assert.equal((await calls(page, "ready")).length, 3);
    assert.equal(await page.locator("#sync-failed-banner").count(), 0);
    await context.close();
  });

  it("a remembered e-mail shows syncing until the restore answers or 30 s pass", async () => {
    const { page, context } = await session.open({
      local: { "quorvelin.lastLoginEmail": "mei@example.com", "quorvelin.hasAuthenticatedAccount.v1": "true" },
      answers: { ready: [{ hold: "ready" }] },
    });
    await settle(page);
    assert.equal(await page.textContent("#vpn-status-message"), "正在同步账号信息…");
    assert.equal(await page.textContent("#expiry-badge"), "同步中");
    await settle(page, 30_000);
    assert.notEqual(await page.textContent("#vpn-status-message"), "正在同步账号信息…");
    await context.close();
  });

  it("a guest's catalog waits for the first update check, then retries 20 s after a rejected call", async () => {
    const { page, context } = await session.open({
      answers: {
        ready: [{ reply: { ok: true, app: { user: { guest: true } } } }],
        check_update: [{ hold: "check" }],
        catalog: [{ reject: "offline" }, { reply: { ok: true, data: { connection: { lines: [{ id: "hk-1", pingMs: 9 }] }, commerce: { trialOffer: { planName: "体验 3 天", trafficGb: 2, durationHours: 72 } } } } }],
      },
    });
    await settle(page, 2000);
    assert.equal((await calls(page, "catalog")).length, 0, "waits for the update check");
    await settle(page, 1000);
    assert.equal((await calls(page, "catalog")).length, 1, "3 s grace");
    await settle(page, 19_000);
    assert.equal((await calls(page, "catalog")).length, 1);
    await settle(page, 1000);
    assert.equal((await calls(page, "catalog")).length, 2);
    assert.match(await page.textContent("#traffic-usage-card"), /体验 3 天/);
    assert.equal(await page.textContent("#vpn-status-message"), "新人试用 2GB / 72 小时 · 登录注册后即可连接");
    await context.close();
  });

  it("a restored account signs in and polls devices every 5 s", async () => {
    const { page, context } = await session.open({
      answers: { ready: [{ reply: { ok: true, app: account() } }], app_devices: [{ reply: { ok: true, data: { devices: [], limit: 5 } } }] },
    });
    await settle(page);
    await settle(page, 100);
    assert.equal(await page.textContent("#vpn-status-message"), "点击连接以保护您的隐私");
    const before = (await calls(page, "app_devices")).length;
    await settle(page, 10_000);
    const afterCount = (await calls(page, "app_devices")).length;
    assert.ok(afterCount - before >= 2 && afterCount - before <= 3, `device loads in 10 s: ${afterCount - before}`);
    await context.close();
  });
});

describe("skin at first paint", () => {
  for (const [stored, want] of [[undefined, "skin-light"], ["weird", "skin-light"], ["light", "skin-light"], ["cosmic", "skin-cosmic"]]) {
    it(`stored ${stored} gives ${want}`, async () => {
      const { page, context } = await session.open({ local: stored ? { "pqs05-skin": stored } : {} });
      const classes = await page.evaluate(() => [...document.body.classList].filter((c) => c.startsWith("skin-")));
      assert.deepEqual(classes, [want]);
      assert.equal(await page.evaluate(() => localStorage.getItem("pqs05-skin")), want.slice(5));
      await context.close();
    });
  }

  it("unreadable storage gives the light skin and the page still starts", async () => {
    const { page, context } = await session.open({ brokenStorage: true });
    await settle(page, 100);
    assert.deepEqual(await page.evaluate(() => [...document.body.classList].filter((c) => c.startsWith("skin-"))), ["skin-light"]);
    assert.equal(await page.locator("#vpn-toggle-btn").count(), 1);
    assert.equal((await calls(page, "record_installation")).length, 0, "no report without storage to remember it");
    await context.close();
  });
});

describe("session loss", () => {
  const cases = [
    { name: "code in the list", error: { ok: false, code: "SESSION_REVOKED", message: "x" }, counts: true },
    { name: "data.code in the list", error: { ok: false, message: "x", data: { code: "ACCOUNT_DISABLED" } }, counts: true },
    { name: "known text without a code", error: { ok: false, message: "登录已失效，请重新登录" }, counts: true },
    { name: "unknown code decides alone", error: { ok: false, code: "SESSION_EXPIRED", message: "登录已失效，请重新登录" }, counts: false },
  ];
  for (const c of cases) {
    it(`device poll failure: ${c.name}`, async () => {
      const { page, context } = await session.open({
        answers: { ready: [{ reply: { ok: true, app: account() } }], app_devices: [{ reply: c.error }], logout: [{ hold: "logout" }] },
      });
      await settle(page);
      await settle(page, 10_000);
      const logouts = (await calls(page, "logout")).length;
      assert.equal(logouts, c.counts ? 1 : 0, "one logout per page load however many polls fail");
      await context.close();
    });
  }

  it("logs out once and reloads the page", async () => {
    const { page, context } = await session.open({
      answers: {
        ready: [{ reply: { ok: true, app: account() } }],
        app_devices: [{ reply: { ok: false, code: "SESSION_REVOKED" } }],
        refresh: [{ reply: { ok: false, code: "SESSION_REVOKED" } }],
        logout: [{ hold: "logout" }],
      },
    });
    await settle(page, 31_000);
    assert.equal((await calls(page, "logout")).length, 1);
    await page.evaluate(() => (window.__beforeReload = true));
    const reloaded = page.waitForEvent("load");
    // Not awaited: the reload this starts can end the page's context while the
    // call's answer is on its way, and such a call may never answer.
    page.evaluate(() => window.__qv.release("logout", { reject: "offline" })).catch(() => undefined);
    // A new document loads and the page starts again; only then is the
    // context closed: closing it while its page is between two documents is
    // what never ended.
    await reloaded;
    await page.waitForSelector("#root > *");
    assert.equal(await page.evaluate(() => window.__beforeReload), undefined);
    await context.close();
  });
});

describe("status poll", () => {
  it("the connected card's exit line is one sentence, so other languages translate it whole", async () => {
    const { page, context } = await session.open({
      local: { "quorvelin.languagePreference": "en" },
      answers: { vpn_status: [{ reply: { ok: true, data: { connected: true, exitCountryCode: "DE" } } }] },
    });
    await settle(page, 1000);
    assert.match(await page.textContent("#smart-connection-card"), /Current exit · Germany/);
    await context.close();
  });

  it("computes speeds only for gaps in (0, 30] s and shows 0 for a counter that went down", async () => {
    const GiB = 1024 ** 3;
    const { page, context } = await session.open({
      answers: {
        vpn_status: [
          { reply: { ok: true, data: { connected: true, exitCountryCode: "JP", sample: { downloadBytes: 0, uploadBytes: 0 } } } },
          { reply: { ok: true, data: { connected: true, exitCountryCode: "JP", sample: { downloadBytes: 1536, uploadBytes: 512 } } } },
          { reply: { ok: true, data: { connected: true, exitCountryCode: "JP", sample: { downloadBytes: 1000, uploadBytes: 512 + 2 * GiB } } } },
        ],
      },
    });
    await settle(page, 1000);
    await settle(page, 1000);
    const down = await page.textContent("#stats-download-card p.font-mono");
    const up = await page.textContent("#stats-upload-card p.font-mono");
    assert.equal(down, "1.5 KB/s");
    assert.equal(up, "512 B/s");
    await settle(page, 1000);
    assert.equal(await page.textContent("#stats-download-card p.font-mono"), "0 B/s");
    assert.equal(await page.textContent("#stats-upload-card p.font-mono"), "2.0 GB/s");
    assert.match(await page.textContent("#smart-connection-card"), /当前出口 · 日本/);
    // A gap above 30 s (polls rejected meanwhile): no speed for that tick, the old texts stay.
    await page.evaluate(() => window.__qv.script("vpn_status", [{ reject: "offline" }]));
    await settle(page, 31_000);
    await page.evaluate(() =>
      window.__qv.script("vpn_status", [{ reply: { ok: true, data: { connected: true, sample: { downloadBytes: 999999, uploadBytes: 0 } } } }]),
    );
    await settle(page, 1000);
    assert.equal(await page.textContent("#stats-upload-card p.font-mono"), "2.0 GB/s");
    await settle(page, 1000);
    assert.equal(await page.textContent("#stats-download-card p.font-mono"), "0 B/s");
    assert.equal(await page.textContent("#stats-upload-card p.font-mono"), "0 B/s");
    await context.close();
  });
});
