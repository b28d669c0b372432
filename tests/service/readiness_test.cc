/*
 * Tests project_readiness, the use case that builds a Protect readiness report for one project.
 * The report holds an ordered list of checks, each with a key, name, passed flag and detail, plus
 * an overall status, the mode, the GitHub inspection and a canary link. ReadinessTest registers a
 * GitHub project on acme/site, the repository the base fixture installs the App on. readiness()
 * runs the use case with the verify and enforcement-canary flags, and check() picks one item out
 * of the result. Tests arrange state through the runtime's stores and the GitHub fake, then read
 * the stored records, refuse writes or hold GitHub's answers to show what the use case did.
 */
#include "service/readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "github/repo_status.h"
#include "runtime/fault_testing.h"
#include "service/service_testing.h"

namespace quor::service {
namespace {

using canonical::Json;
using testing::compact;
using testing::FakeAnswer;
using testing::kInstallationId;
using testing::parse_json;
using testing::RecordedRequest;
using testing::ServiceTest;

// Canary options passed to every project_readiness call in this file, so every canary here runs
// with the same settings.
constexpr github::CanaryOptions kFastCanary{20, std::chrono::milliseconds(0)};
// The exact order of the eleven check keys in a report; WithoutTheAppNothingIsInspected compares
// the list against it with ElementsAreArray, so adding or moving a check means editing this array.
constexpr const char* kKeys[] = {
    "observing",          "enforcement_canary", "agent_attached", "github_app",
    "credential_custody", "deployment_custody", "webhook",        "canary",
    "decision_checks",    "required_check",     "protect_mode"};

// An active ruleset named "Protect main" that requires the "Quor / ZOLT" context with an
// integration id. The report counts it as pinned to this App, giving the detail "Quor / ZOLT is
// pinned to this App in Protect main."
Json pinned_ruleset() {
  return parse_json(R"({"id":5,"name":"Protect main","enforcement":"active","rules":[
    {"type":"required_status_checks","parameters":{"required_status_checks":[
     {"context":"Quor / ZOLT","integration_id":424242}]}}]})");
}

class ReadinessTest : public ServiceTest {
 protected:
  // Every test starts with project-gh, a GitHub project on acme/site, where ServiceTest installed
  // the App as installation 77.
  ReadinessTest() { put_project("project-gh", "github", "acme/site"); }

  // With no arguments this is a plain read that publishes nothing. A failed report is recorded as
  // a test failure and yields a null Json, so later lookups fail their expectations instead of
  // dereferencing an error.
  Json readiness(bool verify = false, bool enforcement_canary = false) {
    auto report =
        project_readiness(services(), "project-gh", {verify, enforcement_canary, kFastCanary});
    EXPECT_TRUE(report.has_value()) << report.error().message;
    return report ? *report : Json();
  }

  // Linear search by key. When the key is absent it records a failure and returns a reference to a
  // static null Json, so chained lookups such as ["passed"] still have an object to act on.
  static const Json& check(const Json& report, std::string_view key) {
    for (const Json& item : report["checks"]) {
      if (item["key"] == key) return item;
    }
    static const Json kNone;
    ADD_FAILURE() << "no item " << key;
    return kNone;
  }

  // Everything but the required check and the Protect switch passes.
  void prepare_setup() {
    // Decision checks follow settings.github.checks;
    // StatusFollowsTheSetupTheRequiredCheckAndProtect later turns only that off and the status
    // drops to watching.
    ServiceConfig settings = app_settings();
    settings.github.checks = true;
    settings.github.hosted_profile = true;
    // configure must run before rt() is taken, because it rebuilds Services and with them the
    // runtime that the guard locks.
    configure(settings);
    // The guard holds the runtime lock for the whole set-up, so every write below goes through one
    // locked runtime.
    auto guard = rt();
    auto project = guard->projects().get("project-gh");
    ASSERT_TRUE(project.has_value());
    // These values produce the details "12 files classified." and "Attached: claude, codex." that
    // the status test expects.
    project->observing = true;
    project->classified_files = 12;
    project->agents = {"claude", "codex"};
    ASSERT_TRUE(guard->projects().put(*project).has_value());
    ASSERT_TRUE(guard->github().record_webhook("acme/site", "push", "d-1").has_value());
    // A stored verification whose html_url becomes the report's canary_url, so the canary item
    // passes without publishing a check run.
    ASSERT_TRUE(guard->github()
                    .record_verification("acme/site", Json{{"html_url", "https://v/1"}})
                    .has_value());
    // A stored enforcement record lets enforcement_canary pass without running a canary; later
    // tests read its "schema" back as "x".
    ASSERT_TRUE(guard->github().record_enforcement("acme/site", Json{{"schema", "x"}}).has_value());
  }
};

