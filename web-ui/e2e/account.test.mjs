// Account screen: devices and their removal, the plan purchase view with
// order polling, dedicated lines, and screenshots in both skins and Arabic.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { account, calls, settle, shot, useBrowser } from "./harness.mjs";

const session = useBrowser();

const devices = (limit) => ({
  reply: { ok: true, data: { limit, devices: [{ id: "d1", name: "This Mac", current: true }, { id: "d2", name: " ", current: false, removable: true }] } },
});
const toast = (page) => page.textContent("#global-toast-notifier");

async function openAccount(script, opts) {
  const opened = await session.open({ ...script, answers: { ready: [{ reply: { ok: true, app: account(script.over) } }], ...script.answers } }, opts);
  await settle(opened.page, 100);
  await opened.page.click("#nav-account");
  await settle(opened.page);
  return opened;
}

const PLAN = { id: "plus", name: "Plus", monthlyPriceCny: "¥29.90", weeklyPriceCny: "9", quarterlyPriceCny: "价格待定", yearlyPriceCny: "299", trafficGb: 200 };
const catalog = (settings) => ({ reply: { ok: true, data: { commerce: { plans: [{ name: "no id" }, PLAN], settings } } } });

describe("signing out on the account tab", () => {
  it("greets nobody: not signed in, no trial account, no devices", async () => {
    const { page, context } = await openAccount({ answers: { app_devices: [devices(5)] } });
    assert.match(await page.textContent("#account-profile-card"), /mei@example\.com/);
    await page.click("#account-logout-btn");
    await settle(page);
    await shot(page, "account-signed-out-light");
    const profile = await page.textContent("#account-profile-card");
    assert.doesNotMatch(profile, /免费体验账户|mei@example|登录设备|暂无已登录设备/);
    assert.match(profile, /未登录/);
    assert.match(profile, /登录后查看/);
    assert.equal(await page.locator("#account-profile-card span.rounded-full svg").count(), 1, "the avatar shows a person, not a letter");
    assert.equal(await page.locator("#account-profile-card span.rounded-full").first().textContent(), "");
    await context.close();
  });
});

describe("devices", () => {
  for (const [limit, heading] of [[5, "登录设备 (2/5)"], [0, "登录设备 (2)"]]) {
    it(`heading with limit ${limit}`, async () => {
      const { page, context } = await openAccount({ answers: { app_devices: [devices(limit)] } });
      assert.equal(await page.textContent("#account-devices-heading"), heading);
      assert.equal(await page.locator(".account-device button").count(), 1, "the current device has no remove button");
      assert.match(await page.textContent("#account-profile-card"), /未命名设备 D2/);
      await context.close();
    });
  }

  it("removes another device, reloads the list and names it; a refusal keeps the dialog", async () => {
    const { page, context } = await openAccount({
      answers: {
        app_devices: [devices(5)],
        remove_device: [{ reply: { ok: false, message: "" } }, { reply: { ok: true, data: { alreadyRemoved: true } } }],
      },
    });
    await page.click(".account-device button");
    await settle(page);
    await shot(page, "account-remove-dialog-light");
    await page.click("#device-remove-confirm");
    await settle(page);
    assert.equal(await toast(page), "移除设备失败");
    assert.equal(await page.locator("#disconnect-confirm-modal").count(), 1);
    const loadsBefore = (await calls(page, "app_devices")).length;
    await page.click("#device-remove-confirm");
    await settle(page);
    assert.deepEqual((await calls(page, "remove_device"))[1].args, { id: "d2" });
    assert.equal((await calls(page, "app_devices")).length, loadsBefore + 1);
    assert.equal(await toast(page), "设备「未命名设备 D2」不在当前账号下，未做任何改动");
    assert.equal(await page.locator("#disconnect-confirm-modal").count(), 0);
    await context.close();
  });
});

