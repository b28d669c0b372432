// Every page and tab, filled with realistic content: no serious or critical accessibility
// violation, no sideways scroll at phone width, and screenshots kept as test artefacts.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startGateway } from "./support/gateway.mjs";
import { DESKTOP, PHONE, axeViolations, openSession, scrollsSideways } from "./support/browser.mjs";
import { populate } from "./support/fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.QUOR_BROWSER_ARTIFACTS || path.join(here, "artifacts");

let gateway;
let views;

before(async () => {
  gateway = await startGateway();
  const rooms = await populate(gateway);
  const room = encodeURIComponent(rooms.payments.id);
  views = [
    { name: "index", path: "/", ready: "#index-view" },
    ...["overview", "lanes", "reviews", "activity", "connect"].map((tab) => ({
      name: `room-${tab}`, path: `/?project=${room}&tab=${tab}`, ready: `#panel-${tab}`,
    })),
    { name: "all-rooms-activity", path: "/?project=all&tab=activity", ready: "#panel-activity" },
    { name: "stage", path: `/demo/stage?project=${room}`, ready: "#mode-text:has-text('mode')" },
    { name: "console", path: "/demo/console", ready: "h1" },
  ];
});

after(async () => { await gateway?.stop(); });

async function show(page, view) {
  await page.goto(gateway.origin + view.path);
  await page.locator(view.ready).first().waitFor();
  if (view.path.startsWith("/?")) await page.locator("#loading-view").waitFor({ state: "hidden" });
}

test("no serious or critical accessibility violation on any page, tab or dialog", async () => {
  const s = await openSession(gateway, { bypassCSP: true });
  try {
    const page = s.page();
    const found = [];
    for (const view of views) {
      await show(page, view);
      for (const v of await axeViolations(page)) found.push(`${view.name}: ${v}`);
    }
    await show(page, views[0]);
    await page.locator("#sidebar").getByRole("button", { name: "New room" }).click();
    await page.locator("#new-room-dialog").waitFor();
    for (const v of await axeViolations(page)) found.push(`new room dialog: ${v}`);
    assert.deepEqual(found, []);
    s.assertClean();
  } finally {
    await s.close();
  }
});

for (const [label, viewport] of [["1280x800", DESKTOP], ["390x844", PHONE]]) {
  test(`screenshots at ${label}, with no sideways scroll`, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    const s = await openSession(gateway, { viewport });
    try {
      const page = s.page();
      const sideways = [];
      for (const view of views) {
        await show(page, view);
        if (await scrollsSideways(page)) sideways.push(view.name);
        await page.screenshot({ path: path.join(ARTIFACTS, `${view.name}-${label}.png`), fullPage: true });
      }
      assert.deepEqual(sideways, []);
      s.assertClean();
    } finally {
      await s.close();
    }
  });
}
