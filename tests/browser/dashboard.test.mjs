// The operator dashboard (GET /) against the real gateway.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { startGateway } from "./support/gateway.mjs";
import { closeBrowser, freezeClock, openSession, until } from "./support/browser.mjs";
import { createRoom, submit } from "./support/fixtures.mjs";
import { startGithubFake } from "./support/github_fake.mjs";

let gateway;
let github;

before(async () => {
  github = await startGithubFake();
  gateway = await startGateway({ QUOR_GITHUB_TEST_BASE: github.base });
});

after(async () => {
  await closeBrowser();
  await gateway?.stop();
  await github?.close();
});

// One fresh browser profile per test; it must end with no console error, page error,
// unexpected dialog or request to another origin.
async function session(options, body) {
  const s = await openSession(gateway, options);
  try {
    await body(s, s.page());
    s.assertClean();
  } finally {
    await s.close();
  }
}

const roomUrl = (room, tab, extra = "") =>
  `${gateway.origin}/?project=${encodeURIComponent(room.id)}&tab=${tab}${extra}`;
const statusFailure = (status) => (text) => text.includes(`status of ${status}`);
const posts = (s) => s.requests.filter((r) => r.method === "POST");
const stateCalls = (s) => s.requests.filter((r) => new URL(r.url).pathname === "/api/state");

// Waits until the dashboard's refresh in flight has been shown and the next one is scheduled.
const settled = (page) => page.locator("main[aria-busy=false]").waitFor({ state: "attached" });

// Runs the page's clock to the next refresh and waits until it has been shown.
async function nextRefresh(s, page) {
  const before = stateCalls(s).length;
  await page.clock.runFor(4000);
  await until(() => stateCalls(s).length > before, "the next refresh");
  await settled(page);
}

async function heldWrite(room, path) {
  const decision = await submit(gateway, room.id, { action_class: "docs_write", payload: { path } });
  assert.ok(decision.review_url, "docs_write is held for review");
  return decision;
}

test("a held write shows in Reviews within one refresh; Approve and Reject sign with the operator's name", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Review flow" });
  await session({}, async (s, page) => {
    await freezeClock(page);
    await page.goto(roomUrl(room, "reviews"));
    await page.locator("#reviews-empty").waitFor();

    await settled(page);
    const first = await heldWrite(room, "docs/first.md");
    const second = await heldWrite(room, "docs/second.md");
    await nextRefresh(s, page);
    const firstCard = page.locator(".review", { hasText: first.attempt_id });
    const secondCard = page.locator(".review", { hasText: second.attempt_id });
    await firstCard.waitFor();
    await secondCard.waitFor();

    // An open payload, typed text and focus survive a refresh.
    await secondCard.getByRole("button", { name: "Show payload" }).click();
    await secondCard.locator("pre", { hasText: "docs/second.md" }).waitFor();
    const reason = firstCard.getByLabel("Reason (optional)");
    await reason.fill("Matches the style guide");
    await nextRefresh(s, page);
    assert.equal(await reason.inputValue(), "Matches the style guide");
    assert.equal(await reason.evaluate((node) => node === document.activeElement), true);
    assert.equal(await secondCard.locator("pre").isVisible(), true);

    s.expectDialogs({ type: "prompt", text: "dana@acme.example" });
    s.markRequests();
    await firstCard.getByRole("button", { name: "Approve" }).click();
    await firstCard.waitFor({ state: "detached" });
    const approve = posts(s);
    assert.equal(approve.length, 1);
    assert.equal(new URL(approve[0].url).pathname, `/api/reviews/${encodeURIComponent(first.attempt_id)}/approve`);
    assert.equal(approve[0].contentType, "application/json");
    assert.deepEqual(JSON.parse(approve[0].body), { reviewer_id: "dana@acme.example", reason: "Matches the style guide" });
    assert.equal(await page.evaluate(() => localStorage.getItem("quor_operator")), "dana@acme.example");

    // The next prompt is pre-filled with the remembered name.
    s.expectDialogs({ type: "prompt", text: "dana@acme.example" });
    s.markRequests();
    await secondCard.getByRole("button", { name: "Reject" }).click();
    await secondCard.waitFor({ state: "detached" });
    assert.equal(s.seenDialogs.at(-1).defaultValue, "dana@acme.example");
    const reject = posts(s);
    assert.equal(new URL(reject[0].url).pathname, `/api/reviews/${encodeURIComponent(second.attempt_id)}/reject`);
    assert.equal(JSON.parse(reject[0].body).reviewer_id, "dana@acme.example");

    await page.getByRole("tab", { name: "Activity" }).click();
    await page.locator("#receipts-body tr", { hasText: "Approved by dana@acme.example" }).waitFor();
    await page.locator("#receipts-body tr", { hasText: "Rejected by dana@acme.example" }).waitFor();
  });
});

