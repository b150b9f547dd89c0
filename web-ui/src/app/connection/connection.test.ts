import { describe, expect, it } from "vitest";
import { WAITING_LINE } from "../../lib/lines";
import { renderedChange } from "../store";
import type { VpnStatusReply } from "../../bridge/replies";
import { connectionReducer, initialConnection, UNRENDERED_CONNECTION, vpnStatus, type ConnectionState } from "./connection";

const line = { id: "hk-1", countryCode: "HK", countryRank: 1, region: "" };
const connected = (over: Partial<ConnectionState> = {}): ConnectionState => ({
  ...initialConnection(),
  nodes: [line],
  selectedNode: line,
  phase: "connected",
  polled: "connected",
  exitCountryCode: "HK",
  nativeDownloadSpeed: "1.0 KB/s",
  nativeUploadSpeed: "512 B/s",
  sample: { down: 1000, up: 500, at: 10_000 },
  ...over,
});
// The reply as it came from outside, whatever it holds.
const read = (data: unknown) => vpnStatus(data as VpnStatusReply);
const status = (s: ConnectionState, data: unknown, at = 12_000) =>
  connectionReducer(s, { type: "status", status: read(data), at });

describe("reading a status answer", () => {
  it.each([
    [null, { phase: "off" }],
    ["up", { phase: "off" }],
    [{ connected: true, connecting: true }, { phase: "connected" }],
    [{ connected: "true" }, { phase: "off" }],
    [{ connecting: 1 }, { phase: "off" }],
    [{ connecting: true }, { phase: "connecting" }],
    [{ status: "unavailable" }, { phase: "unavailable" }],
    [{ status: "unavailable", connecting: true }, { phase: "connecting" }],
    [{ status: "failed" }, { phase: "off", failed: true }],
    [{ countryPreference: "JP" }, { phase: "off", countryPreference: "JP" }],
    [{ resolverRebuilt: true }, { phase: "off", resolverRebuilt: true }],
    [{ resolverRebuilt: "true" }, { phase: "off" }],
    [{ countryPreference: 7 }, { phase: "off" }],
    [{ exitCountryCode: "" }, { phase: "off", exitCountryCode: "" }],
    [{ connected: true, sample: { downloadBytes: 5, uploadBytes: 7 } }, { phase: "connected", downloadBytes: 5, uploadBytes: 7 }],
    [{ connected: true, sample: { downloadBytes: "5", uploadBytes: 7 } }, { phase: "connected" }],
    [{ connected: true, sample: { downloadBytes: Infinity, uploadBytes: 7 } }, { phase: "connected" }],
  ])("%j", (data, want) => {
    expect(read(data)).toEqual(want);
  });
});

describe("status polls", () => {
  it.each([
    ["a failed status", { connected: false, status: "failed" }, false],
    ["a stopped service", { status: "unavailable" }, true],
    ["an empty answer", {}, false],
  ])("%s stops claiming protection and zeroes the speeds", (_, data, stopped) => {
    const next = status(connected(), data);
    expect(next).toMatchObject({
      phase: stopped ? "unavailable" : "off",
      nativeDownloadSpeed: "0 B/s",
      nativeUploadSpeed: "0 B/s",
      sample: null,
    });
    expect(next.exitCountryCode).toBe("HK");
  });

  it.each([
    // [counters now, seconds since the last sample, download, upload]
    [{ downloadBytes: 3048, uploadBytes: 500 }, 2, "1.0 KB/s", "0 B/s"],
    [{ downloadBytes: 10, uploadBytes: 10 }, 1, "0 B/s", "0 B/s"], // counters restarted
    [{ downloadBytes: 1000 + 3 * 1024 ** 2, uploadBytes: 500 }, 1, "3.0 MB/s", "0 B/s"],
  ])("speeds from two samples: %j after %i s", (sample, seconds, down, up) => {
    const next = status(connected(), { connected: true, sample }, 10_000 + seconds * 1000);
    expect([next.nativeDownloadSpeed, next.nativeUploadSpeed]).toEqual([down, up]);
    expect(next.sample).toEqual({ down: sample.downloadBytes, up: sample.uploadBytes, at: 10_000 + seconds * 1000 });
  });

  it.each([
    ["a gap over 30 s", connected(), 41_000],
    ["a clock that went back", connected(), 9_000],
    ["no earlier sample", connected({ sample: null }), 12_000],
  ])("%s keeps the shown speeds and restarts from the new sample", (_, from, at) => {
    const next = status(from, { connected: true, sample: { downloadBytes: 9999, uploadBytes: 9999 } }, at);
    expect([next.nativeDownloadSpeed, next.nativeUploadSpeed]).toEqual(["1.0 KB/s", "512 B/s"]);
    expect(next.sample).toEqual({ down: 9999, up: 9999, at });
  });

  it("a connected answer without counters keeps the sample", () => {
    const from = connected();
    const next = status(from, { connected: true, exitCountryCode: "JP" });
    expect(next.sample).toBe(from.sample);
    expect(next.exitCountryCode).toBe("JP");
  });

  it("a poll that changes nothing keeps the same state, so nothing renders", () => {
    const idle = initialConnection();
    expect(status(idle, { connected: false })).toBe(idle);
  });

  // Connected, each poll brings new counters and moves the sample; only what
  // the screens read decides whether the page renders.
  const idleLine = connected({ nativeDownloadSpeed: "0 B/s", nativeUploadSpeed: "0 B/s" });
  it.each([
    ["counters stood still, speeds already nothing", idleLine, { downloadBytes: 1000, uploadBytes: 500 }, false],
    ["counters stood still after traffic", connected(), { downloadBytes: 1000, uploadBytes: 500 }, true],
    ["bytes went down", idleLine, { downloadBytes: 2024, uploadBytes: 500 }, true],
    ["bytes went up", idleLine, { downloadBytes: 1000, uploadBytes: 1524 }, true],
    ["counters restarted", idleLine, { downloadBytes: 0, uploadBytes: 0 }, false],
  ])("a connected poll, %s", (_, from, sample, renders) => {
    const next = status(from, { connected: true, exitCountryCode: "HK", sample }, 11_000);
    expect(next.sample).toEqual({ down: sample.downloadBytes, up: sample.uploadBytes, at: 11_000 });
    expect(renderedChange(from, next, UNRENDERED_CONNECTION)).toBe(renders);
  });

  it.each([
    ["another exit", { connected: true, exitCountryCode: "JP", sample: { downloadBytes: 1000, uploadBytes: 500 } }],
    ["the tunnel gone", { connected: false }],
    ["the service stopped", { status: "unavailable" }],
  ])("a connected poll with %s renders", (_, data) => {
    const from = connected({ nativeDownloadSpeed: "0 B/s", nativeUploadSpeed: "0 B/s", sample: null });
    expect(renderedChange(from, status(from, data), UNRENDERED_CONNECTION)).toBe(true);
  });
});

