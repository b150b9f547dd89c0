// Compiled by the build's type check, never run: each marked line must stay a
// type error, so the reply table keeps catching these mistakes.
import { invoke } from "./invoke";
import type { DaemonPhase, VpnStatusReply } from "./replies";

export async function misuses() {
  const status = (await invoke("vpn_status")).data;
  // @ts-expect-error a member the status answer does not carry
  void status?.conected;
  // @ts-expect-error a flag read as text
  const flag: string | undefined = status?.connected;
  void flag;
  // @ts-expect-error a misspelled phase
  const phase: DaemonPhase = "conected";
  void phase;
  const mode = (await invoke("set_route_mode", { mode: "rule" })).data;
  // @ts-expect-error the route mode answer carries no country
  void mode?.countryPreference;
  const reply: VpnStatusReply = {};
  // @ts-expect-error traffic counters are numbers
  reply.sample = { downloadBytes: "5" };
}
