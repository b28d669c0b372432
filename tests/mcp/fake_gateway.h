#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canonical/json.h"
#include "http/http_server.h"

// A small stand-in for the gateway's project routes and write-attempt route, on a loopback
// port, answering in the documented shapes: GET /api/projects the state view (with one card
// per project), POST /api/projects the project record (idempotent by repo), POST
// /api/projects/:id/observe the observation answer, POST /v1/write-attempts a decision. Every
// request is recorded.
//
// With an upstream, a real gateway answers every request: the request is passed on (method,
// target, content type, authorization, body) and the answer relayed; the projects it answers
// to POST /api/projects are remembered for project_ids().
namespace quor::mcp::testing {

using canonical::Json;

struct RecordedRequest {
  std::string method;
  std::string path;  // raw, still percent-encoded
  std::string body;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
};

class FakeGateway {
 public:
  enum class AttemptAnswer { kDecision, kNotJson, kRedirect };

  struct Options {
    // When set, every request must carry exactly this Authorization value, else 401.
    std::optional<std::string> authorization;
    // The "id" of created projects: a random "project-" id when absent; a null value leaves
    // the key out.
    std::optional<Json> created_id;
    AttemptAnswer attempts = AttemptAnswer::kDecision;
    // The port of a real gateway on 127.0.0.1 to pass requests on to.
    std::optional<uint16_t> upstream;
    // When set, every request is answered with this status and a short text.
    std::optional<int> status;
    // GET /api/projects answers a view larger than the client's answer cap, as a gateway with a
    // long history does.
    bool oversized_listing = false;
  };

  explicit FakeGateway(Options options);
  FakeGateway() : FakeGateway(Options{}) {}
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  // Requests with this method whose raw path is `path`.
  size_t count(std::string_view method, std::string_view path) const;
  // The ids of the stored projects, in creation order.
  std::vector<std::string> project_ids() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace quor::mcp::testing
