// Browser test harness: serves the built page on loopback, opens it in
// Debian's Chromium with a scripted stand-in for the native invoke channel
// (installed before the page's own script runs) and Playwright's fake clock.
//
// Every wait is bounded and named: the browser, its contexts and pages come
// wrapped so each call that returns a promise fails after WAIT_LIMIT_MS with
// the call's name ("page.clock.runFor(31000)") instead of hanging until the
// file's time limit. Waits of a test's own (a promise of its making) go
// through `bounded(name, promise)`.
import { createServer } from "node:http";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.QV_WEB_UI_DIST ?? join(here, "..", "dist");
export const ARTIFACTS = process.env.QV_ARTIFACTS ?? join(here, "..", "..", "build", "web-ui-artifacts");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".ttf": "font/ttf", ".md": "text/markdown" };

// Far above any wait's usual length on a loaded machine, and far below the
// file's limit, so a hang names itself while the other tests still run.
export const WAIT_LIMIT_MS = 60_000;

export async function bounded(name, work, ms = WAIT_LIMIT_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`wait never ended: ${name} (bound ${ms / 1000} s)`)), ms);
  });
  try {
    return await Promise.race([work, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// Playwright objects whose promise-returning calls get bounded: the browser,
// contexts, pages, frames and element handles (by their protocol type), the
// locators made from them, and a page's clock, keyboard and mouse.
const LOCATOR_MAKERS = /^(locator|getBy[A-Z]\w*|first|last|nth|filter|and|or|frameLocator|contentFrame)$/;
const WATCHED_PARTS = new Set(["clock", "keyboard", "mouse"]);

function describe(args) {
  const first = args[0];
  let text = typeof first === "function" ? String(first) : JSON.stringify(first) ?? "";
  text = text.replace(/\s+/g, " ");
  return text.length > 80 ? `${text.slice(0, 77)}...` : text;
}

// A context, page or frame is named by what it is ("context.close()"); a
// locator by the call that made it ("page.locator(\"#id\").click()").
const SHORT_NAMES = { Browser: "browser", BrowserContext: "context", Page: "page", Frame: "frame", ElementHandle: "element" };
const WATCHED_TYPES = new Set(Object.keys(SHORT_NAMES));

function watchedResult(value, name, madeBy) {
  if (value && typeof value === "object") {
    if (WATCHED_TYPES.has(value._type)) return watched(value, SHORT_NAMES[value._type]);
    if (LOCATOR_MAKERS.test(madeBy)) return watched(value, name);
  }
  return value;
}

export function watched(target, label) {
  return new Proxy(target, {
    get(object, prop) {
      const value = Reflect.get(object, prop, object);
      if (typeof prop !== "string" || prop.startsWith("_")) return value;
      if (WATCHED_PARTS.has(prop) && value && typeof value === "object") return watched(value, `${label}.${prop}`);
      if (typeof value !== "function") return value;
      return (...args) => {
        const name = `${label}.${prop}(${describe(args)})`;
        const out = value.apply(object, args);
        if (out && typeof out.then === "function") {
          return bounded(name, out).then((result) => watchedResult(result, name, prop));
        }
        return watchedResult(out, name, prop);
      };
    },
  });
}

export async function startServer() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(DIST, path === "/" ? "index.html" : path);
    try {
      if (!file.startsWith(DIST) || !statSync(file).isFile()) throw new Error("missing");
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

export async function launch() {
  const browser = await bounded("chromium.launch", chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Containers often give /dev/shm only 64 MiB; Chromium's renderers crash there.
      "--disable-dev-shm-usage",
    ],
  }));
  return watched(browser, "browser");
}

// The server and browser one test file shares: up before its first test,
// closed after its last. `open` is openPage on them.
export function useBrowser() {
  const shared = {
    browser: undefined,
    origin: undefined,
    open: (script, opts) => openPage(shared.browser, shared.origin, script, opts),
  };
  let server;
  before(async () => {
    ({ server, origin: shared.origin } = await bounded("page server start", startServer()));
    shared.browser = await launch();
  });
  after(async () => {
    await shared.browser?.close();
    await bounded("page server close", new Promise((resolve) => {
      if (!server) return resolve();
      server.closeAllConnections();
      server.close(resolve);
    }));
  });
  return shared;
}

// Runs in the page before anything else. Answers come from per-command
// queues (the last entry repeats); an answer is {reply}, {reject} or {hold}.
function standIn(script) {
  const calls = [];
  const queues = {};
  const held = {};
  for (const [cmd, list] of Object.entries(script.answers ?? {})) queues[cmd] = [...list];
  for (const [key, value] of Object.entries(script.local ?? {})) localStorage.setItem(key, value);
  for (const [key, value] of Object.entries(script.session ?? {})) sessionStorage.setItem(key, value);
  // What the desktop shell states before the page's script runs.
  if (script.desktop) Object.defineProperty(window, "quorvelinDesktop", { configurable: true, value: Object.freeze(script.desktop) });
  if (script.brokenStorage) {
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() {
        throw new Error("storage denied");
      },
    });
  }
  // React reports each commit of a render to a development tools hook when
  // one is present: a counting stand-in shows how often the page rendered.
  let commits = 0;
  if (script.countCommits) {
    window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
      isDisabled: false,
      supportsFiber: true,
      renderers: new Map(),
      inject: () => 1,
      onCommitFiberRoot: () => void commits++,
      onCommitFiberUnmount: () => undefined,
      onPostCommitFiberRoot: () => undefined,
      checkDCE: () => undefined,
    };
  }
  // Animation frames the page asks for (framer-motion keeps the function it
  // finds at load, so it is counted only when wrapped before the page runs).
  let frames = 0;
  const frameCallers = {};
  if (script.countFrames) {
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      frames++;
      const caller = (new Error().stack ?? "").split("\n").slice(2, 7).join(" | ");
      frameCallers[caller] = (frameCallers[caller] ?? 0) + 1;
      return request(callback);
    };
  }
  const fallback = { ok: true, message: "", data: {} };
  // What the page told the shell about its language, in order.
  const languages = [];
  window.__qv = {
    calls,
    languages: () => [...languages],
    commits: () => commits,
    frames: () => frames,
    frameCallers: () => ({ ...frameCallers }),
    held,
    script(cmd, list) {
      queues[cmd] = [...list];
    },
    release(name, answer) {
      const h = held[name];
      delete held[name];
      if (!h) return false;
      if (answer && "reject" in answer) h.reject(answer.reject);
      else h.resolve(answer?.reply ?? fallback);
      return true;
    },
  };
  window.webkit = {
    messageHandlers: {
      quorvelinLanguage: {
        postMessage(code) {
          languages.push(code);
        },
      },
      quorvelin: {
        postMessage(message) {
          calls.push({ cmd: message.cmd, args: message.args, at: Date.now() });
          const queue = queues[message.cmd];
          const answer = queue && queue.length ? (queue.length > 1 ? queue.shift() : queue[0]) : { reply: fallback };
          if (answer.hold) {
            return new Promise((resolve, reject) => {
              held[answer.hold] = { resolve, reject };
            });
          }
          if ("reject" in answer) return Promise.reject(answer.reject);
          return Promise.resolve(JSON.parse(JSON.stringify(answer.reply ?? fallback)));
        },
      },
    },
  };
}

