import { Component, type ErrorInfo, type ReactNode } from "react";
import { boundaryTranslate } from "../app/i18n";

// Sits outside the translation provider, so it translates its two texts itself.
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("render failed", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="flex min-h-dvh items-center justify-center p-6">
        <div role="alert" className="flex flex-col items-center gap-4 text-center" data-i18n-skip="">
          <p className="text-sm">{boundaryTranslate("页面暂时无法显示，请重新加载")}</p>
          <button
            type="button"
            className="rounded-xl bg-primary px-4 py-2 text-sm font-bold text-white"
            onClick={() => window.location.reload()}
          >
            {boundaryTranslate("重新加载")}
          </button>
        </div>
      </div>
    );
  }
}
