// The state view as the gateway serves it, on both stores: the scope of a selection, the
// failure rules, the routes' query rules, the read snapshot (equal to reading under the lock,
// never torn under load, ended before the answer is written), and no payload in any answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "api/api_routes.h"
#include "api/state.h"
#include "control_plane/control_plane_testing.h"
#include "store/meta_keys.h"
#include "support/expected_testing.h"
#include "util/idle_priority.h"

namespace quor::control_plane::testing {
namespace {

using test_support::checked;

using runtime::testing::make_envelope;

const Json& member(const Json& object, std::string_view key) {
  static const Json kMissing;
  const auto found = object.find(std::string(key));
  return found == object.end() ? kMissing : *found;
}

std::vector<std::string> attempt_ids(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& record : list) {
    const Json& id =
        record.contains("attempt_id") ? record["attempt_id"] : record["attempt"]["attempt_id"];
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

using StateViewsScopeTest = StateViewsTest;

TEST_P(StateViewsScopeTest, AnEmptyOrAllProjectSelectsNoneAndAnUnknownOneFiltersByItsKey) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  const Json none = parse_json(checked(views().render("all", std::nullopt)));
  for (const std::string project : {"", "all"}) {
    SCOPED_TRACE(project);
    const Json view = parse_json(checked(views().render("all", project)));
    EXPECT_TRUE(view["selected_project"].is_null());
    EXPECT_EQ(view["mode"], "observe");
    EXPECT_TRUE(view["mode_operator"].is_null());
    EXPECT_EQ(view["protected_action_classes"], Json::array());
    EXPECT_EQ(canonical::canonical_json(view), canonical::canonical_json(none));
  }
  // "ALL" is a project key like any other.
  const Json unknown = parse_json(checked(views().render("all", std::string("project-nope"))));
  EXPECT_EQ(unknown["selected_project"], "project-nope");
  EXPECT_EQ(unknown["decisions"], Json::array());
  EXPECT_EQ(unknown["receipts"], Json::array());
  EXPECT_EQ(unknown["pending"], Json::array());
  EXPECT_EQ(unknown["lanes"].size(), 5u);  // lanes are filtered only by a stored project
  EXPECT_EQ(unknown["projects"].size(), 3u);
  EXPECT_EQ(
      canonical::canonical_json(unknown["observation"]),
      R"({"class_counts":{},"classified":false,"classify_error":null,"data_surface_counts":{},"files":0,"observing":false,"truncated":false})");
  EXPECT_EQ(unknown["protect_gate"]["observed"], 0);

  // A project key that is not a project id: the watch's records, and the decision without an
  // envelope is gone as soon as any project is selected.
  const Json workspace = parse_json(checked(views().render("all", std::string("workspace"))));
  EXPECT_EQ(attempt_ids(workspace["decisions"]), std::vector<std::string>{"attempt-watch"});
  EXPECT_EQ(attempt_ids(none["decisions"]).size(), 8u);
  const auto all_ids = attempt_ids(none["decisions"]);
  EXPECT_NE(std::find(all_ids.begin(), all_ids.end(), "attempt-orphan"), all_ids.end());
}

TEST_P(StateViewsScopeTest, WithTheDevelopmentSecretSigningIsLocalWhateverTheKeyId) {
  runtime::RuntimeConfig config = runtime::RuntimeConfig::default_config();
  config.hmac_key_id = "custom-key";
  open(config);
  const Json view = parse_json(checked(views().render("24h", std::nullopt)));
  EXPECT_EQ(
      canonical::canonical_json(view["signing"]),
      R"({"key_id":"custom-key","local_dev":true,"note":"Proof is stored here. Rotate signing before you go live."})");
  // An empty store: every figure empty, the series twelve points of nothing.
  EXPECT_EQ(
      canonical::canonical_json(view["kpis"]),
      R"({"blocked":0,"held":0,"mismatches":0,"observed":0,"oldest_unsigned_seconds":null,"released":0,"time_to_sign_ms_p50":null,"unsigned":0,"would_block":0})");
  EXPECT_EQ(view["series"].size(), 12u);
  for (const Json& point : view["series"]) EXPECT_EQ(point["observed"], 0);
}

TEST_P(StateViewsScopeTest, UnreadableRowsAreLeftOutAndAMissingTableIsAnEmptyList) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  const Json before = parse_json(checked(views().render("24h", std::nullopt)));
  db().raw_execute(
      "INSERT INTO decisions(attempt_id, json) VALUES ('attempt-bad', '{\"status\":')");
  db().raw_execute(
      "INSERT INTO receipts(digest, attempt_id, json) VALUES ('sha256:bad', 'attempt-bad', '[]')");
  db().raw_execute(
      "INSERT INTO escrow(attempt_id, json) VALUES ('attempt-bad', 'enc:v1:AAAA:BBBB')");
  db().raw_execute("INSERT INTO envelopes(attempt_id, json) VALUES ('attempt-bad', 'not json')");
  db().raw_execute("INSERT INTO lanes(skill_id, action_class, json) VALUES ('s', 'c', '{}')");
  for (StateViews* reading : {&views(), &plain_views()}) {
    SCOPED_TRACE(reading == &views() ? "snapshot" : "under the lock");
    http::Response answer = api::get_state(*reading, "range=24h");
    EXPECT_EQ(answer.status, 200);
    const Json view = parse_json(answer.body);
    // The other decisions and their key figures still show, and so do receipts and pending.
    for (const std::string_view list : {"decisions", "receipts", "pending", "lanes"}) {
      EXPECT_EQ(canonical::canonical_json(member(view, list)),
                canonical::canonical_json(member(before, list)))
          << list;
    }
    EXPECT_EQ(canonical::canonical_json(view["kpis"]), canonical::canonical_json(before["kpis"]));
  }

