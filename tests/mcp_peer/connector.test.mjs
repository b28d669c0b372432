// The official MCP TypeScript SDK as the agent: its Client and StdioClientTransport start the
// real quor-mcp-github launcher against a real gateway on a free loopback port with a fresh
// database. Paths come from the environment: QUOR_GATEWAY_BINARY and QUOR_MCP_LAUNCHER.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const GATEWAY = process.env.QUOR_GATEWAY_BINARY;
const LAUNCHER = process.env.QUOR_MCP_LAUNCHER;
assert.ok(GATEWAY && LAUNCHER, "QUOR_GATEWAY_BINARY and QUOR_MCP_LAUNCHER must be set");

const NO_REPO = (tool) =>
  `Quor could not tell which repository \`${tool}\` is for, so it recorded nothing. ` +
  "Every action belongs to exactly one repository. Call attach_repo with the repository " +
  '("owner/name") first, or pass `repo` on this call.';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A gateway process in a temporary folder of its own.
async function startGateway(extraEnv = {}) {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), "quor-peer-"));
  const child = spawn(GATEWAY, [], {
    cwd: dir,
    env: { PATH: process.env.PATH, PORT: String(port), QUOR_ALLOW_PAYLOAD_EXPORT: "1", ...extraEnv },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 500; i++) {
    try {
      if ((await fetch(`${base}/healthz`)).ok) break;
    } catch {}
    if (child.exitCode !== null) throw new Error(`gateway ended: ${stderr}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return {
    base,
    headers: extraEnv.QUOR_GATEWAY_USER
      ? {
          Authorization:
            "Basic " +
            Buffer.from(`${extraEnv.QUOR_GATEWAY_USER}:${extraEnv.QUOR_GATEWAY_PASSWORD}`).toString("base64"),
        }
      : {},
    async stop() {
      child.kill("SIGKILL");
      await new Promise((r) => (child.exitCode !== null ? r() : child.on("exit", r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A connected SDK client with everything it saw recorded.
async function connect(env) {
  const transport = new StdioClientTransport({ command: LAUNCHER, args: [], env, stderr: "pipe" });
  const seen = { errors: [], stderr: "", messages: [] };
  transport.stderr.on("data", (d) => (seen.stderr += d));
  const client = new Client({ name: "quor-peer-test", version: "1.0.0" });
  client.onerror = (e) => seen.errors.push(e);
  await client.connect(transport);
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    seen.messages.push(message);
    deliver(message, extra);
  };
  return { client, transport, seen };
}

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

async function storedPayload(gateway, result) {
  assert.equal(result.isError, undefined, textOf(result));
  const { attempt_id } = JSON.parse(textOf(result));
  const answer = await fetch(`${gateway.base}/api/payloads/${attempt_id}/export`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...gateway.headers },
    body: JSON.stringify({ operator_id: "ops", reason: "peer test" }),
  });
  assert.equal(answer.status, 200);
  return (await answer.json()).envelope.payload;
}

async function storedDecisions(gateway) {
  const answer = await fetch(`${gateway.base}/api/evidence/export`, { headers: gateway.headers });
  return (await answer.json()).decisions.length;
}

let gateway;
before(async () => {
  gateway = await startGateway();
});
after(async () => {
  await gateway?.stop();
});

test("handshake, catalogue, ping and notifications", async (t) => {
  const { client, transport, seen } = await connect({ QUOR_GATEWAY: gateway.base });
  t.after(() => client.close());
  assert.deepEqual(client.getServerVersion(), { name: "quor-mcp-github", version: "0.5.4" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 16);
  assert.equal(tools[0].name, "attach_repo");
  assert.equal(tools[15].name, "deploy");
  const schema = JSON.stringify(tools[0].inputSchema);
  for (const tool of tools) assert.equal(JSON.stringify(tool.inputSchema), schema);
  const { properties, required, type } = tools[0].inputSchema;
  assert.equal(type, "object");
  assert.equal(required, undefined);
  assert.equal(Object.keys(properties).length, 16);
  const integers = Object.keys(properties).filter((k) => properties[k].type === "integer");
  assert.deepEqual(integers.sort(), ["issue_number", "pr_number", "run_id"]);

  const before = seen.messages.length;
  assert.deepEqual(await client.ping(), {});
  await client.notification({ method: "notifications/cancelled", params: { requestId: 99 } });
  // A notification no client library would send: still never answered.
  await transport.send({ jsonrpc: "2.0", method: "notifications/quor_unknown" });
  assert.deepEqual(await client.ping(), {});
  // Exactly the two pings were answered.
  assert.equal(seen.messages.length - before, 2);
  assert.deepEqual(seen.errors, []);
  await client.close();
  assert.equal(seen.stderr, "");
});

test("tool calls become attempts; the session keeps the repository", async (t) => {
  const { client, seen } = await connect({ QUOR_GATEWAY: gateway.base, QUOR_AGENT_ID: "codex" });
  t.after(() => client.close());
  const before = await storedDecisions(gateway);
  const opened = await client.callTool({ name: "open_pr", arguments: { repo: "acme/api", title: "Fix" } });
  assert.equal(JSON.parse(textOf(opened)).disposition, "observed");
  assert.ok(textOf(opened).startsWith('{\n  "attempt_id": "attempt-'));
  assert.deepEqual(await storedPayload(gateway, opened), { repo: "acme/api", title: "Fix" });

  const read = await client.callTool({ name: "read_files", arguments: { path: "README.md" } });
  assert.deepEqual(await storedPayload(gateway, read), { path: "README.md", repo: "acme/api" });
  assert.equal(await storedDecisions(gateway), before + 2);
  assert.deepEqual(seen.errors, []);
  await client.close();
  assert.equal(seen.stderr, "");
});

test("refused calls are tool errors and store nothing", async (t) => {
  const { client, seen } = await connect({ QUOR_GATEWAY: gateway.base });
  t.after(() => client.close());
  const before = await storedDecisions(gateway);
  const cases = [
    [{ name: "deploy", arguments: {} }, NO_REPO("deploy")],
    [{ name: "frobnicate", arguments: { repo: "acme/api" } }, "unknown tool frobnicate"],
  ];
  for (const [params, text] of cases) {
    const result = await client.callTool(params);
    assert.equal(result.isError, true);
    assert.equal(textOf(result), text);
  }
  // The session now has acme/api (from the unknown tool's repo), yet null arguments name none.
  const nullArguments = await client.request(
    { method: "tools/call", params: { name: "open_pr", arguments: null } },
    (await import("@modelcontextprotocol/sdk/types.js")).CallToolResultSchema,
  );
  assert.equal(nullArguments.isError, true);
  assert.equal(textOf(nullArguments), NO_REPO("open_pr"));
  assert.equal(await storedDecisions(gateway), before);
  assert.deepEqual(seen.errors, []);
  await client.close();
  assert.equal(seen.stderr, "");
});

// The README's way for a room that is not a GitHub one: the Connect entry with the room's id
// needs the repository written in; without one the tools refuse and record nothing, and work
// on a local checkout goes through the hooks, which need none.
test("a room's Connect entry: the tools need a repository, the hooks do not", async (t) => {
  const post = async (path, body) => {
    const answer = await fetch(`${gateway.base}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    assert.equal(answer.status, 200, path);
    return answer.json();
  };
  const room = await post("/api/projects", { kind: "workspace" });
  await post("/api/protect/classes", {
    classes: ["apply_patch_to_branch", "business_logic", "open_pr"],
    operator_id: "ops",
    project_id: room.id,
  });
  const setup = await (await fetch(`${gateway.base}/api/setup/mcp`)).json();
  const entry = { ...setup.cursor.env, ZOLT_PROJECT_ID: room.id };
  assert.equal(entry.ZOLT_PROJECT_REPO, "<owner/repo>");
  const patch = { branch: "fix", patch: "--- a/src/app.py\n+++ b/src/app.py\n" };

  const { ZOLT_PROJECT_REPO, ...withoutRepo } = entry;
  const bare = await connect(withoutRepo);
  t.after(() => bare.client.close());
  const before = await storedDecisions(gateway);
  for (const [name, args] of [["apply_patch_to_branch", patch], ["open_pr", { title: "Fix" }]]) {
    const refused = await bare.client.callTool({ name, arguments: args });
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), NO_REPO(name));
  }
  assert.equal(await storedDecisions(gateway), before);
  await bare.client.close();

  const written = await connect({ ...entry, ZOLT_PROJECT_REPO: "acme/local" });
  t.after(() => written.client.close());
  const held = await written.client.callTool({ name: "apply_patch_to_branch", arguments: patch });
  assert.equal(JSON.parse(textOf(held)).disposition, "held_for_review", textOf(held));
  assert.deepEqual(await storedPayload(gateway, held), { ...patch, project_id: room.id, repo: "acme/local" });
  await written.client.close();
  assert.deepEqual([...bare.seen.errors, ...written.seen.errors], []);

  const hook = await post("/v1/write-attempts", {
    origin: "claude_hook",
    actor_id: "claude",
    operation: "Write",
    payload: { arguments: { file_path: "src/payments/refunds.py", content: "FEE = 1\n" }, project_id: room.id },
  });
  assert.equal(hook.disposition, "held_for_review", hook.reason);
  assert.equal(await storedDecisions(gateway), before + 2);
});

