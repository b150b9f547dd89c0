// Reading loosely typed answers.
export const text = (v: unknown): string => (typeof v === "string" ? v : "");
export const errorText = (err: unknown): string =>
  typeof err === "string" ? err : err instanceof Error ? err.message : "";
export const objectOf = (v: unknown): Record<string, any> => (v && typeof v === "object" ? (v as Record<string, any>) : {});
