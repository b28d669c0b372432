/*
 * Checks the JSON codec of ReceiptChain through the outcome text of from_json. The stored row form
 * must come back byte for byte, other accepted shapes must read to the same chain, and each
 * malformed input must fail with an exact message and position. Fixtures are member lists: kBare
 * has the optional parts null and kFull has all of them filled, and the testing helpers turn them
 * into object or positional array text. Later tests compare the key order of the value form with
 * the compact text, and check the nested debug rendering.
 */
#include "records/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "record_testing.h"

namespace quor::records {
namespace {

using testing::after;
using testing::array_of;
using testing::at_end;
using testing::compact;
using ::testing::EndsWith;
using testing::keys_of;
using testing::Members;
using testing::object_of;
using testing::outcome;
using ::testing::StartsWith;
using testing::with;
using testing::without;

// Each receipt is spelled in the member order the writer uses, because the round-trip test
// compares output text with input text.
const std::string kAttemptJson =
    R"({"schema":"zolt.attempt_receipt.v1","attempt_id":"att-1","payload_digest":"sha256:aa",)"
    R"("tool_schema_hash":"sha256:t","received_at":"2024-05-01T12:00:00Z","metadata":null})";
const std::string kPolicyJson =
    R"({"schema":"zolt.policy_decision.v1","decision_id":"decision-att-1","attempt_id":"att-1",)"
    R"("status":"REVIEW_REQUIRED","reason":"r","policy_id":"p","policy_version":"0.1.0",)"
    R"("authority_state":"observe","payload_digest":"sha256:aa","expires_at":null})";
const std::string kReviewJson =
    R"({"schema":"zolt.review_receipt.v1","review_id":"review-att-1","attempt_id":"att-1",)"
    R"("reviewer_id":"alice","approved":false,"reason":"no","payload_digest":"sha256:aa",)"
    R"("reviewed_at":"2024-05-01T12:10:00Z"})";
const std::string kExecutionJson =
    R"({"schema":"zolt.execution_receipt.v1","execution_id":"exec-att-1","attempt_id":"att-1",)"
    R"("executor":"quor-github-app","payload_digest":"sha256:aa",)"
    R"("executed_at":"2024-05-01T12:20:00Z"})";
const std::string kSignature = R"({"algorithm":"HMAC-SHA256","key_id":"k1","value":"hmac:00"})";

// A first chain: no review, execution, predecessor or signature.
const Members kBare = {
    {"attempt", kAttemptJson},
    {"policy_decision", kPolicyJson},
    {"review", "null"},
    {"execution", "null"},
    {"previous_receipt_digest", "null"},
    {"receipt_digest", R"("sha256:cc")"},
    {"signature", "null"},
};
// kFull has to keep kBare's member order, or its row would not come back unchanged.
const Members kFull =
    with(with(with(with(kBare, "review", kReviewJson), "execution", kExecutionJson),
              "previous_receipt_digest", R"("sha256:bb")"),
         "signature", kSignature);

// Gives the written compact text on success and "error: " followed by the message on failure, so
// one comparison covers both outcomes.
std::string read(std::string_view text) { return outcome(ReceiptChain::from_json(text)); }

TEST(ReceiptChainCodec, StoredRowsRoundTripByteForByte) {
  const std::string kRows[] = {
      object_of(kBare),
      object_of(kFull),
      // No content checks: empty texts everywhere stay empty.
      object_of(
          with(with(with(kBare, "receipt_digest", R"("")"), "previous_receipt_digest", R"("")"),
               "signature", R"({"algorithm":"","key_id":"","value":""})")),
  };
  for (const auto& row : kRows) EXPECT_EQ(read(row), row);
}

TEST(ReceiptChainCodec, EquivalentShapesReadTheSameChain) {
  const std::string bare = object_of(kBare);
  const std::string full = object_of(kFull);
  // Omitted optional members read as absent and are written back as null, and the positional array
  // follows the declared member order. Unknown members are skipped whatever they hold, and key
  // matching is case sensitive, so "Signature" counts as unknown too.
  const std::pair<std::string, std::string> kCases[] = {
      {object_of(without(kBare, {"review", "execution", "previous_receipt_digest", "signature"})),
       bare},
      {array_of(kBare), bare},
      {array_of(kFull), full},
      // Nested records in the array form too.
      {object_of(with(kFull, "signature", R"(["HMAC-SHA256","k1","hmac:00"])")), full},
      {object_of(with(with(kFull, "unknown", R"({"review":[1,2,{}]})"), "Signature", "5")), full},
  };
  for (const auto& [input, row] : kCases) EXPECT_EQ(read(input), row) << input;
}

TEST(ReceiptChainCodec, ReadErrors) {
  const std::string six = array_of(kBare, 6);
  // Seven elements fill the chain, so the eighth is reported as trailing characters at its first
  // character, the n of null.
  const std::string eight = array_of(with(kBare, "x", "null"));
  const std::string no_digest = object_of(without(kBare, {"receipt_digest"}));
  // With attempt and receipt_digest both missing, only attempt is named: it is the first missing
  // field in declaration order, and it is reported at the end of the object.
  const std::string no_attempt = object_of(without(kBare, {"attempt", "receipt_digest"}));
  // receipt_digest must be a string, even though previous_receipt_digest may be null.
  const std::string null_digest = object_of(with(kBare, "receipt_digest", "null"));
  const std::string number_previous = object_of(with(kBare, "previous_receipt_digest", "12"));
  const std::string no_key_id =
      object_of(with(kBare, "signature", R"({"algorithm":"a","value":"v"})"));
  const std::string text_signature = object_of(with(kBare, "signature", R"("sig")"));
  const std::string short_signature = object_of(with(kBare, "signature", R"(["a","k"])"));
  const std::string long_signature = object_of(with(kBare, "signature", R"(["a","k","v","w"])"));
  const std::string text_review = object_of(with(kBare, "review", R"("ok")"));
  // A broken literal is reported at the character after it, here the comma.
  const std::string nul_review = object_of(with(kBare, "review", "nul"));
  const std::string bad_review = object_of(with(kBare, "review", R"({"approved":1})"));
  // Duplicates are refused even when the first value is null. Column 29 is the closing quote of
  // the second key: 1 for the brace, 11 for "signature", 1 for the colon, 4 for null and 1 for the
  // comma, then 11 more.
  const std::string signature_twice = R"({"signature":null,"signature":)" + kSignature + "}";
  const std::pair<std::string, std::string> kCases[] = {
      {six, "invalid length 6, expected struct ReceiptChain with 7 elements" + at_end(six)},
      {"[]", "invalid length 0, expected struct ReceiptChain with 7 elements at line 1 column 2"},
      {eight, "trailing characters" + after(eight, R"("sha256:cc",null,n)")},
      {no_digest, "missing field `receipt_digest`" + at_end(no_digest)},
      {no_attempt, "missing field `attempt`" + at_end(no_attempt)},
      {null_digest,
       "invalid type: null, expected a string" + after(null_digest, R"("receipt_digest":null)")},
      {number_previous,
       "invalid type: integer `12`, expected a string" + after(number_previous, ":12")},
      {signature_twice, "duplicate field `signature` at line 1 column 29"},
      {no_key_id, "missing field `key_id`" + after(no_key_id, R"("value":"v"})")},
      {text_signature, "invalid type: string \"sig\", expected struct ReceiptSignature" +
                           after(text_signature, R"("sig")")},
      {short_signature, "invalid length 2, expected struct ReceiptSignature with 3 elements" +
                            after(short_signature, R"("k"])")},
      {long_signature, "trailing characters" + after(long_signature, R"("v",")")},
      {text_review, "invalid type: string \"ok\", expected struct ReviewReceipt" +
                        after(text_review, R"("ok")")},
      {nul_review, "expected ident" + after(nul_review, "nul,")},
      {bad_review, "invalid type: integer `1`, expected a boolean" + after(bad_review, ":1")},
      {"\"chain\"",
       "invalid type: string \"chain\", expected struct ReceiptChain at line 1 column 7"},
  };
  for (const auto& [input, error] : kCases) EXPECT_EQ(read(input), "error: " + error) << input;
}

TEST(ReceiptChainCodec, KeyOrderOfBothForms) {
  auto chain = ReceiptChain::from_json(object_of(kBare));
  ASSERT_TRUE(chain);
  // The value form lists keys alphabetically, while the compact text below keeps declaration
  // order.
  EXPECT_EQ(keys_of(chain->to_value()),
            "attempt,execution,policy_decision,previous_receipt_digest,receipt_digest,review,"
            "signature");
  // The compact text keeps declaration order, with the absent parts as null.
  EXPECT_THAT(compact(*chain), StartsWith(R"({"attempt":{"schema")"));
  EXPECT_THAT(compact(*chain),
              EndsWith(R"(},"review":null,"execution":null,"previous_receipt_digest":null,)"
                       R"("receipt_digest":"sha256:cc","signature":null})"));
  const Json value = chain->to_value();
  // The absent parts appear as null members in the value form; they are not left out.
  for (const char* key : {"review", "execution", "previous_receipt_digest", "signature"}) {
    EXPECT_TRUE(value.at(key).is_null()) << key;
  }
}

TEST(ReceiptChainCodec, DebugFormNestsTheReceipts) {
  auto chain = ReceiptChain::from_json(object_of(with(kBare, "signature", kSignature)));
  ASSERT_TRUE(chain);
  std::string out;
  // Nested records print with their type names, optional parts print as None or Some(...), and a
  // Json null such as metadata prints as plain null.
  chain->clone().fmt_debug(out);
  EXPECT_THAT(out, StartsWith(R"(ReceiptChain { attempt: AttemptReceipt { schema: )"
                              R"("zolt.attempt_receipt.v1", attempt_id: "att-1", )"));
  EXPECT_THAT(
      out, ::testing::HasSubstr(R"(metadata: null }, policy_decision: PolicyDecision { schema: )"));
  EXPECT_THAT(out, EndsWith(R"(expires_at: None }, review: None, execution: None, )"
                            R"(previous_receipt_digest: None, receipt_digest: "sha256:cc", )"
                            R"(signature: Some(ReceiptSignature { algorithm: "HMAC-SHA256", )"
                            R"(key_id: "k1", value: "hmac:00" }) })"));
}

}  // namespace
}  // namespace quor::records
