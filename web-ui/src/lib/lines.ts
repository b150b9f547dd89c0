// Lines offered by the service and the one a connect request names.

export interface LineRecord {
  id: string;
  countryCode: string;
  countryRank: number;
  region: string;
}

export const WAITING_LINE: LineRecord = { id: "waiting-config", countryCode: "", countryRank: Number.MAX_SAFE_INTEGER, region: "" };

export function lineRecords(lines: unknown): LineRecord[] {
  if (!Array.isArray(lines)) return [];
  return lines.map((raw, i) => {
    const l = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
    const id = l.id !== undefined && l.id !== null && String(l.id) !== "" ? String(l.id) : `line-${i + 1}`;
    return {
      id,
      countryCode: typeof l.countryCode === "string" ? l.countryCode.trim().toUpperCase() : "",
      countryRank: typeof l.countryRank === "number" && Number.isFinite(l.countryRank) ? l.countryRank : Number.MAX_SAFE_INTEGER,
      region: typeof l.region === "string" ? l.region : "",
    };
  });
}

function latency(l: Record<string, unknown>): number {
  for (const key of ["localPingMs", "pingMs"]) {
    const v = l[key];
    if (v !== undefined && v !== null) {
      return typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.round(v) : 0;
    }
  }
  return 0;
}

const collator = new Intl.Collator("zh-CN");

// The recommended line when it is usable, else the fastest usable one
// (every line when none is usable); ties by name, then by order.
export function chooseLineId(lines: unknown, recommendedId: unknown): string | null {
  if (!Array.isArray(lines) || lines.length === 0) return null;
  const entries = lines.map((raw) => (raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {}));
  const usable = entries.filter((l) => l.status !== "bad");
  const rec = recommendedId === undefined || recommendedId === null ? "" : String(recommendedId);
  if (rec) {
    const hit = usable.find((l) => l.id !== undefined && l.id !== null && String(l.id) === rec);
    if (hit) return rec;
  }
  const pool = usable.length ? usable : entries;
  let best: Record<string, unknown> | null = null;
  let bestLatency = 0;
  for (const l of pool) {
    const lat = latency(l) || 999999;
    if (!best) {
      best = l;
      bestLatency = lat;
      continue;
    }
    if (lat < bestLatency) {
      best = l;
      bestLatency = lat;
    } else if (lat === bestLatency && collator.compare(String(l.name ?? ""), String(best.name ?? "")) < 0) {
      best = l;
    }
  }
  if (!best) return null;
  const idx = entries.indexOf(best);
  return best.id !== undefined && best.id !== null && String(best.id) !== "" ? String(best.id) : `line-${idx + 1}`;
}

export function chooseLine(lines: unknown, recommendedId: unknown): { nodes: LineRecord[]; selected: LineRecord } {
  const nodes = lineRecords(lines);
  if (!nodes.length) return { nodes, selected: WAITING_LINE };
  const id = chooseLineId(lines, recommendedId);
  return { nodes, selected: nodes.find((n) => n.id === id) ?? nodes[0] };
}
