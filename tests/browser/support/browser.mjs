// Headless Chromium (Debian's build) driven by playwright-core. Every session is a fresh
// profile that may talk to the gateway's origin only: any other request is aborted and fails
// the test, and so does any console error, page error or unexpected dialog.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { USER, PASSWORD } from "./gateway.mjs";

export const CHROMIUM = process.env.QUOR_CHROMIUM || "/usr/bin/chromium";
const ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

const require = createRequire(import.meta.url);
let axeSource = null;
export function axeScript() {
  if (axeSource === null) axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  return axeSource;
}

export class Session {
  constructor(context, dir, gateway, allow) {
    this.context = context;
    this.dir = dir;
    this.gateway = gateway;
    this.allow = allow;        // predicates over console texts that a test expects
    this.problems = [];        // console errors, page errors, unexpected dialogs
    this.outside = [];         // requests to any other origin (aborted)
    this.requests = [];        // every request that reached the gateway, after load
    this.dialogs = [];         // answers for the next window.alert/confirm/prompt, in order
    this.seenDialogs = [];
  }

  page() { return this.context.pages()[0]; }

  // Queue answers for the dialogs the page will open: { type, accept, text }.
  expectDialogs(...answers) { this.dialogs.push(...answers); }

  // Requests made from now on (page load requests excluded by calling this after load).
  markRequests() { this.requests.length = 0; }

  apiRequests() {
    return this.requests.filter((r) => new URL(r.url).pathname.startsWith("/api/"));
  }

  assertClean() {
    assert.deepEqual(this.outside, [], "requests left the gateway's origin");
    assert.deepEqual(this.problems, [], "console errors, page errors or unexpected dialogs");
    assert.deepEqual(this.dialogs, [], "expected dialogs that never opened");
  }

  async close() {
    await this.context.close();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

function attach(session, page) {
  page.on("dialog", async (dialog) => {
    const seen = { type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() };
    session.seenDialogs.push(seen);
    const next = session.dialogs[0];
    if (!next || next.type !== dialog.type()) {
      session.problems.push(`unexpected ${dialog.type()}: ${dialog.message()}`);
      await dialog.dismiss();
      return;
    }
    session.dialogs.shift();
    if (next.accept === false) await dialog.dismiss();
    else await dialog.accept(next.text);
  });
}

// Opens a fresh browser profile with the gateway's Basic credentials.
export async function openSession(gateway, options = {}) {
  const { viewport = DESKTOP, bypassCSP = false, allowConsole = [] } = options;
  const dir = mkdtempSync(path.join(os.tmpdir(), "quor-chromium-"));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport,
    bypassCSP,
    acceptDownloads: true,
    serviceWorkers: "block",
    httpCredentials: { username: USER, password: PASSWORD, origin: gateway.origin, send: "always" },
  });
  const session = new Session(context, dir, gateway, allowConsole);
  await context.route("**/*", async (route) => {
    const url = route.request().url();
    if (new URL(url).origin === gateway.origin) return route.continue();
    session.outside.push(url);
    return route.abort("blockedbyclient");
  });
  context.on("request", (request) => {
    if (new URL(request.url()).origin !== gateway.origin) return;
    session.requests.push({ method: request.method(), url: request.url(), body: request.postData(),
                            contentType: request.headers()["content-type"] || null });
  });
  context.on("console", (message) => {
    if (message.type() !== "error") return;
    const text = message.text();
    if (session.allow.some((allowed) => allowed(text))) return;
    session.problems.push(`console: ${text}`);
  });
  context.on("weberror", (error) => session.problems.push(`page error: ${error.error().message}`));
  context.on("page", (page) => attach(session, page));
  for (const page of context.pages()) attach(session, page);
  if (context.pages().length === 0) await context.newPage();
  return session;
}

// Serious and critical axe-core violations of the page as it stands (needs bypassCSP).
export async function axeViolations(page) {
  await page.addScriptTag({ content: axeScript() });
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return results.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// True when the page can be scrolled sideways.
export function scrollsSideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
}

// Waits (polling, bounded) until `check` holds; for state kept outside the page.
export async function until(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Puts the page's clock under the test's control before it loads: timers fire only when the
// test runs the clock (runFor), never with the wall clock.
export async function freezeClock(page) {
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
}
