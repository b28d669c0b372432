/*
 * Tests how a path with other names, given as OtherNames, can land in several action classes, and
 * how one class is chosen. path_class_choice builds a ClassChoice, one list of classes per path,
 * but only when some path's names differ in class. choose_class takes a callback that returns each
 * class's decision and first picks the strictest class within each file, then ranks across files.
 * envelope_from_tool_call fills a ClassChoice through its out pointer for file-changing tools,
 * while the envelope itself keeps the riskiest class.
 */
#include "govern/class_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "canonical/json_writer.h"
#include "govern/envelope_builder.h"
#include "test_json.h"

namespace quor::govern {
namespace {

using records::ActionClass;
using records::DecisionStatus;
using testing::parse_json;

// files is empty unless some input path has other names whose classes differ from its own.
TEST(PathClassChoice, OnlyAFileWhoseNamesDifferInClassLeavesAChoice) {
  const struct {
    const char* name;
    std::vector<std::string> paths;
    OtherNames other_names;
    std::vector<std::vector<ActionClass>> files;  // empty: no choice
  } kCases[] = {
      {"no other names", {".mcp.json", "notes.txt"}, {}, {}},
      {"names of one class", {"docs/a.md"}, {{"docs/a.md", {"docs/b.md", "README.md"}}}, {}},
      {"a folder link to settings: the names in order",
       {".claude/settings.json"},
       {{".claude/settings.json", {"conf/settings.json"}}},
       {{ActionClass::kConnectorConfig, ActionClass::kApplyPatchToBranch}}},
      {"every file is listed once one differs",
       {"hooks-copy.txt", "src/a.rs"},
       {{"hooks-copy.txt", {".cursor/hooks.json"}}},
       {{ActionClass::kConnectorConfig, ActionClass::kApplyPatchToBranch},
        {ActionClass::kBusinessLogic}}},
      {"names of a path the input does not hold count for nothing",
       {"notes.txt"},
       {{"other.txt", {".mcp.json"}}},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_class_choice(c.paths, c.other_names).files, c.files);
  }
}

TEST(ChooseClass, TheStrictestDecisionOfAFileThenTheRankAmongFiles) {
  using Decisions = std::map<ActionClass, DecisionStatus>;
  // A block is stricter than review-required, which is stricter than allow. all_held makes every
  // decision equal, leaving only rank and order to decide.
  const Decisions protect_settings = {
      {ActionClass::kConnectorConfig, DecisionStatus::kReviewRequired},
      {ActionClass::kApplyPatchToBranch, DecisionStatus::kAllow},
      {ActionClass::kDocsWrite, DecisionStatus::kAllow},
      {ActionClass::kSecretChange, DecisionStatus::kBlock},
      {ActionClass::kModifyGithubActions, DecisionStatus::kReviewRequired},
      {ActionClass::kIamChange, DecisionStatus::kReviewRequired},
  };
  Decisions all_held = protect_settings;
  for (auto& [action_class, status] : all_held) status = DecisionStatus::kReviewRequired;
  const struct {
    const char* name;
    std::vector<std::vector<ActionClass>> files;
    Decisions decisions;
    ActionClass chosen;
  } kCases[] = {
      {"held settings over an allowed change",
       {{ActionClass::kConnectorConfig, ActionClass::kApplyPatchToBranch}},
       protect_settings,
       ActionClass::kConnectorConfig},
      {"whatever the order of the names",
       {{ActionClass::kApplyPatchToBranch, ActionClass::kConnectorConfig}},
       protect_settings,
       ActionClass::kConnectorConfig},
      {"a block over a hold",
       {{ActionClass::kModifyGithubActions, ActionClass::kSecretChange}},
       protect_settings,
       ActionClass::kSecretChange},
      {"equal decisions: the higher rank",
       {{ActionClass::kConnectorConfig, ActionClass::kApplyPatchToBranch}},
       all_held,
       ActionClass::kApplyPatchToBranch},
      {"equal decisions and rank: the later name",
       {{ActionClass::kModifyGithubActions, ActionClass::kIamChange}},
       all_held,
       ActionClass::kIamChange},
      {"among files the rank chooses",
       {{ActionClass::kConnectorConfig, ActionClass::kApplyPatchToBranch},
        {ActionClass::kDocsWrite}},
       protect_settings,
       ActionClass::kDocsWrite},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ActionClass chosen = choose_class(ClassChoice{c.files}, [&](ActionClass action_class) {
      // at throws on an unlisted class, so every class used in the cases must appear in both maps.
      return c.decisions.at(action_class);
    });
    EXPECT_EQ(chosen, c.chosen) << chosen.name();
  }
}

TEST(EnvelopeFromToolCall, GivesAChoiceOnlyForAChangeOfFilesWithoutASecret) {
  const OtherNames linked = {{"hooks-copy.txt", {".cursor/hooks.json"}}};
  const struct {
    const char* name;
    const char* tool;
    const char* input;
    bool choice;
    // A Read and a secret-bearing Edit leave the choice empty. Only a file change whose text holds
    // no secret gets one.
    ActionClass action_class;  // the envelope's own: the riskiest of every name
  } kCases[] = {
      {"an edit of a hard link of hook settings", "Edit", R"({"file_path":"hooks-copy.txt"})", true,
       ActionClass::kApplyPatchToBranch},
      {"a secret in the text decides", "Edit",
       R"({"file_path":"hooks-copy.txt","new_string":"ghp_abcdefghij0123456789"})", false,
       ActionClass::kSecretChange},
      {"a read changes no file", "Read", R"({"file_path":"hooks-copy.txt"})", false,
       ActionClass::kReadFiles},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClassChoice choice;
    auto envelope = envelope_from_tool_call("a", c.tool, parse_json(c.input), "x", linked, &choice);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->action_class, c.action_class);
    EXPECT_EQ(!choice.empty(), c.choice);
  }
}

}  // namespace
}  // namespace quor::govern
