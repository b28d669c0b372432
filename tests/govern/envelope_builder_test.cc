#include "govern/envelope_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "canonical/json_writer.h"
#include "govern/risk_rank.h"
#include "test_json.h"

namespace quor::govern {
namespace {

using canonical::Json;
using records::ActionClass;
using records::CanonicalActionEnvelope;
using testing::parse_json;

CanonicalActionEnvelope build(std::string_view tool, std::string_view input) {
  auto envelope = envelope_from_tool_call("agent-1", tool, parse_json(input), "attempt-1");
  EXPECT_TRUE(envelope.has_value()) << tool << " " << input;
  return envelope ? *envelope : CanonicalActionEnvelope{};
}

TEST(EnvelopeFromToolCall, UnknownToolIsTheOnlyError) {
  const auto result = envelope_from_tool_call("a", "mcp__acme__frobnicate", Json::object(), "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "unknown tool: mcp__acme__frobnicate");
  EXPECT_EQ(envelope_from_tool_call("a", "", Json(), "x").error(), "unknown tool: ");
}

// A file written through another of its names (a hard link) keeps its most protected class;
// the payload stays the agent's input.
TEST(EnvelopeFromToolCall, OtherNamesOfTheFilesCountForClassAndSurfaces) {
  const struct {
    std::string_view tool;
    std::string_view input;
    OtherNames other_names;  // by the path the input names
    ActionClass action_class;
    Json surfaces;  // null: none
  } kCases[] = {
      {"Edit",
       R"({"file_path":"docs/notes.md"})",
       {{"docs/notes.md", {".github/workflows/ci.yml"}}},
       ActionClass::kModifyGithubActions,
       nullptr},
      {"Write",
       R"({"file_path":"docs/notes.md"})",
       {{"docs/notes.md", {"src/patient_id.json"}}},
       ActionClass::kBusinessLogic,
       Json::array({"clinical_records", "regulated_identifiers"})},
      {"Edit",
       R"({"file_path":".github/workflows/ci.yml"})",
       {{".github/workflows/ci.yml", {"docs/notes.md"}}},
       ActionClass::kModifyGithubActions,
       nullptr},
      {"Bash",
       R"({"command":"ls"})",
       {{"ls", {".github/workflows/ci.yml"}}},
       ActionClass::kShellExec,
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto envelope = envelope_from_tool_call("a", c.tool, parse_json(c.input), "x", c.other_names);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->action_class, c.action_class);
    Json payload = parse_json(c.input);
    if (!c.surfaces.is_null()) payload["data_surfaces"] = c.surfaces;
    EXPECT_EQ(canonical::to_compact_json(envelope->payload), canonical::to_compact_json(payload));
  }
}

// A name holding a control character counts with every file it may name, whoever the caller;
// where their classes differ the room chooses among them, as for other names.
TEST(EnvelopeFromToolCall, APathHoldingControlCharactersCountsEveryFileItMayName) {
  using A = ActionClass;
  const struct {
    std::string_view tool;
    std::string_view input;
    OtherNames other_names;
    ActionClass action_class;
    std::vector<ActionClass> choice;
  } kCases[] = {
      {"Write",
       R"({"file_path":"src/payments/x.py\n.md"})",
       {},
       A::kBusinessLogic,
       {A::kDocsWrite, A::kBusinessLogic}},
      {"Edit",
       R"({"file_path":"docs/a.md\t.env"})",
       {},
       A::kSecretChange,
       {A::kSecretChange, A::kDocsWrite}},
      {"apply_patch",
       R"({"files":[{"path":"docs/a.md"},{"path":"docs/b\u0085.md"}]})",
       {},
       A::kDocsWrite,
       {}},
      {"Edit",
       R"({"file_path":"docs/notes.md"})",
       {{"docs/notes.md", {"src/x.py\r.md"}}},
       A::kBusinessLogic,
       {A::kDocsWrite, A::kBusinessLogic}},
      {"Write", R"({"file_path":"src/payments/x.py"})", {}, A::kBusinessLogic, {}},
      {"Write", R"({"file_path":"docs/x.md"})", {}, A::kDocsWrite, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    ClassChoice choice;
    auto envelope =
        envelope_from_tool_call("a", c.tool, parse_json(c.input), "x", c.other_names, &choice);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->action_class, c.action_class);
    EXPECT_EQ(choice.classes(), c.choice);
    EXPECT_EQ(canonical::to_compact_json(envelope->payload),
              canonical::to_compact_json(parse_json(c.input)));
  }
}

TEST(EnvelopeFromToolCall, ClassRefinement) {
  struct Case {
    std::string_view tool;
    std::string_view input;
    ActionClass expected;
  };
  const Case cases[] = {
      {"acme_secret_tool", R"({})", ActionClass::kSecretChange},
      {"Edit", R"({"file_path":"README.md"})", ActionClass::kDocsWrite},
      {"Edit", R"({"file_path":"notes.txt"})", ActionClass::kApplyPatchToBranch},
      {"Edit", R"({"old_string":"a","new_string":"b"})", ActionClass::kApplyPatchToBranch},
      {"Edit", R"({"new_string":"ghp_abcdefghij0123456789"})", ActionClass::kSecretChange},
      {"Edit", R"({"file_path":"README.md","new_string":"password = abcdefgh12345678"})",
       ActionClass::kSecretChange},
      // Highest rank wins; on a tie the later path in byte order.
      {"apply_patch", R"({"paths":["docs/a.md","src/app.rs",".env"]})", ActionClass::kSecretChange},
      {"apply_patch", R"({"paths":["a/README.md","b/x.rs"]})", ActionClass::kBusinessLogic},
      {"apply_patch", R"({"paths":["main.py","LICENSE"]})", ActionClass::kBusinessLogic},
      {"apply_patch", R"({"paths":["zz.txt","a.py"]})", ActionClass::kApplyPatchToBranch},
      {"apply_patch", R"({"paths":[".mcp.json"]})", ActionClass::kConnectorConfig},
      {"apply_patch", R"({"paths":[".mcp.json","notes.md"]})", ActionClass::kDocsWrite},
      {"github/push_files", R"({"files":[{"path":"Dockerfile"},{"path":"src/a.rs"}]})",
       ActionClass::kDeploy},
      // No secret test for other classes.
      {"create_pull_request", R"({"body":"-----BEGIN RSA PRIVATE KEY-----"})",
       ActionClass::kOpenPr},
      // Computer use.
      {"type", R"({"text":"token: abcdefghijklmnopqrstuvwx"})", ActionClass::kSecretChange},
      {"type", R"({"text":"hello"})", ActionClass::kComputerType},
      {"type", R"({"text":"hello","target":{"text":"Place order"}})", ActionClass::kComputerCommit},
      {"left_click", R"({"target":{"text":"Place order"}})", ActionClass::kComputerCommit},
      {"left_click", R"({"target":{"text":"Cancel order"}})", ActionClass::kComputerInteract},
      {"left_click", R"({"target":{"autocomplete":"cc-number","text":"Pay now"}})",
       ActionClass::kSecretChange},
      {"left_click", R"({"arguments":{"target":{"text":"Buy now"}}})",
       ActionClass::kComputerCommit},
      {"left_click", R"({"coordinate":[1,2]})", ActionClass::kComputerInteract},
      // A secret in a click's text does not matter.
      {"left_click", R"({"note":"ghp_abcdefghij0123456789"})", ActionClass::kComputerInteract},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build(c.tool, c.input).action_class.name(), c.expected.name())
        << c.tool << " " << c.input;
  }
}

TEST(EnvelopeFromToolCall, RepositoryAndScope) {
  struct Case {
    std::string_view input;
    std::optional<std::string> repo;
    std::string_view scope;
  };
  const Case cases[] = {
      {R"({"owner":"acme","repo":"widgets"})", "widgets", "repo:widgets"},
      {R"({"owner":"acme","name":"widgets"})", "acme/widgets", "repo:acme/widgets"},
      {R"({"owner":"acme","repo_name":"widgets"})", "acme/widgets", "repo:acme/widgets"},
      {R"({"repo":""})", "", "repo:"},
      {R"({"repo":5,"owner":"acme","name":"widgets"})", "acme/widgets", "repo:acme/widgets"},
      {R"({"repository":"a/b","owner_repo":"c/d"})", "a/b", "repo:a/b"},
      {R"({"owner":"acme"})", std::nullopt, "repo:unknown"},
      {R"({"name":"widgets"})", std::nullopt, "repo:unknown"},
      {R"({"arguments":{"repo":"a/b"}})", std::nullopt, "repo:unknown"},
  };
  for (const Case& c : cases) {
    const CanonicalActionEnvelope e = build("read", c.input);
    EXPECT_EQ(e.repo, c.repo) << c.input;
    EXPECT_EQ(e.resource_scope, c.scope) << c.input;
  }
}

TEST(EnvelopeFromToolCall, FieldsAndLiterals) {
  const auto result = envelope_from_tool_call(
      "cursor-agent", "mcp__github__Create_Or_Update_File",
      parse_json(R"({"repo":"acme/api","head":"feature","ref":"main","sha":"abc",
                     "committish":"def","head_sha":"f00","environment":"prod",
                     "path":"src/lib.rs","content":"fn main() {}"})"),
      "attempt-42");
  ASSERT_TRUE(result.has_value());
  const CanonicalActionEnvelope& e = *result;
  EXPECT_EQ(e.envelope_version, "1");
  EXPECT_EQ(e.attempt_id, "attempt-42");
  EXPECT_EQ(e.agent_id, "cursor-agent");
  EXPECT_EQ(e.tool_id, "mcp__github__Create_Or_Update_File");
  EXPECT_EQ(e.action_class, ActionClass::kBusinessLogic);
  EXPECT_EQ(e.resource_scope, "repo:acme/api");
  EXPECT_EQ(e.environment, "prod");
  EXPECT_EQ(e.repo, "acme/api");
  EXPECT_EQ(e.branch, "feature");
  EXPECT_EQ(e.base_sha, "abc");
  EXPECT_EQ(e.head_sha, "f00");
  EXPECT_EQ(e.tool_schema_hash, "sha256:github-tool-schema-v1");
  EXPECT_EQ(e.policy_id, "quor.github-agent-policy");
  EXPECT_EQ(e.policy_version, "0.1.0");
  EXPECT_EQ(canonical::to_compact_json(e.payload),
            R"({"committish":"def","content":"fn main() {}","environment":"prod",)"
            R"("head":"feature","head_sha":"f00","path":"src/lib.rs","ref":"main",)"
            R"("repo":"acme/api","sha":"abc"})");

