// Names and paths with no place to break (a 300-character room name, a 200-character agent
// name, paths of 160 and 330 characters) keep every page inside the window at desktop and phone
// width: nothing scrolls sideways, no card or table grows past its box, and each text can
// still be read whole (wrapped, or cut short with the whole text as the element's title).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startGateway } from "./support/gateway.mjs";
import { DESKTOP, PHONE, closeBrowser, openSession, scrollsSideways } from "./support/browser.mjs";
import { populate } from "./support/fixtures.mjs";

const ROOM_NAME = "R".repeat(300);
const AGENT = "agent-" + "x".repeat(194);
const PATHS = [
  "src/" + "q".repeat(150) + ".py",
  "src/" + "deeply/nested/".repeat(12) + "module_" + "z".repeat(150) + ".py",
];

let gateway;
let views;

before(async () => {
  gateway = await startGateway();
  await populate(gateway);  // rooms with ordinary names beside the long one
  const room = await gateway.must("POST", "/api/projects", { kind: "computer_use", name: ROOM_NAME });
  // Protected, so the hook's writes wait in Reviews with the agent's name.
  await gateway.must("POST", "/api/protect/classes",
                     { classes: ["business_logic"], operator_id: "ops", project_id: room.id });
  for (const path of PATHS) {
    const answer = await gateway.must("POST", "/v1/write-attempts", {
      origin: "claude_hook", actor_id: AGENT, operation: "Write",
      payload: { arguments: { file_path: path, content: "FEE = 0.029\n" }, project_id: room.id },
    });
    assert.equal(answer.disposition, "held_for_review");
  }
  const id = encodeURIComponent(room.id);
  views = [
    { name: "index", path: "/" },
    ...["overview", "lanes", "reviews", "activity", "connect"].map((tab) => ({
      name: `long room ${tab}`, path: `/?project=${id}&tab=${tab}`,
    })),
    { name: "all rooms activity", path: "/?project=all&tab=activity" },
    { name: "all rooms reviews", path: "/?project=all&tab=reviews" },
  ];
});

after(async () => {
  await closeBrowser();
  await gateway?.stop();
});

// Boxes whose content is wider than they are: a card or review that content spills out of, or
// a table that has to be scrolled sideways to read a cell.
function overflowingBoxes(page) {
  return page.evaluate(() => [...document.querySelectorAll(".card, .review, .kpi, .table-wrap, .notice")]
      .filter((box) => box.offsetParent !== null && box.scrollWidth > box.clientWidth + 1)
      .map((box) => `${box.className} (${box.scrollWidth} > ${box.clientWidth})`));
}

for (const [label, viewport] of [["1280x800", DESKTOP], ["390x844", PHONE]]) {
  test(`long names at ${label}: no sideways scroll, nothing out of its box, every text whole`, async () => {
    const s = await openSession(gateway, { viewport });
    try {
      const page = s.page();
      const problems = [];
      for (const view of views) {
        await page.goto(gateway.origin + view.path);
        await page.locator("#loading-view").waitFor({ state: "hidden" });
        if (await scrollsSideways(page)) problems.push(`${view.name}: the page scrolls sideways`);
        for (const box of await overflowingBoxes(page)) problems.push(`${view.name}: ${box}`);
      }
      assert.deepEqual(problems, []);

      // Whole texts: the room's name as the index card's title, as the room's heading and as
      // the title of its (cut short) link in the room list; the agent and the paths in Reviews.
      await page.goto(gateway.origin + "/");
      await page.locator(".room-card h2", { hasText: ROOM_NAME }).waitFor();
      await page.goto(gateway.origin + views.find((v) => v.name === "long room reviews").path);
      await page.locator("#loading-view").waitFor({ state: "hidden" });
      assert.equal(await page.locator("h1", { hasText: ROOM_NAME }).count(), 1);
      assert.equal(await page.locator(`.room-link[title="${ROOM_NAME}"]`).count(), 1);
      const reviews = await page.locator("#panel-reviews").innerText();
      assert.ok(reviews.includes(AGENT), "the agent's whole name is in Reviews");
      for (const path of PATHS) assert.ok(reviews.includes(path), `${path.length}-character path whole`);
      s.assertClean();
    } finally {
      await s.close();
    }
  });
}
