import {
  ArrowLeft,
  Check,
  ChevronRight,
  CircleArrowUp,
  Gauge,
  Globe,
  Languages,
  LoaderCircle,
  Palette,
  RefreshCw,
  Shield,
  Sparkles,
  Wifi,
} from "lucide-react";
import { useMemo, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../app/i18n";
import { useOpened } from "../app/navigation/useOpened";
import type { AppRoot } from "../app/useAppRoot";
import { FlagBadge } from "../components/FlagBadge";
import { Dialog } from "../components/Dialog";
import { UpdateModal } from "../components/UpdateModal";
import { regionList, regionName } from "../lib/regions";

type Page = "list" | "language" | "ai" | "region";
const BRAND_SHORT = "Quorvelin";

function Row({ icon, title, subtitle, onClick, right, id }: { icon: ReactNode; title: string; subtitle?: ReactNode; onClick?: () => void; right?: ReactNode; id?: string }) {
  const body = (
    <>
      <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-xl bg-primary-container text-primary">{icon}</span>
      {/* Texts wrap instead of being cut; a control that no longer fits beside
          them moves to its own line, at the end. */}
      <span className="min-w-0 flex-1 basis-36 text-left">
        <span className="block text-sm font-bold">{title}</span>
        {subtitle !== undefined && <span className="block text-xs break-words text-on-surface-variant">{subtitle}</span>}
      </span>
      {right ? <span className="ms-auto shrink-0">{right}</span> : onClick ? <ChevronRight className="rtl-mirror h-4 w-4 text-on-surface-variant" /> : null}
    </>
  );
  return onClick ? (
    <button id={id} type="button" onClick={onClick} className="flex w-full flex-wrap items-center gap-x-3 gap-y-2 px-4 py-3">
      {body}
    </button>
  ) : (
    <div id={id} className="flex w-full flex-wrap items-center gap-x-3 gap-y-2 px-4 py-3">
      {body}
    </div>
  );
}

function Segmented({ id, options, active, busy, pendingValue, onPick }: { id?: string; options: { value: string; label: string }[]; active: string; busy?: boolean; pendingValue?: string; onPick: (v: string) => void }) {
  const index = Math.max(0, options.findIndex((o) => o.value === active));
  return (
    <div id={id} className={`settings-segmented ${busy ? "is-busy" : ""}`} data-active={String(index)} aria-busy={busy || undefined}>
      <span className="settings-segmented-thumb" />
      {options.map((o, i) => (
        <button
          key={o.value}
          type="button"
          data-value={o.value}
          disabled={busy}
          onClick={() => o.value !== active && onPick(o.value)}
          className={`settings-segmented-option flex items-center justify-center gap-1 ${i === index ? "is-active" : ""}`}
        >
          {busy && o.value === (pendingValue ?? active) && <RefreshCw className="h-3 w-3 animate-spin" />}
          <span>{o.label}</span>
        </button>
      ))}
    </div>
  );
}

function Toggle({ id, on, onClick, title, subtitle }: { id: string; on: boolean; onClick: () => void; title: string; subtitle: string }) {
  return (
    <div className="flex items-center gap-3 px-4 py-3">
      <span className="min-w-0 flex-1">
        <span id={`${id}-title`} className="block text-sm font-bold">
          {title}
        </span>
        <span className="block text-xs text-on-surface-variant">{subtitle}</span>
      </span>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={on}
        aria-labelledby={`${id}-title`}
        onClick={onClick}
        className={`relative h-6 w-11 shrink-0 rounded-full transition-colors ${on ? "bg-primary" : "bg-surface-container-high"}`}
      >
        <span className={`absolute top-0.5 start-0.5 h-5 w-5 rounded-full bg-white shadow transition-transform ${on ? "translate-x-5 rtl:-translate-x-5" : ""}`} />
      </button>
    </div>
  );
}

function SubPage({ title, subtitle, onBack, children }: { title: string; subtitle: ReactNode; onBack: () => void; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center gap-3">
        <button type="button" onClick={onBack} aria-label="返回" className="rounded-full p-2 hover:bg-surface-container-high">
          <ArrowLeft className="rtl-mirror h-5 w-5" />
        </button>
        <div className="min-w-0">
          <h2 className="text-lg font-bold">{title}</h2>
          <p className="text-xs break-words text-on-surface-variant">{subtitle}</p>
        </div>
      </div>
      {children}
    </div>
  );
}

function Option({ chosen, disabled, onClick, icon, title, subtitle, id }: { chosen: boolean; disabled?: boolean; onClick: () => void; icon: ReactNode; title: ReactNode; subtitle?: ReactNode; id?: string }) {
  return (
    <button
      id={id}
      type="button"
      disabled={disabled}
      onClick={onClick}
      aria-pressed={chosen}
      className={`flex w-full items-center gap-3 rounded-2xl border px-4 py-3 text-left transition disabled:opacity-60 ${
        chosen ? "border-primary bg-primary text-white" : "border-outline-variant bg-surface"
      }`}
    >
      {icon}
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-bold">{title}</span>
        {subtitle !== undefined && <span className={`block text-xs ${chosen ? "text-white" : "text-on-surface-variant"}`}>{subtitle}</span>}
      </span>
      {chosen ? <Check className="h-4 w-4" /> : <ChevronRight className="rtl-mirror h-4 w-4 opacity-60" />}
    </button>
  );
}

// The check's answer "发现新版本 <version>，<hint>" is shown as two text
// nodes: the version line has its pattern, the hint its own row.
const UPDATE_HINT = "，点击确认即可在客户端内更新并重启。";
function updateFound(text: string): ReactNode {
  if (!text.endsWith(UPDATE_HINT)) return text;
  return (
    <>
      {text.slice(0, -UPDATE_HINT.length)}
      {UPDATE_HINT}
    </>
  );
}

export function SettingsView({ root }: { root: AppRoot }) {
  const { locale, systemLocale, languagePreference, languageOptions, setLanguagePreference, translateMultiline } = useI18n();
  const [page, setPage] = useState<Page>("list");
  useOpened(page);
  const [diagOpen, setDiagOpen] = useState(false);
  const [diagRunning, setDiagRunning] = useState(false);
  const [diagText, setDiagText] = useState("");
  // Which run the window shows: closing the window abandons its run, whose
  // late answer is then dropped, and a new run shows only its own.
  const diagRun = useRef(0);
  const [checking, setChecking] = useState(false);
  const [updateSubtitle, setUpdateSubtitle] = useState<string | null>(null);
  const regions = useMemo(() => regionList(root.nodes, locale), [root.nodes, locale]);
  const nativeLabel = (value: string) => languageOptions.find((o) => o.value === value)?.nativeLabel ?? value;

  const regionOf = (code: string) => regions.find((r) => r.code === code);
  const chosenRegion = root.countryPreference ? regionOf(root.countryPreference) : undefined;
  const regionSubtitle = chosenRegion ? (
    <>
      {"当前地区"}
      {" · "}
      <span data-i18n-skip="">{chosenRegion.name}</span>
    </>
  ) : (
    "极速模式 · 自动匹配最快网络"
  );

  const ai = root.aiEgress;
  const aiName = (code: string) => regionOf(code)?.name || regionName(code, locale) || code;
  const aiRowSubtitle: ReactNode = !ai ? (
    root.aiEgressSyncError ? "AI 线路同步失败" : "AI 线路待同步"
  ) : !ai.enabled ? (
    "暂无可用线路，AI 将跟随上面的地区"
  ) : ai.preferCountry ? (
    <>
      {"当前地区"}
      {" · "}
      <span data-i18n-skip="">{aiName(ai.preferCountry)}</span>
    </>
  ) : (
    "自动挑选可用且最快的线路"
  );

  const runDiagnostic = async () => {
    if (diagRunning) return;
    const run = ++diagRun.current;
    setDiagRunning(true);
    setDiagText("🔄 正在执行网络可用性诊断...\n");
    setDiagOpen(true);
    try {
      const report = await root.onRunNetworkDiagnostic();
      if (run !== diagRun.current) return;
      setDiagText(report);
      root.triggerGlobalNotification("网络可用性诊断完成");
    } catch (err) {
      if (run !== diagRun.current) return;
      const message = err instanceof Error && err.message ? err.message : "未知错误";
      setDiagText((prev) => `${prev}❌ 诊断失败：${message}\n`);
      root.triggerGlobalNotification("网络可用性诊断失败");
    } finally {
      if (run === diagRun.current) setDiagRunning(false);
    }
  };

  const closeDiagnostic = () => {
    diagRun.current++;
    setDiagRunning(false);
    setDiagOpen(false);
  };

  const checkUpdate = async () => {
    if (checking) return;
    setChecking(true);
    root.triggerGlobalNotification("正在检查App最新版本并拉取更新配置...");
    try {
      const result = await root.onCheckUpdate();
      if (result.includes("发现新版本")) setUpdateSubtitle(result);
      else root.triggerGlobalNotification(result);
    } catch (err) {
      root.triggerGlobalNotification(err instanceof Error && err.message ? err.message : "检查更新失败", true);
    } finally {
      setChecking(false);
    }
  };

  const pickSkin = (skin: string) => {
    root.setSkin(skin === "cosmic" ? "cosmic" : "light");
    root.triggerGlobalNotification(skin === "cosmic" ? "已切换至 [经典星海]" : `已切换至 [${BRAND_SHORT}云白]`);
  };

  const modals = (
    <>
      {diagOpen && (
        <Dialog
          id="diagnostic-terminal-modal"
          labelledBy="diagnostic-terminal-title"
          onDismiss={closeDiagnostic}
          backdropClassName="bg-black/60 p-4 backdrop-blur-sm"
          className="w-full max-w-md overflow-hidden rounded-2xl border border-gray-600 bg-[#1a1f26] shadow-2xl"
        >
          <div className="flex items-center gap-2 border-b border-gray-700 bg-[#242b35] px-3 py-2">
            <span id="diagnostic-terminal-title" className="flex-1 truncate font-mono text-xs text-gray-300">
              Quorvelin 诊断控制台
            </span>
            <button id="diagnostic-terminal-close" type="button" onClick={closeDiagnostic} className="text-xs text-gray-300">
              关闭
            </button>
          </div>
          {/* Left to right each line finds its own direction; right to left
              every line reads from the right, its left-to-right parts (names,
              figures, addresses) kept whole in the isolates the translation
              puts around them. */}
          <textarea
            id="diagnostic-terminal-text"
            aria-labelledby="diagnostic-terminal-title"
            readOnly
            data-i18n-skip=""
            value={translateMultiline(diagText)}
            className="terminal-scrollbar h-[60vh] w-full resize-none overflow-y-scroll bg-[#1a1f26] p-3 text-start font-mono text-[10px] text-amber-400 outline-none ltr:[unicode-bidi:plaintext]"
          />
          <div className="flex items-center gap-2 border-t border-gray-700 bg-[#1e242d] px-3 py-2 text-xs text-gray-300">
            <span>{"检查状态: "}</span>
            <span>{diagRunning ? "诊断扫描中..." : "测试完毕"}</span>
            {diagRunning && <LoaderCircle className="h-3 w-3 animate-spin" />}
          </div>
        </Dialog>
      )}
      <UpdateModal
        open={updateSubtitle !== null}
        subtitle={updateSubtitle ? updateFound(updateSubtitle) : "发现最新版本 可用更新"}
        notes={root.update.notes}
        onClose={() => setUpdateSubtitle(null)}
        onInstallUpdate={root.onInstallUpdate}
        onResult={(text) => root.triggerGlobalNotification(text)}
        onFailure={(text) => root.triggerGlobalNotification(text || "更新失败", true)}
      />
    </>
  );

  if (page === "language") {
    return (
      <SubPage title="语言与地区" subtitle="选择客户端显示语言" onBack={() => setPage("list")}>
        <div id="settings-language-page" className="flex flex-col gap-2">
          {languageOptions.map((o) => (
            <Option
              key={o.value}
              id={`language-option-${o.value}`}
              chosen={languagePreference === o.value}
              onClick={() => {
                if (languagePreference === o.value) return;
                setLanguagePreference(o.value);
                root.triggerGlobalNotification("语言已切换");
              }}
              icon={<Languages className="h-5 w-5" />}
              title={o.value === "system" ? "跟随系统" : <span data-i18n-skip="">{o.nativeLabel}</span>}
              subtitle={
                o.value === "system" ? (
                  <>
                    {"系统语言"}
                    {" · "}
                    <span data-i18n-skip="">{nativeLabel(systemLocale)}</span>
                  </>
                ) : undefined
              }
            />
          ))}
        </div>
      </SubPage>
    );
  }

  if (page === "ai") {
    const subtitle: ReactNode = ai ? (
      ai.preferCountry && regionOf(ai.preferCountry) ? (
        <>
          {"当前地区"}
          {" · "}
          <span data-i18n-skip="">{regionOf(ai.preferCountry)!.name}</span>
        </>
      ) : (
        "自动挑选可用且最快的线路"
      )
    ) : root.aiEgressSyncError ? (
      "AI 线路同步失败"
    ) : (
      "AI 线路待同步"
    );
    return (
      <SubPage title="AI 智能线路" subtitle={subtitle} onBack={() => setPage("list")}>
        <div id="settings-ai-page" className="flex flex-col gap-2">
          <p className="text-xs text-on-surface-variant">AI 服务单独走一条线路，与上面的地区互不影响</p>
          {root.aiEgressSyncError ? (
            <div role="alert" id="ai-egress-error" className="flex items-center justify-between gap-3 rounded-2xl border border-red-500/30 bg-red-500/10 px-4 py-3 text-sm">
              <span>{root.aiEgressSyncError}</span>
              <button
                id="ai-egress-retry"
                type="button"
                disabled={root.aiEgressRefreshing}
                onClick={() => void root.onRetryAiEgress()}
                className="shrink-0 rounded-lg bg-primary px-3 py-1 text-xs font-bold text-white disabled:opacity-60"
              >
                {root.aiEgressRefreshing ? "正在重试" : "重新获取"}
              </button>
            </div>
          ) : !ai || !ai.enabled ? (
            <div id="ai-egress-note" className="rounded-2xl border border-outline-variant bg-surface px-4 py-3 text-sm text-on-surface-variant">
              {ai ? "暂无可用线路，AI 将跟随上面的地区" : "正在获取 AI 线路，稍后自动更新"}
            </div>
          ) : null}
          {ai && ai.enabled && (
            <>
              {ai.preferCountry && !ai.preferenceHonored && (
                <div className="rounded-2xl border border-amber-500/40 bg-amber-500/10 px-4 py-3 text-sm text-warning">
                  你选的地区当前没有可用线路，已临时使用其它地区
                </div>
              )}
              <Option
                id="ai-option-auto"
                chosen={!ai.preferCountry}
                disabled={root.aiEgressApplying}
                onClick={() => void root.onAiEgressChange("")}
                icon={<Sparkles className="h-5 w-5" />}
                title="自动"
                subtitle="自动挑选可用且最快的线路"
              />
              {ai.availableCountries.map((code) => (
                <Option
                  key={code}
                  id={`ai-option-${code}`}
                  chosen={ai.preferCountry === code}
                  disabled={root.aiEgressApplying}
                  onClick={() => void root.onAiEgressChange(code)}
                  icon={<FlagBadge code={code} label={aiName(code)} />}
                  title={<span data-i18n-skip="">{aiName(code)}</span>}
                />
              ))}
              <p className="text-xs text-on-surface-variant">部分 AI 服务会拒绝某些地区的网络，这里只列出可用的</p>
            </>
          )}
        </div>
      </SubPage>
    );
  }

  if (page === "region") {
    const pick = (code: string) => {
      if (root.countryPreferenceApplying) return;
      setPage("list");
      void root.onCountryPreferenceChange(code);
    };
    return (
      <SubPage title="更改地区" subtitle={regionSubtitle} onBack={() => setPage("list")}>
        <div id="settings-region-page" className="flex flex-col gap-2">
          <Option
            id="region-option-fastest"
            chosen={!root.countryPreference}
            disabled={root.countryPreferenceApplying}
            onClick={() => pick("")}
            icon={<Gauge className="h-5 w-5" />}
            title="极速模式"
            subtitle="自动匹配最快网络"
          />
          <h3 className="mt-2 text-xs font-bold text-on-surface-variant">国家和地区</h3>
          {regions.map((r) => (
            <Option
              key={r.code}
              id={`region-option-${r.code}`}
              chosen={root.countryPreference === r.code}
              disabled={root.countryPreferenceApplying}
              onClick={() => pick(r.code)}
              icon={<FlagBadge code={r.code} label={r.name} />}
              title={<span data-i18n-skip="">{r.name}</span>}
            />
          ))}
        </div>
      </SubPage>
    );
  }

  return (
    <div id="settings-view" className="flex flex-col gap-4">
      <h2 className="px-1 text-xs font-bold text-on-surface-variant">连接与显示</h2>
      <div className="divide-y divide-outline-variant rounded-2xl border border-outline-variant bg-surface">
        <Row id="settings-region-row" icon={<Globe className="h-5 w-5" />} title="更改地区" subtitle={regionSubtitle} onClick={() => setPage("region")} />
        <Row id="settings-ai-row" icon={<Sparkles className="h-5 w-5" />} title="AI 智能线路" subtitle={aiRowSubtitle} onClick={() => setPage("ai")} />
        <Row
          id="settings-language-row"
          icon={<Languages className="h-5 w-5" />}
          title="语言"
          subtitle={
            languagePreference === "system" ? (
              <>
                {"跟随系统"}
                {" · "}
                <span data-i18n-skip="">{nativeLabel(locale)}</span>
              </>
            ) : (
              <span data-i18n-skip="">{nativeLabel(locale)}</span>
            )
          }
          onClick={() => setPage("language")}
        />
        <Row
          icon={<Shield className="h-5 w-5" />}
          title="代理规则"
          subtitle="推荐使用规则模式"
          right={
            <Segmented
              id="settings-route-mode"
              options={[
                { value: "rule", label: "规则" },
                { value: "global", label: "全局" },
              ]}
              active={root.proxyMode}
              busy={root.routeModeApplying}
              onPick={root.setProxyMode}
            />
          }
        />
        <Row
          id="settings-theme-selector"
          icon={<Palette className="h-5 w-5" />}
          title="界面皮肤"
          subtitle="选择显示风格"
          right={
            <Segmented
              id="settings-skin-switch"
              options={[
                { value: "light", label: BRAND_SHORT },
                { value: "cosmic", label: "星海" },
              ]}
              active={root.skin}
              onPick={pickSkin}
            />
          }
        />
      </div>
      <div className="divide-y divide-outline-variant rounded-2xl border border-outline-variant bg-surface">
        <Toggle id="settings-auto-update" on={root.autoUpdate} onClick={() => void root.setAutoUpdate(!root.autoUpdate)} title="自动更新规则包" subtitle="保持IP及拦截策略时刻处于最新版本" />
        <Toggle id="settings-start-on-boot" on={root.startOnBoot} onClick={() => void root.setStartOnBoot(!root.startOnBoot)} title="开机后台守护运行" subtitle="登录当前系统作业时自动开启安全防护" />
      </div>
      <h2 className="px-1 text-xs font-bold text-on-surface-variant">诊断与维护</h2>
      {/* Side by side while both labels fit on one line each, else one above the other. */}
      <div className="flex flex-wrap gap-3">
        <button
          id="settings-diagnostic-btn"
          type="button"
          // Not `disabled`: the button keeps the focus, which the dialog it
          // opens gives back to it. Clicks while it runs are ignored.
          aria-disabled={diagRunning}
          onClick={runDiagnostic}
          className="flex flex-1 basis-40 items-center justify-center gap-2 rounded-2xl border border-outline-variant bg-surface px-3 py-4 text-sm font-bold whitespace-nowrap aria-disabled:opacity-60"
        >
          {diagRunning ? <LoaderCircle className="h-4 w-4 animate-spin" /> : <Wifi className="h-4 w-4 text-primary" />}
          <span>网络诊断</span>
        </button>
        <button
          id="settings-check-update-btn"
          type="button"
          aria-disabled={checking}
          onClick={checkUpdate}
          className="relative flex flex-1 basis-40 items-center justify-center gap-2 rounded-2xl border border-outline-variant bg-surface px-3 py-4 text-sm font-bold whitespace-nowrap aria-disabled:opacity-60"
        >
          {checking ? <LoaderCircle className="h-4 w-4 animate-spin" /> : <CircleArrowUp className="h-4 w-4 text-primary" />}
          <span>检查更新</span>
          {root.update.available && (
            <>
              <span className="absolute top-2 end-2 h-2 w-2 rounded-full bg-red-500" />
              <span data-i18n-skip="" className="text-xs text-error">
                {root.update.latestVersion}
              </span>
            </>
          )}
        </button>
      </div>
      {modals}
    </div>
  );
}
