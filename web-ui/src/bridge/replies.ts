// What the page reads of the back end's replies, with the kind of each
// member: `invoke` takes the type of a listed command's `data` from here. The
// phases are the daemon's own names. A command listed with one kind instead
// of members answers data of that kind as a whole (an order, a report the
// page reads member by member). The back end's tests read the object below as
// JSON and compare it with the daemon's phases and with what the commands'
// answers carry: keep it plain JSON between the two marks. The data of a
// command not listed here is not read, and comes back as unknown.
//
// Kinds: "text", "flag", "number", "phase" (one of the phases), "traffic"
// (the tunnel's byte counters), "record" (an object whose members the page
// looks at one by one), "list" (an array whose entries it looks at one by
// one), "json" (of any kind, or missing: the page looks before it takes).

// replies: begin
export const REPLIES = {
  "phases": ["stopped", "preparing", "authorizing", "connecting", "connected", "disconnecting", "failed", "unavailable"],
  "members": {
    "vpn_status": {
      "status": "phase",
      "connected": "flag",
      "connecting": "flag",
      "exitCountryCode": "text",
      "countryPreference": "text",
      "sample": "traffic",
      "resolverRebuilt": "json"
    },
    "toggle_vpn": { "resolverRebuilt": "json" },
    "set_route_mode": { "routeMode": "text" },
    "set_country_preference": { "countryPreference": "text", "exitCountryCode": "text", "activeCandidateId": "text" },
    "set_ai_egress": { "aiEgress": "json" },
    "check_update": {
      "available": "flag",
      "forceUpdate": "flag",
      "latestVersion": "text",
      "currentVersion": "text",
      "manifest": "record"
    },
    "catalog": { "connection": "json", "commerce": "record" },
    "app_devices": { "devices": "list", "limit": "number" },
    "remove_device": "record",
    "create_app_order": "record",
    "app_order_status": { "order": "record", "app": "json" },
    "request_register_code": "record",
    "login": "record",
    "network_diagnostic": "record",
    "get_client_settings": "record"
  }
} as const;
// replies: end

export type DaemonPhase = (typeof REPLIES.phases)[number];

export interface TrafficCounters {
  interface?: string;
  downloadBytes?: number;
  uploadBytes?: number;
}

// An object read member by member: each member may be missing or of another
// kind than hoped, so its reader looks at it before it takes it.
export interface Loose {
  readonly [member: string]: unknown;
}

// Any value taken as an object to read member by member (none when it is not
// one), or as a list (empty when it is not one).
export const objectOf = (v: unknown): Loose => (v && typeof v === "object" ? (v as Loose) : {});
export const listOf = (v: unknown): readonly unknown[] => (Array.isArray(v) ? v : []);

interface KindTypes {
  text: string;
  flag: boolean;
  number: number;
  phase: DaemonPhase;
  traffic: TrafficCounters;
  record: Loose;
  list: readonly unknown[];
  json: unknown;
}

type Members = typeof REPLIES.members;
export type TypedReply = keyof Members;

type KindOf<T> = T extends keyof KindTypes ? KindTypes[T] : never;

// A reply's data as the table lists it. Every member may be missing: the
// readers still look before they take.
export type ReplyOf<K extends TypedReply> = Members[K] extends string
  ? KindOf<Members[K]>
  : { -readonly [M in keyof Members[K]]?: KindOf<Members[K][M]> };

export type VpnStatusReply = ReplyOf<"vpn_status">;
