// The narrowed state view (a limit on its lists), on both stores: over a seeded history its
// figures are those of the whole view and its lists the whole view's newest rows, for every
// range, for the index and for rooms, read from a snapshot or under the lock; and the route's
// limit parameter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "api/state.h"
#include "control_plane/control_plane_testing.h"
#include "store/meta_keys.h"
#include "support/expected_testing.h"

namespace quor::control_plane::testing {
namespace {

using test_support::checked;

// A history of `count` attempts in random order of arrival over 40 days, across two projects,
// repositories without a project and none at all: every status and advisory, envelopes now and
// then missing, reviews approved (some executed), rejected or pending, held writes approved and
// waiting for GitHub, data surfaces, explanations and more transitions.
void seed_history(runtime::Runtime& rt, int count, uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  store::Store& s = rt.store();
  const std::vector<ActionClass> classes = {
      ActionClass::kDocsWrite,       ActionClass::kSecretChange,  ActionClass::kIamChange,
      ActionClass::kDeploy,          ActionClass::kBusinessLogic, ActionClass::kApplyPatchToBranch,
      ActionClass::kDependencyChange};
  const std::vector<DecisionStatus> statuses = {
      DecisionStatus::kAllow, DecisionStatus::kReviewRequired, DecisionStatus::kBlock};
  for (int i = 0; i < count; ++i) {
    FixtureAttempt a{
        .id = "attempt-h-" + std::to_string(i),
        .received_at = ago(pick(40 * 86400), static_cast<uint32_t>(pick(1000)) * 1000)};
    a.action_class = classes[static_cast<size_t>(pick(static_cast<int>(classes.size())))];
    const int where = pick(5);
    const std::string project = where == 0 ? "project-gh" : where == 1 ? "project-room" : "";
    if (where == 3) {
      a.repo = std::nullopt;
      a.resource_scope = "scope:none";
    } else if (where == 4) {
      a.repo = std::string("other/repo");
      a.resource_scope = "repo:other/repo";
    }
    a.payload = marked_payload(project, "src/" + std::to_string(i) + ".py", a.id);
    if (pick(4) == 0) a.payload["data_surfaces"] = Json::array({"pii"});
    a.status = statuses[static_cast<size_t>(pick(3))];
    if (pick(3) == 0) a.advisory = statuses[static_cast<size_t>(pick(3))];
    const bool with_envelope = pick(10) != 0;

    records::ReceiptChain chain = fixture_chain(rt, a, std::nullopt);
    if (with_envelope) {
      ASSERT_TRUE(s.put_envelope(fixture_envelope(a)).has_value());
    }
    ASSERT_TRUE(s.put_decision(fixture_decision(a, chain)).has_value());
    ASSERT_TRUE(s.put_receipt(chain).has_value());
    if (a.status.value() == DecisionStatus::kReviewRequired) {
      const int fate = pick(4);
      const Timestamp reviewed{a.received_at.seconds + pick(600) - 60, a.received_at.nanos};
      if (fate == 0 || fate == 1) {
        chain = with_review(rt, chain, fate == 0, reviewed);
        ASSERT_TRUE(s.put_receipt(chain).has_value());
        if (fate == 0 && pick(2) == 0) {
          chain = with_execution(rt, chain, reviewed);
          ASSERT_TRUE(s.put_receipt(chain).has_value());
        }
      } else {
        const bool binds_execution = pick(4) != 0;
        if (fate == 3) {
          // Approved, and GitHub has not taken it yet.
          chain = with_review(rt, chain, true, reviewed);
          ASSERT_TRUE(s.put_receipt(chain).has_value());
        }
        records::EscrowRecord escrow = fixture_escrow(a, chain);
        escrow.binds_execution = binds_execution;
        ASSERT_TRUE(s.put_escrow(escrow).has_value());
      }
    }
    if (pick(3) == 0) {
      ASSERT_TRUE(s.set_meta(store::meta::key(store::meta::kExplanation, a.id), "Explained " + a.id)
                      .has_value());
    }
  }
  for (int i = 0; i < 6; ++i) {
    records::AutonomyTransition t;
    t.schema = "zolt.transition/v1";
    t.transition_id = "tr-history-" + std::to_string(i);
    t.skill_ref = records::SkillRef{"repo:acme/app", "0.1.0"};
    t.action_class = "docs_write";
    t.from_state = AuthorityState::kObserve;
    t.to_state = AuthorityState::kSupervised;
    t.evidence = {{"trigger", "clean_exact_payload_approval"}};
    t.authorization = Json::object();
    t.scope = {{"effect", "single_action_class"}};
    t.status = "active";
    t.occurred_at = ago(86400 * i);
    t.integrity = {{"transition_digest", "sha256:history-" + std::to_string(i)}};
    ASSERT_TRUE(s.put_transition(t).has_value());
  }
}

// Held writes that go to GitHub once approved: they bind execution and name the repository as
// owner/name in GitHub's characters.
bool to_github(const Json& pending) {
  const Json& repo = pending["envelope"]["repo"];
  if (pending["binds_execution"] != true || !repo.is_string()) return false;
  const std::string text = repo.get<std::string>();
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  for (const std::string& half : {text.substr(0, slash), text.substr(slash + 1)}) {
    if (half.empty() || half == "." || half == "..") return false;
    for (const char c : half) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
        return false;
      }
    }
  }
  return true;
}

