/*
 * These tests cover read_repo_status, which finds the App installation of a repository, reads the
 * repository with a contents-read installation token, and then, when the installation grants
 * administration read or write, reads its rulesets with an administration-read token. From the
 * rulesets it looks for required status checks with the context "Quor / ZOLT". It also tests the
 * helpers it relies on: parse_app_id, permission_allows and the JSON form of GithubRepoStatus.
 * Each World owns a fresh fake, so a case can use its own App id and set permissions, rulesets and
 * canned answers before the read. A ruleset failure is stored in ruleset_error while the status
 * call itself still succeeds.
 */
#include "github/repo_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "github_testing.h"

namespace quor::github {
namespace {

using canonical::Json;
using testing::compact;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::GithubFake;
using testing::kInstallationId;
using testing::parse_json;

// A required status check entry of a ruleset rule.
Json required(std::string_view context, std::optional<Json> integration = std::nullopt) {
  // The integration_id is added only when given. This lets cases test a check with no pinning, a
  // numeric id, or an id sent as text.
  Json entry{{"context", context}};
  if (integration) entry["integration_id"] = *integration;
  return entry;
}

Json ruleset(int64_t id, std::optional<std::string> name, std::vector<Json> checks,
             std::string enforcement = "active") {
  // The required-checks rule is placed after a deletion rule, so the reader must look beyond the
  // first rule. A nullopt name leaves the "name" key out entirely.
  Json rule{{"type", "required_status_checks"},
            {"parameters",
             {{"strict_required_status_checks_policy", false},
              {"required_status_checks", std::move(checks)}}}};
  Json value{{"id", id},
             {"target", "branch"},
             {"enforcement", enforcement},
             {"rules", Json::array({Json{{"type", "deletion"}}, rule})}};
  if (name) value["name"] = *name;
  return value;
}

// A fake of its own per case, so that the App id can differ.
struct World {
  explicit World(std::string app_id = std::string(GithubFake::kDefaultAppId))
      : fake(std::move(app_id)), config(testing::fake_github_config(fake)) {
    fake.add_repo("acme/site");
    fake.install("acme/site", kInstallationId);
  }
  GithubFake fake;
  GithubConfig config;
};

// An optional sign and leading zeros are accepted, and the full int64 range parses. One past
// either end overflows and gives nullopt, as do empty text, a lone sign, a leading space, a
// fraction and trailing letters.
TEST(ParseAppIdTest, SignedDecimalWithoutOverflow) {
  const struct {
    const char* text;
    std::optional<int64_t> id;
  } kCases[] = {
      {"424242", 424242},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.0", std::nullopt},
      {"app-7", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_app_id(c.text), c.id) << c.text;
}

// "write" satisfies a request for read or write, and "read" satisfies only read. "none", "admin"
// and an absent name allow nothing, so "admin" is not ranked above write.
TEST(PermissionAllowsTest, WriteGrantsBothLevelsReadOnlyRead) {
  const PermissionMap permissions{
      {"contents", "write"}, {"checks", "read"}, {"issues", "none"}, {"pages", "admin"}};
  const struct {
    const char* name;
    const char* level;
    bool allowed;
  } kCases[] = {
      {"contents", "write", true}, {"contents", "read", true}, {"checks", "read", true},
      {"checks", "write", false},  {"issues", "read", false},  {"pages", "read", false},
      {"missing", "read", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(permission_allows(permissions, c.name, c.level), c.allowed)
        << c.name << " " << c.level;
  }
}

// All eight keys are written in a fixed order even when unset. The defaults are "unknown" for the
// account, "main" for the branch, false for both check flags and null for ruleset_error.
// Permissions come out sorted by key (checks before contents) whatever order they were given in.
// to_value must match the written text once both are compacted.
TEST(GithubRepoStatusTest, WrittenWithTheEightKeysInDeclaredOrder) {
  GithubRepoStatus status;
  status.installation_id = 77;
  status.permissions = {{"contents", "write"}, {"checks", "read"}};
  status.matching_rulesets = {"Main", "Release"};
  std::string text;
  status.write_json(text);
  EXPECT_EQ(text,
            R"({"installation_id":77,"installation_account":"unknown","default_branch":"main",)"
            R"("permissions":{"checks":"read","contents":"write"},"required_check_present":false,)"
            R"("required_check_pinned":false,"matching_rulesets":["Main","Release"],)"
            R"("ruleset_error":null})");
  EXPECT_EQ(compact(status.to_value()), compact(parse_json(text)));
}

// Installation 77 receives two token requests, each limited to the repository "site": one with
// contents read for the repository read, and one with administration read for the rulesets. The
// ruleset list includes parent rulesets, and each listed id is then read in detail.
TEST(ReadRepoStatusTest, ReadsInstallationRepositoryAndRulesetsInOrder) {
  World w;
  w.fake.add_ruleset("acme/site", ruleset(11, "Main", {required("Quor / ZOLT", 424242)}));
  const auto status = read_repo_status(w.config, "acme/site");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->installation_id, kInstallationId);
  EXPECT_EQ(status->installation_account, "acme");
  EXPECT_EQ(status->default_branch, "main");
  EXPECT_EQ(status->permissions.at("administration"), "read");
  EXPECT_TRUE(status->required_check_present);
  EXPECT_TRUE(status->required_check_pinned);
  EXPECT_THAT(status->matching_rulesets, ElementsAre("Main"));
  EXPECT_EQ(status->ruleset_error, std::nullopt);

  std::vector<std::string> lines;
  std::vector<std::string> bodies;
  for (const auto& r : w.fake.requests()) {
    lines.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    if (r.method == "POST") bodies.push_back(r.body);
  }
  EXPECT_THAT(lines, ElementsAre("GET /repos/acme/site/installation",
                                 "POST /app/installations/77/access_tokens", "GET /repos/acme/site",
                                 "POST /app/installations/77/access_tokens",
                                 "GET /repos/acme/site/rulesets?includes_parents=true",
                                 "GET /repos/acme/site/rulesets/11"));
  EXPECT_THAT(bodies,
              ElementsAre(R"({"permissions":{"contents":"read"},"repositories":["site"]})",
                          R"({"permissions":{"administration":"read"},"repositories":["site"]})"));
}

// Rulesets are inspected only when the installation's administration permission is read or write.
// Otherwise ruleset_error is kNeedsAdministrationRead, no names are listed, and no ruleset path is
// requested. Non-text permission values are left out of the reported map, so {"administration":1}
// behaves like no entry. Every case holds a pinned check, so required_check_pinned shows whether
// the rulesets were read.
TEST(ReadRepoStatusTest, AdministrationPermissionDecidesWhetherRulesetsAreRead) {
  const struct {
    const char* label;
    std::optional<Json> permissions;
    bool inspected;
    const char* permissions_text;
  } kCases[] = {
      {"write", Json{{"administration", "write"}, {"contents", "read"}}, true,
       R"({"administration":"write","contents":"read"})"},
      {"read", Json{{"administration", "read"}, {"contents", "read"}}, true,
       R"({"administration":"read","contents":"read"})"},
      {"none", Json{{"administration", "none"}, {"contents", "read"}}, false,
       R"({"administration":"none","contents":"read"})"},
      {"no entry", Json{{"contents", "read"}}, false, R"({"contents":"read"})"},
      {"non-text values dropped", Json{{"administration", 1}, {"contents", "read"}}, false,
       R"({"contents":"read"})"},
      {"permissions missing", std::nullopt, false, "{}"},
  };
  for (const auto& c : kCases) {
    World w;
    w.fake.set_installation(kInstallationId, "acme", c.permissions);
    w.fake.add_ruleset("acme/site", ruleset(11, "Main", {required("Quor / ZOLT", 424242)}));
    const auto status = read_repo_status(w.config, "acme/site");
    ASSERT_TRUE(status.has_value()) << c.label << ": " << status.error();
    EXPECT_EQ(compact(status->to_value()["permissions"]), c.permissions_text) << c.label;
    EXPECT_EQ(status->required_check_pinned, c.inspected) << c.label;
    if (c.inspected) {
      EXPECT_EQ(status->ruleset_error, std::nullopt) << c.label;
    } else {
      EXPECT_EQ(status->ruleset_error, std::string(kNeedsAdministrationRead)) << c.label;
      EXPECT_TRUE(status->matching_rulesets.empty()) << c.label;
      EXPECT_FALSE(w.fake.wait_for_request(
          [](const auto& r) { return r.path.find("/rulesets") != std::string::npos; },
          std::chrono::milliseconds(0)))
          << c.label << ": rulesets read without Administration";
    }
  }
}

// A check matches only when its context is exactly "Quor / ZOLT"; a different case, a trailing
// blank or a longer name fails. Any match sets present. Pinned also needs a numeric integration_id
// equal to the parsed App id, so an id given as text never pins, and "+424242" parses to 424242
// and does pin. Enforcement is not checked, so a disabled ruleset still counts. Each matching name
// appears once, in order, with "Unnamed ruleset" standing in for a missing name.
TEST(ReadRepoStatusTest, RulesetsThatCountAndThoseThatDoNot) {
  struct Case {
    const char* label;
    std::string app_id;
    std::vector<Json> rulesets;
    bool present;
    bool pinned;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"pinned",
       "424242",
       {ruleset(1, "Main", {required("Quor / ZOLT", 424242)})},
       true,
       true,
       {"Main"}},
      {"no integration id",
       "424242",
       {ruleset(1, "Main", {required("Quor / ZOLT")})},
       true,
       false,
       {"Main"}},
      {"another integration",
       "424242",
       {ruleset(1, "Main", {required("Quor / ZOLT", 15368)})},
       true,
       false,
       {"Main"}},
      {"pinned and unpinned",
       "424242",
       {ruleset(1, "Loose", {required("Quor / ZOLT")}),
        ruleset(2, "Strict", {required("Quor / ZOLT", 424242)})},
       true,
       true,
       {"Loose", "Strict"}},
      {"verify context",
       "424242",
       {ruleset(1, "Main", {required("Quor / ZOLT Verify", 424242)})},
       false,
       false,
       {}},
      {"trailing blank",
       "424242",
       {ruleset(1, "Main", {required("Quor / ZOLT ", 424242)})},
       false,
       false,
       {}},
      {"other letter case",
       "424242",
       {ruleset(1, "Main", {required("quor / zolt", 424242)})},
       false,
       false,
       {}},
      {"integration id as text",
       "424242",
       {ruleset(1, "Main", {required("Quor / ZOLT", Json("424242"))})},
       true,
       false,
       {"Main"}},
      {"non-numeric App id",
       "app-7",
       {ruleset(1, "Main", {required("Quor / ZOLT", Json("app-7"))})},
       true,
       false,
       {"Main"}},
      {"App id with a plus sign",
       "+424242",
       {ruleset(1, "Main", {required("Quor / ZOLT", 424242)})},
       true,
       true,
       {"Main"}},
      {"disabled still counts",
       "424242",
       {ruleset(1, "Old", {required("Quor / ZOLT", 424242)}, "disabled")},
       true,
       true,
       {"Old"}},
      {"unnamed",
       "424242",
       {ruleset(1, std::nullopt, {required("Quor / ZOLT", 424242)})},
       true,
       true,
       {"Unnamed ruleset"}},
      {"same name once",
       "424242",
       {ruleset(1, "Main", {required("Quor / ZOLT")}),
        ruleset(2, "Main", {required("Quor / ZOLT")})},
       true,
       false,
       {"Main"}},
      {"none", "424242", {}, false, false, {}},
  };
  for (const Case& c : kCases) {
    World w(c.app_id);
    for (const Json& r : c.rulesets) w.fake.add_ruleset("acme/site", r);
    const auto status = read_repo_status(w.config, "acme/site");
    ASSERT_TRUE(status.has_value()) << c.label << ": " << status.error();
    EXPECT_EQ(status->required_check_present, c.present) << c.label;
    EXPECT_EQ(status->required_check_pinned, c.pinned) << c.label;
    EXPECT_EQ(status->matching_rulesets, c.names) << c.label;
    EXPECT_EQ(status->ruleset_error, std::nullopt) << c.label;
  }
}

TEST(ReadRepoStatusTest, ARulesetFailureIsRecordedButTheStatusStands) {
  World w;
  for (int64_t id : {1, 2, 3}) {
    w.fake.add_ruleset("acme/site",
                       ruleset(id, "R" + std::to_string(id), {required("Quor / ZOLT", 424242)}));
  }
  // A 403 on ruleset 2 stops the scan. The URL and status go to ruleset_error, ruleset 3 is never
  // read, and the match from ruleset 1 is dropped: present, pinned and the name list all come back
  // empty.
  w.fake.set_answer("GET", "/repos/acme/site/rulesets/2", FakeAnswer::status_only(403));
  auto status = read_repo_status(w.config, "acme/site");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->ruleset_error,
            w.fake.base_url() + "/repos/acme/site/rulesets/2: status code 403");
  EXPECT_FALSE(status->required_check_present);
  EXPECT_FALSE(status->required_check_pinned);
  EXPECT_TRUE(status->matching_rulesets.empty());
  EXPECT_FALSE(w.fake.wait_for_request(
      [](const auto& r) { return r.path.ends_with("/rulesets/3"); }, std::chrono::milliseconds(0)));

