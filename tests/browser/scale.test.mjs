// The dashboard over a store of tens of thousands of attempts (seeded by bench/state_seed as
// the gateway would write them): it asks for the narrowed view, shows the index with the whole
// range's figures, its polls stay small, a click answers and a rejection refreshes only the
// narrowed view. The bounds are twice the performance targets, so that a loaded machine does
// not fail them; bench/state_view.sh measures the targets themselves.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startSeededGateway } from "./support/gateway.mjs";
import { closeBrowser, openSession, until } from "./support/browser.mjs";

const kAttempts = 20000;
const kShowsWithinMs = 6000;   // the index shows its rooms and figures (target 3 s)
const kClickWithinMs = 2000;   // a click is answered (target 1 s)
const kPollBytes = 2 * 1024 * 1024;
const kLongTaskMs = 600;       // no task blocks the page longer (target 300 ms)

let gateway;

before(async () => {
  gateway = await startSeededGateway(kAttempts, "quor-scale-");
});

after(async () => {
  await closeBrowser();
  await gateway?.stop();
});

const figure = (n) => Number(n).toLocaleString("en-US");

test("over tens of thousands of attempts the index shows within the bound, polls stay small, clicks answer", async (t) => {
  // What the page must show: the whole range's figures, from the narrowed view the page asks
  // for, which the gateway's own tests prove equal to the whole view's.
  const view = await gateway.must("GET", "/api/state?range=all&project=all&limit=200");
  assert.equal(view.kpis.observed, kAttempts);
  const forReview = view.totals.pending - view.totals.pending_for_github;
  assert.ok(view.totals.pending_for_github > 0 && forReview > 0, JSON.stringify(view.totals));

  const s = await openSession(gateway);
  try {
    const page = s.page();
    await page.addInitScript(() => {
      window.__longest = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
      }).observe({ type: "longtask", buffered: true });
    });
    const polls = [];
    page.on("response", async (response) => {
      const url = new URL(response.url());
      if (url.pathname !== "/api/state") return;
      const body = await response.body().catch(() => Buffer.alloc(0));
      polls.push({ search: url.search, bytes: body.length });
    });

    const began = Date.now();
    await page.goto(gateway.origin + "/");
    const kpis = page.locator("#index-kpis");
    await kpis.locator(".kpi", { hasText: "Observed" }).locator(".value", { hasText: figure(kAttempts) })
        .waitFor({ timeout: kShowsWithinMs });
    await page.locator("#room-cards .room-card").nth(view.projects.length - 1).waitFor({ timeout: kShowsWithinMs });
    const shown = Date.now() - began;
    assert.ok(shown <= kShowsWithinMs, `the index showed after ${shown} ms`);

    // Waiting for a review and waiting for GitHub, counted apart.
    assert.equal(await page.locator("#index-pending-count").textContent(),
                 forReview === 1 ? "1 change" : `${figure(forReview)} changes`);
    assert.match(await page.locator("#index-github-waiting").textContent(),
                 new RegExp(`^${figure(view.totals.pending_for_github).replace(",", "\\,")} approved write`));

    // Two more polls on the page's own 4-second pace.
    await until(() => polls.length >= 3, "two more polls", 20000);
    for (const poll of polls) {
      assert.match(poll.search, /[?&]limit=\d+/, "every poll asks for the narrowed view");
      assert.ok(poll.bytes > 0 && poll.bytes <= kPollBytes, `a poll of ${poll.bytes} bytes`);
    }

    // A click on a room answers with the room's own view.
    const room = view.projects[0];
    const clicked = Date.now();
    await page.locator("#room-cards .room-card", { hasText: room.name }).getByRole("link").first().click();
    await page.locator("#room-view").waitFor({ state: "visible", timeout: kClickWithinMs * 5 });
    await page.locator("#room-title", { hasText: room.name }).waitFor({ timeout: kClickWithinMs * 5 });
    const answered = Date.now() - clicked;
    assert.ok(answered <= kClickWithinMs, `the room showed ${answered} ms after the click`);

    // A rejection from the Reviews tab: one POST, then the narrowed view only.
    await page.getByRole("tab", { name: "Reviews" }).click();
    const card = page.locator(".review", { has: page.getByRole("button", { name: "Reject" }) }).first();
    await card.waitFor();
    s.expectDialogs({ type: "prompt", text: "scale@acme.example" });
    s.markRequests();
    const rejected = Date.now();
    await card.getByRole("button", { name: "Reject" }).click();
    await page.locator(".toast", { hasText: "Rejected." }).waitFor({ timeout: kClickWithinMs * 5 });
    const toasted = Date.now() - rejected;
    assert.ok(toasted <= kClickWithinMs, `the rejection was answered after ${toasted} ms`);
    await until(() => s.apiRequests().some((r) => new URL(r.url).pathname === "/api/state"), "the refresh");
    for (const r of s.apiRequests()) {
      const url = new URL(r.url);
      if (url.pathname === "/api/state") assert.ok(url.searchParams.has("limit"), r.url);
    }

    const longest = await page.evaluate(() => window.__longest);
    t.diagnostic(`index shown after ${shown} ms; polls of ${polls.map((p) => p.bytes).join(", ")} bytes; ` +
                 `room ${answered} ms after its click; rejection answered after ${toasted} ms; longest task ${longest} ms`);
    assert.ok(longest <= kLongTaskMs, `a task blocked the page for ${longest} ms`);
    s.assertClean();
  } finally {
    await s.close();
  }
});
