// Bundle sizes (raw and Brotli with a 22-bit window, as the shell stores
// them) against the reference served sizes, and time to first paint of the
// built page in headless Chromium. Prints figures; asserts nothing.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { DIST, launch, startServer } from "../e2e/harness.mjs";

const REFERENCE = { script: 674_525, style: 56_575 };
const brotli = (buf) =>
  brotliCompressSync(buf, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 } }).length;

const assets = readdirSync(join(DIST, "assets"));
const rows = [
  ["script", assets.find((f) => f.endsWith(".js"))],
  ["style", assets.find((f) => f.endsWith(".css"))],
].map(([kind, file]) => {
  const raw = readFileSync(join(DIST, "assets", file));
  return { kind, file, raw: raw.length, brotli: brotli(raw), reference: REFERENCE[kind] };
});
console.log("kind    raw bytes  brotli bytes  reference served  raw/reference");
for (const r of rows) {
  console.log(`${r.kind.padEnd(7)} ${String(r.raw).padStart(9)}  ${String(r.brotli).padStart(12)}  ${String(r.reference).padStart(16)}  ${(r.raw / r.reference).toFixed(2)}`);
}

const runs = Number(process.env.QV_BENCH_RUNS ?? 7);
const { server, origin } = await startServer();
const browser = await launch();
const paints = [];
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 420, height: 792 } });
    const page = await context.newPage();
    await page.addInitScript(() => {
      window.webkit = { messageHandlers: { quorvelin: { postMessage: () => Promise.resolve({ ok: true, data: {} }) } } };
    });
    await page.goto(`${origin}/index.html`);
    await page.waitForSelector("#vpn-toggle-btn");
    const fcp = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1);
    paints.push(fcp);
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}
paints.sort((a, b) => a - b);
console.log(`first contentful paint over ${runs} loads (ms): median ${paints[Math.floor(runs / 2)].toFixed(0)}, min ${paints[0].toFixed(0)}, max ${paints[runs - 1].toFixed(0)}`);