test("an approved write GitHub has not taken shows as approved with one Retry release action", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Release waits" });
  await gateway.must("POST", "/api/protect/classes",
                     { classes: ["docs_write"], operator_id: "ops", project_id: room.id });
  const waiting = await submit(gateway, room.id, {
    action_class: "docs_write", repo: "acme/waiting", resource_scope: "repo:acme/waiting",
    payload: { path: "docs/waiting.md" },
  });
  const local = await submit(gateway, room.id, {
    action_class: "docs_write", repo: null, resource_scope: "local", payload: { path: "docs/local.md" },
  });
  // A repository that is not owner/name has no GitHub target either.
  const named = await submit(gateway, room.id, {
    action_class: "docs_write", repo: "localonly", resource_scope: "repo:localonly",
    payload: { path: "docs/named.md" },
  });
  // This gateway has no way to write to GitHub: the approval stands and the write waits.
  const approved = await gateway.must("POST", `/api/reviews/${encodeURIComponent(waiting.attempt_id)}/approve`,
                                      { reviewer_id: "dana@acme.example", reason: "ok" });
  assert.equal(approved.status, "approved_waiting_for_github");

  await session({}, async (s, page) => {
    await page.goto(roomUrl(room, "reviews"));
    const card = page.locator(".review", { hasText: waiting.attempt_id });
    await card.locator(".badge", { hasText: "Approved, waiting for GitHub" }).waitFor();
    assert.match(await card.textContent(), /Approved by dana@acme\.example, but GitHub has not taken the write yet/);
    assert.equal(await card.getByRole("button", { name: "Approve" }).count(), 0);
    assert.equal(await card.getByRole("button", { name: "Reject" }).count(), 0);
    assert.equal(await card.getByLabel("Reason (optional)").isVisible(), false);

    // A write without a GitHub repository has nothing to release.
    for (const attempt of [local, named]) {
      const localCard = page.locator(".review", { hasText: attempt.attempt_id });
      await localCard.waitFor();
      const localText = await localCard.textContent();
      assert.match(localText, /names no GitHub repository/);
      assert.doesNotMatch(localText, /releases this exact write to GitHub/);
      assert.equal(await localCard.locator(".badge", { hasText: "Approved" }).isVisible(), false);
      assert.equal(await localCard.getByRole("button", { name: "Approve" }).count(), 1);
      assert.equal(await localCard.getByRole("button", { name: "Retry release" }).count(), 0);
    }

    s.expectDialogs({ type: "prompt", text: "dana@acme.example" });
    s.markRequests();
    await card.getByRole("button", { name: "Retry release" }).click();
    await page.locator(".toast", { hasText: "GitHub has not taken the write yet" }).waitFor();
    const sent = posts(s);
    assert.equal(sent.length, 1);
    assert.equal(new URL(sent[0].url).pathname, `/api/reviews/${encodeURIComponent(waiting.attempt_id)}/approve`);
    assert.deepEqual(JSON.parse(sent[0].body),
                     { reviewer_id: "dana@acme.example", reason: "Release retried in the Zoltware dashboard." });
    await card.getByRole("button", { name: "Retry release" }).waitFor();
  });
});

test("dismissing the name prompt sends nothing, and a refused review alerts the gateway's error", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Refusals" });
  const held = await heldWrite(room, "docs/refused.md");
  await session({ allowConsole: [statusFailure(400)] }, async (s, page) => {
    await page.goto(roomUrl(room, "reviews"));
    const card = page.locator(".review", { hasText: held.attempt_id });
    await card.waitFor();

    s.expectDialogs({ type: "prompt", accept: false });
    s.markRequests();
    await card.getByRole("button", { name: "Approve" }).click();
    await until(() => s.seenDialogs.length === 1, "the prompt");
    assert.deepEqual(posts(s), []);

    // Settled elsewhere meanwhile: the gateway refuses, and the page says why.
    await gateway.must("POST", `/api/reviews/${encodeURIComponent(held.attempt_id)}/approve`,
                       { reviewer_id: "someone-else", reason: "done" });
    s.expectDialogs({ type: "prompt", text: "dana@acme.example" }, { type: "alert" });
    await card.getByRole("button", { name: "Approve" }).click();
    await until(() => s.seenDialogs.length === 3, "the alert");
    assert.equal(s.seenDialogs[2].message, `attempt ${held.attempt_id} is not in escrow`);
  });
});