  db().raw_execute("DROP TABLE transitions");
  for (StateViews* reading : {&views(), &plain_views()}) {
    const Json view = parse_json(api::get_state(*reading, "range=24h").body);
    EXPECT_EQ(view["transitions"], Json::array());
    EXPECT_EQ(view["decisions"].size(), 6u);
  }
}

// A room whose mode row does not read has its decisions refused: the view shows no mode for it,
// never one that would not decide. The rest of the room shows as before.
TEST_P(StateViewsScopeTest, ARoomWhoseModeRowDoesNotReadShowsNoMode) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(rt()->set_mode("project-gh", GatewayMode::kEnforce, "ops").has_value());
  const Json before = parse_json(checked(views().render("all", std::string("project-gh"))));
  ASSERT_EQ(before["mode"], "enforce");
  ASSERT_TRUE(rt()->store().set_meta("mode:project-gh", "Enforce").has_value());
  for (StateViews* reading : {&views(), &plain_views()}) {
    SCOPED_TRACE(reading == &views() ? "snapshot" : "under the lock");
    const Json view = parse_json(api::get_state(*reading, "range=all&project=project-gh").body);
    EXPECT_TRUE(view["mode"].is_null());
    EXPECT_EQ(view["mode_operator"], "ops");
    EXPECT_EQ(canonical::canonical_json(view["decisions"]),
              canonical::canonical_json(before["decisions"]));
    // Another room, and all rooms, show their modes as before.
    EXPECT_EQ(parse_json(api::get_state(*reading, "range=all&project=project-ws").body)["mode"],
              "observe");
    EXPECT_EQ(parse_json(api::get_state(*reading, "range=all").body)["mode"], "observe");
  }
}

