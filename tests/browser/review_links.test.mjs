// Review links over a seeded history (bench/state_seed, a few thousand attempts): a link finds
// its attempt however old it is and whichever room its address names, or says that no attempt
// has its id, and every view the page asks for on the way is narrowed: a limit on its lists, or
// the one attempt. Never the whole view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startSeededGateway } from "./support/gateway.mjs";
import { closeBrowser, openSession, until } from "./support/browser.mjs";

// Enough that the oldest held attempt is not among the newest 200 held rows of all rooms.
const kAttempts = 3000;
// Of the seed: its first attempt, allowed in project-0; its oldest held attempt still waiting
// for a review, in project-1.
const kOldDecided = "attempt-bench-0";
const kOldHeld = "attempt-bench-34";

let gateway;

before(async () => {
  gateway = await startSeededGateway(kAttempts, "quor-links-");
});

after(async () => {
  await closeBrowser();
  await gateway?.stop();
});

// The views the page asked for: each narrowed by a limit or by one attempt.
function assertNarrowed(s) {
  const views = s.apiRequests().map((r) => new URL(r.url)).filter((u) => u.pathname === "/api/state");
  assert.ok(views.length > 0, "the page asked for a view");
  for (const url of views) {
    assert.ok(url.searchParams.has("limit") || url.searchParams.has("attempt"),
              `a whole view was asked for: ${url.search}`);
  }
  return views;
}

test("a review link finds an old attempt of another room, or says the id is unknown, asking only for narrowed views", async () => {
  // The seed is as this test takes it: the held attempt is older than the newest 200 held rows.
  const every = await gateway.must("GET", "/api/state?range=all&project=all&limit=200");
  assert.ok(every.totals.pending > 200, JSON.stringify(every.totals));
  assert.ok(!every.pending.some((p) => p.attempt_id === kOldHeld));
  assert.ok(!every.decisions.some((d) => d.attempt_id === kOldDecided));
  const held = await gateway.must("GET", `/api/state?range=all&project=all&attempt=${kOldHeld}`);
  assert.equal(held.pending.length, 1);
  assert.equal(held.pending[0].receipt.review, null);

  const s = await openSession(gateway);
  try {
    const page = s.page();
    await page.goto(`${gateway.origin}/reviews/${kOldHeld}`);
    // Its own room, among whose newest rows it is.
    assert.equal(new URL(page.url()).searchParams.get("project"), "project-1");
    let card = page.locator(".review.target", { hasText: kOldHeld });
    await card.waitFor();
    assert.equal(await page.locator("#tab-reviews").getAttribute("aria-selected"), "true");
    assertNarrowed(s);

    // A room that does not hold it: the page finds it among all rooms and shows it there.
    s.markRequests();
    await page.goto(`${gateway.origin}/?tab=reviews&attempt=${kOldHeld}&project=project-7`);
    card = page.locator(".review.target", { hasText: kOldHeld });
    await card.waitFor();
    await page.locator("#room-title", { hasText: "All rooms" }).waitFor();
    assert.equal(new URL(page.url()).searchParams.get("project"), "all");
    await page.locator("#reviews-attempt-note", { hasText: `review link of attempt ${kOldHeld}` }).waitFor();
    const asked = assertNarrowed(s).filter((u) => u.searchParams.get("attempt") === kOldHeld);
    assert.deepEqual(asked.slice(0, 2).map((u) => u.searchParams.get("project")), ["project-7", "all"]);

    // A decided attempt: its note in Activity, with its receipts, and its row marked.
    s.markRequests();
    await page.goto(`${gateway.origin}/?tab=reviews&attempt=${kOldDecided}&project=project-3`);
    const note = page.locator("#activity-attempt-note");
    await note.locator("tr", { hasText: "Decision signed: allowed" }).waitFor();
    assert.match(await note.textContent(), /is no longer waiting for review\. It was decided without waiting/);
    assert.equal(await page.locator("#tab-activity").getAttribute("aria-selected"), "true");
    await page.locator("#decisions-body tr.target").waitFor();
    assertNarrowed(s);

    // An id no attempt has: asked for in its room and among all rooms, then said so.
    s.markRequests();
    await page.goto(`${gateway.origin}/?tab=reviews&attempt=attempt-never-stored&project=project-2`);
    await page.locator("#reviews-attempt-note", { hasText: "attempt-never-stored is unknown" }).waitFor();
    // A refresh later it is not asked for again.
    const refreshes = () => s.apiRequests().filter((r) => new URL(r.url).searchParams.has("limit")).length;
    const before = refreshes();
    await until(() => refreshes() >= before + 1, "a refresh", 20000);
    const lookups = assertNarrowed(s).filter((u) => u.searchParams.get("attempt") === "attempt-never-stored");
    assert.deepEqual(lookups.map((u) => u.searchParams.get("project")), ["project-2", "all"]);
    s.assertClean();
  } finally {
    await s.close();
  }
});
