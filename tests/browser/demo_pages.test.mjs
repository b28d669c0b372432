// The two demonstration pages: the presenter stage and the business console.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startGateway } from "./support/gateway.mjs";
import { closeBrowser, freezeClock, openSession } from "./support/browser.mjs";

let gateway;

before(async () => { gateway = await startGateway(); });
after(async () => {
  await closeBrowser();
  await gateway?.stop();
});

async function session(options, body) {
  const s = await openSession(gateway, options);
  try {
    await body(s, s.page());
    s.assertClean();
  } finally {
    await s.close();
  }
}

test("the stage frames only same-origin applications, and the dashboard at the project's activity", async () => {
  const cases = [
    { app: null, frame: "/demo/console" },
    { app: "/demo/console?step=2#queue", frame: "/demo/console?step=2#queue" },
    { app: "javascript:alert(document.domain)", frame: "/demo/console" },
    { app: "JaVaScRiPt:alert(1)", frame: "/demo/console" },
    { app: "data:text/html,<script>alert(1)</script>", frame: "/demo/console" },
    { app: "http://attacker.example/phish", frame: "/demo/console" },
    { app: "//attacker.example/phish", frame: "/demo/console" },
    { app: "https://127.0.0.1:1/", frame: "/demo/console" },
    // Same-origin addresses whose path would name another host once the frame resolves it.
    { app: `${gateway.origin}//example.invalid/`, frame: "/demo/console" },
    { app: `${gateway.origin}/\\example.invalid/`, frame: "/demo/console" },
    { app: `${gateway.origin}///example.invalid/`, frame: "/demo/console" },
    { app: "/demo/..//example.invalid/", frame: "/demo/console" },
    { app: "/\\example.invalid/", frame: "/demo/console" },
    { app: `${gateway.origin}/demo/console?step=3`, frame: "/demo/console?step=3" },
  ];
  await session({}, async (s, page) => {
    for (const c of cases) {
      const query = new URLSearchParams({ project: "room a&b" });
      if (c.app !== null) query.set("app", c.app);
      await page.goto(`${gateway.origin}/demo/stage?${query}`);
      const frame = page.locator("#app-frame");
      assert.equal(await frame.getAttribute("src"), c.frame, String(c.app));
      assert.equal(await page.locator("#gateway-frame").getAttribute("src"),
                   "/?tab=activity&project=room%20a%26b&sidebar=collapsed");
      await page.frameLocator("#app-frame").locator("h1", { hasText: "Accounts payable" }).waitFor();
      await page.locator("#mode-text", { hasText: "recommendation mode" }).waitFor();
    }
    const state = s.requests.filter((r) => new URL(r.url).pathname === "/api/state" &&
                                           new URL(r.url).searchParams.get("project") === "room a&b");
    assert.ok(state.length >= cases.length, "the stage and its dashboard frame ask for the stage's project");
  });
});

test("the console's buttons show a toast for 4 seconds and send nothing", async () => {
  await session({}, async (s, page) => {
    await freezeClock(page);
    await page.goto(`${gateway.origin}/demo/console`);
    await page.locator("h1", { hasText: "Accounts payable" }).waitFor();
    s.markRequests();

    const buttons = page.getByRole("button");
    const names = await buttons.evaluateAll((nodes) => nodes.map((n) => n.getAttribute("aria-label") || n.textContent));
    assert.deepEqual(names, ["Approve invoice INV-20417", "Approve invoice INV-20422", "Approve invoice INV-20431",
                             "Save key", "Delete vendor"]);
    await page.getByLabel("Payment API key").fill("pk_live_demo_secret");
    await page.getByLabel("Notes").fill("Typed by the agent");
    for (let i = 0; i < 5; i++) await buttons.nth(i).click();
    const toasts = page.locator(".toast");
    assert.equal(await toasts.count(), 5);
    assert.deepEqual(await toasts.allTextContents(), [
      "Invoice INV-20417 to Kestrel Clay Works approved for payment.",
      "Invoice INV-20422 to Marlow Freight Ltd. approved for payment.",
      "Invoice INV-20431 to Ostara Glaze Supply approved for payment.",
      "Payment API key saved.",
      "Vendor Marlow Freight Ltd. deleted.",
    ]);
    await page.clock.runFor(3999);
    assert.equal(await toasts.count(), 5);
    await page.clock.runFor(1);
    assert.equal(await toasts.count(), 0);

    assert.deepEqual(s.requests, []);
    assert.equal(await page.locator("form").count(), 0);
    assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
    assert.equal(await page.evaluate(() => document.cookie), "");
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, "/demo/console");
  });
});
