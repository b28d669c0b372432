/*
 * Tests the JSON codec of CanonicalActionEnvelope. It covers object and array reads, byte-for-byte
 * compact write-back, exact error texts with line and column, the path-tracked reader, field-name
 * lookup, deep clone and the ExactPayload projection. Every input is built from the kMembers table
 * through the record_testing helpers (object_of, array_of, with, without), so the expected rows
 * stay consistent with that table. Error positions are mostly computed from the input itself with
 * after and at_end instead of being hard-coded.
 */
#include "records/envelope.h"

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
using testing::error_text;
using ::testing::HasSubstr;
using testing::keys_of;
using testing::Members;
using testing::object_of;
using testing::outcome;
using ::testing::StartsWith;
using testing::value_text;
using testing::with;
using testing::without;

// The fifteen members in declaration order. This is the key order compact writes and the
// positional order the array form reads, so reordering this table changes kRow and every array
// case.
const Members kMembers = {
    {"envelope_version", R"("1")"},
    {"attempt_id", R"("att-1")"},
    {"agent_id", R"("codex-agent")"},
    {"tool_id", R"("github")"},
    {"action_class", R"("read_files")"},
    {"resource_scope", R"("repo:quor-ai/example")"},
    {"environment", R"("staging")"},
    {"repo", R"("quor-ai/example")"},
    {"branch", R"("codex/fix-parser")"},
    {"base_sha", R"("a111")"},
    {"head_sha", R"("b222")"},
    {"tool_schema_hash", R"("sha256:github-tool-schema-v1")"},
    {"policy_id", R"("quor.github-agent-policy")"},
    {"policy_version", R"("0.1.0")"},
    {"payload", R"({"path":"README.md"})"},
};
// The canonical stored row that compact output must equal exactly.
const std::string kRow = object_of(kMembers);

// Sets the four optional texts (repo, branch, base_sha, head_sha) to one raw JSON value while
// keeping their positions. For example, "null" gives the stored row of an envelope with all four
// absent. Position matters because the expected rows are compared byte for byte.
Members with_optionals(std::string_view raw) {
  Members m = kMembers;
  for (const char* key : {"repo", "branch", "base_sha", "head_sha"})
    m = with(m, key, std::string(raw));
  return m;
}

TEST(EnvelopeCodec, StoredRowsRoundTripByteForByte) {
  const std::string kRows[] = {
      kRow,
      object_of(with_optionals("null")),
      object_of(with_optionals(R"("")")),  // empty text is a value, not absence
      object_of(with(kMembers, "payload", "null")),
      object_of(with(kMembers, "payload", R"({"a":[1,-2,0.5,"\u001f\"é"],"b":{"c":null}})")),
  };
  for (const auto& row : kRows) {
    auto env = CanonicalActionEnvelope::from_json(row);
    // Prints the row and the read error only when that row fails, so the failing input is
    // identifiable.
    ASSERT_TRUE(env) << row << "\n" << error_text(env);
    EXPECT_EQ(compact(*env), row);
  }
}

// Inputs that are not stored rows but must read to the same envelope. outcome yields the compact
// text of what was read.
TEST(EnvelopeCodec, EquivalentInputsReadAsTheStoredRow) {
  const std::string absent = object_of(with_optionals("null"));
  struct Case {
    std::string input;
    std::string row;
  };
  const Case kCases[] = {
      // Optional texts missing from the object are absent, written back as null.
      {object_of(without(kMembers, {"repo", "branch", "base_sha", "head_sha"})), absent},
      // Members in reverse order, surrounded by whitespace.
      {" \n" + object_of(Members(kMembers.rbegin(), kMembers.rend())) + "\t\r\n ", kRow},
      // Unknown keys are skipped, whatever nested value they hold; Repo is not repo.
      {object_of(with(with(with_optionals("null"), "note", R"({"x":[1,{"y":[]}]})"), "Repo",
                      R"("other/repo")")),
       absent},
      // The array form reads the same envelope.
      {array_of(kMembers), kRow},
      {array_of(with_optionals("null")), absent},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(outcome(CanonicalActionEnvelope::from_json(c.input)), c.row) << c.input;
  }
}

