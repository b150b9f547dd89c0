// What the page reads of the back end's replies, with the kind of each
// member: `invoke` takes the type of a listed command's `data` from here. The
// phases are the daemon's own names. The back end's dispatcher test reads the
// object below as JSON and compares it with the daemon's phases and with the
// members the connection's answers carry: keep it plain JSON between the two
// marks. A command not listed here still answers untyped data (invoke.ts).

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
      "sample": "traffic"
    },
    "set_route_mode": { "routeMode": "text" },
    "set_country_preference": { "countryPreference": "text", "exitCountryCode": "text", "activeCandidateId": "text" }
  }
} as const;
// replies: end

export type DaemonPhase = (typeof REPLIES.phases)[number];

export interface TrafficCounters {
  interface?: string;
  downloadBytes?: number;
  uploadBytes?: number;
}

interface KindTypes {
  text: string;
  flag: boolean;
  phase: DaemonPhase;
  traffic: TrafficCounters;
}

type Members = typeof REPLIES.members;
export type TypedReply = keyof Members;

// A reply's data as the table lists it. Every member may be missing: the
// readers still look before they take.
export type ReplyOf<K extends TypedReply> = {
  -readonly [M in keyof Members[K]]?: Members[K][M] extends keyof KindTypes ? KindTypes[Members[K][M]] : never;
};

export type VpnStatusReply = ReplyOf<"vpn_status">;
