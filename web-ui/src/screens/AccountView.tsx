import { BadgeCheck, Download, Headphones, Lock, LogOut, RotateCw, TriangleAlert, Upload, User, Zap } from "lucide-react";
import { useState } from "react";
import { useI18n } from "../app/i18n";
import { useOpened } from "../app/navigation/useOpened";
import type { AppRoot, Device } from "../app/useAppRoot";
import { isUnnamedDevice, NAMELESS_ACCOUNT } from "../lib/account";
import { isoDate } from "../lib/format";
import { Dialog } from "../components/Dialog";
import { DedicatedLines } from "./DedicatedLines";
import { PurchaseView } from "./PurchaseView";

const gb = (v: number) => `${(Number.isFinite(v) ? v : 0).toFixed(2)} GB`;

export function AccountView({ root }: { root: AppRoot }) {
  const { t, locale } = useI18n();
  const [purchase, setPurchase] = useState(false);
  const [removing, setRemoving] = useState<Device | null>(null);
  const [busy, setBusy] = useState(false);
  const sub = root.subscription;
  const purchasing = purchase || root.initialShowRenew;
  useOpened(purchasing);

  if (purchasing) {
    return (
      <PurchaseView
        root={root}
        onClose={() => {
          setPurchase(false);
          root.onRenewClosed();
        }}
      />
    );
  }

  // Signed out (just now, on this screen) nobody is greeted: no name, no
  // trial the signed-out user does not have, no devices.
  const signedOut = !root.isLoggedIn;
  const guestLike = sub.identId === "guest" || /^g[a-z0-9]{8}$/.test(sub.identId);
  const displayName = signedOut ? "未登录" : guestLike ? "免费体验账户" : sub.email;
  // The name field is left to itself (an e-mail is no text to translate), so
  // the page's own stand-in names are translated here, and the avatar takes
  // its letter from the name as shown.
  const shownName = guestLike || displayName === NAMELESS_ACCOUNT ? t(displayName) : displayName;
  const deviceName = (d: Device) => (isUnnamedDevice(d.name) ? t(d.name) : d.name);
  const used = sub.downloadTraffic + sub.uploadTraffic;
  const percent = sub.totalTraffic > 0 ? Math.min(100, Math.round((sub.usedTraffic / sub.totalTraffic) * 100)) : 0;

  const subscribe = () => {
    if (!root.isLoggedIn) {
      root.triggerGlobalNotification("注册账号后即可购买套餐，方便你在其他设备上继续使用");
      root.onTriggerAuth();
      return;
    }
    setPurchase(true);
  };

  const confirmRemoval = async () => {
    if (!removing || busy) return;
    setBusy(true);
    try {
      await root.onRemoveDevice(removing);
      setRemoving(null);
    } catch (err) {
      root.triggerGlobalNotification(err instanceof Error && err.message ? err.message : "移除设备失败", true);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div id="account-view" className="flex flex-col gap-4">
      <div id="account-profile-card" className="rounded-2xl border border-outline-variant bg-surface p-4">
        <div className="flex items-center gap-3">
          <span className="flex h-12 w-12 items-center justify-center rounded-full bg-primary font-mono text-lg font-bold text-white" data-i18n-skip="">
            {signedOut ? <User className="h-6 w-6" /> : shownName.charAt(0).toUpperCase()}
          </span>
          <div className="min-w-0">
            <p id="account-display-name" className="ltr-isolate truncate text-base font-bold select-text" data-i18n-skip={signedOut || guestLike ? undefined : ""}>
              {signedOut || guestLike ? displayName : shownName}
            </p>
            <p className="text-xs break-words text-on-surface-variant">
              {signedOut ? (
                "登录后查看"
              ) : guestLike ? (
                "注册后可保留使用记录"
              ) : (
                <>
                  {"用户标识"}
                  {": "}
                  <span data-i18n-skip="" className="select-text">{sub.identId}</span>
                </>
              )}
            </p>
          </div>
        </div>
        <div className="mt-4 grid grid-cols-2 gap-2">
          <div className="rounded-xl bg-surface-container-low p-3">
            <p className="flex items-center gap-1 text-[11px] text-on-surface-variant">
              <BadgeCheck className="h-3 w-3" />
              <span>服务套餐等级</span>
            </p>
            <p className="mt-1 text-sm font-bold">{sub.tier}</p>
          </div>
          <div className="rounded-xl bg-surface-container-low p-3">
            <p className="text-[11px] text-on-surface-variant">中继授权到期日</p>
            <p className="mt-1 font-mono text-sm font-bold whitespace-nowrap" data-i18n-skip="">
              {isoDate(sub.expiryDate)}
            </p>
          </div>
        </div>
        {!signedOut && (
          <>
            <p id="account-devices-heading" className="mt-4 text-xs font-bold">
              {"登录设备"}
              {/* The count only once the list was read: before that (the service
                  out of reach) no count is better than a wrong one. The blank
                  stays outside the count's isolate, so it separates in Arabic too. */}
              {root.deviceList === "read" && (
                <>
                  {" "}
                  <span data-i18n-skip="">{`(${root.devices.length}${root.deviceLimit > 0 ? `/${root.deviceLimit}` : ""})`}</span>
                </>
              )}
            </p>
            <div className="mt-2 flex flex-col gap-1">
              {root.deviceList === "read" && root.devices.length === 0 && <p className="text-xs text-on-surface-variant">暂无已登录设备</p>}
              {root.deviceList === "failed" && <p className="text-xs text-on-surface-variant">读取设备列表失败</p>}
              {root.devices.map((d) => (
                <div key={d.id} className="account-device flex items-center justify-between gap-2 rounded-lg px-2 py-1.5">
                  <span className="ltr-isolate min-w-0 truncate font-mono text-xs" data-i18n-skip="">
                    {deviceName(d)}
                  </span>
                  {d.current ? (
                    <span className="shrink-0 text-[11px] text-primary">当前设备</span>
                  ) : (
                    <button type="button" data-device-id={d.id} onClick={() => setRemoving(d)} className="shrink-0 rounded-md border border-outline px-2 py-0.5 text-[11px]">
                      移除
                    </button>
                  )}
                </div>
              ))}
            </div>
          </>
        )}
      </div>

      <div id="traffic-insight-card" className="rounded-2xl border border-outline-variant bg-surface p-4">
        <div className="flex items-center justify-between text-xs">
          <span className="text-sm font-bold">流量统计分析</span>
          <span>
            {"本月已用"}
            {" "}
            <span data-i18n-skip="" className="font-mono whitespace-nowrap">
              {gb(used)}
            </span>
          </span>
        </div>
        <div className="mt-2 h-2.5 overflow-hidden rounded-full bg-surface-container-high">
          <div className="h-full rounded-full bg-primary" style={{ width: `${percent}%` }} />
        </div>
        <div className="mt-1 flex justify-between font-mono text-[11px]" data-i18n-skip="">
          <span>{gb(sub.usedTraffic)}</span>
          <span>{sub.totalTraffic > 0 ? gb(sub.totalTraffic) : "--"}</span>
        </div>
        <div className="mt-3 grid grid-cols-3 gap-2 text-center text-[11px]">
          <div>
            <Download className="mx-auto h-4 w-4 text-primary" />
            <p data-i18n-skip="" className="font-mono font-bold">
              {gb(sub.downloadTraffic)}
            </p>
            <p className="text-on-surface-variant">下载</p>
          </div>
          <div>
            <Upload className="mx-auto h-4 w-4 text-secondary" />
            <p data-i18n-skip="" className="font-mono font-bold">
              {gb(sub.uploadTraffic)}
            </p>
            <p className="text-on-surface-variant">上传</p>
          </div>
          <div>
            <Zap className="mx-auto h-4 w-4 text-warning" />
            <p className="font-mono font-bold">
              <span data-i18n-skip="">{gb(sub.dailyTraffic)}</span>
              {" "}
              {"/ 天"}
            </p>
          </div>
        </div>
      </div>

      <DedicatedLines root={root} />

      <div id="account-operations" className="flex flex-col gap-2">
        <button id="account-subscribe-btn" type="button" onClick={subscribe} className="flex items-center justify-center gap-2 rounded-2xl bg-primary py-3 text-sm font-bold text-white">
          <RotateCw className="h-4 w-4" />
          <span>订阅套餐方案</span>
        </button>
        <div className="grid grid-cols-2 gap-2">
          <button
            type="button"
            onClick={() => root.triggerGlobalNotification("已成功建立与智能AI network客服安全专线的连接，正在排队接入中...")}
            className="flex items-center justify-center gap-2 rounded-2xl border border-outline-variant bg-surface px-2 py-3 text-center text-xs font-bold"
          >
            <Headphones className="h-4 w-4" />
            <span className="min-w-0 break-words">在线售后支持</span>
          </button>
          {root.isLoggedIn ? (
            <button id="account-logout-btn" type="button" onClick={root.onLogout} className="flex items-center justify-center gap-2 rounded-2xl border border-outline-variant bg-surface px-2 py-3 text-center text-xs font-bold text-error">
              <LogOut className="h-4 w-4" />
              <span className="min-w-0 break-words">退出当前登录</span>
            </button>
          ) : (
            <button type="button" onClick={root.onTriggerAuth} className="flex items-center justify-center gap-2 rounded-2xl border border-outline-variant bg-surface px-2 py-3 text-center text-xs font-bold text-primary">
              <Lock className="h-4 w-4" />
              <span className="min-w-0 break-words">登录 / 注册新账户</span>
            </button>
          )}
        </div>
      </div>

      <p id="account-version" className="text-center font-mono text-[11px] text-on-surface-variant">
        {t("当前版本：{version}", { version: root.update.currentVersion || "—" })}
      </p>

      {removing && (
        <Dialog
          id="disconnect-confirm-modal"
          labelledBy="disconnect-confirm-title"
          onDismiss={busy ? undefined : () => setRemoving(null)}
          className="w-full max-w-sm rounded-3xl border border-outline bg-dialog p-6 shadow-2xl"
        >
          <TriangleAlert className="h-8 w-8 text-error" />
          <h3 id="disconnect-confirm-title" className="mt-2 text-lg font-bold">
            移除登录设备
          </h3>
          {/* The heading's English echo is part of the Chinese screen's look;
              in any other language it would repeat the heading or stay foreign. */}
          {locale === "zh-CN" && (
            <p lang="en" aria-hidden="true" className="text-[10px] tracking-widest text-on-surface-variant">
              REMOVE SIGNED-IN DEVICE
            </p>
          )}
          <p className="mt-3 text-sm">
            {"您正在从账号的登录设备中移除"}
            <span data-i18n-skip="" className="mx-1 inline-block max-w-full truncate rounded bg-primary-container px-1 align-bottom font-mono text-primary">
              {deviceName(removing)}
            </span>
            {"。"}
          </p>
          <p className="mt-2 text-xs text-on-surface-variant">移除后会释放 1 个设备登录名额；该设备下一次打开 Quorvelin 时需要重新登录，不会影响其他设备。</p>
          <div className="mt-5 grid grid-cols-2 gap-3">
            <button type="button" onClick={() => setRemoving(null)} className="rounded-xl border border-outline py-2 text-sm">
              取消
            </button>
            <button id="device-remove-confirm" type="button" disabled={busy} onClick={confirmRemoval} className="rounded-xl bg-danger-fill py-2 text-sm font-bold text-white disabled:opacity-60">
              {busy ? "正在移除…" : "确认移除"}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