TEST_P(StateViewsScopeTest, TheStateQueryRefusesARepeatedKeyAndTheProjectsListIgnoresItsQuery) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  const http::Response repeated = api::get_state(views(), "range=all&project=a&range=7d");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.body, "Failed to deserialize query string: duplicate field `range`");
  const http::Response twice = api::get_state(views(), "project=a&project=b");
  EXPECT_EQ(twice.status, 400);

  // Unknown keys are ignored; the range is the label, never the raw text.
  const http::Response odd = api::get_state(views(), "range=7D&other=1&other=2&project=");
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.headers.get("content-type"), "application/json");
  const Json view = parse_json(odd.body);
  EXPECT_EQ(view["range"], "24h");
  EXPECT_TRUE(view["selected_project"].is_null());
  EXPECT_EQ(odd.body, checked(views().render("24h", std::nullopt)));

  EXPECT_EQ(api::list_projects(views()).body, checked(views().render("all", std::nullopt)));
  // Through the routes, whatever the query says, repeated keys included.
  http::Router router;
  api::register_routes(router, services());
  for (const std::string_view target :
       {"/api/projects", "/api/projects?range=24h&project=project-gh&range=7d"}) {
    http::Request request = http::Request::from_target("GET", target);
    const http::Response projects = router.handle(request);
    EXPECT_EQ(projects.status, 200) << target;
    const Json answer = parse_json(projects.body);
    EXPECT_EQ(answer["range"], "all") << target;
    EXPECT_TRUE(answer["selected_project"].is_null()) << target;
    EXPECT_EQ(answer["decisions"].size(), 8u) << target;
  }
}

TEST_P(StateViewsScopeTest, AViewEndsItsSnapshotBeforeItAnswersSoTheLogCanBeCheckpointed) {
  if (GetParam() != BackendKind::kSqlite) GTEST_SKIP() << "an SQLite log";
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  (void)views().render("all", std::nullopt);
  EXPECT_TRUE(views().last_from_snapshot());
  // New frames after the view, then a checkpoint that must copy every frame and restart the
  // log: it would wait for (and give up on) a reader still holding its snapshot.
  ASSERT_TRUE(rt()->store().set_meta("after", "view").has_value());
  const auto checkpoint = db().raw_query("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_FALSE(checkpoint.empty());
  EXPECT_EQ(checkpoint.front(), "0") << "the checkpoint was blocked by a reader";
}

TEST_P(StateViewsScopeTest, AMovedClockChangesTheClockFiguresAndNothingElse) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  // Without a clock figure: the series and the age of the oldest held record.
  const auto without_clock = [](const std::string& body) {
    Json view = parse_json(body);
    view.erase("series");
    view["kpis"].erase("oldest_unsigned_seconds");
    return canonical::canonical_json(view);
  };
  for (const std::optional<std::string>& project :
       {std::optional<std::string>(), std::optional<std::string>("project-gh")}) {
    SCOPED_TRACE(project.value_or("no project"));
    now_ = kNow;
    const std::string before = checked(views().render("all", project));
    now_ = Timestamp{kNow.seconds + 7200, kNow.nanos};
    // The rows come from the cache now: the clock figures are still computed afresh.
    const std::string after = checked(views().render("all", project));
    EXPECT_EQ(after, checked(plain_views().render("all", project)));
    EXPECT_NE(after, before);
    EXPECT_EQ(without_clock(after), without_clock(before));
    const Json old_age = parse_json(before)["kpis"]["oldest_unsigned_seconds"];
    ASSERT_TRUE(old_age.is_number());
    EXPECT_EQ(parse_json(after)["kpis"]["oldest_unsigned_seconds"], old_age.get<int64_t>() + 7200);
  }
}

