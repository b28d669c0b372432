#include "api/state.h"

#include <array>
#include <string>
#include <utility>

#include "api/answers.h"

namespace quor::api {
namespace {

// A view read from a damaged database is a failure, not an empty view: 500 with the text.
http::Response view_answer(store::Result<std::string> body) {
  if (!body) return error_answer(service::ServiceError::internal(body.error().message));
  http::Response response;
  response.headers.set("content-type", std::string(http::kJsonContentType));
  response.body = std::move(*body);
  return response;
}

}  // namespace

http::Response get_state(control_plane::StateViews& views, std::string_view query) {
  static constexpr std::array<http::QueryField, 2> kFields{{{"range"}, {"project"}}};
  auto values = http::read_query_record(query, kFields);
  if (!values) return std::move(values.error());
  const std::string range = (*values)[0].value_or("24h");
  return view_answer(views.render(range, (*values)[1]));
}

http::Response list_projects(control_plane::StateViews& views) {
  return view_answer(views.render("all", std::nullopt));
}

}  // namespace quor::api
