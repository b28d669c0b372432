/*
 * Answers the review URL with an empty 302 whose Location header comes from the review-links
 * service for the given attempt id.
 */
#include "api/review_links.h"

#include "service/review_links.h"

namespace quor::api {

http::Response review_page(service::Services& services, std::string_view attempt_id) {
  http::Response response = http::empty_response(302);
  response.headers.set("Location", service::review_page_location(services, attempt_id));
  return response;
}

}  // namespace quor::api