TEST_P(StateViewsScopeTest, RequestsForAViewBeingBuiltWaitForItAndShareItsAnswer) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  constexpr size_t kOthers = 3;
  std::atomic<bool> all_waiting{false};
  // The first build waits (with a generous ceiling) until the other requests wait for it.
  views().on_build([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (views().waiting() < kOthers && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    all_waiting = views().waiting() == kOthers;
  });
  const size_t builds_before = views().builds();
  std::vector<std::string> answers(kOthers + 1);
  std::vector<std::thread> requests;
  requests.emplace_back([&] { answers[0] = checked(views().render("all", std::nullopt)); });
  // The others only once the first build has begun.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (views().builds() == builds_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (size_t i = 1; i <= kOthers; ++i) {
    // "all" as a project and an empty one select no project: the same view.
    const std::optional<std::string> project =
        i == 1 ? std::nullopt : std::optional<std::string>(i == 2 ? "all" : "");
    requests.emplace_back(
        [&, i, project] { answers[i] = checked(views().render("all", project)); });
  }
  for (std::thread& request : requests) request.join();
  EXPECT_TRUE(all_waiting);
  EXPECT_EQ(views().builds(), builds_before + 1);
  for (const std::string& answer : answers) EXPECT_EQ(answer, answers[0]);
  EXPECT_EQ(answers[0], checked(plain_views().render("all", std::nullopt)));

  // Another view, or the same one after the build, is built anew.
  views().on_build(nullptr);
  (void)checked(views().render("24h", std::nullopt));
  (void)checked(views().render("all", std::nullopt));
  EXPECT_EQ(views().builds(), builds_before + 3);
}

// Builds of different views run at most kBuildsAtOnce at a time; the others wait their turn.
TEST_P(StateViewsScopeTest, AtMostTwoViewsAreBuiltAtOnce) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};
  views().on_build([&] {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!release && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --inside;
  });
  const size_t builds_before = views().builds();
  std::vector<std::thread> requests;
  for (const char* range : {"24h", "7d", "30d"}) {
    requests.emplace_back([&, range] { EXPECT_TRUE(views().render(range, std::nullopt)); });
  }
  // All three have begun; two are inside, the third waits for a place.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((views().builds() < builds_before + 3 || inside < 2) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(inside.load(), 2);
  release = true;
  for (std::thread& request : requests) request.join();
  views().on_build(nullptr);
  EXPECT_EQ(most.load(), static_cast<int>(StateViews::kBuildsAtOnce));
  EXPECT_EQ(views().builds(), builds_before + 3);
}

// Whole views hold the whole road (its load, both places for builds); narrowed views, of the
// index, of a room and of one attempt, are answered meanwhile.
TEST_P(StateViewsScopeTest, NarrowedViewsAreAnsweredWhileWholeViewsAreHeld) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<int> started{0};
  std::atomic<int> loading{0};
  std::atomic<int> whole_done{0};
  std::atomic<bool> release{false};
  views().on_build([&] { ++started; });
  views().on_load([&](const StateViewInput& input) {
    if (input.limit) return;
    ++loading;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!release && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> whole(2);
  std::vector<std::thread> requests;
  for (size_t i = 0; i < whole.size(); ++i) {
    requests.emplace_back([&, i] {
      whole[i] = checked(views().render(i == 0 ? "all" : "7d", std::nullopt));
      ++whole_done;
    });
  }
  // Both have their place; one reads, the other waits for the road's load.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((started < 2 || loading < 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(started.load(), 2);
  const std::string index = checked(views().render("all", std::nullopt, 0));
  const std::string room = checked(views().render("all", std::string("project-gh"), 200));
  const std::string attempt = checked(views().render("all", std::nullopt, {}, "attempt-held"));
  EXPECT_EQ(whole_done.load(), 0);
  EXPECT_EQ(loading.load(), 1);
  release = true;
  for (std::thread& request : requests) request.join();
  views().on_build(nullptr);
  views().on_load(nullptr);

  EXPECT_EQ(index, checked(plain_views().render("all", std::nullopt, 0)));
  EXPECT_EQ(room, checked(plain_views().render("all", std::string("project-gh"), 200)));
  EXPECT_EQ(attempt, checked(plain_views().render("all", std::nullopt, 0, "attempt-held")));
  EXPECT_EQ(whole[0], checked(plain_views().render("all", std::nullopt)));
  EXPECT_EQ(whole[1], checked(plain_views().render("7d", std::nullopt)));
}

// The rows whole views kept are let go on a thread of the views' own that holds no road's lock
// while it frees them: meanwhile narrowed views and whole views are answered.
TEST_P(StateViewsScopeTest, LettingGoOfWholeViewsRowsHoldsUpNoView) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  std::atomic<bool> freeing{false};
  std::atomic<bool> release{false};
  std::atomic<bool> timed_out{false};
  views().on_let_go([&] {
    freeing = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!release && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!release) timed_out = true;
  });
  views().keep_whole_rows_for(std::chrono::seconds(0));
  (void)checked(views().render("all", std::nullopt));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!freeing && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(freeing);
  const std::string index = checked(views().render("all", std::nullopt, 0));
  const std::string room = checked(views().render("all", std::string("project-gh"), 200));
  const std::string attempt = checked(views().render("all", std::nullopt, {}, "attempt-held"));
  const std::string whole = checked(views().render("all", std::nullopt));
  EXPECT_EQ(views().whole_rows_let_go(), 0u);
  release = true;
  while (views().whole_rows_let_go() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  views().on_let_go(nullptr);
  EXPECT_FALSE(timed_out) << "a view waited for the rows to be freed";
  EXPECT_GE(views().whole_rows_let_go(), 1u);
  EXPECT_EQ(index, checked(plain_views().render("all", std::nullopt, 0)));
  EXPECT_EQ(room, checked(plain_views().render("all", std::string("project-gh"), 200)));
  EXPECT_EQ(attempt, checked(plain_views().render("all", std::nullopt, 0, "attempt-held")));
  EXPECT_EQ(whole, checked(plain_views().render("all", std::nullopt)));
}

