#include "mcp/fake_gateway.h"

#include <gtest/gtest.h>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "support/http_client.h"
#include "util/http_client.h"
#include "util/random.h"
#include "util/unicode.h"

namespace quor::mcp::testing {

// Held through a shared_ptr so the handler lambdas keep it alive without capturing this. mutex is
// mutable so the const accessors can lock it.
struct FakeGateway::State {
  Options options;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  // Projects in creation order. With an upstream, only the successful POST /api/projects answers
  // are kept, once per id.
  std::vector<Json> projects;  // project records
};

namespace {

using http::Request;
using http::Response;

// A new project is not observing and has no classification, agents or skill id; both name and repo
// are set to the repo string.
Json project_record(std::string id, const std::string& repo) {
  Json record = Json::object();
  record["agents"] = Json::array();
  record["class_counts"] = Json::object();
  record["classified_at"] = nullptr;
  record["classified_files"] = 0u;
  record["classified_truncated"] = false;
  record["classify_error"] = nullptr;
  record["created_at"] = "2026-01-01T00:00:00Z";
  record["data_surface_counts"] = Json::object();
  record["id"] = std::move(id);
  record["kind"] = "github";
  record["last_sync_at"] = nullptr;
  record["name"] = repo;
  record["observing"] = false;
  record["repo"] = repo;
  record["skill_id"] = "";
  record["system"] = "github";
  return record;
}

// Copies the nine listed keys from the record, using null for any that are missing, such as an id
// left out via created_id. The status, detail and counters are fixed values.
Json project_card(const Json& record) {
  Json card = Json::object();
  for (const char* key : {"id", "name", "kind", "repo", "agents", "system", "last_sync_at",
                          "observing", "classified_files"}) {
    card[key] = record.contains(key) ? record.at(key) : Json(nullptr);
  }
  card["status"] = "paused";
  card["detail"] = "Observe mode";
  card["writes"] = 0u;
  card["unsigned"] = 0u;
  return card;
}

// Gives nothing when the text does not parse or has content after the first JSON value.
std::optional<Json> parse_body(const std::string& text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  if (!value || !reader.finish()) return std::nullopt;
  return *value;
}

// The request passed on to the real gateway, and its answer; a POST /api/projects answer is
// remembered (once per id) for project_ids().
Response pass_on(uint16_t port, const Request& request, std::mutex& mutex,
                 std::vector<Json>& projects) {
  // Only Content-Type and Authorization are forwarded; every other request header is dropped.
  std::vector<std::string> headers;
  for (const char* name : {"Content-Type", "Authorization"}) {
    if (auto value = request.headers.get(name))
      headers.push_back(name + (": " + std::string(*value)));
  }
  // The raw path and query are rejoined into one target, adding "?" only when a query exists.
  const std::string target = request.path + (request.query.empty() ? "" : "?" + request.query);
  auto answer = test_support::fetch(port, request.method, target, headers, request.body);
  // A failed fetch becomes a 502 answer rather than an error thrown into the server.
  if (!answer) return http::text_response(502, "the upstream gateway did not answer");
  Response response;
  response.status = answer->status;
  // Only the status, Content-Type and body are relayed; any other upstream header is dropped.
  if (auto type = answer->header("Content-Type")) response.headers.set("Content-Type", *type);
  response.body = answer->body;
  // The lock is taken only to store the project, never across the upstream fetch. Only a 200
  // answer whose body carries an "id" is remembered.
  if (request.method == "POST" && request.path == "/api/projects" && answer->status == 200) {
    if (auto project = parse_body(answer->body); project && project->contains("id")) {
      std::lock_guard lock(mutex);
      bool known = false;
      // Ids are compared as JSON values, so the string "7" and the number 7 count as different
      // ids.
      for (const Json& stored : projects) known |= stored.at("id") == project->at("id");
      if (!known) projects.push_back(*project);
    }
  }
  return response;
}

}  // namespace

FakeGateway::FakeGateway(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // This copy is what each lambda captures, so the handlers share the same State as the
  // FakeGateway object.
  std::shared_ptr<State> state = state_;
  http::Router router;
  router.set_middleware([state](Request& request, const http::Handler& next) -> Response {
    RecordedRequest recorded{request.method, request.path, request.body, std::nullopt,
                             std::nullopt};
    if (auto v = request.headers.get("Authorization")) recorded.authorization = std::string(*v);
    if (auto v = request.headers.get("Content-Type")) recorded.content_type = std::string(*v);
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(recorded);
    }
    // When authorization is required, a missing header (nullopt) also compares unequal and gets
    // 401. The request has already been recorded either way.
    if (state->options.authorization && recorded.authorization != state->options.authorization) {
      return http::text_response(401, "Authentication required");
    }
    // A fixed status takes precedence over an upstream: no request is passed on while it is set.
    if (state->options.status) {
      return http::text_response(*state->options.status, "the fake answers so");
    }
    if (state->options.upstream) {
      return pass_on(*state->options.upstream, request, state->mutex, state->projects);
    }
    return next(request);
  });

