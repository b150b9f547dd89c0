import { CloudDownload } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useI18n } from "../app/i18n";
import { releaseNoteLines } from "../lib/format";
import { Dialog } from "./Dialog";

interface Props {
  open: boolean;
  subtitle: ReactNode;
  notes: unknown;
  onClose: () => void;
  onInstallUpdate: () => Promise<string>;
  onResult?: (text: string) => void;
  onFailure?: (text: string) => void;
}

const FAILURE_KEYS = /更新失败|下载失败|正在下载/;

// The update dialog of the home and settings screens.
export function UpdateModal({ open, subtitle, notes, onClose, onInstallUpdate, onResult, onFailure }: Props) {
  const { locale } = useI18n();
  const [running, setRunning] = useState(false);
  const [percent, setPercent] = useState(0);
  const [progress, setProgress] = useState("");
  if (!open) return null;

  const start = async () => {
    if (running) return;
    setRunning(true);
    setPercent(0);
    setProgress("正在连接更新服务器...");
    try {
      const result = await onInstallUpdate();
      if (result.includes("当前已是最新版本")) {
        setRunning(false);
        onClose();
      } else {
        setPercent(100);
        setProgress("已打开系统安装器，请完成安装后重新打开客户端");
      }
      onResult?.(result);
    } catch (err) {
      const message = err instanceof Error ? err.message : "";
      setRunning(false);
      setPercent(0);
      setProgress(FAILURE_KEYS.test(message) ? message || "请稍后再试" : `更新失败：${message}`);
      onFailure?.(message);
    }
  };

  return (
    <Dialog
      id="update-modal"
      labelledBy="update-modal-title"
      onDismiss={running ? undefined : onClose}
      className="w-full max-w-sm rounded-3xl border border-outline bg-dialog p-6 shadow-2xl"
    >
      <div className="mb-3 flex h-12 w-12 items-center justify-center rounded-2xl bg-primary-container text-primary">
        <CloudDownload className="h-6 w-6" />
      </div>
      <h2 id="update-modal-title" className="text-lg font-bold">
        应用版本更新
      </h2>
      <p className="mt-1 text-sm text-on-surface-variant">{subtitle}</p>
      <p className="mt-4 text-xs font-bold">更新内容：</p>
      <ul data-i18n-skip="" className="custom-scrollbar mt-2 max-h-40 list-disc space-y-1 overflow-y-auto ps-5 text-xs text-on-surface-variant">
        {releaseNoteLines(notes, locale).map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
      {running || progress ? (
        <div className="mt-4">
          <p id="update-progress-text" className="text-xs text-on-surface-variant">
            {progress} {running ? `${percent}%` : ""}
          </p>
          <div className="mt-2 h-1 overflow-hidden rounded-full bg-surface-container-high">
            <div className="h-full bg-primary transition-all" style={{ width: `${percent}%` }} />
          </div>
        </div>
      ) : null}
      {!running && (
        <div className="mt-5 grid grid-cols-2 gap-3">
          <button type="button" onClick={onClose} className="rounded-xl border border-outline py-2 text-sm">
            暂不更新
          </button>
          <button id="update-now-btn" type="button" onClick={start} className="rounded-xl bg-primary py-2 text-sm font-bold text-white">
            立即更新
          </button>
        </div>
      )}
    </Dialog>
  );
}
