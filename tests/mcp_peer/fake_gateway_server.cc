// The project-route fake as a process for the SDK peer tests: prints its base URL on one line,
// serves until its standard input ends, then prints every request it received as one JSON
// line each ({"method", "path", "body", "authorization", "content_type"}).
#include <iostream>
#include <string>

#include "canonical/json_writer.h"
#include "mcp/fake_gateway.h"

int main() {
  using quor::mcp::testing::FakeGateway;
  using quor::mcp::testing::Json;
  FakeGateway gateway;
  std::cout << gateway.base() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  for (const auto& request : gateway.requests()) {
    Json line = Json::object();
    line["method"] = request.method;
    line["path"] = request.path;
    line["body"] = request.body;
    line["authorization"] = request.authorization ? Json(*request.authorization) : Json();
    line["content_type"] = request.content_type ? Json(*request.content_type) : Json();
    std::cout << quor::canonical::to_compact_json(line) << "\n";
  }
  std::cout.flush();
  return 0;
}