// `scale` draws each CSS pixel as scale × scale device pixels (the layout stays).
// `realClock` leaves the page its own clock (no fake one, and events keep the
// time stamps they were given, see pressesAt): for a page that is busy for
// real while presses arrive; `time` and settle() do not apply then.
export async function openPage(
  browser,
  origin,
  script = {},
  { time = "2026-06-15T10:00:00Z", locale = "zh-CN", scale = 1, realClock = false } = {},
) {
  const context = await browser.newContext({ viewport: { width: 420, height: 792 }, locale, deviceScaleFactor: scale });
  const page = await context.newPage();
  page.on("pageerror", (err) => console.error("page error:", err.message));
  // The fake clock stands still; tests move it with page.clock.runFor.
  // Installed, it runs until paused, and pausing cannot go back in time: it
  // starts well before `time`, so a loaded machine's slow step in between
  // never passes it (no page timer exists yet to fire on the way). It also
  // stamps each event with its own time when the page first reads it.
  if (!realClock) {
    await page.clock.install({ time: new Date(Date.parse(time) - 10 * 60 * 1000) });
    await page.clock.pauseAt(new Date(time));
  }
  await page.addInitScript(standIn, script);
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector("#root > *");
  return { page, context };
}

// Presses the left button at `point` as the desktop makes and stamps each
// press: `presses` lists, for each, when it was made (ms after the first) and
// the desktop's count of it in its multiple click. The events carry these
// time stamps however late a busy page gets to them (on a page with its real
// clock); each press is handled before the next is sent.
export async function pressesAt(page, [x, y], presses) {
  const cdp = await page.context().newCDPSession(page);
  const start = Date.now() / 1000;
  try {
    for (const { at, count } of presses) {
      const timestamp = start + at / 1000;
      const common = { x, y, button: "left", buttons: 1, clickCount: count };
      await bounded(`press at ${at} ms`, cdp.send("Input.dispatchMouseEvent", { type: "mousePressed", timestamp, ...common }));
      await bounded(`release at ${at} ms`, cdp.send("Input.dispatchMouseEvent", { type: "mouseReleased", timestamp: timestamp + 0.02, ...common, buttons: 0 }));
    }
  } finally {
    await cdp.detach();
  }
}