// A path holding U+0000 names no file: the connector refuses the call with the reason (the
// gateway's own refusal would reach the agent as a bare status) and nothing is recorded. One
// holding another control character is decided by every file it may name; the same paths
// without them are decided as before.
test("paths holding control characters", async (t) => {
  const room = await (
    await fetch(`${gateway.base}/api/projects`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ kind: "workspace" }),
    })
  ).json();
  const protect = await fetch(`${gateway.base}/api/protect/classes`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ classes: ["business_logic"], operator_id: "ops", project_id: room.id }),
  });
  assert.equal(protect.status, 200);
  const { client, seen } = await connect({
    QUOR_GATEWAY: gateway.base,
    ZOLT_PROJECT_ID: room.id,
    ZOLT_PROJECT_REPO: "acme/api",
  });
  t.after(() => client.close());
  const before = await storedDecisions(gateway);
  const cases = [
    [{ path: "src/payments/x.py\u0000.md" }, "path must not contain the NUL character (U+0000)"],
    [{ files: [{ path: "docs/a.md" }, { path: "src/x\u0000.py" }] }, "path must not contain the NUL character (U+0000)"],
    [{ path: "src/payments/x.py\n.md" }, "held_for_review", "business_logic"],
    [{ path: "src/payments/x.py\u0085.md" }, "held_for_review", "business_logic"],
    [{ path: "docs/gu\u0007ide.md" }, "observed", "docs_write"],
    [{ path: "src/payments/x.py" }, "held_for_review", "business_logic"],
    [{ path: "docs/guide.md" }, "observed", "docs_write"],
  ];
  let decided = 0;
  for (const [args, outcome, actionClass] of cases) {
    const result = await client.callTool({ name: "apply_patch_to_branch", arguments: { ...args, diff: "+x" } });
    if (actionClass === undefined) {
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.equal(textOf(result), outcome);
      continue;
    }
    const answer = JSON.parse(textOf(result));
    assert.equal(answer.disposition, outcome, JSON.stringify(args));
    assert.equal(answer.lane.class, actionClass, JSON.stringify(args));
    decided += 1;
  }
  assert.equal(await storedDecisions(gateway), before + decided);
  assert.deepEqual(seen.errors, []);
  await client.close();
  assert.equal(seen.stderr, "");
});