// Errors come in this order: unknown project, then no repository, then a kind other than github.
// None of them reaches GitHub.
TEST_F(ReadinessTest, ErrorsComeInTheirOrder) {
  put_project("project-room", "computer_use", "Lab");
  put_project("project-local", "workspace", "/home/dev/app");
  put_project("project-norepo", "workspace", std::nullopt);
  const struct {
    const char* project;
    const char* error;
  } kCases[] = {
      {"project-none", "no project project-none"},
      {"project-norepo", "Project has no repository."},
      {"project-room", "Protect readiness is currently available for GitHub projects."},
      {"project-local", "Protect readiness is currently available for GitHub projects."},
  };
  // Verify and the enforcement canary are both on, which shows that even those flags send no
  // request once a check fails.
  for (const auto& c : kCases) {
    auto report = project_readiness(services(), c.project, {true, true, kFastCanary});
    ASSERT_FALSE(report.has_value()) << c.project;
    EXPECT_EQ(report.error().message, c.error) << c.project;
  }
  EXPECT_TRUE(fake_.requests().empty());

  // A mode that cannot be read comes before the kind, after the repository.
  db().raw_execute("DROP TABLE meta");
  EXPECT_EQ(project_readiness(services(), "project-none").error().message,
            "no project project-none");
  EXPECT_EQ(project_readiness(services(), "project-norepo").error().message,
            "Project has no repository.");
  const auto mode_error = project_readiness(services(), "project-room");
  ASSERT_FALSE(mode_error.has_value());
  EXPECT_THAT(mode_error.error().message, ::testing::HasSubstr("meta"));
}

TEST_F(ReadinessTest, WithoutTheAppNothingIsInspected) {
  // Without the App, the report still lists all eleven checks in order. It inspects nothing,
  // reports status watching in observe mode and sends no request.
  configure(app_settings(/*app=*/false));
  const Json report = readiness();
  std::vector<std::string> keys;
  for (const Json& item : report["checks"]) keys.push_back(item["key"]);
  EXPECT_THAT(keys, ::testing::ElementsAreArray(kKeys));
  EXPECT_EQ(compact(check(report, "github_app")),
            compact(Json{{"key", "github_app"},
                         {"name", "GitHub App installation"},
                         {"passed", false},
                         {"detail", "The managed GitHub App is not configured on this gateway."}}));
  EXPECT_FALSE(check(report, "credential_custody")["passed"].get<bool>());
  EXPECT_EQ(check(report, "required_check")["detail"],
            "Rulesets cannot be inspected until the App is installed.");
  EXPECT_TRUE(report["inspection"].is_null());
  EXPECT_TRUE(report["canary_url"].is_null());
  EXPECT_EQ(report["status"], "watching");
  EXPECT_EQ(report["mode"], "observe");
  EXPECT_EQ(report["repo"], "acme/site");
  EXPECT_EQ(report["project_id"], "project-gh");
  EXPECT_EQ(compact(report["protected_action_classes"]), "[]");
  EXPECT_EQ(check(report, "observing")["detail"],
            "Run `zolt observe` to classify this repository.");
  EXPECT_EQ(check(report, "agent_attached")["detail"],
            "Run `zolt attach cursor`, `claude`, or `codex`.");
  EXPECT_EQ(check(report, "webhook")["detail"],
            "No signed delivery has been recorded for this repository.");
  EXPECT_EQ(check(report, "canary")["detail"],
            "Run `zolt verify` to publish a harmless check canary.");
  EXPECT_EQ(check(report, "enforcement_canary")["detail"],
            "Run `zolt verify --enforcement-canary` to prove GitHub's merge evaluator applies the "
            "gate.");
  EXPECT_EQ(check(report, "decision_checks")["detail"],
            "Set QUOR_GITHUB_CHECKS=1 on the gateway; a canary alone does not enforce decisions.");
  EXPECT_EQ(check(report, "deployment_custody")["detail"],
            "Local mode can Watch but cannot claim protected execution. Use the self-hosted "
            "GitHub App flow.");
  EXPECT_TRUE(fake_.requests().empty());

  // Verification is still attempted after the status could not be read; its own error shows.
  const Json verified = readiness(/*verify=*/true);
  EXPECT_EQ(check(verified, "canary")["detail"], "QUOR_GITHUB_APP_ID is not set");
  EXPECT_EQ(check(verified, "github_app")["detail"],
            "The managed GitHub App is not configured on this gateway.");
}

