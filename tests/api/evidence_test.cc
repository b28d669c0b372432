#include "service/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_testing.h"
#include "api/health.h"
#include "api/reviews.h"
#include "canonical/json_writer.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

constexpr const char* kEmptyExport =
    R"({"decisions":[],"lanes":[],"mode_by_project":{},"pending":[],)"
    R"("protected_action_classes_by_project":{},"receipts":[],)"
    R"("schema":"zolt.evidence_export.v1","transitions":[]})";

using Evidence = ApiTest;

// The export's answer with its whole body (streamed as it is served).
http::Response exported(service::Services& services) {
  http::Response response = api::export_evidence(services);
  auto body = http::whole_body(response);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error());
  response.body = body.value_or("");
  return response;
}

TEST_F(Evidence, EmptyStore) {
  const http::Response response = exported(services());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.body, kEmptyExport);
}

TEST_F(Evidence, ProjectsMapModesAndProtectedClasses) {
  for (const char* id : {"p-b", "p-a"}) {
    auto project = store::testing::sample_project(id);
    ASSERT_TRUE(rt()->projects().put(project).has_value());
  }
  ASSERT_TRUE(rt()->set_mode("p-b", GatewayMode::kEnforce, "ops").has_value());
  ASSERT_TRUE(rt()->set_protected_classes("p-b", {"iam_change", "deploy"}).has_value());
  // Attempts of a project key that names no stored project stay out of the maps.
  ASSERT_TRUE(rt()->set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  const Json document = parse_json(exported(services()).body);
  EXPECT_EQ(canonical::to_compact_json(document.at("mode_by_project")),
            R"({"p-a":"observe","p-b":"enforce"})");
  EXPECT_EQ(canonical::to_compact_json(document.at("protected_action_classes_by_project")),
            R"({"p-a":[],"p-b":["deploy","iam_change"]})");
}

TEST_F(Evidence, HeldWritesShowTheirChainButNeverTheirPayload) {
  auto envelope = make_envelope("a-1", ActionClass::kDocsWrite,
                                path_payload("docs/guide.md", "payload-marker-text"));
  ASSERT_TRUE(rt()->set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  const auto decision = evaluate(std::move(envelope));

  const http::Response held = exported(services());
  EXPECT_EQ(held.body.find("payload-marker-text"), std::string::npos);
  EXPECT_EQ(held.body, canonical::to_compact_json(parse_json(held.body)));  // sorted everywhere
  const Json document = parse_json(held.body);
  ASSERT_EQ(document.at("pending").size(), 1u);
  const Json& item = document.at("pending")[0];
  EXPECT_EQ(canonical::to_compact_json(item),
            canonical::to_compact_json(Json{{"attempt_id", "a-1"},
                                            {"binds_execution", true},
                                            {"receipt", decision.receipt.to_value()},
                                            {"release_mode", "quor_release"},
                                            {"review_url", *decision.review_url}}));
  EXPECT_EQ(document.at("decisions").size(), 1u);
  EXPECT_EQ(document.at("lanes").size(), 1u);

  ASSERT_EQ(reject_review(services(), "a-1", ReviewRequest{"rev", "no"}).status, 200);
  const Json after = parse_json(exported(services()).body);
  EXPECT_TRUE(after.at("pending").empty());
  ASSERT_EQ(after.at("receipts").size(), 2u);  // the evaluation and the rejection
  for (const auto& chain : after.at("receipts")) {
    EXPECT_EQ(chain.at("attempt").at("attempt_id"), "a-1");
  }
}

// The document as one value read from the lists under the lock: what the export always gave.
std::string listed_document(runtime::Runtime& rt) {
  const auto values = [](const auto& rows) {
    Json array = Json::array();
    for (const auto& record : runtime::testing::records_of(rows))
      array.push_back(record.to_value());
    return array;
  };
  Json pending = Json::array();
  for (const auto& record : runtime::testing::records_of(rt.list_escrow())) {
    pending.push_back(service::evidence_review_item(record));
  }
  Json modes = Json::object();
  Json protected_classes = Json::object();
  for (const auto& project : runtime::testing::records_of(rt.projects().list())) {
    modes[project.id] = std::string(rt.mode(project.id).value().name());
    Json classes = Json::array();
    const auto names = rt.protected_classes(project.id).value();
    for (const auto& name : names) classes.push_back(name);
    protected_classes[project.id] = std::move(classes);
  }
  Json document = Json::object();
  document["schema"] = std::string(service::kEvidenceSchema);
  document["mode_by_project"] = std::move(modes);
  document["protected_action_classes_by_project"] = std::move(protected_classes);
  document["decisions"] = values(rt.list_decisions());
  document["receipts"] = values(rt.list_receipts());
  document["lanes"] = values(rt.list_lanes());
  document["transitions"] = values(rt.list_transitions());
  document["pending"] = std::move(pending);
  return canonical::to_compact_json(document);
}

// A store large enough for many pieces, with every part of the document: the streamed bytes
// are those of the whole document, piece after piece.
TEST_F(Evidence, TheStreamedDocumentIsTheWholeDocumentInPieces) {
  for (const char* id : {"p-b", "p-a"}) {
    ASSERT_TRUE(rt()->projects().put(store::testing::sample_project(id)).has_value());
  }
  ASSERT_TRUE(rt()->set_protected_classes("p-a", {"deploy"}).has_value());
  hold_binding("held-1");
  hold_binding("held-2");
  hold_observed("held-3");
  ASSERT_EQ(reject_review(services(), "held-2", ReviewRequest{"rev", "no"}).status, 200);
  for (int i = 0; i < 400; ++i) {
    evaluate(make_envelope("read-" + std::to_string(i), ActionClass::kReadFiles,
                           path_payload("src/" + std::to_string(i) + ".py")));
  }
  ASSERT_TRUE(rt()->store().put_transition(store::testing::sample_transition("t-1")).has_value());
  const std::string expected = listed_document(*rt());
  ASSERT_GT(expected.size(), 3 * service::EvidenceExport::kPieceBytes);

  http::Response response = api::export_evidence(services());
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(response.body_stream);
  std::string body;
  int pieces = 0;
  for (bool more = true; more; ++pieces) {
    const size_t before = body.size();
    auto next = response.body_stream(body);
    ASSERT_TRUE(next.has_value()) << next.error();
    more = *next;
    EXPECT_LT(body.size() - before, 2 * service::EvidenceExport::kPieceBytes);
  }
  EXPECT_GT(pieces, 3);
  EXPECT_EQ(body, expected);
}

// The export reads one snapshot off the lock: decisions go on while it is written, and it shows
// none of them.
TEST_F(Evidence, DecisionsGoOnWhileAnExportIsWrittenAndItShowsNoneOfThem) {
  for (int i = 0; i < 300; ++i) {
    evaluate(make_envelope("before-" + std::to_string(i), ActionClass::kReadFiles,
                           path_payload("a.py")));
  }
  const std::string expected = listed_document(*rt());
  http::Response response = api::export_evidence(services());
  ASSERT_EQ(response.status, 200);
  std::string body;
  ASSERT_EQ(response.body_stream(body), true);  // the first piece
  for (int i = 0; i < 20; ++i) {
    evaluate(make_envelope("during-" + std::to_string(i), ActionClass::kReadFiles,
                           path_payload("a.py")));
  }
  for (;;) {
    auto more = response.body_stream(body);
    ASSERT_TRUE(more.has_value()) << more.error();
    if (!*more) break;
  }
  EXPECT_EQ(body, expected);
  EXPECT_EQ(body.find("during-"), std::string::npos);
}

// Every row is read before the first byte: a row that does not read fails the whole export,
// named, as an answer of its own; an escrow row that does not decode is left out.
TEST_F(Evidence, AnUnreadableRowFailsTheExportBeforeAnyByteAndIsNamed) {
  hold_binding("held-1");
  evaluate(make_envelope("a-1", ActionClass::kReadFiles, path_payload("a.py")));
  db().raw_execute("UPDATE escrow SET json = 'enc:v1:broken' WHERE attempt_id = 'held-1'");
  const Json document = parse_json(exported(services()).body);
  EXPECT_TRUE(document.at("pending").empty());
  EXPECT_EQ(document.at("decisions").size(), 2u);

  // Each on a fresh store: the same rows, one of them broken.
  const struct {
    std::string table;
    std::string update;  // after which the row named by `row` does not read
    std::string row;
  } kCases[] = {
      {"decisions", "UPDATE decisions SET json = '{' WHERE attempt_id = 'a-1'", "SELECT 'a-1'"},
      {"receipts",
       "UPDATE receipts SET json = '{}' WHERE digest = (SELECT min(digest) FROM receipts)",
       "SELECT min(digest) FROM receipts"},
      {"lanes", "UPDATE lanes SET json = '[]' WHERE rowid = (SELECT min(rowid) FROM lanes)",
       "SELECT skill_id || '/' || action_class FROM lanes WHERE rowid = "
       "(SELECT min(rowid) FROM lanes)"},
      {"projects", "INSERT INTO projects(id, json) VALUES('p-x', 'null')", "SELECT 'p-x'"},
  };
  for (const auto& c : kCases) {
    open(runtime::RuntimeConfig::default_config());
    hold_binding("held-1");
    evaluate(make_envelope("a-1", ActionClass::kReadFiles, path_payload("a.py")));
    db().raw_execute(c.update);
    const std::string row = db().raw_query(c.row).at(0);
    http::Response response = api::export_evidence(services());
    EXPECT_EQ(response.status, 500) << c.table;
    EXPECT_FALSE(response.body_stream) << c.table;
    EXPECT_EQ(response.body, R"({"error":"unreadable row )" + row + " in `" + c.table + R"(`"})");
  }
}

// At most a few exports at once: a further one is refused until one of them ends.
TEST_F(Evidence, AFurtherExportIsRefusedWhileTheMostAllowedAreRunning) {
  std::vector<http::Response> running;
  for (unsigned i = 0; i < service::kMaxConcurrentExports; ++i) {
    running.push_back(api::export_evidence(services()));
    ASSERT_EQ(running.back().status, 200);
  }
  http::Response refused = api::export_evidence(services());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(
      refused.body,
      R"({"error":"4 evidence exports are already running; try again when one has finished"})");
  std::string body;
  while (running.front().body_stream(body).value_or(false)) {
  }
  running.erase(running.begin());  // done and dropped: its place is free
  EXPECT_EQ(exported(services()).body, kEmptyExport);
}

// A memory database has no second connection: its document is read under the lock.
TEST(EvidenceInMemory, TheDocumentIsReadUnderTheLock) {
  service::Services services(
      runtime::SharedRuntime(runtime::Runtime::open_in_memory(
                                 govern::default_policy(), runtime::RuntimeConfig::default_config())
                                 .value()),
      {});
  EXPECT_EQ(exported(services).body, kEmptyExport);
}

}  // namespace
}  // namespace quor::api
