/*
 * Checks the two record digests. digest_payload hashes the canonical JSON text of an ExactPayload
 * built from an envelope, and digest_receipt_chain hashes the canonical text of a chain's value
 * form; each gives "sha256:" followed by hex. The tests pin the canonical text and digest of fixed
 * inputs, and show which envelope changes alter the payload digest. They also show how a sealed
 * chain's receipt_digest can be reproduced. Finally, they compare the direct writer
 * append_record_canonical with canonical_json of the value form across several combinations of
 * present and absent parts.
 */
#include "records/digest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "canonical/canonical.h"
#include "record_testing.h"

namespace quor::records {
namespace {

using canonical::canonical_json;
using canonical::digest_value;
using testing::compact;

CanonicalActionEnvelope example_envelope() {
  return CanonicalActionEnvelope{
      .envelope_version = "1",
      .attempt_id = "att-1",
      .agent_id = "codex-agent",
      .tool_id = "github",
      .action_class = ActionClass::kReadFiles,
      .resource_scope = "repo:quor-ai/example",
      .environment = "staging",
      .repo = "quor-ai/example",
      .branch = "codex/fix-parser",
      .base_sha = "a111",
      .head_sha = "b222",
      .tool_schema_hash = "sha256:github-tool-schema-v1",
      .policy_id = "quor.github-agent-policy",
      .policy_version = "0.1.0",
      .payload = Json::object({{"path", "README.md"}}),
  };
}

// Records a failure but returns an empty text, so the caller's comparisons still run.
std::string payload_digest(const CanonicalActionEnvelope& env) {
  auto d = digest_payload(ExactPayload::from_envelope(env));
  EXPECT_TRUE(d);
  return d.value_or("");
}

TEST(DigestPayload, HashesTheCanonicalTextOfTheExactPayload) {
  const ExactPayload payload = ExactPayload::from_envelope(example_envelope());
  // Keys are sorted and attempt_id is not among them, which is why the payload digest ignores it
  // below.
  EXPECT_EQ(canonical_json(payload.to_value()),
            R"({"action_class":"read_files","agent_id":"codex-agent","base_sha":"a111",)"
            R"("branch":"codex/fix-parser","envelope_version":"1","environment":"staging",)"
            R"("head_sha":"b222","payload":{"path":"README.md"},)"
            R"("policy_id":"quor.github-agent-policy","policy_version":"0.1.0",)"
            R"("repo":"quor-ai/example","resource_scope":"repo:quor-ai/example",)"
            R"("tool_id":"github","tool_schema_hash":"sha256:github-tool-schema-v1"})");
  // sha256sum of the canonical text above.
  EXPECT_EQ(digest_payload(payload),
            "sha256:1619a85386b0475fdaeb460ece60167a7d4295d82c141db56f8b5226ee3d040a");
}

TEST(DigestPayload, BindsEveryFieldButAttemptId) {
  const std::string base = payload_digest(example_envelope());
  // Seven characters of "sha256:" plus 64 hex digits.
  ASSERT_EQ(base.size(), 71u);

  auto other_id = example_envelope();
  other_id.attempt_id = "att-2";
  // The same action under a new attempt keeps its digest, because attempt_id is left out of the
  // payload.
  EXPECT_EQ(payload_digest(other_id), base);

  using Change = std::function<void(CanonicalActionEnvelope&)>;
  // Most changes alter a single character, its case or a trailing space, so every byte of every
  // bound field counts. Removing an optional value, adding a payload member or making the payload
  // null also changes the digest.
  const std::pair<const char*, Change> kChanges[] = {
      {"envelope_version", [](auto& e) { e.envelope_version = "2"; }},
      {"agent_id", [](auto& e) { e.agent_id = "codex-agenT"; }},
      {"tool_id", [](auto& e) { e.tool_id = "github "; }},
      {"action_class", [](auto& e) { e.action_class = ActionClass::kProposePatch; }},
      {"resource_scope", [](auto& e) { e.resource_scope = "repo:quor-ai/examplE"; }},
      {"environment", [](auto& e) { e.environment = "prod"; }},
      {"repo absent", [](auto& e) { e.repo.reset(); }},
      {"branch", [](auto& e) { e.branch = "codex/fix-parseR"; }},
      {"base_sha", [](auto& e) { e.base_sha = "a112"; }},
      {"head_sha", [](auto& e) { e.head_sha = "b223"; }},
      {"tool_schema_hash", [](auto& e) { e.tool_schema_hash += "x"; }},
      {"policy_id", [](auto& e) { e.policy_id = "quor.github-agent-policY"; }},
      {"policy_version", [](auto& e) { e.policy_version = "0.1.1"; }},
      {"payload text", [](auto& e) { e.payload["path"] = "README.mD"; }},
      {"payload number kind", [](auto& e) { e.payload["n"] = 1; }},
      {"payload null", [](auto& e) { e.payload = nullptr; }},
  };
  for (const auto& [name, change] : kChanges) {
    auto env = example_envelope();
    change(env);
    EXPECT_NE(payload_digest(env), base) << name;
  }

  // Absent against empty; number kinds; array order; but not object member order.
  auto absent = example_envelope();
  absent.head_sha.reset();
  auto empty = example_envelope();
  empty.head_sha = "";
  EXPECT_NE(payload_digest(absent), payload_digest(empty));

  auto integer = example_envelope();
  integer.payload["n"] = 1;
  auto real = example_envelope();
  real.payload["n"] = 1.0;
  // The canonical text tells 1 from 1.0, so integer and floating values of the same number give
  // different digests.
  EXPECT_NE(payload_digest(integer), payload_digest(real));

  const auto with_payload = [](std::string_view text) {
    auto env = example_envelope();
    env.payload = testing::parse(text);
    return env;
  };
  const auto ab = with_payload(R"({"x":["a","b"],"path":"README.md"})");
  const auto ba = with_payload(R"({"path":"README.md","x":["b","a"]})");
  const auto ab_reordered = with_payload(R"({"path":"README.md","x":["a","b"]})");
  EXPECT_NE(payload_digest(ab), payload_digest(ba));
  // Canonical text sorts object keys but keeps array order, so only the swapped array changes the
  // digest.
  EXPECT_EQ(payload_digest(ab), payload_digest(ab_reordered));
}

// An unsealed chain: receipt_digest is empty and signature is null, and the metadata's keys and
// array are out of order.
const char kChainRow[] =
    R"({"attempt":{"schema":"zolt.attempt_receipt.v1","attempt_id":"att-1",)"
    R"("payload_digest":"sha256:aa","tool_schema_hash":"sha256:t","received_at":)"
    R"("2024-05-01T12:00:00Z","metadata":{"paths":["b","a"],"branch":null}},)"
    R"("policy_decision":{"schema":"zolt.policy_decision.v1","decision_id":"decision-att-1",)"
    R"("attempt_id":"att-1","status":"ALLOW","reason":"ok","policy_id":"p",)"
    R"("policy_version":"0.1.0","authority_state":"observe","payload_digest":"sha256:aa",)"
    R"("expires_at":null},"review":null,"execution":null,"previous_receipt_digest":null,)"
    R"("receipt_digest":"","signature":null})";

TEST(DigestReceiptChain, HashesTheValueFormWithEveryMember) {
  auto chain = ReceiptChain::from_json(kChainRow);
  ASSERT_TRUE(chain) << chain.error().to_string();
  const char kCanonical[] =
      R"({"attempt":{"attempt_id":"att-1","metadata":{"branch":null,"paths":["b","a"]},)"
      R"("payload_digest":"sha256:aa","received_at":"2024-05-01T12:00:00Z",)"
      R"("schema":"zolt.attempt_receipt.v1","tool_schema_hash":"sha256:t"},)"
      R"("execution":null,"policy_decision":{"attempt_id":"att-1","authority_state":"observe",)"
      R"("decision_id":"decision-att-1","expires_at":null,"payload_digest":"sha256:aa",)"
      R"("policy_id":"p","policy_version":"0.1.0","reason":"ok",)"
      R"("schema":"zolt.policy_decision.v1","status":"ALLOW"},)"
      R"("previous_receipt_digest":null,"receipt_digest":"","review":null,"signature":null})";
  // Keys are sorted at every level, metadata included, while the paths array keeps its order and
  // every absent part stays as a null member.
  EXPECT_EQ(canonical_json(chain->to_value()), kCanonical);
  // sha256sum of kCanonical.
  EXPECT_EQ(digest_receipt_chain(*chain),
            "sha256:25ef64d641d531683a0845471faffa6675fbb0332fa95d36f6f6eec01fd88753");
}

TEST(DigestReceiptChain, SealedChainDigestsBackToItsReceiptDigest) {
  auto unsealed = ReceiptChain::from_json(kChainRow);
  ASSERT_TRUE(unsealed);
  const std::string digest = digest_receipt_chain(*unsealed).value_or("");

  ReceiptChain sealed = unsealed->clone();
  sealed.receipt_digest = digest;
  sealed.signature = ReceiptSignature{"HMAC-SHA256", "upe-jjvtu-viip", "hmac:00"};
  // Hashed as given: a sealed chain is not its own input.
  EXPECT_NE(digest_receipt_chain(sealed), digest);

  ReceiptChain reset = sealed.clone();
  reset.receipt_digest.clear();
  reset.signature.reset();
  // Emptying receipt_digest and removing the signature restores the unsealed input, so a sealed
  // chain can be checked by hashing such a clone.
  EXPECT_EQ(digest_receipt_chain(reset), digest);

  ReceiptChain changed = reset.clone();
  changed.policy_decision.reason = "ok.";
  EXPECT_NE(digest_receipt_chain(changed), digest);

  ReceiptChain reviewed = reset.clone();
  // A review with only its approved flag set still changes the digest.
  reviewed.review.emplace().approved = true;
  EXPECT_NE(digest_receipt_chain(reviewed), digest);

  ReceiptChain executed = reset.clone();
  executed.execution = ExecutionReceipt{};
  const std::string without_detail = digest_receipt_chain(executed).value_or("");
  executed.execution->detail = Json(nullptr);  // present null is written, absent is left out
  EXPECT_NE(digest_receipt_chain(executed), without_detail);
}

}  // namespace
}  // namespace quor::records

