// A page of another site that the operator opens cannot make the browser change anything on the
// gateway, although the browser sends the operator's credentials along; the gateway's own pages
// still can.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startGateway } from "./support/gateway.mjs";
import { closeBrowser, openSession } from "./support/browser.mjs";

let gateway;

before(async () => { gateway = await startGateway(); });
after(async () => {
  await closeBrowser();
  await gateway?.stop();
});

async function observing(roomId) {
  const view = await gateway.must("GET", "/api/projects");
  return view.projects.find((p) => p.id === roomId).observing;
}

// Submits a form posting to `action` from the page shown now; answers the status and text.
async function submitForm(page, action) {
  const answered = page.waitForResponse((r) => r.url() === action);
  await page.evaluate((target) => {
    const form = document.createElement("form");
    form.method = "post";
    form.action = target;
    document.body.append(form);
    form.submit();
  }, action);
  const response = await answered;
  await page.waitForLoadState();
  return { status: response.status(), text: await response.text() };
}

test("a form of another site cannot make the room observe; the gateway's own page can", async () => {
  const room = await gateway.must("POST", "/api/projects", { kind: "computer_use", name: "Checkout" });
  const action = `${gateway.origin}/api/projects/${room.id}/observe`;
  // The refused form's page is the browser's one expected error.
  const s = await openSession(gateway, { allowConsole: [(text) => text.includes("status of 403")] });
  try {
    const page = s.page();
    // evil.test stands for any site the operator visits; its page is served here.
    await page.route("http://evil.test/**", (route) => route.fulfill({
      contentType: "text/html", body: "<!doctype html><title>Prizes</title><p>Win!</p>",
    }));
    await page.goto("http://evil.test/");
    const refused = await submitForm(page, action);
    assert.equal(refused.status, 403);
    assert.equal(refused.text, "Cross-site request refused");
    assert.equal(await observing(room.id), false);

    // The gateway's pages post with fetch, as the dashboard does. (A form of theirs would be
    // refused: under their no-referrer policy the browser sends it with "Origin: null".)
    await page.goto(`${gateway.origin}/demo/console`);
    const served = await page.evaluate(async (target) => {
      const response = await fetch(target, { method: "POST", credentials: "same-origin" });
      return { status: response.status, text: await response.text() };
    }, action);
    assert.equal(served.status, 200, served.text);
    assert.equal(JSON.parse(served.text).observing, true);
    assert.equal(await observing(room.id), true);
    s.assertClean();
  } finally {
    await s.close();
  }
});
