// Compiled by the build's type check, never run: each marked call must stay a
// type error, so the command table keeps catching these mistakes.
import { invoke } from "./invoke";

export function misuses() {
  // @ts-expect-error a command the back end does not answer
  void invoke("toggle_vpnn");
  // @ts-expect-error a flag sent as text
  void invoke("toggle_vpn", { connected: "yes" });
  // @ts-expect-error a key the command does not take
  void invoke("toggle_vpn", { connected: true, line: "x" });
  // @ts-expect-error a required argument left out
  void invoke("remove_device");
  // @ts-expect-error a required key left out
  void invoke("remove_device", {});
  // @ts-expect-error arguments for a command that takes none
  void invoke("ready", { x: 1 });
  // @ts-expect-error a number for a flag
  void invoke("set_auto_update_rules", { enabled: 1 });
  // @ts-expect-error a misspelled field of a record
  void invoke("login", { payload: { email: "a", cod: "1" } });
}