// Approved writes waiting for GitHub.
bool waits_for_github(const Json& pending) {
  const Json& review = pending["receipt"]["review"];
  return to_github(pending) && review.is_object() && review["approved"] == true;
}

const Json& value_at(const Json& object, const std::string& key) {
  static const Json kMissing;
  const auto found = object.find(key);
  return found == object.end() ? kMissing : *found;
}

Json newest(const Json& list, size_t limit) {
  Json out = Json::array();
  const size_t from = list.size() > limit ? list.size() - limit : 0;
  for (size_t i = from; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

// What the narrowed view of `whole` must be: the same document with the newest `limit` rows of
// its lists, the explanations of the listed decisions, and the lists' whole counts.
Json narrowed_from(Json whole, uint32_t limit) {
  Json totals = Json::object();
  totals["decisions"] = whole["decisions"].size();
  totals["pending"] = whole["pending"].size();
  totals["pending_for_github"] = static_cast<uint64_t>(
      std::count_if(whole["pending"].begin(), whole["pending"].end(), waits_for_github));
  totals["receipts"] = whole["receipts"].size();
  totals["transitions"] = whole["transitions"].size();
  for (const char* list : {"decisions", "receipts", "pending", "transitions"}) {
    whole[list] = newest(whole[list], limit);
  }
  std::set<std::string> listed;
  for (const Json& d : whole["decisions"]) listed.insert(d["attempt_id"].get<std::string>());
  Json explanations = Json::object();
  for (const auto& [id, text] : whole["explanations"].items()) {
    if (listed.contains(id)) explanations[id] = text;
  }
  whole["explanations"] = explanations;
  whole["limit"] = limit;
  whole["totals"] = totals;
  Json listed_to_github = Json::array();
  for (const Json& pending : whole["pending"]) {
    if (to_github(pending)) listed_to_github.push_back(pending["attempt_id"]);
  }
  whole["pending_to_github"] = listed_to_github;
  return whole;
}

using NarrowedViewTest = StateViewsTest;

TEST_P(NarrowedViewTest, HoldsTheWholeViewsFiguresAndItsNewestRowsForEveryScope) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  seed_history(*rt(), 160, 48);
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::optional<std::string>> projects = {
      std::nullopt, "project-gh", "project-room", "github",
      "workspace",  "other/repo", "project-nope"};
  size_t truncated = 0;
  size_t waiting_for_github = 0;
  for (const std::string range : {"24h", "7d", "30d", "all"}) {
    for (const auto& project : projects) {
      const Json whole = parse_json(checked(plain_views().render(range, project)));
      for (const uint32_t limit : {0u, 1u, 7u, 100000u}) {
        const Json expected = narrowed_from(whole, limit);
        if (whole["decisions"].size() > limit) ++truncated;
        waiting_for_github += expected["totals"]["pending_for_github"].get<uint64_t>();
        for (StateViews* reading : {&views(), &plain_views()}) {
          SCOPED_TRACE(range + " " + project.value_or("(index)") + " limit " +
                       std::to_string(limit) +
                       (reading == &views() ? " snapshot" : " under the lock"));
          const std::string text = checked(reading->render(range, project, limit));
          const Json narrowed = parse_json(text);
          ASSERT_EQ(narrowed.size(), expected.size());
          for (const auto& [key, value] : expected.items()) {
            EXPECT_EQ(canonical::canonical_json(value_at(narrowed, key)),
                      canonical::canonical_json(value))
                << key;
          }
          // The three keys come last, after the 29 of the whole view.
          EXPECT_NE(text.find(R"("metrics":)"), std::string::npos);
          EXPECT_LT(text.find(R"("metrics":)"), text.find(R"("limit":)"));
          EXPECT_LT(text.find(R"("totals":)"), text.find(R"("pending_to_github":)"));
        }
      }
    }
  }
  // The table exercised what it claims: cut lists and writes waiting for GitHub.
  EXPECT_GT(truncated, 20u);
  EXPECT_GT(waiting_for_github, 0u);
}

// The ids of a list of the view (records with an attempt_id or an attempt).
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& record : list) {
    ids.push_back(
        (record.contains("attempt_id") ? record["attempt_id"] : record["attempt"]["attempt_id"])
            .get<std::string>());
  }
  return ids;
}

