// The real quor-gateway binary as a child process: a free loopback port, a temporary working
// folder (so its SQLite store is a fresh file), Basic authentication on.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, openSync, closeSync, readFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const USER = "operator";
export const PASSWORD = "browser-test-pass";

export function gatewayBinary() {
  const binary = process.env.QUOR_GATEWAY_BINARY;
  if (!binary) throw new Error("QUOR_GATEWAY_BINARY must name the quor-gateway binary to test");
  return binary;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Gateway {
  constructor(child, dir, port) {
    this.child = child;
    this.dir = dir;
    this.port = port;
    this.origin = `http://127.0.0.1:${port}`;
    this.authorization = "Basic " + Buffer.from(`${USER}:${PASSWORD}`).toString("base64");
  }

  // A JSON call with the operator's credentials; answers { status, body, text, headers }.
  async api(method, route, body) {
    const headers = { authorization: this.authorization, accept: "application/json" };
    if (body !== undefined) headers["content-type"] = "application/json";
    const response = await fetch(this.origin + route, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body), redirect: "manual",
    });
    const text = await response.text();
    let parsed = null;
    try { parsed = text ? JSON.parse(text) : null; } catch { parsed = null; }
    return { status: response.status, body: parsed, text, headers: response.headers };
  }

  // Like api, but fails the test unless the status is the one expected.
  async must(method, route, body, status = 200) {
    const answer = await this.api(method, route, body);
    if (answer.status !== status) {
      throw new Error(`${method} ${route}: expected ${status}, got ${answer.status}: ${answer.text}`);
    }
    return answer.body;
  }

  log() {
    const read = (name) => { try { return readFileSync(path.join(this.dir, name), "utf8"); } catch { return ""; } };
    return `stdout:\n${read("stdout")}\nstderr:\n${read("stderr")}`;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGTERM");
      const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!done) {
        this.child.kill("SIGKILL");
        await exited;
      }
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function startGateway(extraEnv = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quor-browser-"));
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const env = {
    PATH: "/usr/bin:/bin",
    HOME: dir,
    PORT: String(port),
    QUOR_BIND_HOST: "127.0.0.1",
    QUOR_PUBLIC_GATEWAY: origin,
    QUOR_REVIEW_BASE: `${origin}/reviews`,
    QUOR_GATEWAY_USER: USER,
    QUOR_GATEWAY_PASSWORD: PASSWORD,
    ...extraEnv,
  };
  const out = openSync(path.join(dir, "stdout"), "w");
  const err = openSync(path.join(dir, "stderr"), "w");
  const child = spawn(gatewayBinary(), [], { cwd: dir, env, stdio: ["ignore", out, err] });
  closeSync(out);
  closeSync(err);
  const gateway = new Gateway(child, dir, port);
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) break;
    try {
      const response = await fetch(`${origin}/healthz`);
      if (response.ok) return gateway;
    } catch { /* not listening yet */ }
    await sleep(50);
  }
  const log = gateway.log();
  await gateway.stop();
  throw new Error(`quor-gateway did not become ready on ${origin}\n${log}`);
}

// Envelopes for POST /api/attempts: `payload.project_id` puts the attempt into a room.
let counter = 0;
export function envelope(overrides = {}) {
  counter += 1;
  const { payload, ...rest } = overrides;
  return {
    envelope_version: "1",
    attempt_id: "",
    agent_id: "cursor",
    tool_id: "Write",
    action_class: "docs_write",
    resource_scope: "repo:acme/payments",
    environment: "dev",
    repo: "acme/payments",
    branch: "main",
    base_sha: null,
    head_sha: null,
    tool_schema_hash: "sha256:" + "0".repeat(64),
    policy_id: "quor.github-agent-policy",
    policy_version: "0.1.0",
    payload: { path: `docs/guide-${counter}.md`, content: "Install steps\n", ...payload },
    ...rest,
  };
}

// A gateway over a store of `attempts` seeded by bench/state_seed (QUOR_STATE_SEED_BINARY), as
// the gateway would have written them. stop() also removes the store.
export async function startSeededGateway(attempts, prefix) {
  const seeder = process.env.QUOR_STATE_SEED_BINARY;
  if (!seeder || !existsSync(seeder)) {
    throw new Error(`QUOR_STATE_SEED_BINARY must name bench/state_seed (got ${seeder})`);
  }
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  try {
    const db = path.join(dir, "state.sqlite");
    execFileSync(seeder, ["--attempts", String(attempts), "--sqlite", db],
                 { stdio: ["ignore", "ignore", "inherit"] });
    const gateway = await startGateway({ QUOR_GATEWAY_DB: db });
    const stop = gateway.stop.bind(gateway);
    gateway.stop = async () => {
      try {
        await stop();
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    };
    return gateway;
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}