// Once its snapshot has ended a build yields to decisions while they are made, and only then:
// without them it would wait behind whatever else the machine runs. Its snapshot is read at the
// request's priority.
TEST_P(StateViewsScopeTest, ABuildWritesAtIdlePriorityOnlyWhileDecisionsAreMade) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  std::vector<bool> reading;
  std::vector<bool> writing;
  views().on_load([&](const StateViewInput&) { reading.push_back(util::at_idle_priority()); });
  views().on_write([&] { writing.push_back(util::at_idle_priority()); });
  (void)checked(views().render("all", std::nullopt, 5));
  (void)checked(views().render("all", std::nullopt));
  // A decision's way: a piece of work for the group committer.
  services().runtime.with_group_commit([](runtime::Runtime&) { return 0; });
  (void)checked(views().render("24h", std::nullopt, 5));
  (void)checked(views().render("24h", std::nullopt));
  views().on_load(nullptr);
  views().on_write(nullptr);
  EXPECT_EQ(reading, (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(writing, (std::vector<bool>{false, false, true, true}));
  EXPECT_FALSE(util::at_idle_priority());
}

TEST_P(StateViewsScopeTest, ANarrowViewReadsThroughTheIndexAlsoForRowsStoredBeforeIt) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  const std::string indexed = checked(views().render("all", std::string("project-gh")));
  EXPECT_EQ(indexed, checked(plain_views().render("all", std::string("project-gh"))));
  const std::string narrowed = checked(views().render("all", std::nullopt, 3));
  strip_view_columns(db());
  const Json without = parse_json(checked(views().render("all", std::string("project-gh"))));
  EXPECT_EQ(without["decisions"], Json::array());
  EXPECT_EQ(without["protect_gate"]["observed"], 0);
  // Opened again, the store indexes what it holds.
  open(fixture_runtime_config());
  EXPECT_EQ(checked(views().render("all", std::string("project-gh"))), indexed);
  EXPECT_EQ(checked(views().render("all", std::nullopt, 3)), narrowed);
}