// Every narrowed view of `projects` (all ranges, a few limits) equals the narrowing of the
// whole view read under the lock; false at the first difference.
bool narrowed_views_hold_the_whole_ones(StateViews& views, StateViews& plain,
                                        const std::vector<std::optional<std::string>>& projects) {
  for (const std::string range : {"24h", "all"}) {
    for (const auto& project : projects) {
      const Json whole = parse_json(checked(plain.render(range, project)));
      for (const uint32_t limit : {0u, 5u, 100000u}) {
        const Json expected = narrowed_from(whole, limit);
        const Json narrowed = parse_json(checked(views.render(range, project, limit)));
        if (canonical::canonical_json(narrowed) != canonical::canonical_json(expected)) {
          ADD_FAILURE() << range << " " << project.value_or("(index)") << " limit " << limit;
          return false;
        }
      }
    }
  }
  return true;
}

// Held writes of one room, newest last; the 60 oldest rejected (their rows freed); VACUUM; then
// new held writes: the room's and the index's newest rows are the new ones, on both stores.
TEST_P(NarrowedViewTest, AfterVacuumTheNewestRowsAreTheLastWritten) {
  int written = 0;
  const auto hold = [&](int count) {
    auto guard = rt();
    store::Store& s = guard->store();
    for (int i = 0; i < count; ++i, ++written) {
      FixtureAttempt a{.id = "attempt-v-" + std::to_string(written),
                       .received_at = ago(100000 - written)};
      a.status = DecisionStatus::kReviewRequired;
      a.payload = marked_payload("project-room", "docs/" + std::to_string(written) + ".md",
                                 std::string(1500, 'x'));
      const records::ReceiptChain chain = fixture_chain(*guard, a, std::nullopt);
      ASSERT_TRUE(s.put_envelope(fixture_envelope(a)).has_value());
      ASSERT_TRUE(s.put_decision(fixture_decision(a, chain)).has_value());
      ASSERT_TRUE(s.put_receipt(chain).has_value());
      ASSERT_TRUE(s.put_escrow(fixture_escrow(a, chain)).has_value());
    }
  };
  hold(400);
  ASSERT_FALSE(HasFatalFailure());
  {
    auto guard = rt();
    for (int i = 0; i < 60; ++i) {
      const std::string id = "attempt-v-" + std::to_string(i);
      auto held = guard->store().get_escrow(id).value().value();
      const records::ReceiptChain rejected =
          with_review(*guard, held.receipt, false, ago(100000 - 400));
      ASSERT_TRUE(guard->store().delete_escrow(id).has_value());
      ASSERT_TRUE(guard->store().put_receipt(rejected).has_value());
    }
  }
  db().vacuum();
  hold(5);
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::string> fresh = {"attempt-v-400", "attempt-v-401", "attempt-v-402",
                                          "attempt-v-403", "attempt-v-404"};
  for (const std::optional<std::string>& project :
       {std::optional<std::string>("project-room"), std::optional<std::string>()}) {
    SCOPED_TRACE(project.value_or("(index)"));
    const Json view = parse_json(checked(views().render("all", project, 5)));
    EXPECT_EQ(ids_of(view["pending"]), fresh);
    EXPECT_EQ(ids_of(view["decisions"]), fresh);
    EXPECT_EQ(ids_of(view["receipts"]), fresh);
    EXPECT_EQ(view["totals"]["pending"], 345u);
  }
  EXPECT_TRUE(
      narrowed_views_hold_the_whole_ones(views(), plain_views(), {std::nullopt, "project-room"}));
}

