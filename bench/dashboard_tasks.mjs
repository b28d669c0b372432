// The dashboard in headless Chromium over a seeded store: how long the index and a room take
// to show, and the page's long tasks (PerformanceObserver "longtask") while it shows the index,
// opens a room, polls the room's Activity and Reviews tabs, then follows a review link of the
// oldest held attempt (to its own room, then from a room that does not hold it to all rooms)
// and polls the all-rooms Reviews. A measurement, not a test.
//
//   node bench/dashboard_tasks.mjs GATEWAY_BINARY DB [ROOM]
// (tests/browser's packages must be installed: npm ci --ignore-scripts there; the sqlite3
// command finds the held attempt). The database is used in place: pass a copy. ROOM defaults
// to project-0.
import { execFileSync } from "node:child_process";
import { startGateway } from "../tests/browser/support/gateway.mjs";
import { closeBrowser, openSession } from "../tests/browser/support/browser.mjs";

const [binary, db, room = "project-0"] = process.argv.slice(2);
if (!binary || !db) {
  console.error("usage: node bench/dashboard_tasks.mjs GATEWAY_BINARY DB [ROOM]");
  process.exit(2);
}
// The oldest attempt still held for review: far older than any room's newest rows.
const held = execFileSync("sqlite3", [db, "SELECT e.attempt_id FROM escrow e JOIN receipts r " +
  "ON r.attempt_id = e.attempt_id GROUP BY e.attempt_id HAVING count(*) = 1 " +
  "ORDER BY e.received_ns LIMIT 1"], { encoding: "utf8" }).trim();
process.env.QUOR_GATEWAY_BINARY = binary;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const gateway = await startGateway({ QUOR_GATEWAY_DB: db });
const s = await openSession(gateway);
try {
  const page = s.page();
  await page.addInitScript(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__tasks.push({ start: e.startTime, ms: e.duration });
    }).observe({ type: "longtask", buffered: true });
  });
  // Each page load has its own clock and its own tasks: they are gathered before the next load.
  const tasks = [];
  let load = -1;
  const gather = async () => {
    if (load >= 0) {
      for (const t of await page.evaluate(() => window.__tasks)) tasks.push({ load, ...t });
    }
  };
  const open = async (url) => {
    await gather();
    ++load;
    await page.goto(url);
  };
  const now = () => page.evaluate(() => performance.now());
  const phases = [];
  // A phase that opens a page counts from the page's start.
  const phase = async (name, body, opens = false) => {
    const from = opens ? 0 : await now();
    const wall = Date.now();
    const shown = await body();
    phases.push({ name, load, from, to: await now(), shown_ms: shown ?? Date.now() - wall });
  };
  const stateRequests = () =>
    s.apiRequests().filter((r) => new URL(r.url).pathname === "/api/state").length;
  const polls = async (n) => {
    const before = stateRequests();
    while (stateRequests() < before + n) await sleep(100);
  };
  const shownAfter = async (url, ...locators) => {
    const wall = Date.now();
    await open(url);
    for (const locator of locators) await locator.waitFor({ timeout: 120000 });
    return Date.now() - wall;
  };

  await phase("index shown", () => shownAfter(gateway.origin + "/", page.locator("#index-view")), true);
  s.markRequests();
  await phase("index, 3 polls", () => polls(3));
  await phase("room click to its overview", async () => {
    const wall = Date.now();
    await page.locator(`#room-cards .room-card a[href="/?project=${room}"]`).click();
    await page.locator("#room-view").waitFor({ state: "visible", timeout: 120000 });
    return Date.now() - wall;
  });
  await phase("Activity tab to its rows", async () => {
    const wall = Date.now();
    await page.getByRole("tab", { name: "Activity" }).click();
    await page.locator("#decisions-body tr").first().waitFor({ timeout: 120000 });
    return Date.now() - wall;
  });
  s.markRequests();
  await phase("Activity, 4 polls", () => polls(4));
  await phase("Reviews tab to its cards", async () => {
    const wall = Date.now();
    await page.getByRole("tab", { name: "Reviews" }).click();
    await page.locator("#review-list .review").first().waitFor({ timeout: 120000 });
    return Date.now() - wall;
  });
  s.markRequests();
  await phase("Reviews, 2 polls", () => polls(2));
  await phase("review link to its card",
              () => shownAfter(`${gateway.origin}/reviews/${held}`, page.locator(".review.target")), true);
  s.markRequests();
  await phase("its room's Reviews, 2 polls", () => polls(2));
  await phase("link from another room to all",
              () => shownAfter(`${gateway.origin}/?tab=reviews&attempt=${held}&project=${room}`,
                               page.locator("#room-title", { hasText: "All rooms" }),
                               page.locator(".review.target")), true);
  s.markRequests();
  await phase("all rooms' Reviews, 2 polls", () => polls(2));
  await gather();

  console.log(`review link: ${held}`);
  console.log("phase                          shown_ms  tasks>50ms  over300ms  longest_ms");
  for (const p of phases) {
    const own = tasks.filter((t) => t.load === p.load && t.start >= p.from && t.start < p.to);
    const longest = own.reduce((m, t) => Math.max(m, t.ms), 0);
    console.log(`${p.name.padEnd(30)} ${String(Math.round(p.shown_ms)).padStart(8)} ` +
                `${String(own.length).padStart(11)} ${String(own.filter((t) => t.ms > 300).length).padStart(10)} ` +
                `${String(Math.round(longest)).padStart(11)}`);
  }
} finally {
  await s.close();
  await closeBrowser();
  await gateway.stop();
}
