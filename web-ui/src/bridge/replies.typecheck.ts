// Compiled by the build's type check, never run: each marked line must stay a
// type error, so the reply table keeps catching these mistakes.
import { invoke } from "./invoke";
import type { CommandName } from "./commands";
import type { DaemonPhase, TypedReply, VpnStatusReply } from "./replies";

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
  const update = (await invoke("check_update")).data;
  // @ts-expect-error a misspelled member of the update check
  void update?.forceUpdat;
  // @ts-expect-error the latest version is text, not a flag
  const latest: boolean | undefined = update?.latestVersion;
  void latest;
  const catalog = (await invoke("catalog")).data;
  // @ts-expect-error a member of a record is read as unknown and looked at first
  const plans: unknown[] = catalog?.commerce?.plans;
  void plans;
  const devices = (await invoke("app_devices")).data;
  // @ts-expect-error the device list's entries are looked at before they are read
  void devices?.devices?.[0].id;
  const order = (await invoke("create_app_order", { payload: { plan_id: "p", billing_cycle: "monthly" } })).data;
  // @ts-expect-error an order's status may be of any kind
  void order?.status.toUpperCase();
  const installed = (await invoke("install_update")).data;
  // @ts-expect-error the data of a command the table does not list is not read
  void installed.version;
  const answer = await invoke("refresh");
  // @ts-expect-error the account payload beside the data is looked at member by member
  void answer.app?.user.email;
}

// Every command the reply table lists is one the command table knows.
export const listedAreCommands: [Exclude<TypedReply, CommandName>] extends [never] ? true : false = true;
