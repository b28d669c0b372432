#include "api/state.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "api/answers.h"

namespace quor::api {
namespace {

// A view read from a damaged database is a failure, not an empty view: 500 with the text. An
// answer of more than a piece is streamed from its spool, a piece at a time.
http::Response view_answer(store::Result<std::shared_ptr<const control_plane::Spool>> spool) {
  if (!spool) return error_answer(service::ServiceError::internal(spool.error().message));
  http::Response response;
  response.headers.set("content-type", std::string(http::kJsonContentType));
  if ((*spool)->size() <= control_plane::Spool::kPieceBytes) {
    auto whole = control_plane::spool_text(*spool);
    if (!whole) return error_answer(service::ServiceError::internal(whole.error()));
    response.body = std::move(*whole);
    return response;
  }
  response.body_stream = [reader = std::make_shared<control_plane::SpoolReader>(std::move(*spool))](
                             std::string& out) { return reader->next(out); };
  return response;
}

}  // namespace

http::Response get_state(control_plane::StateViews& views, std::string_view query) {
  static constexpr std::array<http::QueryField, 2> kFields{{{"range"}, {"project"}}};
  auto values = http::read_query_record(query, kFields);
  if (!values) return std::move(values.error());
  const std::string range = (*values)[0].value_or("24h");
  return view_answer(views.answer(range, (*values)[1]));
}

http::Response list_projects(control_plane::StateViews& views) {
  return view_answer(views.answer("all", std::nullopt));
}

}  // namespace quor::api