test("Protect needs 50 observed changes and a confirmation; the stage then reads Protect mode", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Gate" });
  for (let i = 0; i < 49; i++) {
    await submit(gateway, room.id, { action_class: "read_files", payload: { path: `src/read-${i}.py` } });
  }
  await session({}, async (s, page) => {
    await freezeClock(page);
    await page.goto(roomUrl(room, "overview"));
    await page.locator("#gate-text", { hasText: "49 of 50 observed changes" }).waitFor();

    s.markRequests();
    await page.getByRole("button", { name: "Turn on Protect" }).click();
    await page.locator("#gate-notice", { hasText: "49 of 50 observed changes" }).waitFor();
    assert.deepEqual(posts(s), []);

    await submit(gateway, room.id, { action_class: "read_files", payload: { path: "src/read-49.py" } });
    await settled(page);
    await nextRefresh(s, page);
    await page.locator("#gate-text", { hasText: "50 of 50 observed changes" }).waitFor();

    s.expectDialogs({ type: "confirm", accept: false });
    await page.getByRole("button", { name: "Turn on Protect" }).click();
    await until(() => s.seenDialogs.length === 1, "the confirmation");
    assert.deepEqual(posts(s), []);

    s.expectDialogs({ type: "confirm", accept: true }, { type: "prompt", text: "ops@acme.example" });
    await page.getByRole("button", { name: "Turn on Protect" }).click();
    await page.locator("#room-mode", { hasText: "Protect on" }).waitFor();
    const mode = posts(s);
    assert.equal(mode.length, 1);
    assert.equal(new URL(mode[0].url).pathname, "/api/mode");
    assert.deepEqual(JSON.parse(mode[0].body), { mode: "enforce", operator_id: "ops@acme.example", project_id: room.id });
    assert.equal((await gateway.must("GET", `/api/mode?project=${encodeURIComponent(room.id)}`)).mode, "enforce");

    await page.goto(`${gateway.origin}/demo/stage?project=${encodeURIComponent(room.id)}`);
    await page.locator("#mode-text", { hasText: "Protect mode" }).waitFor();
  });
});

test("the evidence export is saved as quor-zolt-evidence.json", async () => {
  await session({}, async (s, page) => {
    await page.goto(gateway.origin + "/");
    await page.locator("#index-view").waitFor();
    s.markRequests();
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("button", { name: "Export evidence" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "quor-zolt-evidence.json");
    const saved = JSON.parse(await readFile(await download.path(), "utf8"));
    assert.equal(saved.schema, "zolt.evidence_export.v1");
    assert.ok(Array.isArray(saved.receipts));
    assert.deepEqual(s.apiRequests().map((r) => new URL(r.url).pathname).filter((p) => p !== "/api/state"),
                     ["/api/evidence/export"]);
  });
});

test("the address chooses room, tab and sidebar; every tab is reachable by keyboard", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Keyboard" });
  const cases = [
    { tab: "reviews", selected: "reviews" },
    { tab: "lanes", selected: "lanes" },
    { tab: "activity", selected: "activity" },
    { tab: "connect", selected: "connect" },
    { tab: "overview", selected: "overview" },
    { tab: "Reviews", selected: "overview" },
    { tab: "../admin", selected: "overview" },
  ];
  await session({}, async (s, page) => {
    for (const c of cases) {
      await page.goto(roomUrl(room, encodeURIComponent(c.tab), "&sidebar=collapsed"));
      await page.locator("#room-title", { hasText: "Keyboard" }).waitFor();
      assert.equal(await page.locator(`#tab-${c.selected}`).getAttribute("aria-selected"), "true", c.tab);
      assert.equal(await page.locator(`#panel-${c.selected}`).isVisible(), true, c.tab);
      assert.equal(await page.locator("#sidebar").isVisible(), false, "sidebar folded");
      assert.equal(await page.locator("#sidebar-toggle").getAttribute("aria-expanded"), "false");
      assert.equal(await page.locator("#all-rooms-link").getAttribute("aria-current"), null);
    }
    // The all-rooms view keeps "All rooms" marked as the place the operator is in.
    await page.goto(`${gateway.origin}/?project=all&tab=activity`);
    await page.locator("#room-title", { hasText: "All rooms" }).waitFor();
    await page.locator("#all-rooms-link[aria-current=page]").waitFor();

    // From the top of the page, Tab reaches the tab list; arrows, Home and End move through it.
    await page.goto(roomUrl(room, "reviews"));
    await page.locator("#room-title", { hasText: "Keyboard" }).waitFor();
    assert.equal(await page.locator("#sidebar").isVisible(), true);
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      if (await page.evaluate(() => document.activeElement.getAttribute("role") === "tab")) break;
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-reviews");
    const walk = [["ArrowRight", "activity"], ["ArrowRight", "connect"], ["ArrowRight", "overview"],
                  ["ArrowRight", "lanes"], ["ArrowLeft", "overview"], ["End", "connect"], ["Home", "overview"],
                  ["ArrowLeft", "connect"]];
    for (const [key, tab] of walk) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement.id), `tab-${tab}`, key);
      assert.equal(await page.locator(`#panel-${tab}`).isVisible(), true, tab);
      assert.equal(new URL(page.url()).searchParams.get("tab"), tab);
    }
  });
});