// Rows filed under a blank room key by the rule before blank ids named no room: the store files
// them again under the current rule once, and the room views then hold what the whole view
// holds.
TEST_P(NarrowedViewTest, RowsFiledUnderABlankRoomAreFiledAgainOnce) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  {
    auto guard = rt();
    for (int i = 0; i < 4; ++i) {
      FixtureAttempt a{.id = "attempt-blank-" + std::to_string(i), .received_at = ago(900 + i)};
      a.payload = marked_payload("  ", "docs/blank.md", a.id);
      a.status = i % 2 == 0 ? DecisionStatus::kReviewRequired : DecisionStatus::kAllow;
      const records::ReceiptChain chain = fixture_chain(*guard, a, std::nullopt);
      ASSERT_TRUE(guard->store().put_envelope(fixture_envelope(a)).has_value());
      ASSERT_TRUE(guard->store().put_decision(fixture_decision(a, chain)).has_value());
      ASSERT_TRUE(guard->store().put_receipt(chain).has_value());
      if (i % 2 == 0) {
        ASSERT_TRUE(guard->store().put_escrow(fixture_escrow(a, chain)).has_value());
      }
    }
  }
  const std::vector<std::optional<std::string>> rooms = {std::nullopt, "  ", "acme/app",
                                                         "project-gh"};
  ASSERT_TRUE(narrowed_views_hold_the_whole_ones(views(), plain_views(), rooms));
  // As the earlier rule filed them.
  for (const char* table : {"decisions", "escrow"}) {
    db().raw_execute(std::string("UPDATE ") + table +
                     " SET project_key = '  ' WHERE attempt_id LIKE 'attempt-blank-%'");
  }
  db().raw_execute("DELETE FROM meta WHERE k = 'state_view_blank_rooms_v1'");
  const Json misfiled = parse_json(checked(views().render("all", std::string("  "), 10)));
  EXPECT_EQ(misfiled["totals"]["decisions"], 4u);

  open(fixture_runtime_config());
  const Json blank = parse_json(checked(views().render("all", std::string("  "), 10)));
  EXPECT_EQ(blank["totals"]["decisions"], 0u);
  EXPECT_EQ(blank["totals"]["pending"], 0u);
  const Json repo = parse_json(checked(views().render("all", std::string("acme/app"), 10)));
  EXPECT_EQ(repo["totals"]["decisions"], 4u);
  EXPECT_EQ(repo["totals"]["pending"], 2u);
  EXPECT_TRUE(narrowed_views_hold_the_whole_ones(views(), plain_views(), rooms));
}