TEST(EnvelopeCodec, ReadErrors) {
  // Fourteen elements is one short of the fifteen the array form needs, and the error names the
  // count read.
  const std::string k14 = array_of(kMembers, 14);
  // A sixteenth element is refused as trailing characters at its first character, the t of true.
  const std::string k16 = array_of(with(kMembers, "extra", "true"));
  const std::string no_payload = object_of(without(kMembers, {"payload"}));
  // With agent_id and payload both missing, only agent_id is reported, because it is the first
  // missing field in declaration order.
  const std::string no_agent_payload = object_of(without(kMembers, {"agent_id", "payload"}));
  // Column 30 is the closing quote of the second "attempt_id" key, so the duplicate is refused
  // before its colon or value. The payload case below stops the same way at column 25.
  const std::string twice = R"({"attempt_id":"a","attempt_id":"a"})";
  const std::string null_agent = object_of(with(kMembers, "agent_id", "null"));
  const std::string number_repo = object_of(with(kMembers, "repo", "5"));
  struct Case {
    std::string input;
    std::string error;
  };
  const Case kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"("x")",
       "invalid type: string \"x\", expected struct CanonicalActionEnvelope at line 1 column 3"},
      {"7",
       "invalid type: integer `7`, expected struct CanonicalActionEnvelope at line 1 column 1"},
      {k14,
       "invalid length 14, expected struct CanonicalActionEnvelope with 15 elements" + at_end(k14)},
      {"[]",
       "invalid length 0, expected struct CanonicalActionEnvelope with 15 elements at line "
       "1 column 2"},
      {k16, "trailing characters" + after(k16, "},t")},
      {no_payload, "missing field `payload`" + at_end(no_payload)},
      {no_agent_payload, "missing field `agent_id`" + at_end(no_agent_payload)},
      // Refused at the repeated key, before its value is read.
      {twice, "duplicate field `attempt_id` at line 1 column 30"},
      {R"({"payload":null,"payload":1})", "duplicate field `payload` at line 1 column 25"},
      {null_agent,
       "invalid type: null, expected a string" + after(null_agent, "\"agent_id\":null")},
      {number_repo, "invalid type: integer `5`, expected a string" + after(number_repo, ":5")},
      {R"({"repo":nul,)", "expected ident at line 1 column 12"},
      {R"({"repo":nul)", "EOF while parsing a value at line 1 column 11"},
      {kRow + " x", "trailing characters" + at_end(kRow + " x")},
      // A skipped value must still be well-formed JSON.
      {R"({"note":[1,},"envelope_version":"1"})", "expected value at line 1 column 12"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(error_text(CanonicalActionEnvelope::from_json(c.input)), c.error) << c.input;
  }
}

// Action class names match case-sensitively. The error is of kind kData and lists the accepted
// names, shell_exec among them.
TEST(EnvelopeCodec, ActionClassMustBeOneOfTheNames) {
  const std::string text = object_of(with(kMembers, "action_class", R"("Read_Files")"));
  auto env = CanonicalActionEnvelope::from_json(text);
  ASSERT_FALSE(env);
  EXPECT_THAT(env.error().message, StartsWith("unknown variant `Read_Files`, expected one of"));
  EXPECT_THAT(env.error().message, HasSubstr("`shell_exec`"));
  EXPECT_EQ(env.error().kind, JsonErrorKind::kData);
}

// to_value gives a Json object with sorted keys, while compact writes declaration order. Absent
// optional texts still appear in the value as null members, so this value has 15 members.
TEST(EnvelopeCodec, ValueFormSortsKeysCompactKeepsDeclarationOrder) {
  auto env = CanonicalActionEnvelope::from_json(kRow);
  ASSERT_TRUE(env);
  EXPECT_EQ(keys_of(env->to_value()),
            "action_class,agent_id,attempt_id,base_sha,branch,envelope_version,environment,"
            "head_sha,payload,policy_id,policy_version,repo,resource_scope,tool_id,"
            "tool_schema_hash");
  EXPECT_THAT(compact(*env), StartsWith(R"({"envelope_version":"1",)"));
  EXPECT_THAT(value_text(env->to_value()), StartsWith(R"({"action_class":"read_files",)"));

  auto absent = CanonicalActionEnvelope::from_json(object_of(with_optionals("null")));
  ASSERT_TRUE(absent);
  const Json value = absent->to_value();
  EXPECT_EQ(value.size(), 15u);
  EXPECT_TRUE(value.at("repo").is_null());
  EXPECT_TRUE(value.at("head_sha").is_null());
}

