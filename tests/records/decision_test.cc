/*
 * Checks the JSON codecs of GatewayDecision and EscrowRecord through outcome text: stored rows
 * round-trip, other accepted shapes read to the same row, and malformed input fails with exact
 * messages and positions. GatewayDecision has an optional advisory member that is left out when
 * absent, and a review_url that is always written. EscrowRecord has a binds_execution flag that
 * defaults to true. Both records embed the receipt chain kChain, and the escrow row also embeds an
 * action envelope, which the last test uses to show that the nesting limit counts from the
 * outermost row.
 */
#include "records/decision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "record_testing.h"

namespace quor::records {
namespace {

using testing::after;
using testing::array_of;
using testing::at_end;
using testing::keys_of;
using testing::Members;
using testing::object_of;
using testing::outcome;
using ::testing::StartsWith;
using testing::value_text;
using testing::with;
using testing::without;

// A complete chain row, used as the receipt member of both records; its metadata is an empty
// object.
const std::string kChain =
    R"({"attempt":{"schema":"zolt.attempt_receipt.v1","attempt_id":"att-1",)"
    R"("payload_digest":"sha256:aa","tool_schema_hash":"sha256:t",)"
    R"("received_at":"2024-05-01T12:00:00Z","metadata":{}},)"
    R"("policy_decision":{"schema":"zolt.policy_decision.v1","decision_id":"decision-att-1",)"
    R"("attempt_id":"att-1","status":"BLOCK","reason":"r","policy_id":"p",)"
    R"("policy_version":"0.1.0","authority_state":"observe","payload_digest":"sha256:aa",)"
    R"("expires_at":null},"review":null,"execution":null,"previous_receipt_digest":null,)"
    R"("receipt_digest":"sha256:cc","signature":null})";

const std::string kEnvelope =
    R"({"envelope_version":"1","attempt_id":"att-1","agent_id":"a","tool_id":"github",)"
    R"("action_class":"docs_write","resource_scope":"repo:o/r","environment":"staging",)"
    R"("repo":null,"branch":null,"base_sha":null,"head_sha":null,"tool_schema_hash":"h",)"
    R"("policy_id":"p","policy_version":"0.1.0","payload":{"path":"README.md"}})";

// An advisory decision: the policy would block, the project only observes.
const Members kDecision = {
    {"status", R"("ALLOW")"},    {"attempt_id", R"("att-1")"}, {"review_url", "null"},
    {"reason", R"("observed")"}, {"receipt", kChain},          {"mode", R"("observe")"},
    {"advisory", R"("BLOCK")"},  {"skill_id", R"("skill-1")"}, {"autonomy_state", R"("observe")"},
    {"executed", "false"},
};
// The nine-member form: advisory is removed, and mode, status and review_url are changed.
const Members kEnforced =
    with(with(with(without(kDecision, {"advisory"}), "status", R"("REVIEW_REQUIRED")"),
              "review_url", R"("https://review.example/att-1")"),
         "mode", R"("enforce")");

// binds_execution is false here so that its default of true shows when the member is missing.
const Members kEscrow = {
    {"attempt_id", R"("att-1")"},
    {"review_url", R"("https://review.example/att-1")"},
    {"release_mode", R"("quor_release")"},
    {"envelope", kEnvelope},
    {"receipt", kChain},
    {"binds_execution", "false"},
};

std::string read_decision(std::string_view text) {
  return outcome(GatewayDecision::from_json(text));
}
std::string read_escrow(std::string_view text) { return outcome(EscrowRecord::from_json(text)); }

TEST(GatewayDecisionCodec, StoredRowsRoundTripByteForByte) {
  // Both the ten-member advisory row and the nine-member enforced row must come back unchanged.
  for (const auto& row : {object_of(kDecision), object_of(kEnforced)}) {
    EXPECT_EQ(read_decision(row), row);
  }
}

TEST(GatewayDecisionCodec, AdvisoryIsLeftOutWhenAbsent) {
  auto advisory = GatewayDecision::from_json(object_of(kDecision));
  auto enforced = GatewayDecision::from_json(object_of(kEnforced));
  ASSERT_TRUE(advisory && enforced);

  // Nine members without advisory, mode directly followed by skill_id.
  const std::string text = testing::compact(*enforced);
  // The advisory slot is skipped outright, with no null written in its place.
  EXPECT_NE(text.find(R"("mode":"enforce","skill_id":)"), std::string::npos) << text;
  // Value form keys are alphabetical: nine without advisory, ten with it.
  EXPECT_EQ(keys_of(enforced->to_value()),
            "attempt_id,autonomy_state,executed,mode,reason,receipt,review_url,skill_id,status");
  EXPECT_EQ(keys_of(advisory->to_value()),
            "advisory,attempt_id,autonomy_state,executed,mode,reason,receipt,review_url,skill_id,"
            "status");
  EXPECT_NE(testing::compact(*advisory).find(R"("mode":"observe","advisory":"BLOCK","skill_id")"),
            std::string::npos);
  // review_url is never left out: null in both forms when absent.
  EXPECT_TRUE(advisory->to_value().at("review_url").is_null());
  // Sorting puts advisory first in the value form, while in compact text it sits between mode and
  // skill_id.
  EXPECT_THAT(value_text(advisory->to_value()), StartsWith(R"({"advisory":"BLOCK",)"));
}

TEST(GatewayDecisionCodec, EquivalentShapes) {
  const std::string no_advisory = object_of(without(kDecision, {"advisory"}));
  // A missing review_url reads as none and comes back as null, and the array form reads like the
  // object form. A cased key such as "Executed" is ignored as unknown, along with its value.
  const std::pair<std::string, std::string> kCases[] = {
      // A null advisory reads as none, and is then written without the member.
      {object_of(with(kDecision, "advisory", "null")), no_advisory},
      {object_of(without(kDecision, {"review_url"})), object_of(kDecision)},
      {array_of(kDecision), object_of(kDecision)},
      {array_of(with(kDecision, "advisory", "null")), no_advisory},
      {object_of(with(kDecision, "Executed", R"({"deep":[[{}]]})")), object_of(kDecision)},
  };
  for (const auto& [input, row] : kCases) EXPECT_EQ(read_decision(input), row) << input;
}

TEST(GatewayDecisionCodec, ReadErrors) {
  const std::string nine = array_of(kDecision, 9);
  const std::string six = array_of(kDecision, 6);
  // Two elements fail before advisory's position is reached, so the reported count stays 2.
  const std::string two = array_of(kDecision, 2);
  // The eleventh element is trailing, and it is reported on the 1 right after the false of
  // executed.
  const std::string eleven = array_of(with(kDecision, "x", "1"));
  const std::string no_executed = object_of(without(kDecision, {"executed"}));
  // status is declared first, so it is named rather than executed.
  const std::string no_status = object_of(without(kDecision, {"status", "executed"}));
  const std::string null_reason = object_of(with(kDecision, "reason", "null"));
  // The chain's attempt is checked to its end before policy_decision is looked at, so its missing
  // schema is reported right after its empty object.
  const std::string bad_chain =
      object_of(with(kDecision, "receipt", R"({"attempt":{},"policy_decision":{}})"));
  // Each duplicate position is the closing quote of the second key. For advisory it is 1 + 10 + 1
  // + 4 + 1 + 10 = 27, and for review_url, whose quoted name is 12 characters long, it is 31. The
  // broken nul fails at column 18, the closing brace after it.
  const std::pair<std::string, std::string> kCases[] = {
      {nine, "invalid length 9, expected struct GatewayDecision with 10 elements" + at_end(nine)},
      // advisory takes its default; the array then fails at skill_id.
      {six, "invalid length 7, expected struct GatewayDecision with 10 elements" + at_end(six)},
      {two, "invalid length 2, expected struct GatewayDecision with 10 elements" + at_end(two)},
      {eleven, "trailing characters" + after(eleven, "false,1")},
      {no_executed, "missing field `executed`" + at_end(no_executed)},
      {no_status, "missing field `status`" + at_end(no_status)},
      {R"({"advisory":null,"advisory":"BLOCK"})", "duplicate field `advisory` at line 1 column 27"},
      {R"({"review_url":null,"review_url":null})",
       "duplicate field `review_url` at line 1 column 31"},
      {null_reason,
       "invalid type: null, expected a string" + after(null_reason, R"("reason":null)")},
      {R"({"review_url":nul})", "expected ident at line 1 column 18"},
      {bad_chain, "missing field `schema`" + after(bad_chain, R"("attempt":{})")},
      {"true", "invalid type: boolean `true`, expected struct GatewayDecision at line 1 column 4"},
  };
  for (const auto& [input, error] : kCases) EXPECT_EQ(read_decision(input), "error: " + error);
}

TEST(EscrowRecordCodec, ReadsAndWritesItsSixMembers) {
  const std::string row = object_of(kEscrow);
  const std::string bound = object_of(with(kEscrow, "binds_execution", "true"));
  // Five array elements leave binds_execution to its default of true, and unknown members such as
  // note are skipped.
  const std::pair<std::string, std::string> kCases[] = {
      {row, row},
      {bound, bound},
      // binds_execution reads as true when missing, and is always written.
      {object_of(without(kEscrow, {"binds_execution"})), bound},
      {array_of(kEscrow, 5), bound},
      {array_of(kEscrow), row},
      {object_of(with(kEscrow, "release_mode", R"("agent_retry")")),
       object_of(with(kEscrow, "release_mode", R"("agent_retry")"))},
      {object_of(with(kEscrow, "note", "[null]")), row},
  };
  for (const auto& [input, expected] : kCases) EXPECT_EQ(read_escrow(input), expected) << input;
}

TEST(EscrowRecordCodec, ReadErrors) {
  // Four elements fall short even of the five that the default allows, so the count is reported.
  const std::string four = array_of(kEscrow, 4);
  const std::string seven = array_of(with(kEscrow, "x", "1"));
  const std::string null_binds = object_of(with(kEscrow, "binds_execution", "null"));
  const std::string null_url = object_of(with(kEscrow, "review_url", "null"));
  const std::string no_receipt = object_of(without(kEscrow, {"receipt", "binds_execution"}));
  // Errors from the nested envelope name the envelope's own type and element count, but their
  // position is given in the escrow text.
  const std::string bad_envelope = object_of(with(kEscrow, "envelope", R"(["1","att-1","a"])"));
  // Variant names are matched case sensitively.
  const std::string cased_mode = object_of(with(kEscrow, "release_mode", R"("Agent_Retry")"));
  const std::pair<std::string, std::string> kCases[] = {
      {four, "invalid length 4, expected struct EscrowRecord with 6 elements" + at_end(four)},
      {seven, "trailing characters" + after(seven, "false,1")},
      {null_binds,
       "invalid type: null, expected a boolean" + after(null_binds, R"("binds_execution":null)")},
      {null_url, "invalid type: null, expected a string" + after(null_url, R"("review_url":null)")},
      {no_receipt, "missing field `receipt`" + at_end(no_receipt)},
      {bad_envelope, "invalid length 3, expected struct CanonicalActionEnvelope with 15 elements" +
                         after(bad_envelope, R"("a"])")},
      {cased_mode, "unknown variant `Agent_Retry`, expected `quor_release` or `agent_retry`" +
                       after(cased_mode, R"("Agent_Retry")")},
  };
  for (const auto& [input, error] : kCases) EXPECT_EQ(read_escrow(input), "error: " + error);
}

TEST(EscrowRecordCodec, NestingLimitCountsFromTheEscrowRow) {
  // The envelope is level 1 on its own, so a payload of 126 nested arrays reaches level 127.
  const std::string payload = std::string(126, '[') + std::string(126, ']');
  std::string envelope = kEnvelope;
  // 20 is the length of the payload object replaced here.
  envelope.replace(envelope.find(R"({"path":"README.md"})"), 20, payload);
  // Reading the envelope alone shows that level 127 itself is allowed.
  ASSERT_TRUE(CanonicalActionEnvelope::from_json(envelope)) << envelope.substr(0, 40);

  const std::string row = object_of(with(kEscrow, "envelope", envelope));
  // find gives the index of the first of the payload's brackets, so adding 125 gives the last one.
  // Inside the escrow row that bracket sits at level 128, and adding 1 turns its zero-based index
  // into the column.
  const size_t deepest = row.find(std::string(126, '[')) + 125;  // the 128th level's '['
  EXPECT_EQ(read_escrow(row),
            "error: recursion limit exceeded at line 1 column " + std::to_string(deepest + 1));
}

}  // namespace
}  // namespace quor::records
