import { ArrowLeft, Check, Clock, Coins, Copy, ExternalLink, LoaderCircle, QrCode, ShieldCheck } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge/invoke";
import { listOf, objectOf, type Loose } from "../bridge/replies";
import { useI18n } from "../app/i18n";
import type { AppRoot } from "../app/useAppRoot";
import { accountModel } from "../lib/account";
import { checkoutUrl, DURATIONS, idText, newExpiryDate, planPrice, planTraffic, priceText, qrImageUrl, type Duration } from "../lib/purchase";

type Method = "alipay" | "wechat" | "usdt";
type Stage = "choosing" | "creating" | "paying" | "success";

const METHODS: { id: Method; label: string }[] = [
  { id: "alipay", label: "支付宝" },
  { id: "wechat", label: "微信支付" },
  { id: "usdt", label: "USDT" },
];

export const ORDER_POLL_MS = 5000;

export function PurchaseView({ root, onClose }: { root: AppRoot; onClose: () => void }) {
  const { t } = useI18n();
  const [loaded, setLoaded] = useState(false);
  const [plan, setPlan] = useState<Loose | null>(null);
  const [settings, setSettings] = useState({ usdt: false, alipay: false, wechat: false, usdtAddress: false });
  const [duration, setDuration] = useState<Duration>("monthly");
  const [method, setMethod] = useState<Method | null>(null);
  const [stage, setStage] = useState<Stage>("choosing");
  const [error, setError] = useState("");
  const [order, setOrder] = useState<Loose | null>(null);
  const [link, setLink] = useState("");
  const [copied, setCopied] = useState("");
  const copiedTimer = useRef<number | undefined>(undefined);
  const rootRef = useRef(root);
  rootRef.current = root;

  useEffect(() => {
    let live = true;
    invoke("catalog")
      .then((r) => {
        if (!live) return;
        if (!r.ok) {
          setError((typeof r.message === "string" && r.message.trim()) || "读取客户端套餐失败");
          return;
        }
        const commerce = objectOf(r.data?.commerce);
        setPlan(listOf(commerce.plans).map(objectOf).find((p) => p.id && p.name) ?? null);
        const s = objectOf(commerce.settings);
        const next = {
          usdt: s.usdtEnabled === true,
          alipay: s.alipayEnabled === true,
          wechat: s.wechatEnabled === true,
          usdtAddress: s.hasUsdtTrc20Address === true,
        };
        setSettings(next);
        setMethod(next.alipay ? "alipay" : next.wechat ? "wechat" : next.usdt && next.usdtAddress ? "usdt" : null);
      })
      .catch(() => live && setError("读取客户端套餐失败"))
      .finally(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, []);

  const available = (m: Method) => (m === "alipay" ? settings.alipay : m === "wechat" ? settings.wechat : settings.usdt && settings.usdtAddress);
  const price = plan ? planPrice(plan, duration) : 0;
  const durationLabel = DURATIONS.find((d) => d.id === duration)!.label;

  const openCheckout = async (o: Loose) => {
    const url = checkoutUrl(o);
    if (!url) {
      setError("支付通道没有返回收银台地址，请稍后重试。");
      return;
    }
    if (!(await root.openExternal(url))) {
      setLink(url);
      setError("自动打开失败，请复制链接到浏览器完成支付。");
    }
  };

  const buy = async () => {
    if (!root.isLoggedIn) {
      root.triggerGlobalNotification("注册账号后即可购买套餐，方便你在其他设备上继续使用");
      root.onTriggerAuth();
      onClose();
      return;
    }
    if (!plan || !method || price <= 0 || stage === "creating") return;
    setStage("creating");
    setError("");
    setLink("");
    try {
      const r = await invoke("create_app_order", {
        payload: { plan_id: idText(plan.id), billing_cycle: duration, quantity: 1, payment_method: method === "usdt" ? "usdt_trc20" : method },
      });
      if (!r.ok || !r.data) {
        setStage("choosing");
        setError((typeof r.message === "string" && r.message.trim()) || "创建订单失败");
        return;
      }
      setOrder(r.data);
      setStage("paying");
      if (method !== "usdt") await openCheckout(r.data);
    } catch {
      setStage("choosing");
      setError("创建订单失败");
    }
  };

  // Order polling while paying: at once, then every five seconds.
  const orderId = idText(order?.id);
  useEffect(() => {
    if (stage !== "paying" || !orderId) return;
    let live = true;
    const poll = () => {
      invoke("app_order_status", { orderId })
        .then((r) => {
          if (!live || !r.ok || !r.data?.order) return;
          setOrder(r.data.order);
          if (r.data.order.status === "paid") {
            const model = accountModel(r.data.app);
            if (model) rootRef.current.setSubscription(model.subscription);
            setStage("success");
            rootRef.current.triggerGlobalNotification("支付已确认，服务时间已自动顺延。");
          }
        })
        .catch(() => undefined);
    };
    poll();
    const timer = window.setInterval(poll, ORDER_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [stage, orderId]);

  const copy = async (value: string) => {
    if (!value) return;
    if (await root.copyText(value)) {
      setCopied(value);
      window.clearTimeout(copiedTimer.current);
      copiedTimer.current = window.setTimeout(() => setCopied(""), 1600);
      root.triggerGlobalNotification("已复制到剪贴板");
    } else {
      setError("复制失败，请长按内容手动复制。");
    }
  };

  const errorBox = error && (
    <div id="purchase-error" role="alert" className="error-text rounded-xl border border-error/40 bg-error/10 px-3 py-2 text-xs text-error">
      {error}
    </div>
  );

  if (stage === "success") {
    return (
      <div id="purchase-success" className="flex flex-col items-center gap-3 py-10 text-center">
        <span className="flex h-16 w-16 items-center justify-center rounded-full bg-emerald-500 text-white">
          <Check className="h-8 w-8" />
        </span>
        <h2 className="text-xl font-bold">续费成功</h2>
        <p className="text-sm text-on-surface-variant">服务时间已在原到期日基础上顺延，剩余时间没有损失。</p>
        <button type="button" onClick={onClose} className="mt-4 w-full rounded-2xl bg-primary py-3 text-sm font-bold text-white">
          完成
        </button>
      </div>
    );
  }

  if (stage === "paying" && order) {
    const qr = qrImageUrl(order);
    const copyButton = (value: string, id: string) => (
      <button id={id} type="button" onClick={() => copy(value)} className="flex w-full items-center justify-between gap-2 rounded-xl border border-outline-variant bg-surface-container-low px-3 py-2 text-left font-mono text-xs">
        <span data-i18n-skip="" className="min-w-0 break-all">
          {value}
        </span>
        {copied === value && value ? (
          <span className="flex shrink-0 items-center gap-1 text-success">
            <Check className="h-3 w-3" />
            <span>已复制</span>
          </span>
        ) : (
          <Copy className="h-3 w-3 shrink-0" />
        )}
      </button>
    );
    return (
      <div id="purchase-paying" className="flex flex-col gap-4">
        <Heading title="完成支付" subtitle="支付确认后自动顺延，无需提交凭证" onBack={() => setStage("choosing")} />
        <div className="rounded-2xl border border-outline-variant bg-surface p-4 text-sm">
          <p className="font-bold">
            <span data-i18n-skip="">{typeof plan?.name === "string" && plan.name ? plan.name : "Plus"}</span>
            {" · "}
            {durationLabel}
          </p>
          <p className="mt-1 text-xs text-on-surface-variant">
            {"订单号 "}
            <span data-i18n-skip="" className="font-mono select-text">
              {String(order.id ?? "")}
            </span>
          </p>
          <p className="mt-1 text-xs">
            {"应付"} <span data-i18n-skip="" className="font-mono font-bold">{`¥${order.amountCny ?? ""}`}</span>
          </p>
        </div>
        {method === "usdt" ? (
          <div className="flex flex-col items-center gap-3 rounded-2xl border border-outline-variant bg-surface p-4">
            {qr ? (
              <img id="purchase-qr" src={qr} alt="USDT TRC-20" referrerPolicy="no-referrer" className="h-44 w-44 rounded-xl bg-white p-2" />
            ) : (
              <QrCode className="h-16 w-16 text-on-surface-variant" />
            )}
            <p className="self-start text-xs font-bold">精确转账金额（TRC-20）</p>
            {copyButton(order.amountUsdt !== undefined ? `${order.amountUsdt} USDT` : "", "purchase-copy-amount")}
            <p className="self-start text-xs font-bold">收款地址</p>
            {copyButton(typeof order.usdtTrc20Address === "string" ? order.usdtTrc20Address : "", "purchase-copy-address")}
          </div>
        ) : (
          <div className="flex flex-col gap-3 rounded-2xl border border-outline-variant bg-surface p-4">
            <p className="flex items-center gap-2 text-sm font-bold">
              <ExternalLink className="h-4 w-4" />
              <span>收银台已打开</span>
            </p>
            <p className="text-xs text-on-surface-variant">完成支付后返回客户端，本页会自动确认。</p>
            <button id="purchase-reopen" type="button" onClick={() => openCheckout(order)} className="rounded-xl bg-primary py-2 text-sm font-bold text-white">
              重新打开支付页面
            </button>
            {link && (
              <button id="purchase-copy-link" type="button" onClick={() => copy(link)} className="rounded-xl border border-outline py-2 text-sm">
                {copied === link ? "已复制支付链接" : "复制支付链接"}
              </button>
            )}
          </div>
        )}
        <p className="flex items-center justify-center gap-2 text-xs text-on-surface-variant">
          <LoaderCircle className="h-3 w-3 animate-spin" />
          <span>正在等待支付确认…</span>
        </p>
        {errorBox}
      </div>
    );
  }

  const traffic = plan ? planTraffic(plan, duration) : "";
  const trafficLine = (d: Duration, amount: string) => (d === "weekly" ? t("{count}GB / 7天", { count: amount }) : t("每月 {count}GB", { count: amount }));
  const disabled = !loaded || !plan || price <= 0 || !method || stage === "creating";
  return (
    <div id="purchase-view" className="flex flex-col gap-4">
      <Heading title="服务套餐" subtitle="一个套餐，选择时长后直接购买" onBack={onClose} />
      <div className="rounded-2xl border border-outline-variant bg-surface p-4">
        <div className="flex items-center justify-between gap-2">
          <div>
            <p className="text-lg font-bold">
              <span data-i18n-skip="">{typeof plan?.name === "string" && plan.name ? plan.name : "Plus"}</span>
              <span className="ms-2 rounded-full bg-primary-container px-2 py-0.5 text-[10px] font-bold text-primary">客户端专属</span>
            </p>
            <p className="text-xs text-on-surface-variant">{plan ? trafficLine(duration, traffic) : ""}</p>
          </div>
          <ShieldCheck className="h-8 w-8 text-primary" />
        </div>
        <div className="mt-4 grid grid-cols-2 gap-2">
          {DURATIONS.map((d) => {
            const p = plan ? planPrice(plan, d.id) : 0;
            return (
              <button
                key={d.id}
                id={`duration-${d.id}`}
                type="button"
                aria-pressed={duration === d.id}
                onClick={() => {
                  setDuration(d.id);
                  setError("");
                }}
                className={`rounded-xl border p-3 text-left ${duration === d.id ? "border-primary ring-1 ring-primary" : "border-outline-variant"}`}
              >
                <span className="block text-sm font-bold">{d.label}</span>
                <span data-i18n-skip="" className="block font-mono text-sm">
                  {p > 0 ? `¥${priceText(p)}` : ""}
                </span>
                <span className="block text-[10px] text-on-surface-variant">{plan ? trafficLine(d.id, planTraffic(plan, d.id)) : ""}</span>
              </button>
            );
          })}
        </div>
        {/* The date never breaks at its hyphens; the note moves to its own line
            when the row is too narrow for all three. */}
        <div className="mt-3 flex flex-wrap items-center gap-x-2 gap-y-1 text-xs">
          <Clock className="h-4 w-4" />
          <span>购买后到期日</span>
          <span id="purchase-new-expiry" data-i18n-skip="" className="font-mono font-bold whitespace-nowrap">
            {newExpiryDate(root.subscription.expiryDate, duration, Date.now())}
          </span>
          <span className="ms-auto text-success">从当前到期日顺延</span>
        </div>
      </div>
      <div>
        <p className="mb-2 text-xs font-bold">支付方式</p>
        <div className="grid grid-cols-3 gap-2">
          {METHODS.filter((m) => available(m.id)).map((m) => (
            <button
              key={m.id}
              id={`method-${m.id}`}
              type="button"
              aria-pressed={method === m.id}
              onClick={() => {
                if (!available(m.id)) return;
                setMethod(m.id);
                setError("");
              }}
              className={`flex items-center justify-center gap-1 rounded-xl border py-2 text-xs font-bold ${method === m.id ? "border-primary text-primary" : "border-outline-variant"}`}
            >
              <Coins className="h-3 w-3" />
              <span>{m.label}</span>
            </button>
          ))}
        </div>
        {loaded && !settings.alipay && !settings.wechat && !(settings.usdt && settings.usdtAddress) && (
          <p className="mt-2 rounded-xl bg-amber-500/10 px-3 py-2 text-xs text-warning">暂无可用支付方式，请联系客服。</p>
        )}
      </div>
      {errorBox}
      <button
        id="purchase-buy"
        type="button"
        data-i18n-skip=""
        disabled={disabled}
        onClick={buy}
        className="flex items-center justify-center gap-2 rounded-2xl bg-primary py-3 text-sm font-bold text-white disabled:opacity-50"
      >
        {stage === "creating" && <LoaderCircle className="h-4 w-4 animate-spin" />}
        <span>{stage === "creating" ? t("正在创建订单…") : t("立即购买 · ¥{price}", { price: priceText(price) })}</span>
      </button>
      <p className="text-center text-[11px] text-on-surface-variant">未到期按原到期日顺延，已过期从今天开始；支付确认后自动生效。</p>
    </div>
  );
}

function Heading({ title, subtitle, onBack }: { title: string; subtitle: string; onBack: () => void }) {
  return (
    <div className="flex items-center gap-3">
      <button type="button" onClick={onBack} aria-label="返回" className="rounded-full p-2 hover:bg-surface-container-high">
        <ArrowLeft className="rtl-mirror h-5 w-5" />
      </button>
      <div>
        <h2 className="text-lg font-bold">{title}</h2>
        <p className="text-xs text-on-surface-variant">{subtitle}</p>
      </div>
    </div>
  );
}
