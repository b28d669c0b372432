// The project-route fake as a process for the SDK peer tests: prints its base URL on one line,
// serves until its standard input ends, then prints every request it received as one JSON
// line each ({"method", "path", "body", "authorization", "content_type"}). With a port as its
// argument it passes every request but GET /api/projects on to the gateway on that port.
#include <iostream>
#include <string>

#include "canonical/json_writer.h"
#include "mcp/fake_gateway.h"

int main(int argc, char** argv) {
  using quor::mcp::testing::FakeGateway;
  using quor::mcp::testing::Json;
  FakeGateway::Options options;
  if (argc > 1) options.upstream = static_cast<uint16_t>(std::stoi(argv[1]));
  FakeGateway gateway(options);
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
