// The linter keeps `any` out of the whole page: a reply is typed by the
// reply table or taken as unknown. Linted through the project's own
// configuration, as the build's lint run does.
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const eslint = new ESLint({ cwd: new URL("../..", import.meta.url).pathname });

// Loading the configuration and its plugins takes seconds on a busy machine:
// these cases wait for the linter however long it takes (no time-out).
const UNBOUNDED = 0;

async function anyFindings(code: string, filePath: string): Promise<number> {
  const [result] = await eslint.lintText(code, { filePath });
  return result.messages.filter((m) => m.ruleId === "@typescript-eslint/no-explicit-any").length;
}

describe("no any in the page", () => {
  it.each([
    ["a screen's state", "src/screens/Example.tsx", "const [x] = useState<any>(null);", 1],
    ["a reader's parameter", "src/lib/example.ts", "export const f = (data: any, more: any[]) => [data, more];", 2],
    ["a cast at the bridge", "src/bridge/example.ts", "export const g = (v: unknown) => v as any;", 1],
    ["a hook's callback", "src/app/account/example.ts", "export type Accept = (app: Record<string, any>) => boolean;", 1],
    ["unknown, looked at", "src/lib/example.ts", "export const h = (v: unknown) => (typeof v === 'string' ? v : '');", 0],
  ])("%s", async (_, filePath, code, expected) => {
    expect(await anyFindings(code, filePath)).toBe(expected);
  }, UNBOUNDED);

  it("a comment does not switch the rule off", async () => {
    const code = "// eslint-disable-next-line @typescript-eslint/no-explicit-any\nexport const v: any = 1;\n";
    expect(await anyFindings(code, "src/lib/example.ts")).toBe(1);
  }, UNBOUNDED);
});