  router.get("/api/projects", [state](Request&) {
    std::lock_guard lock(state->mutex);
    Json cards = Json::array();
    for (const Json& project : state->projects) cards.push_back(project_card(project));
    Json view = Json::object();
    view["range"] = "all";
    view["decisions"] = Json::array();
    view["pending_reviews"] = Json::array();
    view["projects"] = std::move(cards);
    // Each decision has a 1024-byte reason, and one is added per 1024 bytes until the count passes
    // the cap. For a cap of 4096, bytes takes the values 0, 1024, 2048, 3072 and 4096, giving 5
    // decisions and 5120 bytes of reasons alone.
    if (state->options.oversized_listing) {
      // Decisions of a long history: the answer ends well past the cap.
      Json decision = Json::object();
      decision["reason"] = std::string(1024, 'r');
      for (size_t bytes = 0; bytes <= util::kHttpBodyCap; bytes += 1024) {
        view["decisions"].push_back(decision);
      }
    }
    return http::json_response(200, view);
  });
  router.post("/api/projects", [state](Request& request) {
    const auto body = parse_body(request.body);
    // Gives 400 unless the body is an object with a string "repo".
    if (!body || !body->is_object() || !body->contains("repo") || !body->at("repo").is_string()) {
      return http::error_response(400, "Pick a GitHub repository.");
    }
    // The repo is trimmed before it is compared and stored, so " a/b " and "a/b" are the same
    // project.
    const std::string repo(util::trim_unicode(body->at("repo").get<std::string>()));
    std::lock_guard lock(state->mutex);
    // Idempotent by repo: an existing project is returned unchanged and no new id is made.
    for (const Json& project : state->projects) {
      if (project.contains("repo") && project.at("repo") == repo) {
        return http::json_response(200, project);
      }
    }
    Json record = project_record("project-" + util::uuid_v4(), repo);
    if (const auto& id = state->options.created_id) {
      // A null created_id removes the key. project_ids then reports an empty string for that
      // project, and observe can never match it.
      if (id->is_null()) {
        record.erase("id");
      } else {
        record["id"] = *id;
      }
    }
    state->projects.push_back(record);
    return http::json_response(200, record);
  });
  // Matches the project by id, marks it observing, sets its skill id to "repo:" plus the repo and
  // a classification error, then answers with the updated project embedded. An id with no match,
  // or a missing parameter read as "", gets 400.
  router.post("/api/projects/:id/observe", [state](Request& request) {
    const std::string id(request.param("id").value_or(""));
    std::lock_guard lock(state->mutex);
    for (Json& project : state->projects) {
      if (project.contains("id") && project.at("id") == id) {
        project["observing"] = true;
        project["skill_id"] = "repo:" + project.at("repo").get<std::string>();
        project["classify_error"] =
            "GitHub App or token is required to classify the repository tree.";
        Json answer = Json::object();
        answer["class_counts"] = Json::object();
        answer["classified"] = false;
        answer["classify_error"] = project["classify_error"];
        answer["files"] = 0u;
        answer["observing"] = true;
        answer["project"] = project;
        answer["skill_id"] = project["skill_id"];
        answer["truncated"] = false;
        return http::json_response(200, answer);
      }
    }
    return http::error_response(400, "no project " + id);
  });
  router.post("/v1/write-attempts", [state](Request&) {
    switch (state->options.attempts) {
      case AttemptAnswer::kNotJson:
        return http::text_response(200, "all good");
      // The redirect target is a route that always answers 403, so a client that follows the
      // redirect sees that refusal.
      case AttemptAnswer::kRedirect: {
        Response moved = http::empty_response(307);
        moved.headers.set("Location", "/moved/v1/write-attempts");
        return moved;
      }
      // kDecision leaves the switch and falls through to the JSON decision below.
      case AttemptAnswer::kDecision:
        break;
    }
    Json answer = Json::object();
    answer["attempt_id"] = "attempt-1";
    answer["disposition"] = "observed";
    answer["origin"] = "mcp";
    return http::json_response(200, answer);
  });
  router.post("/moved/v1/write-attempts",
              [](Request&) { return http::error_response(403, "moved and refused"); });

  // Port "0" lets the system choose a free loopback port, which is read back as port_.
  auto server =
      http::HttpServer::bind("127.0.0.1", "0", std::move(router), http::HttpServerOptions{1, 1});
  // On a failed bind the test is marked failed, server_ stays null, the port stays 0 and no thread
  // starts; the destructor handles both cases.
  if (!server) {
    ADD_FAILURE() << server.error();
    return;
  }
  server_ = std::move(*server);
  port_ = server_->port();
  // The thread uses server_ through this, so the destructor stops the server before joining.
  thread_ = std::thread([this] { server_->run(); });
}

FakeGateway::~FakeGateway() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

size_t FakeGateway::count(std::string_view method, std::string_view path) const {
  size_t n = 0;
  // Counts over a copy of the log, so the mutex is not held while comparing; the path matches only
  // in its raw, percent-encoded form.
  for (const RecordedRequest& r : requests()) n += r.method == method && r.path == path;
  return n;
}

// A missing id becomes an empty string, a string id is returned as is, and any other id is
// returned as compact JSON, so the number 7 becomes "7".
std::vector<std::string> FakeGateway::project_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const Json& project : state_->projects) {
    if (!project.contains("id")) {
      ids.emplace_back();
    } else if (project.at("id").is_string()) {
      ids.push_back(project.at("id").get<std::string>());
    } else {
      ids.push_back(canonical::to_compact_json(project.at("id")));
    }
  }
  return ids;
}

}  // namespace quor::mcp::testing
