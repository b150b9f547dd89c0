import FLAG_CODES from "./flag-codes.json";

// The flag images the application carries; "gb" shares the "uk" image.
export { FLAG_CODES };

const FLAG_PATHS: Record<string, string> = Object.fromEntries(
  (FLAG_CODES as string[]).map((code) => [code, code === "gb" ? "/node-flags/uk.svg" : `/node-flags/${code}.svg`]),
);

export function flagPath(code: unknown): string | undefined {
  if (typeof code !== "string") return undefined;
  const key = code.trim().toLowerCase();
  return Object.prototype.hasOwnProperty.call(FLAG_PATHS, key) ? FLAG_PATHS[key] : undefined;
}
