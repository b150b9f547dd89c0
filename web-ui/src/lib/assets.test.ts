import { describe, expect, it } from "vitest";
// @ts-expect-error plain JavaScript build step
import { contentSecurityPolicy, flagFiles } from "../../tools/assets-plugin.mjs";
import FLAG_CODES from "./flag-codes.json";

describe("build step", () => {
  it("carries every listed flag, uk with the gb image, and the licence", () => {
    const files: Map<string, Uint8Array & { equals(other: Uint8Array): boolean }> = flagFiles();
    expect(files.size).toBe(FLAG_CODES.length + 1);
    for (const code of FLAG_CODES) expect(files.has(`node-flags/${code}.svg`)).toBe(true);
    expect(files.get("node-flags/uk.svg")!.equals(files.get("node-flags/gb.svg")!)).toBe(true);
    expect(files.has("node-flags/LICENSE.md")).toBe(true);
  });

  it("the policy allows the inline skin script by hash and images only from the website origin", () => {
    const policy: string = contentSecurityPolicy("<body><script>a()</script></body>", "https://site.example");
    expect(policy).toContain("script-src 'self' 'sha256-");
    expect(policy).not.toContain("unsafe-inline' ;");
    expect(policy).toMatch(/img-src 'self' data: https:\/\/site\.example;/);
    expect(policy).not.toMatch(/script-src[^;]*unsafe-inline/);
  });
});