  // A ruleset list answered with an object instead of an array gives its own message in
  // ruleset_error.
  w.fake.set_answer("GET", "/repos/acme/site/rulesets", FakeAnswer::json(200, Json::object()));
  status = read_repo_status(w.config, "acme/site");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ruleset_error, "GitHub ruleset response was not a list.");
}

// Only listed entries whose id is an integer are read in detail. The text "7", 1.5 and a missing
// id are skipped without an error, so exactly one detail read is made.
TEST(ReadRepoStatusTest, ListedRulesetsWithoutAnIntegerIdAreNotRead) {
  World w;
  w.fake.set_answer(
      "GET", "/repos/acme/site/rulesets",
      FakeAnswer::json(200, parse_json(R"([{"id":"7"},{"id":1.5},{"name":"x"},{"id":4}])")));
  w.fake.set_answer("GET", "/repos/acme/site/rulesets/4",
                    FakeAnswer::json(200, ruleset(4, "Four", {required("Quor / ZOLT", 424242)})));
  const auto status = read_repo_status(w.config, "acme/site");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_THAT(status->matching_rulesets, ElementsAre("Four"));
  size_t detail_reads = 0;
  for (const auto& r : w.fake.requests())
    detail_reads += r.path.starts_with("/repos/acme/site/rulesets/");
  EXPECT_EQ(detail_reads, 1u);
}