export const calls = (page, cmd) =>
  page.evaluate((c) => window.__qv.calls.filter((x) => !c || x.cmd === c).map((x) => ({ cmd: x.cmd, args: x.args })), cmd);

// Lets queued promise work run after the fake clock moved.
// The fake clock stands still, so this yields through a message channel
// (not faked) a few times: answers resolve and React renders.
export async function settle(page, ms = 0) {
  await page.clock.runFor(ms);
  await page.evaluate(async () => {
    for (let i = 0; i < 5; i++) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(undefined);
        channel.port2.postMessage(0);
      });
    }
  });
}

// Waits until every animation that ends has ended: fades and slides run on
// the compositor's clock, not on the page's fake one, so on a busy machine a
// view or a toast may still be on its way in after the fake clock moved.
// Endless ones (the connect button's pulse, a spinner) are left running.
// The motion library's own (script-made) animations count as ended only
// once gone: their finish handler writes the final style into the element
// and then cancels them, in a task of its own after they reach their end.
export async function animationsSettled(page) {
  await page.waitForFunction(
    () =>
      document.getAnimations().every((animation) => {
        if (animation.effect?.getComputedTiming().endTime === Infinity) return true;
        if (!(animation instanceof CSSAnimation || animation instanceof CSSTransition)) return false;
        return animation.playState !== "running" && animation.playState !== "pending";
      }),
    undefined,
    { timeout: 10_000 },
  );
}

// A screenshot once the views and the toast meant to be read have faded in.
export async function shotWhenShown(page, name) {
  await settle(page, 300);
  await animationsSettled(page);
  return shot(page, name);
}

export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// A signed-in account payload with sensible defaults.
export function account(over = {}) {
  const GiB = 1024 ** 3;
  return {
    user: {
      email: "mei@example.com",
      name: "mei",
      identId: "u1234",
      planId: "plus",
      planName: "Plus",
      expiresAt: "2026-12-31",
      usage: { usage: { total: 12 * GiB, tx: 2 * GiB, rx: 10 * GiB }, limit: { bytes: 100 * GiB }, reset: { daysRemaining: 15 } },
      ...(over.user ?? {}),
    },
    access: { enabled: true, hasPlan: true, ...(over.access ?? {}) },
    connection: {
      lines: [
        { id: "jp-1", name: "东京 1", countryCode: "jp", status: "ok", pingMs: 40 },
        { id: "sg-1", name: "新加坡 1", countryCode: "SG", status: "ok", pingMs: 60 },
      ],
      recommendedLineId: "jp-1",
      aiEgress: { enabled: true, preferCountry: "", availableCountries: ["US", "JP"] },
      ...(over.connection ?? {}),
    },
    commerce: over.commerce ?? {},
  };
}
