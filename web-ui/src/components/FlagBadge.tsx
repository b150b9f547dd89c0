import { Earth } from "lucide-react";
import { flagPath } from "../lib/flags";

export function FlagBadge({ code, label, size = "sm" }: { code: string; label?: string; size?: "sm" | "md" }) {
  const path = flagPath(code);
  const px = size === "md" ? "h-10 w-10" : "h-8 w-8";
  const name = label || (code ?? "").trim().toUpperCase() || "未知地区";
  return (
    <span
      role="img"
      aria-label={name}
      className={`inline-flex shrink-0 items-center justify-center overflow-hidden rounded-full border border-outline shadow-sm ring-1 ring-outline-variant ${px}`}
    >
      {path ? (
        <img src={path} alt="" draggable={false} className="h-full w-full object-cover" />
      ) : (
        <Earth className="h-1/2 w-1/2 text-on-surface-variant" />
      )}
    </span>
  );
}