// With prepare_setup and a pinned ruleset, every item passes except protect_mode, which makes the
// status ready_to_protect. Turning enforce on with one protected class makes it protected, and
// losing any set-up item makes it watching again.
TEST_F(ReadinessTest, StatusFollowsTheSetupTheRequiredCheckAndProtect) {
  prepare_setup();
  fake_.add_ruleset("acme/site", pinned_ruleset());
  Json report = readiness();
  for (const Json& item : report["checks"]) {
    const bool protect_switch = item["key"] == "protect_mode";
    EXPECT_EQ(item["passed"].get<bool>(), !protect_switch) << item["key"];
  }
  EXPECT_EQ(report["status"], "ready_to_protect");
  EXPECT_EQ(check(report, "observing")["detail"], "12 files classified.");
  EXPECT_EQ(check(report, "agent_attached")["detail"], "Attached: claude, codex.");
  EXPECT_EQ(check(report, "github_app")["detail"], "Installation 77 owned by acme.");
  EXPECT_EQ(check(report, "required_check")["detail"],
            "Quor / ZOLT is pinned to this App in Protect main.");
  EXPECT_EQ(check(report, "credential_custody")["detail"],
            "The App holds Contents, Pull requests, and Checks write access; the agent does not.");
  EXPECT_EQ(report["canary_url"], "https://v/1");
  // The inspection is the fake's installation as GithubRepoStatus would serialise it: id 77,
  // account acme, its permissions and the matching ruleset. It is compared as compact JSON text.
  github::GithubRepoStatus expected;
  expected.installation_id = kInstallationId;
  expected.installation_account = "acme";
  expected.permissions = {{"administration", "read"}, {"checks", "write"},
                          {"contents", "write"},      {"metadata", "read"},
                          {"pull_requests", "write"}, {"workflows", "write"}};
  expected.required_check_present = true;
  expected.required_check_pinned = true;
  expected.matching_rulesets = {"Protect main"};
  EXPECT_EQ(compact(report["inspection"]), compact(expected.to_value()));

  // The webhook's time is written as JSON text, quotes included.
  const std::string seen = rt()->github().webhook("acme/site")->at("seen_at");
  EXPECT_EQ(check(report, "webhook")["detail"], "Last verified delivery at \"" + seen + "\".");

  // Enforcement without a protected class is not yet Protect; one class is.
  ASSERT_TRUE(rt()->set_mode("project-gh", records::GatewayMode::kEnforce, "ops").has_value());
  EXPECT_EQ(readiness()["status"], "ready_to_protect");
  ASSERT_TRUE(rt()->set_protected_classes("project-gh", {"docs_write"}).has_value());
  report = readiness();
  EXPECT_EQ(report["status"], "protected");
  EXPECT_EQ(check(report, "protect_mode")["detail"], "Protect is on for 1 write class(es).");
  EXPECT_EQ(compact(report["protected_action_classes"]), R"(["docs_write"])");

  // Any one of the nine set-up items missing is "watching", even with Protect on.
  ServiceConfig settings = app_settings();
  // configure reuses the same database, so the records written by prepare_setup stay and only the
  // decision-checks setting changes.
  settings.github.hosted_profile = true;  // decision checks off
  configure(settings);
  EXPECT_EQ(readiness()["status"], "watching");
}

