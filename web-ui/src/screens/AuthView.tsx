import { motion } from "framer-motion";
import { KeyRound, LoaderCircle, Mail, ShieldCheck, TriangleAlert, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type MouseEvent } from "react";
import { useI18n } from "../app/i18n";
import type { LoginOutcome, Skin } from "../app/useAppRoot";
import { useDialogFocus } from "../components/Dialog";
import { WordMark } from "../components/WordMark";
import { keysBeforePress } from "../lib/keysBeforePress";

// What the code field keeps of a text: its digits, at most six.
const codeDigits = (text: string) => text.replace(/\D/g, "").slice(0, 6);

export interface AuthProps {
  onBack: () => void;
  onSendLoginCode: (email: string) => Promise<string | undefined>;
  onLoginSuccess: (email: string, code: string, retryToken?: string) => Promise<LoginOutcome>;
  triggerGlobalNotification: (text: string, failed?: boolean) => void;
  skin: Skin;
  lastLoginEmail: string;
}

interface LimitPanel {
  limit: number;
  used: number;
  retryToken: string;
}

const RESEND_SECONDS = 60;

export function AuthView({ onBack, onSendLoginCode, onLoginSuccess, triggerGlobalNotification, skin, lastLoginEmail }: AuthProps) {
  const { t } = useI18n();
  const [email, setEmail] = useState(lastLoginEmail);
  const typedRef = useRef(false);
  const [code, setCode] = useState("");
  const [sending, setSending] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const [verifying, setVerifying] = useState(false);
  const [panel, setPanel] = useState<LimitPanel | null>(null);
  // The address the last code went to: Enter in the e-mail field sends a
  // code until one went to the address typed.
  const [sentTo, setSentTo] = useState("");
  const codeRef = useRef<HTMLInputElement>(null);
  // The panel is a dialog over the window: the focus starts in the e-mail
  // field, stays inside, Escape closes it and the focus goes back.
  const panelRef = useRef<HTMLDivElement>(null);
  const emailRef = useRef<HTMLInputElement>(null);
  useDialogFocus(panelRef, onBack, emailRef);

  useEffect(() => {
    if (!typedRef.current && email === "" && lastLoginEmail) setEmail(lastLoginEmail);
  }, [lastLoginEmail, email]);

  // One interval for the whole countdown, so each second is one tick of the clock.
  const counting = countdown > 0;
  useEffect(() => {
    if (!counting) return;
    const timer = window.setInterval(() => setCountdown((s) => Math.max(0, s - 1)), 1000);
    return () => window.clearInterval(timer);
  }, [counting]);

  // A press of "Send code" or "Sign in / Sign up" with the mouse reads the
  // fields once the keys typed before it have reached them (keysBeforePress):
  // the fields' own text then, not what the last render saw.
  const typedEmail = () => emailRef.current?.value ?? email;
  const typedCode = () => codeDigits(codeRef.current?.value ?? code);
  // One press at a time while it waits for keys: a second press does nothing.
  const waitingRef = useRef(false);
  const afterTypedKeys = async (): Promise<boolean> => {
    if (waitingRef.current) return false;
    waitingRef.current = true;
    try {
      await keysBeforePress();
    } finally {
      waitingRef.current = false;
    }
    return true;
  };

  // A mouse press on these buttons leaves the focus in the field: keys typed
  // before the press that reach the page after it still go into the field,
  // not into the button the press would have focused.
  const keepFieldFocus = (event: MouseEvent) => event.preventDefault();

  const validEmail = (typed: string) => {
    const trimmed = typed.trim();
    if (!trimmed || !trimmed.includes("@")) {
      triggerGlobalNotification("请输入有效的邮箱账号", true);
      return null;
    }
    return trimmed;
  };

  const send = async () => {
    if (sending || countdown > 0) return;
    if (!(await afterTypedKeys())) return;
    const trimmed = validEmail(typedEmail());
    if (!trimmed) return;
    setSending(true);
    try {
      const debugCode = await onSendLoginCode(trimmed);
      setSentTo(trimmed);
      setCountdown(RESEND_SECONDS);
      // The code's text goes out whole, so the document layer's pattern
      // translates it together with its colon.
      triggerGlobalNotification(debugCode ? `验证码已生成：${debugCode}` : t("验证码已发送至 {email}", { email: trimmed }));
      codeRef.current?.focus();
    } catch (err) {
      triggerGlobalNotification(err instanceof Error && err.message ? err.message : "发送验证码失败", true);
    } finally {
      setSending(false);
    }
  };

  const takeOutcome = (outcome: LoginOutcome) => {
    if (outcome.deviceLimitExceeded) {
      setPanel({ limit: outcome.limit ?? 5, used: outcome.used ?? outcome.limit ?? 5, retryToken: outcome.retryToken ?? "" });
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (verifying) return;
    if (!(await afterTypedKeys())) return;
    const trimmed = validEmail(typedEmail());
    if (!trimmed) return;
    const typed = typedCode();
    if (typed.length !== 6) {
      triggerGlobalNotification("请输入邮件中的 6 位验证码", true);
      return;
    }
    setVerifying(true);
    try {
      takeOutcome(await onLoginSuccess(trimmed, typed));
    } finally {
      setVerifying(false);
    }
  };

  const retry = async () => {
    if (verifying || !panel?.retryToken) return;
    setVerifying(true);
    try {
      const outcome = await onLoginSuccess(email.trim(), "", panel.retryToken);
      if (outcome.deviceLimitExceeded) takeOutcome(outcome);
      else setPanel(null);
    } finally {
      setVerifying(false);
    }
  };

  const card =
    skin === "light" ? "bg-white border-slate-200 text-slate-900" : "bg-[#0f172a] border-slate-700 text-white";
  const field =
    skin === "light" ? "border-slate-200 bg-slate-50" : "border-slate-700 bg-slate-900/60";

  return (
    <motion.div
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      id="auth-view"
      ref={panelRef}
      role="dialog"
      aria-modal="true"
      aria-labelledby="auth-title"
      tabIndex={-1}
      className="flex min-h-dvh flex-col bg-background outline-none"
    >
      <div className="flex items-center justify-between px-4 py-3">
        <button id="auth-close-btn" type="button" onClick={onBack} aria-label="关闭" className="rounded-full p-2 hover:bg-surface-container-high">
          <X className="h-5 w-5" />
        </button>
        <WordMark />
        <span className="w-9" />
      </div>
      <div className="flex flex-1 items-center justify-center px-5 pb-10">
        <motion.form
          initial={{ scale: 0.96, opacity: 0 }}
          animate={{ scale: 1, opacity: 1 }}
          transition={{ duration: 0.16 }}
          onSubmit={submit}
          id="auth-form"
          className={`w-full max-w-sm rounded-3xl border p-6 shadow-xl ${card}`}
        >
          <div className="mb-3 flex h-12 w-12 items-center justify-center rounded-2xl bg-primary-container text-primary">
            <ShieldCheck className="h-6 w-6" />
          </div>
          <h1 id="auth-title" className="text-xl font-bold">
            登录 / 注册
          </h1>
          <p className="mt-1 text-xs opacity-70">使用邮箱验证码登录，新邮箱将自动注册</p>

          <label className="mt-5 block text-xs font-bold" htmlFor="auth-email">
            邮箱账号
          </label>
          <div className={`mt-1 flex items-center gap-2 rounded-xl border px-3 ${field}`}>
            <Mail className="h-4 w-4 opacity-60" />
            <input
              id="auth-email"
              ref={emailRef}
              type="email"
              autoComplete="email"
              placeholder="请输入邮箱地址"
              value={email}
              onChange={(e) => {
                typedRef.current = true;
                setEmail(e.target.value);
                setPanel(null);
              }}
              onKeyDown={(e) => {
                // Enter here asks for the code first; with a code typed, or one
                // already sent to this address, it signs in as the form does.
                if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
                if (code.trim() !== "" || sentTo === email.trim()) return;
                e.preventDefault();
                void send();
              }}
              className="typing-field h-11 min-w-0 flex-1 bg-transparent py-3 text-sm outline-none"
            />
          </div>

          <label className="mt-4 block text-xs font-bold" htmlFor="auth-code">
            验证码
          </label>
          <div className={`mt-1 flex items-center gap-2 rounded-xl border px-3 ${field}`}>
            <KeyRound className="h-4 w-4 opacity-60" />
            <input
              id="auth-code"
              ref={codeRef}
              type="text"
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              placeholder="6 位验证码"
              value={code}
              onChange={(e) => {
                setCode(codeDigits(e.target.value));
                setPanel(null);
              }}
              className="typing-field h-11 min-w-0 flex-1 bg-transparent py-3 font-mono text-sm outline-none"
            />
            {/* While it counts down, its text is the only place that says when a
                code may be asked for again: a quiet pill whose text is read, not
                a faded button. */}
            <button
              id="auth-send-code-btn"
              type="button"
              onMouseDown={keepFieldFocus}
              onClick={send}
              disabled={sending || countdown > 0}
              className={`flex shrink-0 items-center gap-1 rounded-lg px-3 py-1.5 text-xs font-bold ${
                countdown > 0 ? "text-on-surface-variant ring-1 ring-outline ring-inset" : "bg-primary text-white disabled:opacity-50"
              }`}
            >
              {sending && <LoaderCircle className="h-3 w-3 animate-spin" />}
              <span>{countdown > 0 ? t("{seconds}s 后重发", { seconds: countdown }) : "发送验证码"}</span>
            </button>
          </div>

          {panel ? (
            <div id="device-limit-panel" role="alert" className="mt-5 rounded-2xl border border-amber-500/40 bg-amber-500/10 p-4 text-warning">
              <div className="flex items-center gap-2 font-bold">
                <TriangleAlert className="h-4 w-4 shrink-0" />
                <span>
                  {"登录设备已达上限"}
                  {/* The blank outside the count's isolate, so it separates in Arabic too. */}
                  {" "}
                  <span data-i18n-skip="">{`(${panel.used}/${panel.limit})`}</span>
                </span>
              </div>
              <p className="mt-2 text-xs">请在任意一台已登录设备打开“账户 → 登录设备”，移除一台后返回这里重试。</p>
              <button
                id="device-limit-retry-btn"
                type="button"
                onClick={retry}
                disabled={verifying || !panel.retryToken}
                className="mt-3 w-full rounded-xl bg-warning-fill py-2 text-sm font-bold text-white disabled:opacity-50"
              >
                {verifying ? "正在重试…" : "我已移除，重新登录"}
              </button>
            </div>
          ) : (
            <button
              id="auth-submit-btn"
              type="submit"
              onMouseDown={keepFieldFocus}
              disabled={verifying}
              className="mt-6 flex w-full items-center justify-center gap-2 rounded-2xl bg-primary py-3 text-sm font-bold text-white disabled:opacity-70"
            >
              {verifying && <LoaderCircle className="h-4 w-4 animate-spin" />}
              <span>{verifying ? "正在验证…" : "登录 / 注册"}</span>
            </button>
          )}
          <p className="mt-4 text-center text-[11px] opacity-60">继续即表示你已阅读并同意服务条款。验证码 10 分钟内有效。</p>
        </motion.form>
      </div>
    </motion.div>
  );
}