// Rows an earlier release wrote after the figure columns were added (the marker says they
// were), without them: filled at the next open, whatever the marker says.
TEST_P(NarrowedViewTest, RowsWrittenWithoutTheFigureColumnsAreFilledAtTheNextOpen) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  seed_history(*rt(), 120, 5);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::optional<std::string>> rooms = {std::nullopt, "project-gh", "project-room",
                                                         "github"};
  // About a third of each table, as such a release leaves them (SQLite's replace also leaves
  // them unnumbered; PostgreSQL's insert takes the number).
  const bool lite = GetParam() == BackendKind::kSqlite;
  const std::string some =
      " WHERE attempt_id LIKE '%0' OR attempt_id LIKE '%3' OR attempt_id "
      "LIKE '%7'";
  db().raw_execute("UPDATE decisions SET status = NULL, advisory = NULL, decision_skill = NULL" +
                   std::string(lite ? ", seq = NULL" : "") + some);
  db().raw_execute("UPDATE receipts SET received_ns = NULL, approved_ns = NULL, executed = NULL" +
                   std::string(lite ? ", seq = NULL" : "") + some);
  db().raw_execute("UPDATE escrow SET awaiting_github = NULL" +
                   std::string(lite ? ", seq = NULL" : "") + some);
  EXPECT_EQ(db().raw_query("SELECT v FROM meta WHERE k = 'state_view_figures_v1'"),
            std::vector<std::string>{"complete"});
  const Json index = parse_json(checked(plain_views().render("all", std::nullopt)));
  const Json before = parse_json(checked(views().render("all", std::nullopt, 0)));
  // The fault being mended: the figures miss the rows without their columns.
  EXPECT_LT(before["totals"]["receipts"], index["receipts"].size());
  EXPECT_NE(canonical::canonical_json(before["kpis"]), canonical::canonical_json(index["kpis"]));

  open(fixture_runtime_config());
  EXPECT_TRUE(narrowed_views_hold_the_whole_ones(views(), plain_views(), rooms));
  for (const char* table : {"decisions", "receipts", "escrow"}) {
    EXPECT_EQ(db().raw_query(std::string("SELECT COUNT(*) FROM ") + table + " WHERE seq IS NULL"),
              std::vector<std::string>{"0"})
        << table;
  }
}

TEST_P(NarrowedViewTest, OneRuleSaysWhichHeldWritesGoToGithubAndWhichWaitForIt) {
  struct Case {
    std::string id;
    std::optional<std::string> repo;
    bool binds_execution;
    bool approved;
    bool to_github;  // approving it sends the write to GitHub
  };
  const std::vector<Case> cases = {
      {"attempt-gh", "acme/app", true, true, true},
      {"attempt-gh-open", "acme/app", true, false, true},
      {"attempt-local", "localonly", true, true, false},
      {"attempt-deep", "acme/app/extra", true, true, false},
      {"attempt-space", " acme/app", true, true, false},
      {"attempt-dots", "../app", true, true, false},
      {"attempt-empty-half", "acme/", true, true, false},
      {"attempt-no-repo", std::nullopt, true, true, false},
      {"attempt-no-bind", "acme/app", false, true, false},
  };
  {
    auto guard = rt();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      FixtureAttempt a{.id = c.id, .received_at = ago(600 - static_cast<int64_t>(i))};
      a.repo = c.repo;
      a.resource_scope = c.repo ? "repo:" + *c.repo : "scope:none";
      a.status = DecisionStatus::kReviewRequired;
      a.payload = marked_payload("", "docs/a.md", c.id);
      records::ReceiptChain chain = fixture_chain(*guard, a, std::nullopt);
      if (c.approved) chain = with_review(*guard, chain, true, ago(500));
      records::EscrowRecord escrow = fixture_escrow(a, chain);
      escrow.binds_execution = c.binds_execution;
      ASSERT_TRUE(guard->store().put_escrow(escrow).has_value());
      EXPECT_EQ(records::releases_to_github(escrow), c.to_github) << c.id;
      EXPECT_EQ(records::awaits_github(escrow), c.to_github && c.approved) << c.id;
    }
  }
  const auto check = [&] {
    for (StateViews* reading : {&views(), &plain_views()}) {
      const Json view = parse_json(checked(reading->render("all", std::nullopt, 100)));
      EXPECT_EQ(view["totals"]["pending"], cases.size());
      EXPECT_EQ(view["totals"]["pending_for_github"], 1u);
      EXPECT_EQ(view["pending_to_github"], Json::array({"attempt-gh", "attempt-gh-open"}));
    }
  };
  check();
  // Counted otherwise by an earlier rule, the rows are counted again once, at the next open.
  db().raw_execute("UPDATE escrow SET awaiting_github = 1 WHERE attempt_id <> 'attempt-no-bind'");
  db().raw_execute("DELETE FROM meta WHERE k = 'state_view_github_wait_v1'");
  open(fixture_runtime_config());
  check();
}