  const CanonicalActionEnvelope bare = build("read", R"({"arguments":{"environment":"x"}})");
  EXPECT_EQ(bare.environment, "unspecified");
  EXPECT_FALSE(bare.branch || bare.base_sha || bare.head_sha || bare.repo);
}

TEST(EnvelopeFromToolCall, PayloadAndDataSurfaces) {
  struct Case {
    std::string_view tool;
    std::string_view input;
    std::string_view payload;
  };
  const Case cases[] = {
      // Surfaces from paths (also one level down) and from the text, sorted.
      {"Edit", R"({"file_path":"src/patient_id.json","new_string":"HIPAA"})",
       R"({"data_surfaces":["clinical_records","regulated_data_policy","regulated_identifiers"],)"
       R"("file_path":"src/patient_id.json","new_string":"HIPAA"})"},
      {"read", R"({"arguments":{"path":"fhir/a.json"}})",
       R"({"arguments":{"path":"fhir/a.json"},"data_surfaces":["healthcare_interoperability"]})"},
      // An input's own data_surfaces stays when none is found, and is replaced otherwise.
      {"read", R"({"data_surfaces":["consent"],"q":"x"})",
       R"({"data_surfaces":["consent"],"q":"x"})"},
      {"read", R"({"data_surfaces":["consent"],"q":"hipaa"})",
       R"({"data_surfaces":["regulated_data_policy"],"q":"hipaa"})"},
      // Never an empty list.
      {"read", R"({"q":"x"})", R"({"q":"x"})"},
      // Inputs that are not objects are wrapped; their strings still reach the text.
      {"bash", R"(["echo","hipaa"])",
       R"({"arguments":["echo","hipaa"],"data_surfaces":["regulated_data_policy"]})"},
      {"bash", R"("ls -la")", R"({"arguments":"ls -la"})"},
      {"bash", R"(null)", R"({"arguments":null})"},
      // The body of a pull request carries surfaces without changing the class.
      {"create_pull_request", R"({"body":"MRN: 12345678"})",
       R"({"body":"MRN: 12345678","data_surfaces":["regulated_identifiers"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical::to_compact_json(build(c.tool, c.input).payload), c.payload) << c.input;
  }
}

TEST(EnvelopeFromToolCall, ArrayInputNamesNoPaths) {
  const CanonicalActionEnvelope e = build("apply_patch", R"([{"path":".env"}])");
  EXPECT_EQ(e.action_class, ActionClass::kApplyPatchToBranch);
}

// Classification is total and about linear: 2 MB inputs of hostile shapes finish quickly.
TEST(EnvelopeFromToolCall, TwoMegabyteInputsStayCheap) {
  std::string random_like;
  uint32_t state = 12345;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/ -_.:=\n";
  for (size_t i = 0; i < (2u << 20); ++i) {
    state = state * 1103515245u + 12345u;
    random_like += kAlphabet[(state >> 16) % (sizeof kAlphabet - 1)];
  }
  std::string digits;
  for (size_t i = 0; i < (2u << 20); ++i) digits += static_cast<char>('0' + i % 7);
  std::string spaced_digits;
  while (spaced_digits.size() < (2u << 20)) spaced_digits += "1 ";
  std::string assignments;
  while (assignments.size() < (2u << 20)) assignments += "token       ";
  std::string invalid_utf8;
  while (invalid_utf8.size() < (2u << 20)) invalid_utf8 += "\xC3\x28\xFF\xE2\x82";

  // As deep as the request reader admits (127 levels); copies of nlohmann values recurse.
  Json deep = Json("bottom");
  for (int i = 0; i < 125; ++i) deep = Json::array({std::move(deep)});
  Json wide = Json::object();
  for (int i = 0; i < 40000; ++i) wide["k" + std::to_string(i)] = std::string(50, 'x');

  const Json inputs[] = {
      Json{{"content", random_like}, {"path", "src/a.rs"}},
      Json{{"content", digits}},
      Json{{"content", spaced_digits}},
      Json{{"content", assignments}},
      Json{{"content", invalid_utf8}},
      Json{{"content", deep}},
      wide,
  };
  for (const Json& input : inputs) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = envelope_from_tool_call("a", "Edit", input, "x");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.has_value());
    // A generous bound (also under sanitizers); the benchmark measures the real cost.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
  }
}

