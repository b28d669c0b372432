// The dashboard in headless Chromium over a seeded store: how long the index and a room take
// to show, and the page's long tasks (PerformanceObserver "longtask") while it shows the index,
// opens a room, and polls the room's Activity and Reviews tabs. A measurement, not a test.
//
//   node bench/dashboard_tasks.mjs GATEWAY_BINARY DB [ROOM]
// (tests/browser's packages must be installed: npm ci --ignore-scripts there). The database is
// used in place: pass a copy. ROOM defaults to project-0.
import { startGateway } from "../tests/browser/support/gateway.mjs";
import { closeBrowser, openSession } from "../tests/browser/support/browser.mjs";

const [binary, db, room = "project-0"] = process.argv.slice(2);
if (!binary || !db) {
  console.error("usage: node bench/dashboard_tasks.mjs GATEWAY_BINARY DB [ROOM]");
  process.exit(2);
}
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
  const now = () => page.evaluate(() => performance.now());
  const phases = [];
  const phase = async (name, body) => {
    const from = await now();
    const wall = Date.now();
    const shown = await body();
    phases.push({ name, from, to: await now(), shown_ms: shown ?? Date.now() - wall });
  };
  const polls = async (n) => {
    const before = s.apiRequests().length;
    while (s.apiRequests().filter((r) => new URL(r.url).pathname === "/api/state").length <
           before + n) {
      await sleep(100);
    }
  };

  await page.goto(gateway.origin + "/");
  await phase("index shown", async () => {
    const wall = Date.now();
    await page.locator("#index-view").waitFor({ state: "visible", timeout: 120000 });
    return Date.now() - wall;
  });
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

  const tasks = await page.evaluate(() => window.__tasks);
  console.log("phase                          shown_ms  tasks>50ms  over300ms  longest_ms");
  for (const p of phases) {
    const own = tasks.filter((t) => t.start >= p.from && t.start < p.to);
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