describe("connect and disconnect", () => {
  const off = connected({ phase: "off", polled: "off" });
  const stopped = connected({ phase: "unavailable", polled: "unavailable" });
  const connecting = connected({ phase: "connecting", polled: "connecting" });
  it.each([
    ["attempting", off, "connecting"],
    ["attempting", stopped, "connecting"],
    // A connect asked for while up leaves the connection shown as up.
    ["attempting", connected(), "connected"],
    ["accepted", connected(), "connecting"],
    ["off", connecting, "off"],
    ["off", connected(), "off"],
    // An attempt that ends shows the service as the last poll found it.
    ["off", connected({ phase: "connecting", polled: "unavailable" }), "unavailable"],
    // A connect refused for an expired plan leaves a running attempt alone.
    ["notConnected", connecting, "connecting"],
    ["notConnected", connected(), "off"],
    ["notConnected", stopped, "unavailable"],
  ] as const)("%s from %j", (type, from, phase) => {
    expect(connectionReducer(from, { type }).phase).toBe(phase);
  });

  it("signing out forgets the lines and the exit", () => {
    const next = connectionReducer(connecting, { type: "signedOut" });
    expect(next).toMatchObject({
      nodes: [],
      selectedNode: WAITING_LINE,
      phase: "off",
      exitCountryCode: "",
    });
  });

  it("a poll that only confirms the shown phase renders nothing", () => {
    const shown = connectionReducer(initialConnection(), { type: "attempting" });
    expect(renderedChange(shown, status(shown, { connecting: true }), UNRENDERED_CONNECTION)).toBe(false);
  });
});

describe("the resolver notice", () => {
  // What the user and the service do, one step after another, and the notice after each.
  type Step = "rebuilt" | "notRebuilt" | "disconnectRebuilt" | "putAway" | "connect" | "signedOut";
  const apply = (state: ConnectionState, step: Step): ConnectionState => {
    if (step === "rebuilt" || step === "notRebuilt") return status(state, { resolverRebuilt: step === "rebuilt" });
    if (step === "disconnectRebuilt") return connectionReducer(state, { type: "resolverRebuilt" });
    if (step === "putAway") return connectionReducer(state, { type: "resolverNoticePutAway" });
    if (step === "connect") return connectionReducer(state, { type: "attempting" });
    return connectionReducer(state, { type: "signedOut" });
  };
  it.each<[string, Step[], string[]]>([
    ["a poll that says so shows it, and it stays while polls say so", ["rebuilt", "rebuilt"], ["shown", "shown"]],
    ["it stays when the polls stop saying so", ["rebuilt", "notRebuilt"], ["shown", "shown"]],
    ["a disconnect that says so shows it", ["disconnectRebuilt", "rebuilt"], ["shown", "shown"]],
    ["put away, it stays away while the service still says so", ["rebuilt", "putAway", "rebuilt"], ["shown", "putAway", "putAway"]],
    ["a connect puts it away; a late poll that still says so keeps it away", ["rebuilt", "connect", "rebuilt"], ["shown", "putAway", "putAway"]],
    ["once the service stopped saying so, a new rebuild shows it again", ["rebuilt", "putAway", "notRebuilt", "rebuilt"], ["shown", "putAway", "none", "shown"]],
    ["signing out leaves it: it is the machine's, not the account's", ["rebuilt", "signedOut"], ["shown", "shown"]],
    ["nothing to put away when none shows", ["putAway", "connect", "notRebuilt"], ["none", "none", "none"]],
  ])("%s", (_name, steps, notices) => {
    let state = initialConnection();
    const seen = steps.map((step) => (state = apply(state, step)).resolverNotice);
    expect(seen).toEqual(notices);
  });

  it("a poll that changes nothing of it renders nothing", () => {
    const shown = apply(initialConnection(), "rebuilt");
    expect(renderedChange(shown, apply(shown, "rebuilt"), UNRENDERED_CONNECTION)).toBe(false);
  });
});
