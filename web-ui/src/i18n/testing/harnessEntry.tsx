// A small page for the browser tests of the document layer: the real
// provider over texts, attributes, a skipped block and a React-driven text.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { I18nProvider, useI18n, type I18nContextValue } from "../index";

declare global {
  interface Window {
    __i18n?: I18nContextValue;
    __setPhase?: (phase: string) => void;
  }
}

function Page() {
  const i18n = useI18n();
  const [phase, setPhase] = useState("连接中");
  useEffect(() => {
    window.__i18n = i18n;
    window.__setPhase = setPhase;
  }, [i18n]);
  return (
    <main id="page" style={{ font: "16px sans-serif", padding: 16 }}>
      <h1 id="plain">已连接</h1>
      <p id="spaced">{"  已连接 "}</p>
      <p id="pattern">当前出口 · 日本</p>
      <p id="phase">{phase}</p>
      <p id="assembled">{i18n.t("当前版本：{version}", { version: "1.0.106" })}</p>
      <p id="mixed">
        主页<b>设置</b>账户
      </p>
      <input id="field" placeholder="请输入邮箱地址" title="邮箱账号" aria-label="验证码" />
      <img id="pic" alt="付款二维码" width={1} height={1} />
      <div id="skip" data-i18n-skip="" title="关闭">
        <span id="skipped">已连接</span>
      </div>
      <p id="unknown">正常</p>
      <p id="english">Connected</p>
      <p id="locale">{i18n.locale}</p>
      <script id="inline-script">{"/* 已连接 */"}</script>
    </main>
  );
}

const mount = document.getElementById("root");
if (mount) {
  createRoot(mount).render(
    <I18nProvider>
      <Page />
    </I18nProvider>,
  );
}
