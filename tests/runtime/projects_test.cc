/*
 * Tests project records and what the Runtime derives from them, on SQLite and Postgres. It covers
 * get and put of project rows, including defaults for missing fields, and the skipping and naming
 * of unreadable rows in lists. It also covers the single workspace project, the recording of
 * classification results together with the lanes they create, and the counting of receipts per
 * project through each envelope's project_id. Many rows are planted with raw put_json or SQL to
 * reach states the typed API would not write. refuse_writes and DROP TABLE show that writes of
 * several rows roll back together and that an unreadable table is an error, never an empty result.
 */
#include <gtest/gtest.h>

#include "runtime/fault_testing.h"
#include "runtime/runtime_testing.h"

namespace quor::runtime::testing {
namespace {

using canonical::Json;
using records::ActionClass;
using records::ProjectRecord;
using store::Table;
using store::testing::sample_chain;
using store::testing::sample_envelope;
using store::testing::sample_project;
using store::testing::text_of;

// lane_keys turns lanes into sorted skill_id/action_class strings, so checks do not depend on list
// order. project_rows counts raw rows in projects, readable or not, and gives 0 if the listing
// fails.
class Projects : public RuntimeOnBackend {
 protected:
  std::vector<std::string> lane_keys() {
    std::vector<std::string> keys;
    for (const auto& lane : records_of(rt().list_lanes()))
      keys.push_back(lane.skill_id + "/" + lane.action_class);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  size_t project_rows() {
    auto rows = rt().store().list_json(Table::kProjects);
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }
};

// A missing id is a kStore error that names the id. put returns the record it stored, and get
// gives back the same text_of form.
TEST_P(Projects, ProjectReadsWhatPutProjectStored) {
  auto missing = rt().projects().get("project-nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_EQ(missing.error().to_string(), "no project project-nope");

  auto put = rt().projects().put(sample_project("project-1"));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  EXPECT_EQ(text_of(*put), text_of(sample_project("project-1")));
  auto read = rt().projects().get("project-1");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(text_of(*read), text_of(sample_project("project-1")));
}

// A row holding only id, name, kind, created_at and an unknown key still reads, with defaults for
// the missing fields. Writing it back stores every field in a fixed order and drops future_key. It
// also rewrites created_at in UTC with milliseconds, so 03:04:05.5+02:00 becomes 01:04:05.500Z.
TEST_P(Projects, AMinimalRowReadsWithDefaultsAndIsWrittenBackInFull) {
  ASSERT_TRUE(rt().store()
                  .put_json(Table::kProjects, "project-min",
                            R"({"id":"project-min","name":"n","kind":"github",)"
                            R"("created_at":"2024-01-02T03:04:05.5+02:00","future_key":1})")
                  .has_value());
  auto read = rt().projects().get("project-min");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_TRUE(rt().projects().put(std::move(*read)).has_value());
  EXPECT_EQ(rt().store().get_json(Table::kProjects, "project-min").value_or(std::nullopt),
            R"({"id":"project-min","name":"n","kind":"github","repo":null,"agents":[],)"
            R"("system":null,"created_at":"2024-01-02T01:04:05.500Z","last_sync_at":null,)"
            R"("observing":false,"classified_files":0,"classified_truncated":false,)"
            R"("class_counts":{},"data_surface_counts":{},"classified_at":null,)"
            R"("classify_error":null,"skill_id":""})");
}

// Unlike the minimal row above, a row missing required fields such as name and kind fails get with
// a kStore error that mentions a missing field.
TEST_P(Projects, UnreadableProjectRowFailsTheProjectRead) {
  ASSERT_TRUE(rt().store()
                  .put_json(Table::kProjects, "project-bad", R"({"id":"project-bad"})")
                  .has_value());
  auto read = rt().projects().get("project-bad");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_NE(read.error().text().find("missing field"), std::string::npos) << read.error().text();
}

// One unreadable row never empties a list: it is skipped and named, the others stay.
TEST_P(Projects, AnUnreadableRowIsSkippedAndNamed) {
  // (records read, unreadable keys) of each list.
  const auto read = [](auto rows) {
    EXPECT_TRUE(rows.has_value());
    std::string keys;
    for (const auto& key : rows->unreadable) keys += key + ";";
    // For one good record and the planted row, this gives "1 zz-bad;".
    return std::to_string(rows->records.size()) + " " + keys;
  };
  const struct {
    const char* name;
    Table table;
    std::function<std::string(Runtime&)> list;
  } kCases[] = {
      {"projects", Table::kProjects, [&](Runtime& r) { return read(r.projects().list()); }},
      {"receipts", Table::kReceipts, [&](Runtime& r) { return read(r.list_receipts()); }},
      {"decisions", Table::kDecisions, [&](Runtime& r) { return read(r.list_decisions()); }},
      {"transitions", Table::kTransitions, [&](Runtime& r) { return read(r.list_transitions()); }},
  };
  // One readable row is put in each of the four tables first, so each list shows it next to the
  // bad row.
  ASSERT_TRUE(rt().store().put_project(sample_project("project-1")).has_value());
  ASSERT_TRUE(
      rt().store().put_receipt(sample_chain("a-1", "sha256:" + std::string(64, 'e'))).has_value());
  ASSERT_TRUE(rt().store().put_decision(store::testing::sample_decision("a-1")).has_value());
  ASSERT_TRUE(rt().store().put_transition(store::testing::sample_transition("t-1")).has_value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.list(rt()), "1 ");
    // {} is valid JSON but not a record of any of these tables, so the list reports zz-bad as
    // unreadable and keeps the good record.
    ASSERT_TRUE(rt().store().put_json(c.table, "zz-bad", "{}").has_value());
    EXPECT_EQ(c.list(rt()), "1 zz-bad;");
  }
  ASSERT_TRUE(
      rt().store().put_lane(store::testing::sample_lane("skill", "docs_write")).has_value());
  // Lanes are keyed by two columns, so the bad row is planted with raw SQL and is reported as s/c.
  db().raw_execute("INSERT INTO lanes(skill_id, action_class, json) VALUES('s', 'c', '{}')");
  EXPECT_EQ(read(rt().list_lanes()), "1 s/c;");
}

// A project of another kind does not count as the workspace. ensure_workspace creates one
// workspace project: its id is project- followed by 36 characters, its name, kind and system are
// fixed, and its repo is the given folder. A later call with another folder returns the stored
// project unchanged and creates no row.
TEST_P(Projects, TheFirstWorkspaceProjectIsKept) {
  EXPECT_EQ(rt().projects().workspace_id().value(), std::nullopt);
  ASSERT_TRUE(rt().projects().put(sample_project("project-gh")).has_value());
  EXPECT_EQ(rt().projects().workspace_id().value(), std::nullopt);

  const auto before = records::Timestamp::now();
  auto first = rt().projects().ensure_workspace("/home/dev/app");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(first->id.starts_with("project-"));
  EXPECT_EQ(first->id.size(), std::string("project-").size() + 36);
  EXPECT_EQ(first->name, "This computer");
  EXPECT_EQ(first->kind, "workspace");
  EXPECT_EQ(first->repo, "/home/dev/app");
  EXPECT_EQ(first->system, "local");
  EXPECT_TRUE(first->agents.empty());
  EXPECT_LE(before, first->created_at);
  EXPECT_FALSE(first->observing);
  EXPECT_EQ(first->skill_id, "");

  auto second = rt().projects().ensure_workspace("/elsewhere");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(text_of(*second), text_of(*first));
  EXPECT_EQ(project_rows(), 2u);
  EXPECT_EQ(rt().projects().workspace_id(), first->id);
  auto stored = rt().projects().get(first->id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(text_of(*stored), text_of(*first));
}

// An empty folder path is stored as empty text, not as a null repo.
TEST_P(Projects, AnEmptyFolderPathStaysEmptyText) {
  auto created = rt().projects().ensure_workspace("");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->repo, std::optional<std::string>(""));
}

// An unreadable projects row might be the workspace project: nothing is created twice.
TEST_P(Projects, AnUnreadableProjectRowNeverLeadsToASecondWorkspaceProject) {
  auto first = rt().projects().ensure_workspace("/w");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(rt().store().put_json(Table::kProjects, "project-bad", "not json").has_value());
  // workspace_id fails instead of reporting no workspace. ensure_workspace then refuses with an
  // error naming the bad row, and the table still holds only the first project and that row.
  EXPECT_FALSE(rt().projects().workspace_id().has_value());
  auto second = rt().projects().ensure_workspace("/w");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "unreadable row project-bad in `projects`");
  EXPECT_EQ(project_rows(), 2u);
}

// A classification error with no summary keeps the counts, the time and the skill id from the
// given record. It only sets observing and the error text, stores the result and creates no lanes.
TEST_P(Projects, FailedClassificationKeepsThePreviousCounts) {
  ProjectRecord project = sample_project("project-1");
  project.classified_files = 7;
  project.classified_at = records::Timestamp{1'700'000'100, 0};
  project.skill_id = "repo:acme/site";
  project.data_surface_counts["consent"] = 2;
  const ProjectRecord original = project;

  auto recorded = rt().record_classification(project, "", std::nullopt, "tree read failed: 404");
  ASSERT_TRUE(recorded.has_value()) << recorded.error().to_string();
  ProjectRecord expected = original;
  expected.observing = true;
  expected.classify_error = "tree read failed: 404";
  EXPECT_EQ(text_of(*recorded), text_of(expected));
  auto stored = rt().projects().get("project-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(text_of(*stored), text_of(expected));
  EXPECT_TRUE(records_of(rt().list_lanes()).empty());
}

// A summary replaces the counts as a whole, clears the earlier error, and sets skill_id and a
// fresh classified_at. class_counts are stored as given, unknown and wrongly cased names included,
// even though only exact class names get lanes.
TEST_P(Projects, ClassificationReplacesCountsAndEnsuresLanesOfKnownClasses) {
  ProjectRecord project = sample_project("project-1");
  project.classify_error = "earlier failure";
  project.class_counts = {{"business_logic", 9}};
  ClassificationSummary summary;
  summary.classified = 5;
  summary.ignored = 2;
  summary.truncated = true;
  summary.class_counts = {{"docs_write", 3}, {"not_a_class", 1}, {"Docs_Write", 1}};
  summary.data_surface_counts = {{"consent", 1}};

  const auto before = records::Timestamp::now();
  auto recorded = rt().record_classification(project, "repo:acme/site", summary, std::nullopt);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().to_string();
  EXPECT_TRUE(recorded->observing);
  EXPECT_EQ(recorded->classify_error, std::nullopt);
  EXPECT_EQ(recorded->skill_id, "repo:acme/site");
  EXPECT_EQ(recorded->classified_files, 5u);
  EXPECT_TRUE(recorded->classified_truncated);
  EXPECT_EQ(recorded->class_counts, summary.class_counts);
  EXPECT_EQ(recorded->data_surface_counts, summary.data_surface_counts);
  ASSERT_TRUE(recorded->classified_at.has_value());
  EXPECT_LE(before, *recorded->classified_at);
  auto stored = rt().projects().get("project-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(text_of(*stored), text_of(*recorded));

  // Only exact class names get a lane, in state observe.
  EXPECT_EQ(lane_keys(), std::vector<std::string>{"repo:acme/site/docs_write"});
  EXPECT_EQ(records_of(rt().list_lanes())[0].state, records::AuthorityState::kObserve);

  // An existing lane is left as it is.
  auto lanes_before = records_of(rt().list_lanes());
  ASSERT_TRUE(
      rt().record_classification(*recorded, "repo:acme/site", summary, std::nullopt).has_value());
  EXPECT_EQ(store::testing::sorted_texts(records_of(rt().list_lanes())),
            store::testing::sorted_texts(lanes_before));
}

// Passing "" as the skill id keeps repo:acme/site from the project, both on the record and as the
// lane key prefix.
TEST_P(Projects, AnEmptySkillIdKeepsTheProjectsOwnForItsLanes) {
  ProjectRecord project = sample_project("project-1");
  project.skill_id = "repo:acme/site";
  ClassificationSummary summary;
  summary.classified = 1;
  summary.class_counts = {{"test_write", 1}};
  auto recorded = rt().record_classification(project, "", summary, std::nullopt);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().to_string();
  EXPECT_EQ(recorded->skill_id, "repo:acme/site");
  EXPECT_EQ(lane_keys(), std::vector<std::string>{"repo:acme/site/test_write"});
}

// The trigger fails the project-1 row write after the lanes for docs_write and test_write have
// been written. The call fails with the trigger's text, and no project row remains.
TEST_P(Projects, ClassificationWritesLanesAndProjectTogether) {
  refuse_writes(db(), "projects", "id", "project-1");
  ClassificationSummary summary;
  summary.classified = 2;
  summary.class_counts = {{"docs_write", 1}, {"test_write", 1}};
  auto recorded = rt().record_classification(sample_project("project-1"), "repo:acme/site", summary,
                                             std::nullopt);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_NE(recorded.error().text().find(kRefusedText), std::string::npos);
  EXPECT_TRUE(records_of(rt().list_lanes()).empty());  // the lanes written first were rolled back
  EXPECT_EQ(project_rows(), 0u);
}

// An envelope of project `key` (its payload's project_id) with a receipt row.
void put_attempt(Runtime& rt, const std::string& attempt_id, const std::string& key) {
  auto envelope = sample_envelope(attempt_id);
  envelope.payload["project_id"] = key;
  ASSERT_TRUE(rt.store().put_envelope(envelope).has_value());
  // The receipt key is sha256: followed by the attempt id, so each attempt has its own receipt
  // row.
  ASSERT_TRUE(rt.store().put_receipt(sample_chain(attempt_id, "sha256:" + attempt_id)).has_value());
}

// count_receipts matches project_id exactly and case-sensitively. Of the four attempts, a-2 loses
// its envelope and a-4's envelope no longer decodes. That leaves a-1 counted for project-1 and a-3
// for project-2.
TEST_P(Projects, ReceiptsCountByTheirEnvelopesProjectKey) {
  put_attempt(rt(), "a-1", "project-1");
  put_attempt(rt(), "a-2", "project-1");
  put_attempt(rt(), "a-3", "project-2");
  put_attempt(rt(), "a-4", "project-1");
  // A receipt whose envelope is gone, and one whose envelope does not decode, count nowhere.
  ASSERT_TRUE(rt().store().delete_json(Table::kEnvelopes, "a-2").has_value());
  ASSERT_TRUE(rt().store().put_json(Table::kEnvelopes, "a-4", "enc:v1:garbage").has_value());

  EXPECT_EQ(rt().projects().count_receipts("project-1").value(), 1u);
  EXPECT_EQ(rt().projects().count_receipts("project-2").value(), 1u);
  EXPECT_EQ(rt().projects().count_receipts("Project-1").value(), 0u);
  EXPECT_EQ(rt().projects().count_receipts("project-3").value(), 0u);

  // One unreadable receipt row is left out; the count never falls to zero because of it.
  ASSERT_TRUE(rt().store().put_json(Table::kReceipts, "sha256:bad", "{}").has_value());
  EXPECT_EQ(rt().projects().count_receipts("project-1").value(), 1u);
  // A table that cannot be read is an error, never a count.
  db().raw_execute("DROP TABLE receipts");
  EXPECT_FALSE(rt().projects().count_receipts("project-1").has_value());
}

// In enforce mode the docs write gets a review URL and one receipt. Approval and the recorded
// execution add one receipt each, so project-1 counts three.
TEST_P(Projects, AnApprovedAndExecutedAttemptCountsThreeTimes) {
  ASSERT_TRUE(rt().set_mode("project-1", records::GatewayMode::kEnforce, "ops").has_value());
  Json payload = path_payload("docs/readme.md");
  payload["project_id"] = "project-1";
  const auto envelope = make_envelope("attempt-1", ActionClass::kDocsWrite, payload);
  auto decision = rt().evaluate_attempt(envelope);
  ASSERT_TRUE(decision.has_value()) << decision.error().to_string();
  ASSERT_TRUE(decision->review_url.has_value());
  EXPECT_EQ(rt().projects().count_receipts("project-1").value(), 1u);
  auto approved = rt().approve("attempt-1", "reviewer", "fine", envelope);
  ASSERT_TRUE(approved.has_value()) << approved.error().to_string();
  auto executed = rt().record_execution("attempt-1", "quor-github-app", envelope, std::nullopt);
  ASSERT_TRUE(executed.has_value()) << executed.error().to_string();
  EXPECT_EQ(rt().projects().count_receipts("project-1").value(), 3u);
}

// Runs every Projects test on both backends.
INSTANTIATE_TEST_SUITE_P(Backends, Projects,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

}  // namespace
}  // namespace quor::runtime::testing
