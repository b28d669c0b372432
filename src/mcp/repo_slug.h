#pragma once

#include <string>
#include <string_view>

namespace quor::mcp {

// A repository argument in "owner/name" form: trimmed, then the prefixes "https://{host}/",
// "http://{host}/" and "git@{host}:" removed (each as often as it repeats, in that order), the
// suffix ".git" removed as often as it repeats, and every trailing "/" removed. Byte for byte,
// letter case counts; the shape is not checked, and the result may be empty.
std::string parse_repo_slug(std::string_view text, std::string_view web_host);

// A slug that may name a folder and a URL path: exactly "owner/name", each part of
// [A-Za-z0-9._-]+ and neither "." nor "..".
bool is_attachable_slug(std::string_view slug);

}  // namespace quor::mcp