TEST_P(StateViewsScopeTest, ACacheOverItsBudgetKeepsWhatFitsAndGivesTheSameRows) {
  seed_fixture(*rt());
  ASSERT_FALSE(HasFatalFailure());
  auto guard = rt();
  const store::Store& store = guard->store();
  const auto texts = [](const ViewRows& rows) {
    std::vector<std::string> all;
    for (const auto& d : rows.decisions) all.push_back(d->json);
    for (const auto& r : rows.receipts) all.push_back(r->json);
    for (const auto& p : rows.escrow) all.push_back(p->json);
    return all;
  };
  RowCache roomy;
  const ViewRows first = roomy.load(store);
  const size_t everything = roomy.decoded_last();
  ASSERT_GT(everything, 10u);
  EXPECT_EQ(texts(roomy.load(store)), texts(first));
  EXPECT_EQ(roomy.decoded_last(), 0u);

  constexpr size_t kBudget = 8192;
  RowCache tight(kBudget);
  for (int load = 0; load < 2; ++load) {
    EXPECT_EQ(texts(tight.load(store)), texts(first));
    EXPECT_LE(tight.bytes(), kBudget);
    EXPECT_GT(tight.size(), 0u);
    EXPECT_LT(tight.size(), everything);
  }
  // What it could not keep is decoded again, and only that.
  EXPECT_EQ(tight.decoded_last(), everything - tight.size());
}