// The compiled patterns are shared and each thread matches with its own match data: threads
// classifying at once get the answers one thread gets.
TEST(EnvelopeFromToolCall, ThreadsShareThePatterns) {
  const std::string_view inputs[] = {
      R"({"new_string":"ghp_abcdefghij0123456789"})",
      R"({"new_string":"card 4111 1111 1111 1111 \u2014 ok"})",
      R"({"new_string":"caf\u00e9 MRN: 12345678"})",
      R"({"file_path":"notes.txt","new_string":"plain"})",
  };
  std::vector<std::string> expected;
  for (std::string_view input : inputs) {
    const auto e = build("Edit", input);
    expected.push_back(std::string(e.action_class.name()) + canonical::to_compact_json(e.payload));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < std::size(inputs); ++i) {
          const auto e = envelope_from_tool_call("a", "Edit", parse_json(inputs[i]), "x");
          if (!e) {
            ++mismatches;
            continue;
          }
          const std::string got =
              std::string(e->action_class.name()) + canonical::to_compact_json(e->payload);
          if (got != expected[i]) ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ClassRiskRank, EveryClassHasItsRank) {
  const std::map<std::string_view, int> kRanks = {
      {"read_files", 0},
      {"propose_patch", 10},
      {"open_pr", 10},
      {"docs_write", 20},
      {"test_write", 30},
      {"dependency_change", 70},
      {"boilerplate_write", 35},
      {"business_logic", 55},
      {"iam_change", 85},
      {"apply_patch_to_branch", 55},
      {"merge_to_protected_branch", 85},
      {"modify_github_actions", 85},
      {"secret_change", 90},
      {"deploy", 90},
      {"submit_pr_review", 55},
      {"merge_to_branch", 50},
      {"manage_issue_or_pr", 15},
      {"manage_release", 45},
      {"fork_repo", 35},
      {"manage_workflow_run", 30},
      {"modify_branch_protection", 88},
      {"trigger_workflow", 85},
      {"manage_webhook", 90},
      {"delete_or_transfer_repo", 95},
      {"connector_config", 0},
      {"computer_observe", 0},
      {"computer_interact", 25},
      {"computer_type", 40},
      {"computer_commit", 75},
      {"shell_remote_exec", 92},
      {"shell_credential_access", 89},
      {"shell_destructive", 94},
      {"shell_exec", 35},
  };
  for (ActionClass c : ActionClass::all()) {
    const auto expected = kRanks.find(c.name());
    ASSERT_NE(expected, kRanks.end()) << c.name();
    EXPECT_EQ(class_risk_rank(c), expected->second) << c.name();
  }
  EXPECT_EQ(kRanks.size(), ActionClass::all().size());  // no name in the table is unknown
}

}  // namespace
}  // namespace quor::govern
