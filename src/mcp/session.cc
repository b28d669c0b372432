/*
 * Builds the results tools/call returns: one text item, and the same flagged with isError.
 */
#include "mcp/session.h"

namespace quor::mcp {

Json text_result(std::string text) {
  Json item = Json::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  return result;
}

Json tool_error_result(std::string text) {
  Json result = text_result(std::move(text));
  result["isError"] = true;
  return result;
}

}  // namespace quor::mcp
