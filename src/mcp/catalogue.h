#pragma once

#include <string_view>

#include "canonical/json.h"

// The tools the connector offers an agent: sixteen GitHub tools named after the gateway's
// action classes, each with a description of how the gateway treats it, and one shared input
// schema. The list is advice, not a gate: tools/call forwards any name the gateway's
// classifier knows.
namespace quor::mcp {

struct CatalogueTool {
  std::string_view name;
  std::string_view description;
};

// {"properties": {...16 optional arguments...}, "type": "object"}, shared by every tool.
canonical::Json tool_input_schema();

// {"description", "inputSchema", "name"} of one tool.
canonical::Json tool_descriptor(const CatalogueTool& tool);

// The result of tools/list: {"tools": [the sixteen descriptors in catalogue order]}.
canonical::Json tools_list_result();

}  // namespace quor::mcp
