/*
 * Turns a repository argument into "owner/name" and checks the result part by part with
 * util::is_safe_repo_part.
 */
#include "mcp/repo_slug.h"

#include "util/repo_name.h"
#include "util/unicode.h"

namespace quor::mcp {
namespace {

void remove_repeated_prefix(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

}  // namespace

std::string parse_repo_slug(std::string_view text, std::string_view web_host) {
  std::string_view slug = util::trim_unicode(text);
  const std::string host(web_host);
  remove_repeated_prefix(slug, "https://" + host + "/");
  remove_repeated_prefix(slug, "http://" + host + "/");
  remove_repeated_prefix(slug, "git@" + host + ":");
  while (slug.ends_with(".git")) slug.remove_suffix(4);
  while (slug.ends_with('/')) slug.remove_suffix(1);
  return std::string(slug);
}

bool is_attachable_slug(std::string_view slug) {
  const size_t slash = slug.find('/');
  if (slash == std::string_view::npos) return false;
  return util::is_safe_repo_part(slug.substr(0, slash)) &&
         util::is_safe_repo_part(slug.substr(slash + 1));
}

}  // namespace quor::mcp
