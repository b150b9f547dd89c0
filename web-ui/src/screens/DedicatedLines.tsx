import { Check, CircleCheck, Clock, Copy, ExternalLink, Gem, QrCode, Wallet, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge/invoke";
import { objectOf, type Loose } from "../bridge/replies";
import { useI18n } from "../app/i18n";
import type { AppRoot } from "../app/useAppRoot";
import { Dialog } from "../components/Dialog";
import { checkoutUrl, idText, qrImageUrl } from "../lib/purchase";
import { ORDER_POLL_MS } from "./PurchaseView";

type Cycle = "monthly" | "quarterly" | "yearly";
const CYCLES: { id: Cycle; label: string; field: string }[] = [
  { id: "monthly", label: "月付", field: "monthlyPriceCny" },
  { id: "quarterly", label: "季付", field: "quarterlyPriceCny" },
  { id: "yearly", label: "年付", field: "yearlyPriceCny" },
];
const priceOf = (product: Loose, field: string) => {
  const v = product[field];
  return v === undefined || v === null || String(v).trim() === "" ? "" : String(v);
};
// Service fields shown as text whatever their JSON type.
const txt = (v: unknown) => (v === undefined || v === null ? "" : typeof v === "object" ? "" : String(v));
const sla = (v: unknown) => (typeof v === "number" && v > 0 ? v : 60);

function offeredMethods(raw: unknown) {
  const settings = objectOf(raw);
  const list: { id: string; label: string; note: string; tile: string; Icon: typeof Wallet }[] = [];
  if (settings.alipayEnabled) list.push({ id: "alipay", label: "支付宝", note: "外部浏览器完成支付", tile: "bg-[#1677ff]", Icon: QrCode });
  if (settings.wechatEnabled) list.push({ id: "wechat", label: "微信支付", note: "外部浏览器完成支付", tile: "bg-[#07c160]", Icon: QrCode });
  if (settings.usdtEnabled !== false) list.push({ id: "usdt_trc20", label: "USDT (TRC-20)", note: "自动识别到账", tile: "bg-slate-600", Icon: Wallet });
  return list;
}

export function DedicatedLines({ root }: { root: AppRoot }) {
  const { formatDateTime } = useI18n();
  const [product, setProduct] = useState<Loose | null>(null);
  const [cycle, setCycle] = useState<Cycle>("monthly");
  const [method, setMethod] = useState("usdt_trc20");
  const [order, setOrder] = useState<Loose | null>(null);
  const [error, setError] = useState("");
  const [paid, setPaid] = useState(false);
  const [link, setLink] = useState("");
  const [creating, setCreating] = useState(false);
  const [copied, setCopied] = useState("");
  const rootRef = useRef(root);
  rootRef.current = root;
  const grants = root.dedicatedGrants ?? [];
  const products = root.dedicatedProducts ?? [];
  const methods = offeredMethods(root.commerceSettings);

  const orderId = idText(order?.id);
  useEffect(() => {
    if (!orderId || paid) return;
    const timer = window.setInterval(() => {
      invoke("app_order_status", { orderId })
        .then((r) => {
          if (!r.ok || !r.data?.order) return;
          setOrder(r.data.order);
          if (r.data.order.status === "paid") {
            setPaid(true);
            if (r.data.app) rootRef.current.onAppPayload(r.data.app);
            rootRef.current.triggerGlobalNotification("支付已确认,专线订单已生效。");
          }
        })
        .catch(() => undefined);
    }, ORDER_POLL_MS);
    return () => window.clearInterval(timer);
  }, [orderId, paid]);

  if (!grants.length && !products.length) return null;

  const open = (p: Loose) => {
    if (!root.isLoggedIn) {
      root.triggerGlobalNotification("🔒 购买专线前请先登录/注册账户");
      root.onTriggerAuth();
      return;
    }
    setProduct(p);
    setOrder(null);
    setError("");
    setPaid(false);
    setLink("");
    if (!methods.some((m) => m.id === method)) setMethod(methods[0]?.id ?? "usdt_trc20");
  };
  const close = () => {
    setProduct(null);
    setOrder(null);
    setError("");
    setPaid(false);
    setLink("");
  };

  const openCheckout = async (o: Loose, openedToast: boolean) => {
    const url = checkoutUrl(o);
    if (!url) {
      setError("收银台地址未返回,请稍后重试或改用其他支付方式。");
      return;
    }
    if (await root.openExternal(url)) {
      if (openedToast) root.triggerGlobalNotification("正在打开收银台,付完请返回本页。");
    } else {
      setLink(url);
      root.triggerGlobalNotification("自动打开失败,请复制链接到浏览器完成支付。");
    }
  };

  const pay = async () => {
    if (creating || !product) return;
    setCreating(true);
    setError("");
    try {
      const r = await invoke("create_app_order", {
        payload: { dedicated_product_id: idText(product.id), billing_cycle: cycle, payment_method: method },
      });
      if (!r.ok || !r.data) {
        setError((typeof r.message === "string" && r.message.trim()) || "创建订单失败");
        return;
      }
      setOrder(r.data);
      if (method === "usdt_trc20") {
        if (r.data.usdtEnabled !== true || !r.data.usdtTrc20Address) setError("USDT 收款地址未配置,订单已生成但暂不能付款,请联系客服。");
        else root.triggerGlobalNotification("订单已创建,请按精确金额完成 TRC-20 转账。");
      } else {
        await openCheckout(r.data, true);
      }
    } catch {
      setError("创建订单失败");
    } finally {
      setCreating(false);
    }
  };

  const copy = async (value: string) => {
    if (!value) return;
    if (await root.copyText(value)) {
      setCopied(value);
      window.setTimeout(() => setCopied((c) => (c === value ? "" : c)), 2000);
    } else {
      root.triggerGlobalNotification("复制失败,请长按手动复制");
    }
  };

  const chosenPrice = product ? priceOf(product, CYCLES.find((c) => c.id === cycle)!.field) : "";

  return (
    <div id="dedicated-lines-section" className="rounded-2xl border border-outline-variant bg-surface p-4">
      <div className="flex items-center gap-2">
        <Gem className="h-5 w-5 text-primary" />
        <h3 className="text-sm font-bold">专线服务</h3>
        <span className="text-xs text-on-surface-variant">独立流量 · 不占套餐额度</span>
      </div>
      <div className="mt-3 flex flex-col gap-2">
        {grants.map(objectOf).map((g, i) => {
          const limited = g.trafficLimitHuman && g.trafficLimitHuman !== "不限量";
          const pct = Math.min(100, Number(g.trafficPercent) || 0);
          const high = Number(g.trafficPercent) >= 90;
          return (
            <div key={idText(g.id) || i} className="dedicated-grant rounded-xl border border-outline-variant p-3 text-xs">
              <div className="flex items-center justify-between">
                <span data-i18n-skip="" className="text-sm font-bold">
                  {txt(g.name)}
                </span>
                <span className={`rounded-full px-2 py-0.5 font-bold ${g.status === "pending" ? "bg-amber-500/15 text-warning" : "bg-emerald-500/15 text-success"}`}>
                  {g.status === "pending" ? "开通中" : "使用中"}
                </span>
              </div>
              {Boolean(g.lineName) && (
                <p className="mt-1">
                  {"线路 · "}
                  <span data-i18n-skip="">{txt(g.lineName)}</span>
                  {" "}
                  {"(已在节点列表)"}
                </p>
              )}
              {limited ? (
                <>
                  <div className="mt-1 flex justify-between">
                    <span>
                      {"已用 "}
                      <span data-i18n-skip="">{`${txt(g.trafficUsedHuman)} / ${txt(g.trafficLimitHuman)}`}</span>
                    </span>
                    <span className={high ? "font-black text-error" : ""}>
                      {"剩 "}
                      <span data-i18n-skip="">{txt(g.trafficLeftHuman)}</span>
                    </span>
                  </div>
                  <div className="mt-1 h-1 overflow-hidden rounded-full bg-surface-container-high">
                    <div className={`h-full ${high ? "bg-error" : "bg-primary"}`} style={{ width: `${pct}%` }} />
                  </div>
                </>
              ) : (
                <p className="mt-1">流量 · 不限量</p>
              )}
              {g.status === "pending" && Boolean(g.slaDueAt) && (
                <p className="mt-1 text-warning">
                  {"预计 "}
                  <span data-i18n-skip="">{formatDateTime(g.slaDueAt)}</span>
                  {" 前开通"}
                </p>
              )}
              <p className="mt-1 text-on-surface-variant">
                {g.expiresAt ? (
                  <>
                    {"到期 "}
                    <span data-i18n-skip="">{txt(g.expiresAt)}</span>
                  </>
                ) : (
                  "长期有效"
                )}
              </p>
            </div>
          );
        })}
        {products.map(objectOf).map((p, i) => {
          const monthly = priceOf(p, "monthlyPriceCny");
          const extra =
            p.type === "exclusive"
              ? p.inStock
                ? ` · 现货 ${p.stockLeft ?? 0} 台,付款即用`
                : ` · 付款后约 ${sla(p.provisionSlaMinutes)} 分钟内开通`
              : Number(p.seatsLeft) > 0
                ? ` · 剩 ${p.seatsLeft} 位`
                : "";
          return (
            <div key={idText(p.id) || i} className="dedicated-product flex items-center justify-between gap-2 rounded-xl border border-outline-variant p-3">
              <div className="min-w-0 text-xs">
                <p data-i18n-skip="" className="text-sm font-bold">
                  {txt(p.name)}
                </p>
                <p className="text-on-surface-variant">
                  <span data-i18n-skip="">{txt(p.trafficHuman)}</span>
                  {" / 月"}
                  {extra}
                </p>
              </div>
              <button
                type="button"
                disabled={Boolean(p.soldOut) || !monthly}
                onClick={() => open(p)}
                className="shrink-0 rounded-lg bg-primary px-3 py-1.5 text-xs font-bold text-white disabled:opacity-50"
              >
                {p.soldOut ? "已售罄" : monthly ? `¥${monthly} 起` : "未开放"}
              </button>
            </div>
          );
        })}
      </div>

      {product && (
        <Dialog
          id="dedicated-order-modal"
          labelledBy="dedicated-order-title"
          onDismiss={close}
          backdropClassName="bg-black/50 p-4 backdrop-blur-sm"
          className="custom-scrollbar max-h-[85vh] w-full max-w-sm overflow-y-auto rounded-3xl border border-outline bg-dialog p-5 shadow-2xl"
        >
          <div className="flex items-start justify-between">
            <div>
              <h3 id="dedicated-order-title" className="text-lg font-bold">
                {paid ? "支付成功" : order ? "完成支付" : "开通专线"}
              </h3>
              <p data-i18n-skip="" className="text-xs text-on-surface-variant">
                {txt(product.name)}
              </p>
            </div>
            <button type="button" aria-label="关闭" onClick={close} className="rounded-full p-1">
              <X className="h-5 w-5" />
            </button>
          </div>
          {paid ? (
            <div className="mt-4 flex flex-col items-center gap-3 text-center">
              <CircleCheck className="h-12 w-12 text-success" />
              <p className="font-bold">支付已确认</p>
              <p className="text-xs text-on-surface-variant">
                {order?.dedicatedProvisioning === "manual"
                  ? `独享专线正在为你单独开通,约 ${sla(order?.provisionSlaMinutes)} 分钟内完成。开通后线路会自动出现在节点列表。`
                  : "专线已开通,线路已出现在节点列表,切换过去即可使用。"}
              </p>
              <button type="button" onClick={close} className="w-full rounded-xl bg-primary py-2 text-sm font-bold text-white">
                好的
              </button>
            </div>
          ) : order ? (
            <div className="mt-4 flex flex-col gap-3 text-xs">
              <p>
                {"订单 "}
                <span data-i18n-skip="" className="font-mono select-text">{`${order.id ?? ""} · ¥${order.amountCny ?? ""}`}</span>
                {" · 等待支付确认中…"}
              </p>
              {method === "usdt_trc20" ? (
                <div className="flex flex-col gap-2 rounded-xl border border-outline-variant p-3">
                  <div className="flex items-center justify-between">
                    <span>应付 USDT(精确金额)</span>
                    <button type="button" onClick={() => copy(String(order.amountUsdt ?? ""))} className="flex items-center gap-1 text-primary">
                      <Copy className="h-3 w-3" />
                      <span>{copied && copied === String(order.amountUsdt ?? "") ? "已复制" : "复制"}</span>
                    </button>
                  </div>
                  <p data-i18n-skip="" className="font-mono text-2xl font-bold">
                    {txt(order.amountUsdt)}
                  </p>
                  {Boolean(order.usdtTrc20Address) && (
                    <div className="flex items-center justify-between gap-2">
                      <code data-i18n-skip="" className="min-w-0 break-all">
                        {txt(order.usdtTrc20Address)}
                      </code>
                      <button type="button" aria-label="复制收款地址" onClick={() => copy(txt(order.usdtTrc20Address))} className="shrink-0 text-primary">
                        {copied === order.usdtTrc20Address ? <Check className="h-3 w-3" /> : <Copy className="h-3 w-3" />}
                      </button>
                    </div>
                  )}
                  {qrImageUrl(order) && (
                    <img src={qrImageUrl(order)} alt="付款二维码" referrerPolicy="no-referrer" className="mx-auto h-40 w-40 rounded-lg bg-white p-2" />
                  )}
                </div>
              ) : (
                <>
                  <button type="button" onClick={() => openCheckout(order, false)} className="flex items-center justify-center gap-2 rounded-xl bg-primary py-2 text-sm font-bold text-white">
                    <ExternalLink className="h-4 w-4" />
                    <span>重新打开收银台</span>
                  </button>
                  {link && (
                    <div className="flex items-center gap-2">
                      <code data-i18n-skip="" className="min-w-0 flex-1 break-all">
                        {link}
                      </code>
                      <button type="button" onClick={() => copy(link)} className="shrink-0 text-primary">
                        {copied === link ? "已复制" : "复制链接"}
                      </button>
                    </div>
                  )}
                </>
              )}
              {error && (
                <p id="dedicated-error" className="error-text text-error">
                  {error}
                </p>
              )}
              <p className="text-on-surface-variant">支付完成后本页会自动确认,无需手动刷新。</p>
            </div>
          ) : (
            <div className="mt-4 flex flex-col gap-3 text-xs">
              {product.type === "exclusive" && !product.inStock && (
                <p className="flex items-center gap-2 rounded-xl bg-amber-500/10 px-3 py-2 text-warning">
                  <Clock className="h-4 w-4 shrink-0" />
                  {/* Three text nodes: the two fixed halves are translated on their own. */}
                  <span>
                    {"需为你单独开通:付款成功后约"} {sla(product.provisionSlaMinutes)} {"分钟内完成"}
                  </span>
                </p>
              )}
              <div className="grid grid-cols-3 gap-2">
                {CYCLES.map((c) => {
                  const p = priceOf(product, c.field);
                  return (
                    <button
                      key={c.id}
                      type="button"
                      disabled={!p}
                      aria-pressed={cycle === c.id}
                      onClick={() => setCycle(c.id)}
                      className={`rounded-xl border py-2 disabled:opacity-40 ${cycle === c.id ? "border-primary text-primary" : "border-outline-variant"}`}
                    >
                      <span className="block font-bold">{c.label}</span>
                      <span data-i18n-skip="" className="block font-mono">
                        {p ? `¥${p}` : "—"}
                      </span>
                    </button>
                  );
                })}
              </div>
              <div className="flex flex-col gap-2">
                {methods.map((m) => (
                  <button
                    key={m.id}
                    type="button"
                    onClick={() => setMethod(m.id)}
                    aria-pressed={method === m.id}
                    className={`flex items-center gap-3 rounded-xl border px-3 py-2 text-left ${method === m.id ? "border-primary" : "border-outline-variant"}`}
                  >
                    <span className={`flex h-8 w-8 items-center justify-center rounded-lg text-white ${m.tile}`}>
                      <m.Icon className="h-4 w-4" />
                    </span>
                    <span className="flex-1">
                      <span className="block font-bold">{m.label}</span>
                      <span className="block text-on-surface-variant">{m.note}</span>
                    </span>
                    {method === m.id && <Check className="h-4 w-4 text-primary" />}
                  </button>
                ))}
              </div>
              {error && (
                <p id="dedicated-error" className="error-text text-error">
                  {error}
                </p>
              )}
              <button
                id="dedicated-pay-btn"
                type="button"
                disabled={creating || !methods.some((m) => m.id === method) || !chosenPrice}
                onClick={pay}
                className="rounded-xl bg-primary py-3 text-sm font-bold text-white disabled:opacity-50"
              >
                {creating ? "下单中…" : `确认并支付 ¥${chosenPrice || "—"}`}
              </button>
            </div>
          )}
        </Dialog>
      )}
    </div>
  );
}
