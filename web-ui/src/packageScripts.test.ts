// The package's scripts run what exists: every file a script names is in the
// package, and every pattern of files matches at least one.
import { describe, expect, it } from "vitest";
// @ts-expect-error plain JavaScript tool
import { packageFile, packageScripts } from "../tools/package-scripts.mjs";

interface Script {
  script: string;
  command: string;
  files: { named: string; found: string[] }[];
}
const SCRIPTS: Script[] = packageScripts();

describe("package scripts", () => {
  it.each(SCRIPTS.map((s) => [s.script, s] as const))("%s names only files that exist", (_name, script) => {
    expect(script.files.filter((file) => file.found.length === 0).map((file) => file.named)).toEqual([]);
  });

  it("the browser suites are the files CTest runs", () => {
    expect(packageFile("CMakeLists.txt")).toContain("${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.test.mjs");
    const e2e = SCRIPTS.find((s) => s.script === "e2e");
    expect(e2e?.files.map((file) => file.named)).toContain("e2e/*.test.mjs");
  });
});