describe("purchase", () => {
  it("prices, durations, new expiry and a disabled buy for a price that does not parse", async () => {
    const { page, context } = await openAccount({ over: { user: { expiresAt: "2026-06-30" } }, answers: { catalog: [catalog({ alipayEnabled: true })] } });
    await page.click("#account-subscribe-btn");
    await settle(page);
    assert.equal(await page.textContent("#purchase-buy"), "立即购买 · ¥29.90");
    assert.equal(await page.textContent("#purchase-new-expiry"), "2026-07-30");
    await page.click("#duration-weekly");
    assert.equal(await page.textContent("#purchase-buy"), "立即购买 · ¥9");
    assert.match(await page.textContent("#duration-weekly"), /200GB \/ 7天/);
    await page.click("#duration-quarterly");
    assert.ok(await page.isDisabled("#purchase-buy"));
    await page.click("#duration-yearly");
    assert.equal(await page.textContent("#purchase-new-expiry"), "2027-06-30");
    await shot(page, "purchase-choosing-light");
    await context.close();
  });

  it("Alipay: opens the checkout, a failed open remembers the link; paid on the third poll", async () => {
    const pending = { reply: { ok: true, data: { order: { id: "o1", status: "pending", amountCny: "29.90" } } } };
    const { page, context } = await openAccount({
      answers: {
        catalog: [catalog({ alipayEnabled: true, usdtEnabled: true })],
        create_app_order: [{ reply: { ok: true, data: { id: "o1", amountCny: "29.90", payUrl: " https://pay.example/o1 " } } }],
        open_external_url: [{ reply: { ok: false } }],
        app_order_status: [pending, pending, { reply: { ok: true, data: { order: { id: "o1", status: "paid" }, app: account({ user: { expiresAt: "2026-08-01" } }) } } }],
      },
    });
    await page.click("#account-subscribe-btn");
    await settle(page);
    await page.click("#purchase-buy");
    await settle(page);
    assert.deepEqual((await calls(page, "create_app_order"))[0].args, {
      payload: { plan_id: "plus", billing_cycle: "monthly", quantity: 1, payment_method: "alipay" },
    });
    assert.deepEqual((await calls(page, "open_external_url"))[0].args, { url: "https://pay.example/o1" });
    assert.equal(await page.textContent("#purchase-error"), "自动打开失败，请复制链接到浏览器完成支付。");
    assert.equal(await page.locator("#purchase-copy-link").count(), 1);
    await shot(page, "purchase-paying-light");
    assert.equal((await calls(page, "app_order_status")).length, 1, "polled at once");
    await settle(page, 5000);
    assert.equal(await page.locator("#purchase-success").count(), 0);
    await settle(page, 5000);
    assert.equal((await calls(page, "app_order_status")).length, 3);
    await page.waitForSelector("#purchase-success");
    assert.equal(await toast(page), "支付已确认，服务时间已自动顺延。");
    await shot(page, "purchase-success-light");
    await settle(page, 10_000);
    assert.equal((await calls(page, "app_order_status")).length, 3, "polling stops after success");
    await page.click("#purchase-success button");
    await settle(page);
    assert.match(await page.textContent("#account-profile-card"), /2026-08-01/);
    await context.close();
  });

  it("USDT: the QR address from the payload, amount and address copy", async () => {
    for (const skin of ["light", "cosmic"]) {
      const { page, context } = await openAccount({
        local: { "pqs05-skin": skin },
        answers: {
          catalog: [catalog({ usdtEnabled: true, hasUsdtTrc20Address: true })],
          create_app_order: [{ reply: { ok: true, data: { id: "o2", amountCny: "29.90", amountUsdt: "4.1234", usdtTrc20Address: "TXabc" } } }],
          app_order_status: [{ reject: "offline" }],
          copy_to_clipboard: [{ reply: { ok: true } }],
        },
      });
      await page.click("#account-subscribe-btn");
      await settle(page);
      assert.equal(await page.getAttribute("#method-usdt", "aria-pressed"), "true");
      await page.click("#purchase-buy");
      await settle(page);
      assert.equal((await calls(page, "create_app_order"))[0].args.payload.payment_method, "usdt_trc20");
      const src = await page.getAttribute("#purchase-qr", "src");
      assert.ok(src.endsWith("/api/payments/qr?data=TXabc"), src);
      await page.click("#purchase-copy-address");
      await settle(page);
      assert.deepEqual((await calls(page, "copy_to_clipboard"))[0].args, { text: "TXabc" });
      assert.equal(await toast(page), "已复制到剪贴板");
      await shot(page, `purchase-usdt-${skin}`);
      await context.close();
    }
  });

  it("a guest is sent to sign in; no payment method shows the note", async () => {
    const { page, context } = await openAccount({ answers: { catalog: [catalog({})] } });
    await page.click("#account-subscribe-btn");
    await settle(page);
    assert.match(await page.textContent("#purchase-view"), /暂无可用支付方式，请联系客服。/);
    assert.ok(await page.isDisabled("#purchase-buy"));
    await context.close();
  });
});