// from_json_tracked prefixes the message with the path to the failing value. The path is a member
// name, dotted nested keys and [n] for array positions. In the array form, [3] is the fourth
// element, tool_id. Failures of the record as a whole (missing field, duplicate, wrong length)
// have path "." and no prefix.
TEST(EnvelopeCodec, TrackedReadNamesTheFailingValue) {
  const std::string bad_agent = object_of(with(kMembers, "agent_id", "5"));
  const std::string bad_nested = object_of(with(kMembers, "payload", R"({"a":[1,tru]})"));
  const std::string bad_class = object_of(with(kMembers, "action_class", R"("deploy_all")"));
  const std::string bad_element = array_of(with(kMembers, "tool_id", "false"));
  const std::string no_payload = object_of(without(kMembers, {"payload"}));
  struct Case {
    std::string body;
    std::string path;
    std::string text;
  };
  const Case kCases[] = {
      {bad_agent, "agent_id",
       "agent_id: invalid type: integer `5`, expected a string" + after(bad_agent, ":5")},
      {bad_nested, "payload.a[1]", "payload.a[1]: expected ident" + after(bad_nested, "tru]")},
      {bad_element, "[3]",
       "[3]: invalid type: boolean `false`, expected a string" + after(bad_element, "false")},
      // Failures of the record itself carry no path.
      {no_payload, ".", "missing field `payload`" + at_end(no_payload)},
      {R"({"tool_id":"a", "tool_id":"b"})", ".", "duplicate field `tool_id` at line 1 column 25"},
      {"[]", ".",
       "invalid length 0, expected struct CanonicalActionEnvelope with 15 elements at line 1 "
       "column 2"},
  };
  for (const auto& c : kCases) {
    auto env = CanonicalActionEnvelope::from_json_tracked(c.body);
    ASSERT_FALSE(env) << c.body;
    EXPECT_EQ(path_text(env.error().path), c.path) << c.body;
    EXPECT_EQ(env.error().to_string(), c.text) << c.body;
  }

  auto variant = CanonicalActionEnvelope::from_json_tracked(bad_class);
  ASSERT_FALSE(variant);
  EXPECT_THAT(variant.error().to_string(),
              StartsWith("action_class: unknown variant `deploy_all`"));
}

// The tracked reader stops once the body is read and does not look at what follows, even
// unbalanced brackets. Plain from_json refuses the same input.
TEST(EnvelopeCodec, TrackedReadIgnoresWhatFollowsTheBody) {
  for (const std::string tail : {"", " x", "}{garbage", "\n[1,2"}) {
    auto env = CanonicalActionEnvelope::from_json_tracked(kRow + tail);
    ASSERT_TRUE(env) << tail << "\n" << env.error().to_string();
    EXPECT_EQ(compact(*env), kRow);
  }
  EXPECT_FALSE(CanonicalActionEnvelope::from_json(kRow + "}{garbage"));
}

// Lookup is exact and case-sensitive. Empty text, a trailing space, a prefix such as "attempt",
// and unknown keys like Repo and note all map to kSkip.
TEST(EnvelopeCodec, FieldFromStrMatchesKeysExactly) {
  EXPECT_EQ(envelope_field_from_str("envelope_version"), EnvelopeField::kEnvelopeVersion);
  EXPECT_EQ(envelope_field_from_str("action_class"), EnvelopeField::kActionClass);
  EXPECT_EQ(envelope_field_from_str("head_sha"), EnvelopeField::kHeadSha);
  EXPECT_EQ(envelope_field_from_str("payload"), EnvelopeField::kPayload);
  for (std::string_view other : {"Repo", "note", "", "payload ", "attempt"}) {
    EXPECT_EQ(envelope_field_from_str(other), EnvelopeField::kSkip) << other;
  }
  // This is the struct name that appears in the "expected struct CanonicalActionEnvelope"
  // messages.
  EXPECT_EQ(CanonicalActionEnvelope::expecting(), "struct CanonicalActionEnvelope");
}

// Changing the clone's nested payload and its repo text leaves the source untouched, so neither is
// shared between the two.
TEST(EnvelopeCodec, CloneIsDeep) {
  auto env = CanonicalActionEnvelope::from_json(
      object_of(with(kMembers, "payload", R"({"files":[{"path":"a"}]})")));
  ASSERT_TRUE(env);
  CanonicalActionEnvelope copy = env->clone();
  EXPECT_EQ(compact(copy), compact(*env));
  copy.payload["files"][0]["path"] = "b";
  copy.repo->append("-fork");
  EXPECT_EQ(env->payload["files"][0]["path"], "a");
  EXPECT_EQ(*env->repo, "quor-ai/example");
}

// The projection drops attempt_id, leaving 14 members. The four absent optional texts stay as null
// members rather than being omitted.
TEST(ExactPayload, LeavesOutAttemptIdAndKeepsAbsentTextsAsNull) {
  auto env = CanonicalActionEnvelope::from_json(object_of(with_optionals("null")));
  ASSERT_TRUE(env);
  const Json value = ExactPayload::from_envelope(*env).to_value();
  EXPECT_EQ(value.size(), 14u);
  EXPECT_FALSE(value.contains("attempt_id"));
  int nulls = 0;
  for (const auto& [key, member] : value.items()) nulls += member.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 4);
  EXPECT_EQ(keys_of(value),
            "action_class,agent_id,base_sha,branch,envelope_version,environment,head_sha,payload,"
            "policy_id,policy_version,repo,resource_scope,tool_id,tool_schema_hash");
}

}  // namespace
}  // namespace quor::records