TEST_P(StateViewsScopeTest, AStreamedAnswerCutByItsClientLeavesNoSnapshotOpen) {
  // Enough decisions for an answer of several pieces.
  {
    auto guard = rt();
    for (int i = 0; i < 400; ++i) {
      const std::string id = "attempt-" + std::to_string(i);
      ASSERT_TRUE(guard
                      ->evaluate_attempt(make_envelope(
                          id, ActionClass::kDocsWrite,
                          marked_payload("project-a", "docs/" + std::to_string(i) + ".md", id)))
                      .has_value());
    }
  }
  now_ = Timestamp{Timestamp::now().seconds + 60, 0};
  http::Response answer = api::get_state(views(), "range=all");
  ASSERT_EQ(answer.status, 200);
  ASSERT_TRUE(answer.body_stream) << "answered whole: " << answer.body.size() << " bytes";
  std::string first;
  ASSERT_EQ(answer.body_stream(first), true);
  EXPECT_EQ(first.size(), Spool::kPieceBytes);
  answer = http::Response{};  // the client is gone
  if (GetParam() == BackendKind::kSqlite) {
    ASSERT_TRUE(rt()->store().set_meta("after", "cut").has_value());
    const auto checkpoint = db().raw_query("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_FALSE(checkpoint.empty());
    EXPECT_EQ(checkpoint.front(), "0") << "the checkpoint was blocked by a reader";
  }
  // Read whole, the streamed answer is the view.
  http::Response whole = api::get_state(views(), "range=all");
  auto body = http::whole_body(whole);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, checked(plain_views().render("all", std::nullopt)));
  EXPECT_EQ(parse_json(*body)["decisions"].size(), 400u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StateViewsScopeTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

// --- the snapshot against the plain reading ---------------------------------------------

using SnapshotEquivalenceTest = StateViewsTest;

// One random operation of the gateway on `rt`; every payload carries the marker.
void random_operation(runtime::Runtime& rt, std::mt19937& random, int step,
                      std::vector<std::string>& attempts) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> projects = {"project-a", "project-b", ""};
  const std::vector<ActionClass> classes = {ActionClass::kDocsWrite, ActionClass::kBusinessLogic,
                                            ActionClass::kSecretChange, ActionClass::kTestWrite,
                                            ActionClass::kReadFiles};
  const std::string id = "attempt-" + std::to_string(step);
  switch (pick(9)) {
    case 0:
    case 1:
    case 2: {  // an evaluation, in a project of either mode
      Json payload = marked_payload(projects[pick(projects.size())],
                                    "src/f" + std::to_string(pick(4)) + ".py", id);
      if (pick(4) == 0) payload["data_surfaces"] = Json::array({"pii"});
      auto decision = rt.evaluate_attempt(
          make_envelope(id, classes[pick(classes.size())], std::move(payload),
                        pick(3) == 0 ? std::nullopt : std::optional<std::string>("acme/app")));
      if (decision) attempts.push_back(id);
      break;
    }
    case 3: {  // a watch attempt, and the supersession of earlier ones naming its file
      const std::string path = "src/w" + std::to_string(pick(2)) + ".py";
      (void)rt.supersede_watch_escrows({path});
      auto envelope =
          make_envelope(id, ActionClass::kApplyPatchToBranch,
                        Json{{"paths", Json::array({path})}, {"diff", std::string(kPayloadMarker)}},
                        std::nullopt);
      envelope.tool_id = "workspace-watch";
      if (rt.evaluate_attempt(std::move(envelope))) attempts.push_back(id);
      break;
    }
    case 4:
    case 5: {  // an approval, sometimes followed by the execution
      if (attempts.empty()) break;
      const std::string& target = attempts[pick(attempts.size())];
      auto envelope = rt.envelope(target);
      if (!envelope) break;
      if (rt.approve(target, "rev", "ok", *envelope) && pick(2) == 0) {
        (void)rt.record_execution(target, "quor-test", *envelope, Json{{"op", "noop"}});
      }
      break;
    }
    case 6:  // a rejection
      if (!attempts.empty()) (void)rt.reject(attempts[pick(attempts.size())], "rev", "no");
      break;
    case 7: {  // a mode change, or an authorisation
      if (pick(2) == 0) {
        (void)rt.set_mode(projects[pick(2)],
                          pick(2) ? GatewayMode::kEnforce : GatewayMode::kObserve, "ops");
      } else {
        (void)rt.authorize_lane("repo:acme/app", classes[pick(classes.size())].name(), "lead",
                                "fast");
      }
      break;
    }
    case 8:  // an explanation arriving, or a project registered
      if (!attempts.empty() && pick(2) == 0) {
        (void)rt.store().set_meta(
            store::meta::key(store::meta::kExplanation, attempts[pick(attempts.size())]),
            "explained at " + std::to_string(step));
      } else {
        (void)rt.projects().put(
            fixture_project(projects[pick(2)], "P", "github", std::string("acme/app"), "github"));
      }
      break;
  }
}

TEST_P(SnapshotEquivalenceTest, ViewsFromTheSnapshotAndCacheEqualViewsReadUnderTheLock) {
  runtime::RuntimeConfig config = fixture_runtime_config();
  config.promotion_threshold = 2;
  open(config);
  now_ = Timestamp{Timestamp::now().seconds + 3600, 0};
  std::mt19937 random(20250601);
  std::vector<std::string> attempts;
  const std::vector<std::pair<std::string, std::optional<std::string>>> queries = {
      {"all", std::nullopt},
      {"24h", std::string("project-a")},
      {"7d", std::string("acme/app")},
      {"30d", std::string("workspace")},
  };
  for (int step = 0; step < 120; ++step) {
    random_operation(*rt(), random, step, attempts);
    for (const auto& [range, project] : queries) {
      const std::string from_snapshot = checked(views().render(range, project));
      ASSERT_TRUE(views().last_from_snapshot());
      ASSERT_EQ(from_snapshot, checked(plain_views().render(range, project)))
          << "step " << step << ", " << range << " " << project.value_or("");
      ASSERT_EQ(from_snapshot.find(kPayloadMarker), std::string::npos);
    }
  }
  EXPECT_GT(attempts.size(), 30u);
  // The cache does its work: with nothing written a view decodes nothing, and after an
  // approval only the rows it wrote (its receipt row, the escrow row written again, the lane).
  (void)views().render("all", std::nullopt);
  EXPECT_EQ(views().last_decoded_rows(), 0u);
  {
    auto guard = rt();
    auto held = guard->list_escrow();
    ASSERT_TRUE(held && !held->empty());
    const records::EscrowRecord& escrow = held->front();
    ASSERT_TRUE(guard->approve(escrow.attempt_id, "rev", "ok", escrow.envelope).has_value());
  }
  const std::string after = checked(views().render("all", std::nullopt));
  EXPECT_GE(views().last_decoded_rows(), 3u);
  EXPECT_LE(views().last_decoded_rows(), 4u);
  EXPECT_EQ(after, checked(plain_views().render("all", std::nullopt)));
}

INSTANTIATE_TEST_SUITE_P(Backends, SnapshotEquivalenceTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

// --- under load ----------------------------------------------------------------------------

using UnderLoadTest = StateViewsTest;

TEST_P(UnderLoadTest, EveryAnswerIsOneMomentWhileEightWritersDecideApproveAndExecute) {
  now_ = Timestamp{Timestamp::now().seconds + 3600, 0};
  ASSERT_TRUE(services().runtime.start().has_value());
  ASSERT_TRUE(rt()->set_mode("project-load", GatewayMode::kEnforce, "ops").has_value());
  constexpr int kWriters = 8;
  constexpr int kAttemptsEach = 25;
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kAttemptsEach && !failed; ++i) {
        const std::string id = "attempt-" + std::to_string(w) + "-" + std::to_string(i);
        auto envelope =
            make_envelope(id, ActionClass::kDocsWrite,
                          marked_payload("project-load", "docs/" + std::to_string(i) + ".md", id));
        auto [decision, commit_error] = services().runtime.with_group_commit(
            [&](runtime::Runtime& r) { return r.evaluate_attempt(envelope.clone()); });
        if (!decision || commit_error) {
          failed = true;
          break;
        }
        services().runtime.with([&](runtime::Runtime& r) {
          if (i % 3 == 2) {
            (void)r.reject(id, "rev", "no");
          } else if (r.approve(id, "rev", "ok", envelope) && i % 3 == 0) {
            (void)r.record_execution(id, "quor-test", envelope, std::nullopt);
          }
        });
      }
      --writers_left;
    });
  }
  // What is wrong with one answer, if anything: tables read apart would tear.
  size_t pending_seen = 0;
  const auto problem = [&](const std::string& body) -> std::string {
    if (body.find(kPayloadMarker) != std::string::npos) return "a payload in the answer";
    const Json view = parse_json(body);
    std::set<std::string> receipt_digests;
    for (const Json& chain : view["receipts"]) {
      receipt_digests.insert(chain["receipt_digest"].get<std::string>());
    }
    std::set<std::string> decided;
    for (const Json& decision : view["decisions"]) {
      decided.insert(decision["attempt_id"].get<std::string>());
      if (!receipt_digests.contains(decision["receipt"]["receipt_digest"])) {
        return "decision " + decision["attempt_id"].get<std::string>() + " without its receipt";
      }
    }
    for (const Json& held : view["pending"]) {
      ++pending_seen;
      const std::string id = held["attempt_id"].get<std::string>();
      if (!decided.contains(id)) return "pending " + id + " without its decision";
      if (!receipt_digests.contains(held["receipt"]["receipt_digest"])) {
        return "pending " + id + " without its current receipt row";
      }
    }
    return {};
  };
  size_t answers = 0;
  std::string first_problem;
  while ((writers_left > 0 || answers < 3) && first_problem.empty()) {
    first_problem = problem(checked(views().render("all", std::nullopt)));
    ++answers;
  }
  failed = failed || !first_problem.empty();
  for (std::thread& writer : writers) writer.join();
  services().runtime.stop();
  EXPECT_EQ(first_problem, "");
  EXPECT_FALSE(failed);
  EXPECT_TRUE(views().last_from_snapshot());
  EXPECT_GE(answers, 3u);
  EXPECT_GT(pending_seen, 0u);
  const Json last = parse_json(checked(views().render("all", std::nullopt)));
  EXPECT_EQ(last["decisions"].size(), size_t{kWriters * kAttemptsEach});
}

INSTANTIATE_TEST_SUITE_P(Backends, UnderLoadTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

}  // namespace
}  // namespace quor::control_plane::testing
