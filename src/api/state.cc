#include "api/state.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/answers.h"
#include "util/ascii.h"
#include "util/key_text.h"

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

// The most rows a narrowed list may ask for: far above what a page shows, and within the
// 32-bit count the view keeps.
constexpr uint32_t kMaxLimit = 1'000'000;

// A limit in plain decimal digits, at most kMaxLimit; none for any other text.
std::optional<uint32_t> parse_limit(std::string_view text) {
  if (text.size() > 7) return std::nullopt;
  const std::optional<uint64_t> value = util::parse_decimal(text, kMaxLimit);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

http::Response get_state(control_plane::StateViews& views, std::string_view query) {
  static constexpr std::array<http::QueryField, 4> kFields{
      {{"range"}, {"project"}, {"limit"}, {"attempt"}}};
  auto values = http::read_query_record(query, kFields);
  if (!values) return std::move(values.error());
  const std::string range = (*values)[0].value_or("24h");
  std::optional<uint32_t> limit;
  if (const std::optional<std::string>& text = (*values)[2]) {
    limit = parse_limit(*text);
    if (!limit) {
      return error_answer(service::ServiceError::invalid("limit must be a whole number from 0 to " +
                                                         std::to_string(kMaxLimit)));
    }
  }
  // An attempt id as stored: any text but an empty one, and none holding U+0000, which no
  // store keeps.
  const std::optional<std::string>& attempt = (*values)[3];
  if (attempt && attempt->empty()) {
    return error_answer(service::ServiceError::invalid("attempt must not be empty"));
  }
  if (attempt && util::holds_nul(*attempt)) {
    return error_answer(service::ServiceError::invalid(util::nul_refusal("attempt")));
  }
  return view_answer(views.answer(range, (*values)[1], limit, attempt));
}

http::Response list_projects(control_plane::StateViews& views) {
  return view_answer(views.answer("all", std::nullopt));
}

}  // namespace quor::api