namespace quor::records {
namespace {

// The digests write the canonical text straight from the records; it must be byte for byte
// the canonical text of their value forms, whatever is present or absent.
TEST(DirectCanonicalText, EqualsTheCanonicalTextOfTheValueForm) {
  // Field texts carry quotes, non-ASCII UTF-8 and a newline, so both writers must escape them the
  // same way.
  CanonicalActionEnvelope e;
  e.envelope_version = "1";
  e.attempt_id = "attempt-1";
  e.agent_id = "agent \"quoted\" \xc3\xa9";
  e.tool_id = "github";
  e.action_class = ActionClass::kApplyPatchToBranch;
  e.resource_scope = "repo:o/n";
  e.environment = "staging\n";
  e.tool_schema_hash = "sha256:x";
  e.policy_id = "p";
  e.policy_version = "0.1.0";
  // The payloads cover null, an empty object, unsorted keys with mixed number kinds and an empty
  // key, and a string holding a control byte and a byte that is not valid UTF-8.
  std::vector<Json> payloads = {Json(nullptr), Json::object(),
                                Json::object({{"b", Json::array({1u, -2, 2.5, "x"})},
                                              {"a", Json::object({{"z", true}, {"", nullptr}})}}),
                                Json("\x01\xff"
                                     "text")};
  for (size_t variant = 0; variant < payloads.size(); ++variant) {
    e.payload = payloads[variant];
    // Odd variants have repo set and branch empty, while even ones have both absent, so the writer
    // sees both present-empty and absent values.
    if (variant % 2) {
      e.repo = "o/n";
      e.branch = "";
    } else {
      e.repo.reset();
      e.branch.reset();
    }
    const ExactPayload p = ExactPayload::from_envelope(e);
    std::string direct;
    append_record_canonical(direct, p);
    EXPECT_EQ(direct, canonical_json(p.to_value())) << variant;

    ReceiptChain chain;
    // The attempt's metadata takes the same payload as the envelope, so each Json shape is also
    // written inside the chain.
    chain.attempt = AttemptReceipt{
        "zolt.attempt_receipt.v1", "a", "sha256:d", "h", Timestamp{1700000000, 500000000},
        payloads[variant]};
    chain.policy_decision.schema = "zolt.policy_decision.v1";
    chain.policy_decision.status = DecisionStatus::kReviewRequired;
    // Each variant adds parts. From 1 on there are expires_at and an execution, and from 2 on a
    // review, a predecessor and a signature. detail is absent in 1, a present null in 2 and an
    // object in 3.
    if (variant >= 1) chain.policy_decision.expires_at = Timestamp{1700001800, 0};
    if (variant >= 2) {
      chain.review =
          ReviewReceipt{"zolt.review_receipt.v1", "review-a", "a", "r", true, "", "sha256:d",
                        Timestamp{1700000001, 1}};
      chain.previous_receipt_digest = "sha256:prev";
      chain.signature = ReceiptSignature{"HMAC-SHA256", "k", "hmac:v"};
    }
    if (variant >= 1) {
      // The execution timestamp has a negative first part, which the direct writer must render the
      // same way as the value form does.
      chain.execution = ExecutionReceipt{"zolt.execution_receipt.v1",
                                         "exec-a",
                                         "a",
                                         "x",
                                         "sha256:d",
                                         Timestamp{-5, 7},
                                         std::nullopt};
      if (variant == 2) chain.execution->detail = Json(nullptr);  // present null
      if (variant == 3) chain.execution->detail = Json::object({{"sha", "abc"}});
    }
    std::string direct_chain;
    append_record_canonical(direct_chain, chain);
    EXPECT_EQ(direct_chain, canonical_json(chain.to_value())) << variant;
    // Both digest functions must equal digest_value applied to the value form.
    EXPECT_EQ(digest_receipt_chain(chain).value(), digest_value(chain.to_value()));
    EXPECT_EQ(digest_payload(p).value(), digest_value(p.to_value()));
  }
}

}  // namespace
}  // namespace quor::records
