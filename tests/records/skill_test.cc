/*
 * Checks the JSON codecs of SkillLane, AutonomyTransition and SkillRef. Each of them reads either
 * a keyed object or a positional array, and always writes back the keyed object form. Inputs are
 * built from the known-good member lists kLane and kTransition through the object_of, array_of,
 * with and without helpers, so each case changes one member of a valid record. Outcomes are
 * compared as whole strings: the compact written text on success, or "error: " plus a message
 * whose line and column come from the after and at_end helpers applied to the same input.
 */
#include "records/skill.h"

#include <gtest/gtest.h>

#include <string>

#include "record_testing.h"

namespace quor::records {
namespace {

using testing::after;
using testing::array_of;
using testing::at_end;
using testing::compact;
using testing::keys_of;
using testing::Members;
using testing::object_of;
using testing::outcome;
using testing::value_text;
using testing::with;
using testing::without;

// Listed in the record's field order. Reading object_of(kLane) must give back the same text byte
// for byte, so write_json keeps this order, and array_of(kLane) depends on it for the position of
// each value.
const Members kLane = {
    {"skill_id", R"("skill-1")"},
    {"action_class", R"("docs_write")"},
    {"state", R"("supervised")"},
    {"clean_approvals", "3"},
    {"mismatches", "0"},
    {"rejects", "1"},
    {"promotion_eligible", "false"},
};

// Evidence holds every JSON kind: nested objects and arrays, a negative number, a fraction, null,
// booleans and strings. Its keys are already sorted because maps are written in key order, which
// lets the row round-trip unchanged.
const Members kTransition = {
    {"schema", R"("zolt.transition/v1")"},
    {"transition_id", R"("tr-7a0c")"},
    {"skill_ref", R"({"skill_id":"skill-1","version":"0.1.0"})"},
    {"action_class", R"("docs_write")"},
    {"from_state", R"("observe")"},
    {"to_state", R"("supervised")"},
    {"evidence", R"({"clean_approvals":3,"nested":{"a":[1,-2,0.5,null,true,"x"]},"none":null,)"
                 R"("receipt_digest":"sha256:cc","trigger":"clean_exact_payload_approval"})"},
    {"authorization", R"({"authorized":true,"authorizer_id":"alice"})"},
    {"scope", R"({"effect":"single_action_class"})"},
    {"status", R"("active")"},
    {"occurred_at", R"("2024-05-01T12:00:00.000000001Z")"},
    {"integrity", R"({"transition_digest":"sha256:dd"})"},
};

// Turns a read into one string: the compact written record, or "error: " plus the message. Every
// case can then state its expectation as plain text.
std::string read_lane(std::string_view text) { return outcome(SkillLane::from_json(text)); }
std::string read_transition(std::string_view text) {
  return outcome(AutonomyTransition::from_json(text));
}

// Each pair is an input and the text expected back. The array form and an object with an extra key
// both come back as the plain row.
TEST(SkillLaneCodec, ReadsBothShapes) {
  const std::string row = object_of(kLane);
  const std::pair<std::string, std::string> kCases[] = {
      {row, row},
      {array_of(kLane), row},
      {object_of(with(kLane, "clean_approvals", "4294967295")),
       object_of(with(kLane, "clean_approvals", "4294967295"))},
      // action_class is plain text: any name reads and is written back.
      {object_of(with(kLane, "action_class", R"("Not A Class")")),
       object_of(with(kLane, "action_class", R"("Not A Class")"))},
      // Unknown keys are skipped and not kept.
      {object_of(with(kLane, "legacy", R"({"a":[1]})")), row},
  };
  // Streaming the input names the failing case, because all cases share one loop.
  for (const auto& [input, expected] : kCases) EXPECT_EQ(read_lane(input), expected) << input;
}

// The messages carry positions. A missing field is reported at the end of the text, because it is
// only noticed once the object closes. A duplicate key is reported just after the second key
// string. A bad number is reported just past the number.
TEST(SkillLaneCodec, ReadErrors) {
  const std::string no_flag = object_of(without(kLane, {"promotion_eligible"}));
  const std::string no_id = object_of(without(kLane, {"skill_id", "state"}));
  const std::string twice = R"({"skill_id":"a","skill_id":"b"})";
  const std::string six = array_of(kLane, 6);
  // Eight values where seven are expected: the reader stops with "trailing characters", positioned
  // past the extra value that follows "false,".
  const std::string eight = array_of(with(kLane, "x", "0"));
  const std::string too_big = object_of(with(kLane, "clean_approvals", "4294967296"));
  const std::string negative = object_of(with(kLane, "mismatches", "-1"));
  const std::string real = object_of(with(kLane, "rejects", "3.0"));
  // An exponent counts as floating point even when the value is whole, and the message shows it
  // rewritten as `3.0`.
  const std::string exponent = object_of(with(kLane, "rejects", "3e0"));
  // State names are matched exactly. The message lists the five accepted spellings in their
  // declared order.
  const std::string bad_state = object_of(with(kLane, "state", R"("Observe")"));
  const std::pair<std::string, std::string> kCases[] = {
      {no_flag, "missing field `promotion_eligible`" + at_end(no_flag)},
      {no_id, "missing field `skill_id`" + at_end(no_id)},
      {twice, "duplicate field `skill_id`" + at_end(R"({"skill_id":"a","skill_id")")},
      {six, "invalid length 6, expected struct SkillLane with 7 elements" + at_end(six)},
      {eight, "trailing characters" + after(eight, "false,0")},
      {too_big, "invalid value: integer `4294967296`, expected u32" + after(too_big, "4294967296")},
      {negative, "invalid value: integer `-1`, expected u32" + after(negative, ":-1")},
      {real, "invalid type: floating point `3.0`, expected u32" + after(real, "3.0")},
      {exponent, "invalid type: floating point `3.0`, expected u32" + after(exponent, "3e0")},
      {bad_state,
       "unknown variant `Observe`, expected one of `observe`, `supervised`, `act_with_approval`, "
       "`bounded_autonomous`, `revoked`" +
           after(bad_state, R"("Observe")")},
      {"null", "invalid type: null, expected struct SkillLane at line 1 column 4"},
  };
  for (const auto& [input, error] : kCases) EXPECT_EQ(read_lane(input), "error: " + error);
}

// to_value gives a Json whose keys come out sorted, unlike write_json, which keeps field order.
// The values must still be the same in both forms.
TEST(SkillLaneCodec, KeyOrderOfBothForms) {
  auto lane = SkillLane::from_json(object_of(kLane));
  ASSERT_TRUE(lane);
  EXPECT_EQ(keys_of(lane->to_value()),
            "action_class,clean_approvals,mismatches,promotion_eligible,rejects,skill_id,state");
  EXPECT_EQ(value_text(lane->to_value()),
            R"({"action_class":"docs_write","clean_approvals":3,"mismatches":0,)"
            R"("promotion_eligible":false,"rejects":1,"skill_id":"skill-1","state":"supervised"})");
}

// The compact text round-trips in field order, and to_value sorts the top-level keys. skill_ref
// stays a two-key object inside the value.
TEST(AutonomyTransitionCodec, RoundTripsEveryKindOfEvidence) {
  const std::string row = object_of(kTransition);
  EXPECT_EQ(read_transition(row), row);
  auto transition = AutonomyTransition::from_json(row);
  ASSERT_TRUE(transition);
  EXPECT_EQ(keys_of(transition->to_value()),
            "action_class,authorization,evidence,from_state,integrity,occurred_at,schema,scope,"
            "skill_ref,status,to_state,transition_id");
  EXPECT_EQ(value_text(transition->to_value().at("skill_ref")),
            R"({"skill_id":"skill-1","version":"0.1.0"})");
}

// A default transition is filled with evidence keys in reverse order, and both write paths must
// emit them sorted. The untouched authorization and scope maps are written as {}.
TEST(AutonomyTransitionCodec, MapsAreWrittenInKeyOrder) {
  AutonomyTransition t;
  t.evidence["trigger"] = "human_reject";
  t.evidence["receipt_digest"] = "sha256:cc";
  t.evidence["clean_approvals"] = 0u;
  const std::string evidence =
      R"("evidence":{"clean_approvals":0,"receipt_digest":"sha256:cc","trigger":"human_reject"})";
  EXPECT_NE(compact(t).find(evidence), std::string::npos) << compact(t);
  EXPECT_NE(value_text(t.to_value()).find(evidence), std::string::npos);
  EXPECT_NE(compact(t).find(R"("authorization":{},"scope":{})"), std::string::npos);
}

// skill_ref may itself be a two-element array. Null where a map is expected fails, while an empty
// map is accepted. A repeated key inside a map keeps its last value, whereas a repeated struct
// field is an error (see ReadErrors).
TEST(AutonomyTransitionCodec, ReadShapesAndErrors) {
  const std::string row = object_of(kTransition);
  const std::string null_evidence = object_of(with(kTransition, "evidence", "null"));
  const std::string number_integrity =
      object_of(with(kTransition, "integrity", R"({"transition_digest":1})"));
  // Eleven values drop the last field. The length check runs when the array closes, so the error
  // points at the end of the text.
  const std::string eleven = array_of(kTransition, 11);
  // A one-element skill_ref array fails at its own closing bracket, and the message names
  // SkillRef, not the outer record.
  const std::string short_ref = object_of(with(kTransition, "skill_ref", R"(["skill-1"])"));
  const std::pair<std::string, std::string> kCases[] = {
      {array_of(kTransition), row},
      {object_of(with(kTransition, "skill_ref", R"(["skill-1","0.1.0"])")), row},
      {object_of(with(kTransition, "evidence", "{}")),
       object_of(with(kTransition, "evidence", "{}"))},
      // A key repeated inside a map is no error; its last value wins.
      {object_of(with(kTransition, "evidence", R"({"trigger":"a","trigger":"human_reject"})")),
       object_of(with(kTransition, "evidence", R"({"trigger":"human_reject"})"))},
      {null_evidence,
       "error: invalid type: null, expected a map" + after(null_evidence, R"("evidence":null)")},
      {number_integrity, "error: invalid type: integer `1`, expected a string" +
                             after(number_integrity, R"("transition_digest":1)")},
      {eleven, "error: invalid length 11, expected struct AutonomyTransition with 12 elements" +
                   at_end(eleven)},
      {short_ref, "error: invalid length 1, expected struct SkillRef with 2 elements" +
                      after(short_ref, R"(["skill-1"])")},
  };
  for (const auto& [input, expected] : kCases) {
    EXPECT_EQ(read_transition(input), expected) << input;
  }
}

TEST(SkillRefCodec, ReadsBothShapes) {
  const std::string row = R"({"skill_id":"s","version":"0.1.0"})";
  EXPECT_EQ(outcome(SkillRef::from_json(row)), row);
  EXPECT_EQ(outcome(SkillRef::from_json(R"(["s","0.1.0"])")), row);
  // Column 16 is the length of {"skill_id":"s"}: the missing field is found when the object
  // closes.
  EXPECT_EQ(outcome(SkillRef::from_json(R"({"skill_id":"s"})")),
            "error: missing field `version` at line 1 column 16");
}

}  // namespace
}  // namespace quor::records