TEST_P(NarrowedViewTest, TheRouteReadsALimitOfPlainDigitsAndAnswersTheWholeViewWithoutOne) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  const http::Response whole = api::get_state(views(), "range=all");
  EXPECT_EQ(whole.body, checked(plain_views().render("all", std::nullopt)));
  EXPECT_EQ(parse_json(whole.body).count("totals"), 0u);

  const http::Response two = api::get_state(views(), "range=all&limit=2");
  ASSERT_EQ(two.status, 200);
  EXPECT_EQ(two.body, checked(plain_views().render("all", std::nullopt, 2)));
  EXPECT_EQ(parse_json(two.body)["decisions"].size(), 2u);

  for (const std::string_view bad : {"limit=", "limit=-1", "limit=+3", "limit=1e3", "limit=2.0",
                                     "limit=1000001", "limit=99999999999", "limit=%20"}) {
    SCOPED_TRACE(bad);
    const http::Response refused = api::get_state(views(), "range=all&" + std::string(bad));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(parse_json(refused.body)["error"], "limit must be a whole number from 0 to 1000000");
  }
  const http::Response twice = api::get_state(views(), "limit=1&limit=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `limit`");
}

// Whole views keep their decoded rows while they are asked for, whatever narrowed views come
// between them, and let go of them once none has been built for the time they are kept.
TEST_P(NarrowedViewTest, ANarrowedViewDecodesAboutItsRowsAndWholeViewsKeepTheirsWhileAsked) {
  seed_history(*rt(), 120, 7);
  ASSERT_FALSE(HasFatalFailure());
  views().keep_whole_rows_for(std::chrono::hours(1));
  (void)checked(views().render("all", std::nullopt));
  const size_t whole = views().last_decoded_rows();
  ASSERT_GT(whole, 240u);
  (void)checked(views().render("all", std::nullopt, 5));
  // Five of each list, and the projects, lanes and transitions it reads whole.
  EXPECT_LE(views().last_decoded_rows(), 3u * 5u + 6u);
  (void)checked(views().render("all", std::nullopt));
  EXPECT_EQ(views().last_decoded_rows(), 0u);

  views().keep_whole_rows_for(std::chrono::seconds(0));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (views().whole_rows_let_go() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(views().whole_rows_let_go(), 1u);
  (void)checked(views().render("all", std::nullopt));
  // The attempts' rows were let go; the six transitions, read whole, stay kept.
  EXPECT_EQ(views().last_decoded_rows(), whole - 6u);
}

// What the view of one attempt must be: the narrowed view of `whole` (limit 0), its lists the
// whole view's rows of that attempt, which of its pending rows go to GitHub, and the
// explanation of its decision.
Json attempt_view_from(const Json& whole, const std::string& attempt) {
  Json view = narrowed_from(whole, 0);
  const auto of_attempt = [&](const Json& list, bool receipts) {
    Json out = Json::array();
    for (const Json& row : list) {
      const Json& id = receipts ? row["attempt"]["attempt_id"] : row["attempt_id"];
      if (id == attempt) out.push_back(row);
    }
    return out;
  };
  view["decisions"] = of_attempt(whole["decisions"], false);
  view["pending"] = of_attempt(whole["pending"], false);
  view["receipts"] = of_attempt(whole["receipts"], true);
  Json to_github_ids = Json::array();
  for (const Json& row : view["pending"]) {
    if (to_github(row)) to_github_ids.push_back(row["attempt_id"]);
  }
  view["pending_to_github"] = to_github_ids;
  Json explanations = Json::object();
  if (!view["decisions"].empty() && whole["explanations"].contains(attempt)) {
    explanations[attempt] = whole["explanations"][attempt];
  }
  view["explanations"] = explanations;
  return view;
}

TEST_P(NarrowedViewTest, AnAttemptsViewListsItsRowsInScopeBesideTheWholeViewsFigures) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  seed_history(*rt(), 160, 48);
  ASSERT_FALSE(HasFatalFailure());
  // Held, decided, approved and executed, rejected, without an envelope, old; every tenth of
  // the history; an id that names nothing and a prefix of stored ids.
  std::vector<std::string> attempts = {"attempt-held",   "attempt-approved", "attempt-rejected",
                                       "attempt-orphan", "attempt-old-held", "attempt-nope",
                                       "attempt-h-1"};
  for (int i = 0; i < 160; i += 10) attempts.push_back("attempt-h-" + std::to_string(i));
  const std::vector<std::optional<std::string>> projects = {std::nullopt, "project-gh",
                                                            "project-room", "other/repo"};
  size_t pending = 0;
  size_t several_receipts = 0;
  size_t out_of_scope = 0;
  const Json everything = parse_json(checked(plain_views().render("all", std::nullopt)));
  for (const std::string range : {"24h", "30d", "all"}) {
    for (const auto& project : projects) {
      const Json whole = parse_json(checked(plain_views().render(range, project)));
      for (const std::string& attempt : attempts) {
        const Json expected = attempt_view_from(whole, attempt);
        pending += expected["pending"].size();
        several_receipts += expected["receipts"].size() > 1;
        out_of_scope += expected["decisions"].empty() &&
                        !attempt_view_from(everything, attempt)["decisions"].empty();
        for (StateViews* reading : {&views(), &plain_views()}) {
          SCOPED_TRACE(range + " " + project.value_or("(index)") + " " + attempt +
                       (reading == &views() ? " snapshot" : " under the lock"));
          const Json view =
              parse_json(checked(reading->render(range, project, std::nullopt, attempt)));
          ASSERT_EQ(view.size(), expected.size());
          for (const auto& [key, value] : expected.items()) {
            EXPECT_EQ(canonical::canonical_json(value_at(view, key)),
                      canonical::canonical_json(value))
                << key;
          }
        }
      }
    }
  }
  // The table exercised what it claims: held attempts, chains of several receipts, and stored
  // attempts outside a window or a project.
  EXPECT_GT(pending, 10u);
  EXPECT_GT(several_receipts, 10u);
  EXPECT_GT(out_of_scope, 20u);
}