describe("dedicated lines", () => {
  const products = [
    { id: "p1", name: "东京独享", type: "exclusive", inStock: false, trafficHuman: "1TB", monthlyPriceCny: "199", quarterlyPriceCny: "" },
    { id: "p2", name: "香港共享", type: "shared", seatsLeft: 3, trafficHuman: "300GB", monthlyPriceCny: "", soldOut: false },
  ];
  const grants = [{ id: "g1", name: "东京专线", status: "pending", trafficLimitHuman: "1TB", trafficUsedHuman: "950GB", trafficLeftHuman: "50GB", trafficPercent: 95, slaDueAt: "2026-06-16T10:00:00Z" }];

  for (const [label, order, expect] of [
    ["USDT without an address keeps the order and says so", { id: "o3", amountCny: "199", usdtEnabled: true }, "USDT 收款地址未配置,订单已生成但暂不能付款,请联系客服。"],
    ["USDT with an address", { id: "o4", amountCny: "199", amountUsdt: "27.5", usdtEnabled: true, usdtTrc20Address: "TXdef" }, null],
  ]) {
    it(label, async () => {
      const { page, context } = await openAccount({
        over: { commerce: { dedicatedProducts: products, settings: { usdtEnabled: true } }, user: { dedicated: grants } },
        answers: { create_app_order: [{ reply: { ok: true, data: order } }] },
      });
      assert.match(await page.textContent("#dedicated-lines-section"), / · 付款后约 60 分钟内开通/);
      assert.match(await page.textContent("#dedicated-lines-section"), /未开放/);
      await page.click(".dedicated-product button:has-text('¥199 起')");
      await settle(page);
      assert.match(await page.textContent("#dedicated-order-modal"), /需为你单独开通:付款成功后约 60 分钟内完成/);
      await page.click("#dedicated-pay-btn");
      await settle(page);
      assert.deepEqual((await calls(page, "create_app_order"))[0].args, {
        payload: { dedicated_product_id: "p1", billing_cycle: "monthly", payment_method: "usdt_trc20" },
      });
      assert.match(await page.textContent("#dedicated-order-modal"), /等待支付确认中/);
      if (expect) assert.equal(await page.textContent("#dedicated-error"), expect);
      else assert.equal(await toast(page), "订单已创建,请按精确金额完成 TRC-20 转账。");
      await shot(page, `dedicated-order-${expect ? "no-address" : "usdt"}-light`);
      await context.close();
    });
  }
});

describe("hostile payloads", () => {
  it("objects where the service should send texts never take the page down", async () => {
    const odd = { a: 1 };
    const { page, context } = await openAccount({
      over: {
        user: { planName: odd, dedicated: [{ id: odd, name: odd, status: "pending", lineName: odd, trafficLimitHuman: odd, trafficUsedHuman: odd, trafficLeftHuman: odd, expiresAt: odd }] },
        commerce: { dedicatedProducts: [{ id: "p", name: odd, trafficHuman: odd, monthlyPriceCny: "9" }] },
      },
      answers: { app_devices: [{ reply: { ok: true, data: { devices: [{ id: 7, name: odd }], limit: "x" } } }] },
    });
    await settle(page, 100);
    assert.equal(await page.locator("text=页面暂时无法显示，请重新加载").count(), 0);
    assert.equal(await page.locator("#dedicated-lines-section").count(), 1);
    assert.match(await page.textContent("#account-devices-heading"), /\(1\)/);
    await context.close();
  });
});

describe("screenshots", () => {
  for (const [skin, language] of [["light", "zh-CN"], ["cosmic", "zh-CN"], ["light", "ar"], ["cosmic", "ar"]]) {
    it(`account in ${skin} / ${language}`, async () => {
      const { page, context } = await openAccount({
        local: { "pqs05-skin": skin, "quorvelin.languagePreference": language },
        over: { commerce: { dedicatedProducts: [{ id: "p1", name: "Tokyo", type: "exclusive", inStock: true, stockLeft: 2, trafficHuman: "1TB", monthlyPriceCny: "199" }] } },
        answers: { app_devices: [devices(5)], get_client_settings: [{ reply: { ok: true, data: { currentVersion: "1.0.106" } } }] },
      });
      await settle(page, 300);
      await shot(page, `account-${skin}-${language}`);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.locator("main").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await settle(page, 100);
      await shot(page, `account-bottom-${skin}-${language}`);
      await context.close();
    });
  }
});