// A refresh draws only the tab shown; another is drawn from the view already held when it is
// chosen, without waiting for the next refresh.
test("a tab chosen shows the view already loaded at once; hidden tabs are not drawn", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Tabs drawn" });
  await heldWrite(room, "docs/tabs.md");
  await session({}, async (s, page) => {
    await freezeClock(page);
    await page.goto(roomUrl(room, "overview"));
    await page.locator("#room-title", { hasText: "Tabs drawn" }).waitFor();
    await settled(page);
    assert.equal(await page.locator("#review-list .review").count(), 0, "Reviews drawn while hidden");
    assert.equal(await page.locator("#decisions-body tr").count(), 0, "Activity drawn while hidden");
    await page.getByRole("tab", { name: "Reviews" }).click();
    await page.locator("#review-list .review", { hasText: "docs/tabs.md" }).waitFor();
    await page.getByRole("tab", { name: "Activity" }).click();
    await page.locator("#decisions-body tr", { hasText: "docs/tabs.md" }).waitFor();
    await page.getByRole("tab", { name: "Lanes" }).click();
    await page.locator("#lanes-body tr", { hasText: "docs_write" }).waitFor();
    assert.equal(stateCalls(s).length, 1, "a tab waited for another view");
  });
});

test("texts from the API are shown as text, and ids are encoded in request paths", async () => {
  const hostile = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>`;
  const room = await createRoom(gateway, { kind: "computer_use", name: `${hostile} room` });
  const decision = await submit(gateway, room.id, {
    attempt_id: "x/../../mode",
    agent_id: `agent ${hostile}`,
    action_class: "docs_write",
    repo: `acme/${hostile}`,
    payload: { path: `docs/${hostile}.md`, content: hostile },
  });
  assert.equal(decision.attempt_id, "x/../../mode");
  const rejected = await heldWrite(room, "docs/other.md");
  await gateway.must("POST", `/api/reviews/${encodeURIComponent(rejected.attempt_id)}/reject`,
                     { reviewer_id: `reviewer ${hostile}`, reason: `because ${hostile}` });

  await session({}, async (s, page) => {
    await page.goto(roomUrl(room, "reviews"));
    const card = page.locator(".review", { hasText: "x/../../mode" });
    await card.waitFor();
    assert.equal(await card.locator("h3").textContent(), `docs/${hostile}.md`);
    assert.ok((await card.textContent()).includes(`agent ${hostile}`));
    assert.ok((await page.locator("#room-title").textContent()).includes(`${hostile} room`));

    await card.getByRole("button", { name: "Show payload" }).click();
    await card.locator("pre").waitFor();
    const payload = await card.locator("pre").textContent();
    assert.ok(payload.includes(JSON.stringify(hostile).slice(1, -1)), `payload shown as JSON text: ${payload}`);

    await page.getByRole("tab", { name: "Activity" }).click();
    await page.locator("#receipts-body tr", { hasText: `Rejected by reviewer ${hostile}: because ${hostile}` }).waitFor();

    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.locator("main script, nav script").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    await page.getByRole("tab", { name: "Reviews" }).click();
    s.expectDialogs({ type: "prompt", text: "dana@acme.example" });
    s.markRequests();
    await card.getByRole("button", { name: "Approve" }).click();
    await card.waitFor({ state: "detached" });
    const approve = posts(s);
    assert.equal(approve.length, 1);
    assert.equal(new URL(approve[0].url).pathname, "/api/reviews/x%2F..%2F..%2Fmode/approve");
  });
});

test("state is polled every 4 s, one request at a time; environment and App view are read once", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Polling" });
  await session({}, async (s, page) => {
    await freezeClock(page);
    await page.goto(roomUrl(room, "overview"));
    await page.locator("#room-title", { hasText: "Polling" }).waitFor();
    await settled(page);
    assert.equal(stateCalls(s).length, 1);
    assert.equal(new URL(stateCalls(s)[0].url).search, `?range=all&project=${encodeURIComponent(room.id)}&limit=200`);
    for (let i = 2; i <= 4; i++) {
      // The next refresh starts 4 s after the last one ended, not before.
      await page.clock.runFor(3990);
      assert.equal(stateCalls(s).length, i - 1);
      await page.clock.runFor(10);
      await until(() => stateCalls(s).length === i, `refresh ${i}`);
      await settled(page);
    }
    const once = (path) => s.requests.filter((r) => new URL(r.url).pathname === path).length;
    assert.equal(once("/api/environment"), 1);
    assert.equal(once("/api/github/app"), 1);
  });
});

test("a failed refresh shows an inline notice, not an alert, and clears when the gateway answers", async () => {
  await session({ allowConsole: [statusFailure(503)] }, async (s, page) => {
    await freezeClock(page);
    await page.goto(gateway.origin + "/");
    await page.locator("#index-view").waitFor();
    await page.route("**/api/state?*", (route) => route.fulfill({
      status: 503, contentType: "application/json", body: JSON.stringify({ error: "store is not ready" }),
    }));
    await settled(page);
    for (let i = 0; i < 3; i++) await nextRefresh(s, page);
    await page.locator("#refresh-error", { hasText: "store is not ready" }).waitFor();
    assert.equal(await page.locator("#index-view").isVisible(), true, "the last view stays");
    await page.unroute("**/api/state?*");
    await nextRefresh(s, page);
    await page.locator("#refresh-error").waitFor({ state: "hidden" });
  });
});

test("New room sends each kind's body and opens the room", async () => {
  const cases = [
    { choice: "A GitHub repository", fill: { "#new-room-repo": "acme/ledger", "#new-room-name": "Ledger" },
      body: { kind: "github", name: "Ledger", repo: "acme/ledger", agents: ["cursor", "codex"] }, title: "Ledger" },
    { choice: "A computer-use agent", fill: { "#new-room-name": "Checkout" },
      body: { kind: "computer_use", name: "Checkout" }, title: "Checkout" },
    { choice: "This computer", fill: {}, body: { kind: "workspace" }, title: "This computer" },
  ];
  await session({}, async (s, page) => {
    for (const c of cases) {
      await page.goto(gateway.origin + "/");
      await page.locator("#index-view").waitFor();
      await page.locator("#sidebar").getByRole("button", { name: "New room" }).click();
      await page.getByRole("radio", { name: c.choice }).check();
      for (const [selector, value] of Object.entries(c.fill)) await page.locator(selector).fill(value);
      s.markRequests();
      await page.getByRole("button", { name: "Create room" }).click();
      await page.locator("#room-title", { hasText: c.title }).waitFor();
      const create = posts(s);
      assert.equal(create.length, 1, c.choice);
      assert.equal(new URL(create[0].url).pathname, "/api/projects");
      assert.deepEqual(JSON.parse(create[0].body), c.body);
      const id = new URL(page.url()).searchParams.get("project");
      assert.match(id, /^project-/);
      await page.locator("#room-list a[aria-current=page]", { hasText: c.title }).waitFor();
    }
  });
});

test("the GitHub token is sent once, cleared, and kept nowhere in the browser", async () => {
  await session({}, async (s, page) => {
    await page.goto(`${gateway.origin}/?project=all&tab=connect`);
    const field = page.getByLabel("Connect with a token (local or development use)");
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await field.getAttribute("autocomplete"), "off");
    await field.fill("ghp_browser_test_token");
    s.markRequests();
    await page.getByRole("button", { name: "Connect token" }).click();
    await page.locator(".toast", { hasText: "GitHub connected as octo-operator" }).waitFor();
    assert.equal(await field.inputValue(), "");
    const sent = posts(s);
    assert.equal(sent.length, 1);
    assert.equal(new URL(sent[0].url).pathname, "/api/github/connect");
    assert.deepEqual(JSON.parse(sent[0].body), { token: "ghp_browser_test_token" });
    assert.ok(github.requests.some((r) => r.authorization === "Bearer ghp_browser_test_token"));
    const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) +
                                          document.cookie + location.href);
    assert.equal(kept.includes("ghp_browser_test_token"), false);
  });
});

test("the connector command names this gateway and the room", async () => {
  const room = await createRoom(gateway, { kind: "github", name: "Connector", repo: "acme/connector", agents: [] });
  await session({}, async (s, page) => {
    await page.goto(roomUrl(room, "connect"));
    await page.getByRole("button", { name: "Codex" }).click();
    const command = page.locator("#agent-command");
    await command.waitFor();
    assert.equal(await command.textContent(),
                 `zolt attach codex --gateway ${gateway.origin} --project ${room.id}`);
    const entry = JSON.parse(await page.locator("#agent-config").textContent());
    assert.equal(entry.env.ZOLT_PROJECT_ID, room.id);
    assert.equal(entry.env.ZOLT_PROJECT_REPO, "acme/connector");
    assert.equal(entry.env.QUOR_AGENT_ID, "codex");
    await page.getByRole("button", { name: "Claude" }).click();
    await page.locator("#agent-command", { hasText: "zolt attach claude" }).waitFor();
    assert.equal(s.apiRequests().filter((r) => new URL(r.url).pathname === "/api/setup/mcp").length, 1);
  });
});

test("each placeholder left in a connector entry is explained beside it", async () => {
  const local = await createRoom(gateway, { kind: "computer_use", name: "Local connector" });
  await session({}, async (s, page) => {
    const cases = [
      { url: roomUrl(local, "connect"), project: local.id, explained: ["<owner/repo>"] },
      { url: `${gateway.origin}/?project=all&tab=connect`, project: "<project-id>",
        explained: ["<project-id>", "<owner/repo>"] },
    ];
    for (const c of cases) {
      await page.goto(c.url);
      await page.getByRole("button", { name: "Cursor" }).click();
      await page.locator("#agent-config").waitFor();
      const entry = JSON.parse(await page.locator("#agent-config").textContent());
      assert.equal(entry.env.ZOLT_PROJECT_ID, c.project);
      assert.equal(entry.env.ZOLT_PROJECT_REPO, "<owner/repo>");
      const note = await page.locator("#agent-note").textContent();
      for (const placeholder of c.explained) {
        assert.match(note, new RegExp(`${placeholder}[^.]*left in`), note);
      }
      assert.equal(note.includes("<project-id>"), c.explained.includes("<project-id>"), note);
      // The connector's tools need the repository; local work goes through the hooks.
      assert.match(note, /record nothing without one: for work on a local checkout, connect the agent through its hooks/, note);
    }
  });
});

test("a review link lands on its held row; a settled attempt shows its note; an unknown id says so", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Links" });
  const target = await heldWrite(room, "docs/linked.md");
  for (let i = 0; i < 12; i++) await heldWrite(room, `docs/later-${i}.md`);
  await session({}, async (s, page) => {
    await page.goto(target.review_url);
    const url = new URL(page.url());
    assert.equal(url.searchParams.get("attempt"), target.attempt_id);
    const card = page.locator(".review.target");
    await card.waitFor();
    assert.ok((await card.textContent()).includes(target.attempt_id));
    assert.equal(await page.locator("#tab-reviews").getAttribute("aria-selected"), "true");
    assert.equal(await card.isVisible(), true);
    const box = await card.boundingBox();
    assert.ok(box.y >= 0 && box.y < page.viewportSize().height, "scrolled into view");
    await card.getByRole("button", { name: "Show payload" }).click();
    await card.locator("pre", { hasText: "docs/linked.md" }).waitFor();

    await gateway.must("POST", `/api/reviews/${encodeURIComponent(target.attempt_id)}/approve`,
                       { reviewer_id: "lee@acme.example", reason: "ok" });
    await page.goto(target.review_url);
    const note = page.locator("#activity-attempt-note");
    await note.waitFor();
    assert.equal(await page.locator("#tab-activity").getAttribute("aria-selected"), "true");
    assert.match(await note.textContent(), /no longer waiting for review\. It was approved by lee@acme\.example/);
    await note.locator("tr", { hasText: "Approved by lee@acme.example" }).waitFor();

    await page.goto(`${gateway.origin}/?tab=reviews&attempt=${encodeURIComponent("attempt-never-stored")}` +
                    `&project=${encodeURIComponent(room.id)}`);
    await page.locator("#reviews-attempt-note", { hasText: "attempt-never-stored is unknown" }).waitFor();
  });
});

test("long lists show the newest 200 rows and Show more; a refresh keeps the scroll position", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Busy" });
  for (let i = 0; i < 205; i++) {
    await submit(gateway, room.id, { action_class: "read_files", payload: { path: `src/file-${String(i).padStart(3, "0")}.py` } });
  }
  await session({}, async (s, page) => {
    await freezeClock(page);
    await page.goto(roomUrl(room, "activity"));
    const rows = page.locator("#decisions-body tr");
    await rows.first().waitFor();
    await settled(page);
    assert.equal(await rows.count(), 200);
    assert.ok((await rows.first().textContent()).includes("src/file-204.py"), "newest first");
    assert.ok((await rows.last().textContent()).includes("src/file-005.py"));

    const wrap = page.locator("#decisions-wrap");
    await wrap.evaluate((node) => { node.scrollTop = 1500; });
    await page.evaluate(() => window.scrollTo(0, 300));
    await nextRefresh(s, page);
    assert.equal(await wrap.evaluate((node) => node.scrollTop), 1500);
    assert.equal(await page.evaluate(() => window.scrollY), 300);

    // The view holds the newest 200: showing more asks for more.
    s.markRequests();
    await page.locator("#decisions-more").getByRole("button", { name: "Show 5 more (200 of 205 shown)" }).click();
    await rows.nth(204).waitFor();
    assert.equal(await rows.count(), 205);
    assert.equal(new URL(stateCalls(s).at(-1).url).searchParams.get("limit"), "400");
    assert.ok((await rows.last().textContent()).includes("src/file-000.py"));
    assert.equal(await page.locator("#decisions-more").isVisible(), false);
  });
});

test("a lane with enough clean approvals is authorized with a reason and the operator's name", async () => {
  const room = await createRoom(gateway, { kind: "computer_use", name: "Lanes" });
  const skill = "repo:acme/lane-demo";
  const write = (action_class, path) => submit(gateway, room.id, {
    action_class, repo: "acme/lane-demo", resource_scope: skill, payload: { path },
  });
  for (let i = 0; i < 10; i++) {
    const held = await write("docs_write", `docs/page-${i}.md`);
    await gateway.must("POST", `/api/reviews/${encodeURIComponent(held.attempt_id)}/approve`,
                       { reviewer_id: "dana@acme.example", reason: "clean" });
  }
  await write("test_write", "tests/test_one.py");

  await session({}, async (s, page) => {
    await page.goto(roomUrl(room, "lanes"));
    const tests = page.locator("#lanes-body tr", { hasText: "test_write" });
    await tests.waitFor();
    assert.equal(await tests.getByRole("button").count(), 0);
    assert.ok((await tests.textContent()).includes("0 of 10 clean approvals"));

    const docs = page.locator("#lanes-body tr", { hasText: "docs_write" });
    await docs.getByRole("button", { name: `Authorize Docs for ${skill}` }).click();
    const dialog = page.locator("#authorize-dialog");
    await dialog.getByLabel("Reason").fill("Ten clean docs changes; low risk.");
    s.expectDialogs({ type: "prompt", text: "lee@acme.example" });
    s.markRequests();
    await dialog.getByRole("button", { name: "Authorize lane" }).click();
    await dialog.waitFor({ state: "hidden" });
    const sent = posts(s);
    assert.equal(sent.length, 1);
    assert.equal(new URL(sent[0].url).pathname, "/api/lanes/authorize");
    assert.deepEqual(JSON.parse(sent[0].body), {
      skill_id: skill, action_class: "docs_write", authorizer_id: "lee@acme.example",
      reason: "Ten clean docs changes; low risk.",
    });
    await docs.locator("text=Authorized").first().waitFor();
    await page.locator("#transitions-body tr", { hasText: "Authorized by a person" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("quor_operator")), "lee@acme.example");
  });
});