// Each case gets its own repository acme/rN and installation 100+N. For example, "no ruleset" uses
// acme/r2 and installation 102, so rulesets and permissions from one case do not leak into
// another.
TEST_F(ReadinessTest, RequiredCheckDetails) {
  const struct {
    const char* label;
    std::optional<Json> ruleset;
    std::optional<Json> permissions;
    bool passed;
    const char* detail;
  } kCases[] = {
      {"not pinned", parse_json(R"({"id":1,"name":"R","rules":[{"type":"required_status_checks",
         "parameters":{"required_status_checks":[{"context":"Quor / ZOLT"}]}}]})"),
       std::nullopt, false,
       "A Quor / ZOLT context exists, but it is not pinned to this GitHub App."},
      {"no ruleset", std::nullopt, std::nullopt, false,
       "No ruleset requires the Quor / ZOLT check."},
      {"no Administration", pinned_ruleset(),
       Json{{"contents", "write"}, {"pull_requests", "write"}, {"checks", "write"}}, false,
       "The GitHub App needs Administration: read to verify repository rulesets."},
  };
  int repo_number = 0;
  for (const auto& c : kCases) {
    const std::string repo = "acme/r" + std::to_string(++repo_number);
    const int64_t installation = 100 + repo_number;
    fake_.add_repo(repo);
    fake_.install(repo, installation);
    if (c.ruleset) fake_.add_ruleset(repo, *c.ruleset);
    // The installation's permissions are replaced only when a case gives them. "no Administration"
    // omits administration, which fails required_check while github_app still passes.
    if (c.permissions) fake_.set_installation(installation, "acme", *c.permissions);
    put_project("project-" + std::to_string(repo_number), "github", repo);
    auto report = project_readiness(services(), "project-" + std::to_string(repo_number));
    ASSERT_TRUE(report.has_value()) << c.label;
    EXPECT_EQ(check(*report, "required_check")["passed"], c.passed) << c.label;
    EXPECT_EQ(check(*report, "required_check")["detail"], c.detail) << c.label;
    EXPECT_TRUE(check(*report, "github_app")["passed"].get<bool>()) << c.label;
  }

  // Pull requests at read instead of write is enough to fail credential_custody for the base
  // installation.
  fake_.set_installation(
      kInstallationId, "acme",
      Json{{"contents", "write"}, {"pull_requests", "read"}, {"checks", "write"}});
  const Json report = readiness();
  EXPECT_EQ(check(report, "credential_custody")["detail"],
            "The installation must grant Contents, Pull requests, and Checks write access.");

  // A 404 on the installation lookup makes the github_app detail the HTTP error text, leaves
  // inspection null and keeps rulesets uninspected.
  fake_.set_answer("GET", "/repos/acme/site/installation", FakeAnswer::status_only(404));
  const Json missing = readiness();
  EXPECT_EQ(check(missing, "github_app")["detail"],
            fake_.base_url() + "/repos/acme/site/installation: status code 404");
  EXPECT_TRUE(missing["inspection"].is_null());
  EXPECT_EQ(check(missing, "required_check")["detail"],
            "Rulesets cannot be inspected until the App is installed.");
}

// A plain read fails the canary and posts nothing. Verify posts exactly one check run and opens no
// pull request, and it stores the run, whose html_url becomes canary_url.
TEST_F(ReadinessTest, VerifyPublishesAndRecordsTheCheckRun) {
  const Json before = readiness();
  EXPECT_FALSE(check(before, "canary")["passed"].get<bool>());
  EXPECT_EQ(count_requests("POST", "/check-runs"), 0u);

  const Json report = readiness(/*verify=*/true);
  EXPECT_TRUE(check(report, "canary")["passed"].get<bool>());
  EXPECT_EQ(check(report, "canary")["detail"],
            "The App successfully published a verification check.");
  EXPECT_EQ(count_requests("POST", "/check-runs"), 1u);
  EXPECT_EQ(count_requests("POST", "/pulls"), 0u);
  const auto stored = rt()->github().verification("acme/site");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(report["canary_url"], stored->at("check_run").at("html_url"));
  EXPECT_THAT(report["canary_url"].get<std::string>(), ::testing::HasSubstr("/acme/site/runs/"));

  // Plain readiness reads the stored record and publishes nothing.
  const Json again = readiness();
  EXPECT_TRUE(check(again, "canary")["passed"].get<bool>());
  EXPECT_EQ(again["canary_url"], report["canary_url"]);
  EXPECT_EQ(count_requests("POST", "/check-runs"), 1u);
}

