/*
 * Tests how ProjectRecord reads and writes JSON. It checks which of its sixteen members may be
 * left out, how a short array form is filled in, how count maps are normalised, and the exact
 * error texts. kProject gives every member a non-default value in declaration order, which is both
 * the compact write order and the positional order of the array form. Each read is reduced to one
 * string by read_project: the compact row, or "error: " followed by the message.
 */
#include "records/project.h"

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
using testing::with;
using testing::without;

// The non-default values make any default filled in on read visible in the output. For example,
// observing false or skill_id "" can only come from the reader.
const Members kProject = {
    {"id", R"("project-1")"},
    {"name", R"("This computer")"},
    {"kind", R"("workspace")"},
    {"repo", R"("/home/dev/src")"},
    {"agents", R"(["codex","claude"])"},
    {"system", R"("local")"},
    {"created_at", R"("2024-05-01T12:00:00Z")"},
    {"last_sync_at", R"("2024-05-02T08:30:00.250Z")"},
    {"observing", "true"},
    {"classified_files", "1204"},
    {"classified_truncated", "true"},
    {"class_counts", R"({"business_logic":900,"docs_write":4})"},
    {"data_surface_counts", R"({"pii":3})"},
    {"classified_at", R"("2024-05-02T09:00:00Z")"},
    {"classify_error", R"("walk stopped")"},
    {"skill_id", R"("skill-1")"},
};

// What the four required keys alone read as, written back with all 16 keys.
const std::string kMinimalRow =
    R"({"id":"project-1","name":"This computer","kind":"workspace","repo":null,"agents":[],)"
    R"("system":null,"created_at":"2024-05-01T12:00:00Z","last_sync_at":null,"observing":false,)"
    R"("classified_files":0,"classified_truncated":false,"class_counts":{},)"
    R"("data_surface_counts":{},"classified_at":null,"classify_error":null,"skill_id":""})";

// outcome gives the compact row on success, or "error: " and the message on failure.
std::string read_project(std::string_view text) { return outcome(ProjectRecord::from_json(text)); }

// Only id, name, kind and created_at are required. Missing optional texts read as null, agents as
// [], counts as 0 or {}, flags as false, and skill_id as "" rather than null.
TEST(ProjectRecordCodec, ReadDefaults) {
  const std::string full = object_of(kProject);
  // An eight-element array leaves the last eight members to their defaults. first8_defaults builds
  // that expected row by appending the defaults in declaration order.
  const Members first8(kProject.begin(), kProject.begin() + 8);
  Members first8_defaults = first8;
  for (auto member : Members{{"observing", "false"},
                             {"classified_files", "0"},
                             {"classified_truncated", "false"},
                             {"class_counts", "{}"},
                             {"data_surface_counts", "{}"},
                             {"classified_at", "null"},
                             {"classify_error", "null"},
                             {"skill_id", R"("")"}}) {
    first8_defaults.push_back(member);
  }
  // A repeated key keeps its last count, and the written map sorts "B" before "a" because
  // uppercase letters order first.
  const std::pair<std::string, std::string> kCases[] = {
      {object_of({kProject[0], kProject[1], kProject[2], kProject[6]}), kMinimalRow},
      {array_of(kProject, 8), object_of(first8_defaults)},
      {array_of(kProject), full},
      // A key repeated inside a count map keeps its last count; the map is written sorted.
      {object_of(with(kProject, "class_counts", R"({"a":1,"a":2,"B":0})")),
       object_of(with(kProject, "class_counts", R"({"B":0,"a":2})"))},
      {object_of(with(kProject, "class_counts", "{}")),
       object_of(with(kProject, "class_counts", "{}"))},
  };
  for (const auto& [input, row] : kCases) EXPECT_EQ(read_project(input), row) << input;
}

// Writing the clone reproduces the full row. to_value sorts the keys, unlike compact.
TEST(ProjectRecordCodec, CloneWritesTheRowBackByteForByte) {
  const std::string row = object_of(kProject);
  auto project = ProjectRecord::from_json(row);
  ASSERT_TRUE(project);
  EXPECT_EQ(compact(project->clone()), row);
  EXPECT_EQ(keys_of(project->to_value()),
            "agents,class_counts,classified_at,classified_files,classified_truncated,"
            "classify_error,created_at,data_surface_counts,id,kind,last_sync_at,name,observing,"
            "repo,skill_id,system");
}

// Counts must be unsigned integers: -1 is an invalid value, while 1.5 and "1" are invalid types.
TEST(ProjectRecordCodec, ReadErrors) {
  const Members required = {kProject[0], kProject[1], kProject[2], kProject[6]};
  const std::string no_id = object_of(without(required, {"id", "created_at"}));
  const std::string no_created = object_of(without(required, {"created_at"}));
  // Three elements report length 3, where repo would be read. Four elements get past repo, agents
  // and system are filled in at positions 4 and 5, and the report moves to 6, created_at.
  const std::string four = array_of(kProject, 4);
  const std::string three = array_of(kProject, 3);
  // A seventeenth element is refused as trailing characters just after skill_id's value.
  const std::string seventeen = array_of(with(kProject, "x", "0"));
  const std::string negative = object_of(with(required, "classified_files", "-1"));
  const std::string fraction = object_of(with(required, "class_counts", R"({"a":1.5})"));
  const std::string text_count = object_of(with(required, "data_surface_counts", R"({"a":"1"})"));
  // A null is refused for class_counts, skill_id and agents even though leaving those members out
  // reads a default. Null and absence are not the same for these fields.
  const std::string null_counts = object_of(with(required, "class_counts", "null"));
  const std::string null_skill = object_of(with(required, "skill_id", "null"));
  const std::string null_agents = object_of(with(required, "agents", "null"));
  const std::pair<std::string, std::string> kCases[] = {
      {no_id, "missing field `id`" + at_end(no_id)},
      {no_created, "missing field `created_at`" + at_end(no_created)},
      // The position of the first missing field without a read default, not the length.
      {four, "invalid length 6, expected struct ProjectRecord with 16 elements" + at_end(four)},
      {three, "invalid length 3, expected struct ProjectRecord with 16 elements" + at_end(three)},
      {seventeen, "trailing characters" + after(seventeen, R"("skill-1",0)")},
      {negative, "invalid value: integer `-1`, expected u64" + after(negative, ":-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + after(fraction, "1.5")},
      {text_count, "invalid type: string \"1\", expected u64" + after(text_count, R"("1")")},
      {null_counts, "invalid type: null, expected a map" + after(null_counts, ":null")},
      {null_skill, "invalid type: null, expected a string" + after(null_skill, ":null")},
      {null_agents, "invalid type: null, expected a sequence" + after(null_agents, ":null")},
      {"1", "invalid type: integer `1`, expected struct ProjectRecord at line 1 column 1"},
  };
  for (const auto& [input, error] : kCases)
    EXPECT_EQ(read_project(input), "error: " + error) << input;
}

}  // namespace
}  // namespace quor::records