test("a base ending in / still reaches the gateway", async (t) => {
  const { client, seen } = await connect({ QUOR_GATEWAY: gateway.base + "/" });
  t.after(() => client.close());
  const result = await client.callTool({ name: "open_pr", arguments: { repo: "acme/api" } });
  assert.equal(JSON.parse(textOf(result)).disposition, "observed");
  await client.close();
  assert.deepEqual(seen.errors, []);
});

test("gateway down: a tool error, and the connector goes on", async (t) => {
  const port = await freePort();
  const { client, seen } = await connect({ QUOR_GATEWAY: `http://127.0.0.1:${port}` });
  t.after(() => client.close());
  const result = await client.callTool({ name: "open_pr", arguments: { repo: "acme/api" } });
  assert.equal(result.isError, true);
  assert.ok(textOf(result).startsWith(`http://127.0.0.1:${port}/v1/write-attempts: `), textOf(result));
  assert.deepEqual(await client.ping(), {});
  assert.deepEqual(seen.errors, []);
  await client.close();
  assert.equal(seen.stderr, "");
});

test("Basic authentication right and wrong", async (t) => {
  const guarded = await startGateway({ QUOR_GATEWAY_USER: "ops", QUOR_GATEWAY_PASSWORD: "pw-123" });
  try {
    const right = await connect({
      QUOR_GATEWAY: guarded.base,
      QUOR_GATEWAY_USER: " ops ",
      QUOR_GATEWAY_PASSWORD: "pw-123",
    });
    t.after(() => right.client.close());
    const accepted = await right.client.callTool({ name: "open_pr", arguments: { repo: "acme/api" } });
    assert.equal(JSON.parse(textOf(accepted)).disposition, "observed");
    await right.client.close();

    const wrong = await connect({
      QUOR_GATEWAY: guarded.base,
      QUOR_GATEWAY_USER: "ops",
      QUOR_GATEWAY_PASSWORD: "nope",
    });
    t.after(() => wrong.client.close());
    const refused = await wrong.client.callTool({ name: "open_pr", arguments: { repo: "acme/api" } });
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), `${guarded.base}/v1/write-attempts: status code 401`);
    assert.ok(!textOf(refused).includes("nope"));
    await wrong.client.close();
    assert.equal(await storedDecisions(guarded), 1);
  } finally {
    await guarded.stop();
  }
});