// A failure in this call outranks older successful records in the details and the status. Those
// records are kept, and a later plain read still uses them.
TEST_F(ReadinessTest, AFreshFailureIsShownEvenOverAnOlderRecord) {
  prepare_setup();
  fake_.add_ruleset("acme/site", pinned_ruleset());
  ASSERT_TRUE(rt()->set_mode("project-gh", records::GatewayMode::kEnforce, "ops").has_value());
  ASSERT_TRUE(rt()->set_protected_classes("project-gh", {"docs_write"}).has_value());
  EXPECT_EQ(readiness()["status"], "protected");

  // Check-run posts are refused with 403, and mergeability is reported clean, so the enforcement
  // canary does not see the pull request blocked.
  fake_.set_answer("POST", "/repos/acme/site/check-runs", FakeAnswer::status_only(403));
  fake_.set_mergeability({{"clean", true}});
  // The older records' times are read before the run because the failure details quote them.
  const std::string verified_at = rt()->github().verification("acme/site")->at("seen_at");
  const std::string blocked_at = rt()->github().enforcement("acme/site")->at("seen_at");
  const Json report = readiness(/*verify=*/true, /*enforcement_canary=*/true);
  const std::string refused = fake_.base_url() + "/repos/acme/site/check-runs: status code 403";
  EXPECT_EQ(compact(check(report, "canary")),
            compact(Json{{"key", "canary"},
                         {"name", "Check-run canary"},
                         {"passed", false},
                         {"detail", refused + ". The last verification check was published at " +
                                        verified_at + "."}}));
  EXPECT_FALSE(check(report, "enforcement_canary")["passed"].get<bool>());
  EXPECT_EQ(check(report, "enforcement_canary")["detail"],
            "GitHub did not report the canary blocked (mergeable_state=clean, "
            "mergeable=Some(true)). Protect is not verified. The last successful canary ran at " +
                blocked_at + ".");
  // Both canaries failed now, so the status falls from protected to watching, and canary_url is
  // null rather than the older run's link.
  EXPECT_EQ(report["status"], "watching");
  // The older check run does not stand for the one that failed now.
  EXPECT_TRUE(report["canary_url"].is_null());

  // The older records stay, and the plain readiness answer still shows them.
  EXPECT_EQ(rt()->github().verification("acme/site")->at("check_run").at("html_url"),
            "https://v/1");
  EXPECT_EQ(rt()->github().enforcement("acme/site")->at("result").at("schema"), "x");
  const Json plain = readiness();
  EXPECT_EQ(plain["status"], "protected");
  EXPECT_EQ(plain["canary_url"], "https://v/1");
  EXPECT_EQ(check(plain, "canary")["detail"],
            "The App successfully published a verification check.");

  // The check run published, the canary failing: the link is the new run's.
  fake_.clear_answers();
  const Json half = readiness(/*verify=*/true, /*enforcement_canary=*/true);
  EXPECT_TRUE(check(half, "canary")["passed"].get<bool>());
  EXPECT_FALSE(check(half, "enforcement_canary")["passed"].get<bool>());
  EXPECT_THAT(half["canary_url"].get<std::string>(), ::testing::HasSubstr("/acme/site/runs/"));
}

