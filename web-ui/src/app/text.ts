// Reading loosely typed answers.
export const text = (v: unknown): string => (typeof v === "string" ? v : "");
export const errorText = (err: unknown): string =>
  typeof err === "string" ? err : err instanceof Error ? err.message : "";
export { listOf, objectOf } from "../bridge/replies";