// --- attach_repo: real git on a local bare repository, and a real gateway behind the fake of
// the project listing (the fake passes every other request on and records them all) ---

const FAKE = process.env.QUOR_MCP_FAKE_GATEWAY;

function git(args, cwd, env = {}) {
  const done = spawnSync("git", args, {
    cwd,
    env: {
      PATH: process.env.PATH,
      HOME: cwd,
      GIT_CONFIG_NOSYSTEM: "1",
      GIT_AUTHOR_NAME: "t",
      GIT_AUTHOR_EMAIL: "t@example.com",
      GIT_COMMITTER_NAME: "t",
      GIT_COMMITTER_EMAIL: "t@example.com",
      ...env,
    },
    encoding: "utf8",
  });
  assert.equal(done.status, 0, done.stderr);
}

// A folder with the bare repository remotes/acme/api.git, a gateway of its own without any
// GitHub credential, and the fake serving in front of it.
async function attachSetting() {
  assert.ok(FAKE, "QUOR_MCP_FAKE_GATEWAY must be set");
  const root = mkdtempSync(join(tmpdir(), "quor-peer-attach-"));
  git(["init", "-q", "-b", "main", "work"], root);
  writeFileSync(join(root, "work", "README.md"), "hello\n");
  git(["add", "README.md"], join(root, "work"));
  git(["commit", "-q", "-m", "first"], join(root, "work"));
  git(["clone", "-q", "--bare", "work", join("remotes", "acme", "api.git")], root);

  const upstream = await startGateway({ QUOR_GITHUB_TEST_BASE: "http://127.0.0.1:9" });
  const fake = spawn(FAKE, [new URL(upstream.base).port], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  fake.stdout.on("data", (d) => (out += d));
  while (!out.includes("\n")) await new Promise((r) => setTimeout(r, 10));
  const base = out.split("\n")[0];
  return {
    root,
    base,
    upstream,
    env: {
      QUOR_GATEWAY: base,
      HOME: join(root, "home"),
      QUOR_REPOS_DIR: join(root, "repos"),
      GIT_CONFIG_NOSYSTEM: "1",
      GIT_CONFIG_COUNT: "1",
      GIT_CONFIG_KEY_0: `url.file://${join(root, "remotes")}/.insteadOf`,
      GIT_CONFIG_VALUE_0: "https://github.com/",
    },
    // Ends the fake and gives the requests it received.
    async requests() {
      fake.stdin.end();
      await new Promise((r) => (fake.exitCode !== null ? r() : fake.on("exit", r)));
      return out.split("\n").slice(1).filter(Boolean).map((line) => JSON.parse(line));
    },
    async cleanup() {
      fake.kill("SIGKILL");
      await upstream.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

const NEEDS_REPO = 'attach_repo needs a repo argument, e.g. "owner/name" or a GitHub URL.';

test("attach_repo clones once, reuses the clone, refuses unusable input", async (t) => {
  const setting = await attachSetting();
  t.after(() => setting.cleanup());
  const { client, seen } = await connect(setting.env);
  t.after(() => client.close());

  const first = await client.callTool({
    name: "attach_repo",
    arguments: { repo: "https://github.com/acme/api.git" },
  });
  const attached = JSON.parse(textOf(first));
  assert.equal(first.isError, undefined);
  assert.equal(attached.cloned, true);
  assert.equal(attached.repo, "acme/api");
  assert.equal(attached.local_path, join(setting.root, "repos", "acme__api"));
  assert.equal(attached.dashboard_url, `${setting.base}?project=${attached.project_id}`);
  assert.equal(readFileSync(join(attached.local_path, "README.md"), "utf8"), "hello\n");

  const second = await client.callTool({ name: "attach_repo", arguments: { repo: "acme/api" } });
  assert.equal(JSON.parse(textOf(second)).cloned, false);
  assert.equal(JSON.parse(textOf(second)).project_id, attached.project_id);

  const file = join(setting.root, "a-file");
  writeFileSync(file, "x");
  const notDir = await client.callTool({
    name: "attach_repo",
    arguments: { repo: "acme/web", local_path: file },
  });
  assert.equal(notDir.isError, true);
  assert.equal(
    textOf(notDir),
    `${file} is not a directory; pass an existing local clone as local_path, or omit it to let Quor clone one.`,
  );
  for (const repo of ["..", "a/b/c"]) {
    const refused = await client.callTool({ name: "attach_repo", arguments: { repo } });
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), NEEDS_REPO);
  }
  // The session kept acme/api and its project.
  await client.callTool({ name: "read_files", arguments: { path: "a" } });
  assert.deepEqual(seen.errors, []);
  await client.close();

  const requests = await setting.requests();
  // Every attach asks to create (a known repository answers its stored project); none lists.
  const creates = requests.filter((r) => r.method === "POST" && r.path === "/api/projects");
  assert.deepEqual(
    creates.map((r) => r.body),
    [
      '{"kind":"github","name":"acme/api","repo":"acme/api"}',
      '{"kind":"github","name":"acme/api","repo":"acme/api"}',
      '{"kind":"github","name":"acme/web","repo":"acme/web"}',
    ],
  );
  assert.ok(!requests.some((r) => r.method === "GET" && r.path === "/api/projects"));
  const attempt = requests.find((r) => r.path === "/v1/write-attempts");
  assert.deepEqual(JSON.parse(attempt.body).payload, {
    path: "a",
    project_id: attached.project_id,
    repo: "acme/api",
  });
  assert.ok(!existsSync(join(setting.root, "repos", "acme__web")));

  // The gateway stored and observed the project; without a credential its tree is not read.
  const again = await fetch(`${setting.upstream.base}/api/projects`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ kind: "github", repo: "acme/api" }),
  });
  const stored = await again.json();
  assert.equal(stored.id, attached.project_id);
  assert.equal(stored.observing, true);
  assert.equal(stored.skill_id, "repo:acme/api");
  assert.equal(stored.classify_error, "GitHub App or token is required to classify the repository tree.");
});