TEST_F(ReadinessTest, CanaryRecordIsStoredAndARefusedRecordStopsBeforeIt) {
  fake_.add_ruleset("acme/site", pinned_ruleset());
  // The fake reports the canary pull request as blocked, which is the outcome the enforcement
  // canary needs to pass.
  fake_.set_mergeability({{"blocked", false}});
  Json report = readiness(/*verify=*/true, /*enforcement_canary=*/true);
  EXPECT_TRUE(check(report, "enforcement_canary")["passed"].get<bool>());
  EXPECT_EQ(check(report, "enforcement_canary")["detail"],
            "An ephemeral PR was reported blocked without the App-pinned decision check, then "
            "closed and deleted.");
  const auto stored = rt()->github().enforcement("acme/site");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("result").at("schema"), "zolt.github_enforcement_canary.v1");
  EXPECT_EQ(stored->at("result").at("mergeable_state"), "blocked");

  // The verification record cannot be stored: the call fails and no canary runs.
  runtime::testing::refuse_writes(db(), "meta", "k", "github_verification:%");
  fake_.clear_requests();
  auto refused = project_readiness(services(), "project-gh", {true, true, kFastCanary});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr(runtime::testing::kRefusedText));
  EXPECT_EQ(count_requests("POST", "/check-runs"), 1u);
  EXPECT_EQ(count_requests("POST", "/git/refs"), 0u);
  EXPECT_EQ(count_requests("POST", "/pulls"), 0u);

  // A refused enforcement record fails the call after the canary ran.
  runtime::testing::refuse_writes(db(), "meta", "k", "github_enforcement:%");
  // Verify is off here because verification writes are still refused; the call now fails only on
  // storing the enforcement record, after the canary has run.
  refused = project_readiness(services(), "project-gh", {false, true, kFastCanary});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr(runtime::testing::kRefusedText));
}

// The full report text is searched for every token the fake issued, for the installation-token
// prefix "ghs_", for the start of an encoded JSON Web Token and for private-key text.
TEST_F(ReadinessTest, NoTokenInTheReport) {
  fake_.add_ruleset("acme/site", pinned_ruleset());
  fake_.set_mergeability({{"blocked", false}});
  const std::string text = compact(readiness(/*verify=*/true, /*enforcement_canary=*/true));
  ASSERT_FALSE(fake_.issued_tokens().empty());
  for (const auto& issued : fake_.issued_tokens()) {
    EXPECT_EQ(text.find(issued.token), std::string::npos);
  }
  EXPECT_EQ(text.find("ghs_"), std::string::npos);
  EXPECT_EQ(text.find("eyJ"), std::string::npos);  // no JSON Web Token
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ReadinessTest, TheLockIsFreeWhileGitHubAnswers) {
  fake_.add_ruleset("acme/site", pinned_ruleset());
  // Mergeability is first unknown and then blocked, so the canary must read it more than once
  // before it passes.
  fake_.set_mergeability({{"unknown", std::nullopt}, {"blocked", false}});
  const struct {
    const char* label;
    std::function<bool(const RecordedRequest&)> during;
  } kCases[] = {
      {"status read",
       [](const RecordedRequest& r) { return r.path == "/repos/acme/site/installation"; }},
      {"verification check run",
       [](const RecordedRequest& r) { return r.path.ends_with("/check-runs"); }},
      {"canary", [](const RecordedRequest& r) { return r.path.ends_with("/pulls"); }},
  };
  // Each case pauses GitHub at a different stage: the installation read, the check-run post and
  // the pull-request step. The runtime lock must be free at each of them.
  for (const auto& c : kCases) {
    fake_.clear_requests();
    // The report starts as an error, so a use case that never ran shows "not run" instead of an
    // uninitialised result.
    ServiceResult<Json> report = std::unexpected(ServiceError::invalid("not run"));
    EXPECT_TRUE(lock_free_while_github_answers(
        [&] {
          report = project_readiness(services(), "project-gh", {true, true, kFastCanary});
        },
        c.during))
        << c.label;
    ASSERT_TRUE(report.has_value()) << c.label << ": " << report.error().message;
    EXPECT_TRUE(check(*report, "enforcement_canary")["passed"].get<bool>()) << c.label;
    // The answer sequence set before the loop may already be used up, so each later pass is given
    // a blocked answer again.
    fake_.set_mergeability({{"blocked", false}});
  }
}

}  // namespace
}  // namespace quor::service