TEST_P(NarrowedViewTest, TheRouteNamesAnAttemptByAnyTextButAnEmptyOneOrOneWithNul) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  const http::Response held = api::get_state(views(), "range=all&attempt=attempt-held");
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(held.body, checked(plain_views().render("all", std::nullopt, 0, "attempt-held")));
  const Json view = parse_json(held.body);
  EXPECT_EQ(view["limit"], 0);
  EXPECT_EQ(view["pending"].size(), 1u);
  EXPECT_EQ(view["totals"]["pending"], 2);  // the old held attempt is counted, not listed
  // A limit narrows the transitions as it does without an attempt.
  const http::Response with_limit =
      api::get_state(views(), "range=all&project=project-gh&attempt=attempt-approved&limit=1");
  EXPECT_EQ(with_limit.body,
            checked(plain_views().render("all", std::string("project-gh"), 1, "attempt-approved")));
  EXPECT_EQ(parse_json(with_limit.body)["receipts"].size(), 3u);
  // An id that names nothing, or an attempt of another room: empty lists.
  for (const std::string_view query :
       {"range=all&attempt=attempt-nope", "range=all&project=project-room&attempt=attempt-held",
        "range=all&attempt=attempt+held"}) {
    SCOPED_TRACE(query);
    const http::Response none = api::get_state(views(), query);
    ASSERT_EQ(none.status, 200);
    const Json empty = parse_json(none.body);
    EXPECT_EQ(empty["decisions"], Json::array());
    EXPECT_EQ(empty["pending"], Json::array());
    EXPECT_EQ(empty["receipts"], Json::array());
  }

  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"attempt=", "attempt must not be empty"},
      {"attempt=attempt%00held", "attempt must not contain the NUL character (U+0000)"},
  };
  for (const auto& [query, text] : refusals) {
    SCOPED_TRACE(query);
    const http::Response refused = api::get_state(views(), "range=all&" + std::string(query));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(parse_json(refused.body)["error"], text);
  }
  const http::Response twice = api::get_state(views(), "attempt=a&attempt=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `attempt`");
}

INSTANTIATE_TEST_SUITE_P(Backends, NarrowedViewTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

}  // namespace
}  // namespace quor::control_plane::testing