test("a git that talks on stdout and reads stdin never reaches the agent's streams", async (t) => {
  const setting = await attachSetting();
  t.after(() => setting.cleanup());
  const bin = join(setting.root, "bin");
  mkdirSync(bin);
  writeFileSync(
    join(bin, "git"),
    '#!/bin/sh\necho "stub git talking on stdout"\ncat > "$STUB_DIR/stdin"\nfor last; do :; done\nmkdir -p "$last"\n',
    { mode: 0o755 },
  );
  const { client, seen } = await connect({
    ...setting.env,
    PATH: `${bin}:${process.env.PATH}`,
    STUB_DIR: setting.root,
  });
  t.after(() => client.close());
  const result = await client.callTool({ name: "attach_repo", arguments: { repo: "acme/api" } });
  assert.equal(JSON.parse(textOf(result)).cloned, true);
  assert.deepEqual(await client.ping(), {});
  assert.deepEqual(seen.errors, []);
  assert.equal(readFileSync(join(setting.root, "stdin"), "utf8"), "");
  await client.close();
  assert.equal(seen.stderr, "stub git talking on stdout\n");
});

test("a failed clone is a tool error with the clone's text, and the tools stay", async (t) => {
  const setting = await attachSetting();
  t.after(() => setting.cleanup());
  const { client, seen } = await connect(setting.env);
  t.after(() => client.close());
  const result = await client.callTool({ name: "attach_repo", arguments: { repo: "acme/missing" } });
  assert.equal(result.isError, true);
  assert.equal(
    textOf(result),
    "git clone of acme/missing failed. If it's private, make sure `gh auth login` or your git credential helper is already set up on this machine.",
  );
  assert.equal((await client.listTools()).tools.length, 16);
  assert.deepEqual(seen.errors, []);
  await client.close();
  assert.ok(!seen.stderr.includes("Error: "), seen.stderr);
});
