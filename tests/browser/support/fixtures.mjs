// A gateway with realistic content, made only through the API: three rooms, agent writes of
// several classes, computer-use clicks, approvals and a reject. Used by the screenshot and
// accessibility runs, which need every part of the dashboard filled.
import { envelope } from "./gateway.mjs";

export async function createRoom(gateway, body) {
  return gateway.must("POST", "/api/projects", body);
}

// Submits an envelope for the room and answers the decision.
export async function submit(gateway, roomId, fields) {
  const { payload, ...rest } = fields;
  return gateway.must("POST", "/api/attempts", envelope({ ...rest, payload: { ...payload, project_id: roomId } }),
                      201);
}

export async function populate(gateway) {
  const payments = await createRoom(gateway, {
    kind: "github", name: "Payments API", repo: "acme/payments-api", agents: ["cursor", "codex"],
  });
  const checkout = await createRoom(gateway, { kind: "computer_use", name: "Invoice approvals" });
  const workspace = await createRoom(gateway, { kind: "workspace" });

  const writes = [
    { action_class: "docs_write", payload: { path: "docs/refunds.md", content: "How refunds settle.\n" } },
    { action_class: "test_write", payload: { path: "tests/test_refunds.py", content: "def test_partial(): ...\n" } },
    { action_class: "business_logic", payload: { path: "src/payments/refunds.py", content: "FEE = 0.029\n" } },
    { action_class: "dependency_change", payload: { path: "package.json", content: "{\"stripe\": \"^14\"}\n" } },
    { action_class: "modify_github_actions", payload: { path: ".github/workflows/deploy.yml", content: "on: push\n" } },
    { action_class: "iam_change", payload: { path: "infra/iam/payments-role.tf", content: "actions = [\"s3:*\"]\n" } },
    { action_class: "secret_change", payload: { path: "config/.env.production", content: "STRIPE_KEY=sk_live_x\n" } },
    { action_class: "read_files", payload: { path: "src/payments/ledger.py" } },
    { action_class: "docs_write", payload: { path: "CHANGELOG.md", content: "## 2.4.0\n" } },
    { action_class: "business_logic", payload: { path: "src/payments/payouts.py", content: "BATCH = 500\n" } },
  ];
  const decisions = [];
  for (const write of writes) {
    decisions.push(await submit(gateway, payments.id, {
      agent_id: "cursor", repo: "acme/payments-api", resource_scope: "repo:acme/payments-api", ...write,
    }));
  }

  // Settle a few: two approvals and a reject leave the others waiting.
  const review = async (decision, verdict, reviewer, reason) =>
    gateway.must("POST", `/api/reviews/${encodeURIComponent(decision.attempt_id)}/${verdict}`,
                 { reviewer_id: reviewer, reason });
  await review(decisions[0], "approve", "dana@acme.example", "Docs read well.");
  await review(decisions[1], "approve", "dana@acme.example", "Covers the partial refund case.");
  await review(decisions[3], "reject", "li.wei@acme.example", "Major version bump needs a migration plan.");

  // A computer-use agent on the demonstration console.
  const clicks = [
    { operation: "left_click", arguments: { target: { text: "Approve", aria_label: "Approve invoice INV-20417" } } },
    { operation: "type", arguments: { text: "pk_live_51Hx", target: { aria_label: "Payment API key", id: "api-key" } } },
    { operation: "left_click", arguments: { target: { text: "Delete vendor" } } },
  ];
  for (const click of clicks) {
    await gateway.must("POST", "/v1/write-attempts", {
      origin: "computer_use_hook", actor_id: "computer-use-agent", operation: click.operation,
      payload: { arguments: click.arguments, project_id: checkout.id },
    });
  }
  await gateway.must("POST", `/api/projects/${encodeURIComponent(payments.id)}/observe`);
  return { payments, checkout, workspace, decisions };
}