TEST(ReadRepoStatusTest, DefaultsFailuresAndRefusals) {
  World w;
  testing::FakeRepo bare;
  bare.full_name = "acme/bare";
  bare.default_branch.reset();
  w.fake.add_repo(bare);
  w.fake.install("acme/bare", 78);
  // Installation 78 is given no account, so the status reports "unknown". The repository has no
  // default branch and reports "main".
  w.fake.set_installation(78, std::nullopt, Json{{"contents", "read"}});
  auto status = read_repo_status(w.config, "acme/bare");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->installation_account, "unknown");
  EXPECT_EQ(status->default_branch, "main");

  w.fake.add_repo("acme/other");
  // A repository without an installation fails with the URL and status of the installation lookup.
  EXPECT_EQ(read_repo_status(w.config, "acme/other").error(),
            w.fake.base_url() + "/repos/acme/other/installation: status code 404");
  // An installation id given as text counts as not installed.
  w.fake.set_answer("GET", "/repos/acme/site/installation",
                    FakeAnswer::json(200, parse_json(R"({"id":"77"})")));
  EXPECT_EQ(read_repo_status(w.config, "acme/site").error(),
            "GitHub App is not installed on this repository.");

  w.fake.clear_requests();
  // "acme/.." and "acme/si te" split cleanly but fail the name rules. All five are refused before
  // any request is made.
  for (const char* repo : {"acme", "acme/..", "acme/si te", "acme/site/x", "../x/y"}) {
    EXPECT_EQ(read_repo_status(w.config, repo).error(), "repo must be owner/name") << repo;
  }
  EXPECT_TRUE(w.fake.requests().empty());
}

}  // namespace
}  // namespace quor::github
