/*
 * Tests the JSON codecs of AttemptReceipt, PolicyDecision, ReviewReceipt and ExecutionReceipt
 * through one table format. Each Case pairs a reader with input text and the expected compact
 * output or full error. The cases cover byte-for-byte round trips, optional trailing members
 * (metadata, expires_at, detail) that may be missing or left off the array form, timestamp
 * normalisation, skipping of foreign keys and exact error positions. Separate tests check to_value
 * key order, write_json of a null detail, and fmt_debug text.
 */
#include "records/receipts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "record_testing.h"

namespace quor::records {
namespace {

using testing::after;
using testing::array_of;
using testing::at_end;
using testing::error_text;
using testing::keys_of;
using testing::Members;
using testing::object_of;
using testing::outcome;
using ::testing::StartsWith;
using testing::with;
using testing::without;

// metadata is the one optional member: leaving it out, or giving only five array elements, reads
// it as null. Its keys are listed already sorted, because the reader writes metadata keys in
// sorted order.
const Members kAttempt = {
    {"schema", R"("zolt.attempt_receipt.v1")"},
    {"attempt_id", R"("att-1")"},
    {"payload_digest", R"("sha256:aa")"},
    {"tool_schema_hash", R"("sha256:github-tool-schema-v1")"},
    {"received_at", R"("2024-05-01T12:00:00Z")"},
    {"metadata",
     R"({"action_class":"read_files","branch":null,"data_surfaces":[],"paths":["README.md"],)"
     R"("payload_bytes":21,"repo":"quor-ai/example"})"},
};

// status and authority_state are named values. fmt_debug shows them as ReviewRequired and
// Supervised, and status only accepts uppercase names. expires_at may be null or missing.
const Members kPolicy = {
    {"schema", R"("zolt.policy_decision.v1")"},
    {"decision_id", R"("decision-att-1")"},
    {"attempt_id", R"("att-1")"},
    {"status", R"("REVIEW_REQUIRED")"},
    {"reason", R"("Policy requires exact-payload human review before release.")"},
    {"policy_id", R"("quor.github-agent-policy")"},
    {"policy_version", R"("0.1.0")"},
    {"authority_state", R"("supervised")"},
    {"payload_digest", R"("sha256:aa")"},
    {"expires_at", R"("2024-05-01T12:30:00Z")"},
};

// The .500 fraction on reviewed_at must survive the round trip unchanged.
const Members kReview = {
    {"schema", R"("zolt.review_receipt.v1")"},
    {"review_id", R"("review-att-1")"},
    {"attempt_id", R"("att-1")"},
    {"reviewer_id", R"("alice")"},
    {"approved", "true"},
    {"reason", R"("looks right")"},
    {"payload_digest", R"("sha256:aa")"},
    {"reviewed_at", R"("2024-05-01T12:10:00.500Z")"},
};

// The six-digit fraction on executed_at is kept on write-back. detail is optional and, when
// absent, is left out of the written row.
const Members kExecution = {
    {"schema", R"("zolt.execution_receipt.v1")"},
    {"execution_id", R"("exec-att-1")"},
    {"attempt_id", R"("att-1")"},
    {"executor", R"("quor-github-app")"},
    {"payload_digest", R"("sha256:aa")"},
    {"executed_at", R"("2024-05-01T12:20:00.000001Z")"},
};
// Adds detail as a seventh member, which exercises the full seven-element array form.
const Members kExecutionDetail = with(kExecution, "detail", R"({"commit":{"sha":"c3"},"ok":true})");

// Every reader of this file, as one function of text to outcome text.
using ReadFn = std::string (*)(std::string_view);
// Adapts each record's from_json to the common ReadFn signature, so one Case table can mix the
// four record types.
template <class R>
std::string read_as(std::string_view text) {
  return outcome(R::from_json(text));
}
constexpr ReadFn kReadAttempt = read_as<AttemptReceipt>;
constexpr ReadFn kReadPolicy = read_as<PolicyDecision>;
constexpr ReadFn kReadReview = read_as<ReviewReceipt>;
constexpr ReadFn kReadExecution = read_as<ExecutionReceipt>;

struct Case {
  const char* name;
  ReadFn read;
  std::string input;
  std::string expected;  // the compact text read, or "error: " and the full error text
};

// Prints the case name and input on mismatch to identify the row.
void run(const Case& c) { EXPECT_EQ(c.read(c.input), c.expected) << c.name << ": " << c.input; }

TEST(ReceiptCodec, StoredRowsRoundTripByteForByte) {
  const Case kCases[] = {
      {"attempt", kReadAttempt, object_of(kAttempt), object_of(kAttempt)},
      {"attempt, null metadata", kReadAttempt, object_of(with(kAttempt, "metadata", "null")),
       object_of(with(kAttempt, "metadata", "null"))},
      {"policy", kReadPolicy, object_of(kPolicy), object_of(kPolicy)},
      {"policy, no expiry", kReadPolicy, object_of(with(kPolicy, "expires_at", "null")),
       object_of(with(kPolicy, "expires_at", "null"))},
      {"review", kReadReview, object_of(kReview), object_of(kReview)},
      {"review, empty texts", kReadReview,
       object_of(with(with(kReview, "reason", R"("")"), "reviewer_id", R"("")")),
       object_of(with(with(kReview, "reason", R"("")"), "reviewer_id", R"("")"))},
      {"execution", kReadExecution, object_of(kExecution), object_of(kExecution)},
      {"execution, detail", kReadExecution, object_of(kExecutionDetail),
       object_of(kExecutionDetail)},
  };
  for (const auto& c : kCases) run(c);
}

// A received_at of 14:00:00+02:00 is written back as 12:00:00Z, equal to the stored row, so times
// are normalised to UTC. A detail of null reads as absent and is then omitted, and metadata keys
// are sorted at every depth.
TEST(ReceiptCodec, ReadDefaultsAndEquivalentShapes) {
  const std::string null_metadata = object_of(with(kAttempt, "metadata", "null"));
  const std::string no_expiry = object_of(with(kPolicy, "expires_at", "null"));
  const Case kCases[] = {
      {"attempt without metadata", kReadAttempt, object_of(without(kAttempt, {"metadata"})),
       null_metadata},
      {"attempt, 5 elements", kReadAttempt, array_of(kAttempt, 5), null_metadata},
      {"attempt, 6 elements", kReadAttempt, array_of(kAttempt), object_of(kAttempt)},
      {"policy without expires_at", kReadPolicy, object_of(without(kPolicy, {"expires_at"})),
       no_expiry},
      {"policy, 10 elements, last null", kReadPolicy, array_of(with(kPolicy, "expires_at", "null")),
       no_expiry},
      {"review, 8 elements", kReadReview, array_of(kReview), object_of(kReview)},
      {"execution, 6 elements", kReadExecution, array_of(kExecution), object_of(kExecution)},
      {"execution, 7 elements, last null", kReadExecution,
       array_of(with(kExecution, "detail", "null")), object_of(kExecution)},
      {"execution, detail null", kReadExecution, object_of(with(kExecution, "detail", "null")),
       object_of(kExecution)},
      {"execution, 7 elements", kReadExecution, array_of(kExecutionDetail),
       object_of(kExecutionDetail)},
      {"received_at with an offset", kReadAttempt,
       object_of(with(kAttempt, "received_at", R"("2024-05-01T14:00:00+02:00")")),
       object_of(kAttempt)},
      {"metadata keys sorted", kReadAttempt,
       object_of(with(kAttempt, "metadata", R"({"z":1,"a":{"y":2,"b":3}})")),
       object_of(with(kAttempt, "metadata", R"({"a":{"b":3,"y":2},"z":1})"))},
  };
  for (const auto& c : kCases) run(c);
  // Foreign members interleaved with the real ones.
  Members mixed;
  // Each real member is preceded by a foreign key, its name prefixed with Z, holding a nested
  // value. All of them are skipped, so the result is exactly kReview.
  for (const auto& m : kReview) {
    mixed.emplace_back("Z" + m.first, R"({"a":[1,{"b":null}]})");
    mixed.push_back(m);
  }
  run({"foreign members", kReadReview, object_of(mixed), object_of(kReview)});
}

// Arrays shorter than the required members report the count read. An element beyond the last
// member is reported as trailing characters at that element. Attempt needs at least 5 elements,
// policy 10 (with expires_at possibly null), review all 8, and execution 6 to 7.
TEST(ReceiptCodec, ReadErrors) {
  const std::string a4 = array_of(kAttempt, 4);
  const std::string p9 = array_of(kPolicy, 9);
  const std::string r7 = array_of(kReview, 7);
  const std::string r9 = array_of(with(kReview, "x", "0"));
  const std::string e5 = array_of(kExecution, 5);
  const std::string e8 = array_of(with(kExecutionDetail, "x", "0"));
  const std::string no_approved = object_of(without(kReview, {"approved", "reason"}));
  // Keys are case-sensitive, so Approved and Schema are skipped as foreign keys and the real
  // members are reported missing.
  const std::string cased = object_of(with(without(kReview, {"approved"}), "Approved", "true"));
  const std::string foreign_schema =
      object_of(with(without(kAttempt, {"schema"}), "Schema", R"("zolt.attempt_receipt.v1")"));
  const std::string true_text = object_of(with(kReview, "approved", R"("true")"));
  const std::string number_time = object_of(with(kAttempt, "received_at", "1714564800"));
  const std::string bad_time =
      object_of(with(kAttempt, "received_at", R"("2024-13-01T00:00:00Z")"));
  const std::string lower_status = object_of(with(kPolicy, "status", R"("allow")"));
  // A skipped foreign value must still be well-formed JSON, so [1,] fails with trailing comma.
  const std::string bad_foreign = object_of(with(kReview, "x", "[1,]"));
  // "schema twice" fails at column 23, the closing quote of the second key, before its value. An
  // earlier null still counts as present for expires_at, metadata and detail, so the second key is
  // a duplicate even when its value, like {x}, is never read. "expires_at nul" fails at column 18,
  // the comma that breaks the literal.
  const Case kCases[] = {
      {"attempt, 4 elements", kReadAttempt, a4,
       "error: invalid length 4, expected struct AttemptReceipt with 6 elements" + at_end(a4)},
      {"policy, 9 elements", kReadPolicy, p9,
       "error: invalid length 9, expected struct PolicyDecision with 10 elements" + at_end(p9)},
      {"review, 7 elements", kReadReview, r7,
       "error: invalid length 7, expected struct ReviewReceipt with 8 elements" + at_end(r7)},
      {"review, 9 elements", kReadReview, r9, "error: trailing characters" + after(r9, ",0")},
      {"execution, 5 elements", kReadExecution, e5,
       "error: invalid length 5, expected struct ExecutionReceipt with 7 elements" + at_end(e5)},
      {"execution, 8 elements", kReadExecution, e8,
       "error: trailing characters" + after(e8, "},0")},
      {"review, trailing comma", kReadReview, r7.substr(0, r7.size() - 1) + ",]",
       "error: trailing comma" + at_end(r7 + ",")},
      {"approved and reason missing", kReadReview, no_approved,
       "error: missing field `approved`" + at_end(no_approved)},
      {"Approved is not approved", kReadReview, cased,
       "error: missing field `approved`" + at_end(cased)},
      {"Schema is not schema", kReadAttempt, foreign_schema,
       "error: missing field `schema`" + at_end(foreign_schema)},
      // Refused right after the repeated key, before its value is read.
      {"schema twice", kReadAttempt, R"({"schema":"a", "schema":"a"})",
       "error: duplicate field `schema` at line 1 column 23"},
      {"expires_at twice after null", kReadPolicy, R"({"expires_at":null,"expires_at":null})",
       "error: duplicate field `expires_at`" + at_end(R"({"expires_at":null,"expires_at")")},
      {"metadata twice after null", kReadAttempt, R"({"metadata":null,"metadata":{}})",
       "error: duplicate field `metadata`" + at_end(R"({"metadata":null,"metadata")")},
      {"detail twice after null", kReadExecution, R"({"detail":null,"detail":{x})",
       "error: duplicate field `detail`" + at_end(R"({"detail":null,"detail")")},
      {"approved as text", kReadReview, true_text,
       "error: invalid type: string \"true\", expected a boolean" + after(true_text, R"("true")")},
      {"received_at as number", kReadAttempt, number_time,
       "error: invalid type: integer `1714564800`, expected an RFC 3339 formatted date and time "
       "string" +
           after(number_time, "1714564800")},
      {"received_at out of range", kReadAttempt, bad_time,
       "error: input is out of range" + after(bad_time, R"(00Z")")},
      {"expires_at nul", kReadPolicy, R"({"expires_at":nul,"x":1})",
       "error: expected ident at line 1 column 18"},
      {"not a record", kReadPolicy, "true",
       "error: invalid type: boolean `true`, expected struct PolicyDecision at line 1 column 4"},
      {"not a record", kReadExecution, "null",
       "error: invalid type: null, expected struct ExecutionReceipt at line 1 column 4"},
      {"malformed foreign value", kReadReview, bad_foreign,
       "error: trailing comma" + after(bad_foreign, "[1,]")},
  };
  for (const auto& c : kCases) run(c);

  // Status names are uppercase, and the message lists them starting with ALLOW, so lowercase allow
  // is refused.
  const std::string lower = kReadPolicy(lower_status);
  EXPECT_THAT(lower, StartsWith("error: unknown variant `allow`, expected one of `ALLOW`"));
}

// A detail holding a JSON null is written as "detail":null and kept by to_value. Reading that text
// back leaves detail absent, so the second write omits the member. The second text equals the
// first with ,"detail":null removed. A default-constructed receipt is enough for write_json here.
TEST(ReceiptCodec, DetailNullDoesNotSurviveARoundTrip) {
  ExecutionReceipt receipt;
  receipt.detail = Json(nullptr);
  std::string first;
  receipt.write_json(first);
  EXPECT_THAT(first, ::testing::EndsWith(R"(,"detail":null})"));
  EXPECT_TRUE(receipt.to_value().contains("detail"));

  auto back = ExecutionReceipt::from_json(first);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->detail.has_value());
  std::string second;
  back->write_json(second);
  EXPECT_EQ(second,
            first.substr(0, first.size() - std::string_view(R"(,"detail":null})").size()) + "}");
}

// to_value sorts keys. An absent expires_at still appears as null, but an absent detail is left
// out entirely.
TEST(ReceiptCodec, ValueFormSortsKeys) {
  auto attempt = AttemptReceipt::from_json(object_of(kAttempt));
  auto policy = PolicyDecision::from_json(object_of(without(kPolicy, {"expires_at"})));
  auto review = ReviewReceipt::from_json(object_of(kReview));
  auto plain = ExecutionReceipt::from_json(object_of(kExecution));
  auto detailed = ExecutionReceipt::from_json(object_of(kExecutionDetail));
  ASSERT_TRUE(attempt && policy && review && plain && detailed);
  EXPECT_EQ(keys_of(attempt->to_value()),
            "attempt_id,metadata,payload_digest,received_at,schema,tool_schema_hash");
  EXPECT_EQ(keys_of(policy->to_value()),
            "attempt_id,authority_state,decision_id,expires_at,payload_digest,policy_id,"
            "policy_version,reason,schema,status");
  EXPECT_TRUE(policy->to_value().at("expires_at").is_null());
  EXPECT_EQ(keys_of(review->to_value()),
            "approved,attempt_id,payload_digest,reason,review_id,reviewed_at,reviewer_id,schema");
  EXPECT_EQ(keys_of(plain->to_value()),
            "attempt_id,executed_at,execution_id,executor,payload_digest,schema");
  EXPECT_EQ(keys_of(detailed->to_value()),
            "attempt_id,detail,executed_at,execution_id,executor,payload_digest,schema");
}

// fmt_debug lists fields in declaration order. It quotes texts with inner quotes escaped, shows
// named values by name and shows optional fields as Some(...) or None. The clone after reset still
// prints None. A default ExecutionReceipt has empty texts and an executed_at at the Unix epoch.
TEST(ReceiptCodec, DebugFormListsFieldsInDeclarationOrder) {
  auto policy = PolicyDecision::from_json(object_of(with(kPolicy, "reason", R"("say \"no\"")")));
  ASSERT_TRUE(policy);
  std::string out;
  policy->fmt_debug(out);
  EXPECT_EQ(out,
            R"(PolicyDecision { schema: "zolt.policy_decision.v1", decision_id: "decision-att-1", )"
            R"(attempt_id: "att-1", status: ReviewRequired, reason: "say \"no\"", )"
            R"(policy_id: "quor.github-agent-policy", policy_version: "0.1.0", )"
            R"(authority_state: Supervised, payload_digest: "sha256:aa", )"
            R"(expires_at: Some(2024-05-01T12:30:00Z) })");

  policy->expires_at.reset();
  out.clear();
  policy->clone().fmt_debug(out);
  EXPECT_THAT(out, ::testing::EndsWith(R"(payload_digest: "sha256:aa", expires_at: None })"));

  ExecutionReceipt execution;
  out.clear();
  execution.fmt_debug(out);
  EXPECT_THAT(out, StartsWith("ExecutionReceipt { schema: \"\", execution_id: \"\""));
  EXPECT_THAT(out, ::testing::EndsWith("executed_at: 1970-01-01T00:00:00Z, detail: None }"));
}

}  // namespace
}  // namespace quor::records
