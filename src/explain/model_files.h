#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "explain/http_stream.h"

// The model files in their cache folder: one folder per hub repository ("/" written "--"),
// each file downloaded once under "{file}.partial" and renamed when complete.
namespace quor::explain {

inline constexpr std::string_view kDefaultHub = "https://huggingface.co";

// The cache folder from the three settings as read from the environment (nothing: unset or
// not valid UTF-8): the cache setting unchanged when it is not blank, else HOME (even empty),
// else USERPROFILE, else ".", joined with ".quor-zolt/models".
std::string resolve_cache_dir(const std::optional<std::string>& explain_cache,
                              const std::optional<std::string>& home,
                              const std::optional<std::string>& userprofile);

// The hub base address without trailing "/": https://, or http:// on a loopback host.
// Anything else fails with a text that names QUOR_EXPLAIN_HUB.
std::expected<std::string, std::string> validate_hub(std::string_view hub);

struct ModelFileRequest {
  std::string cache_dir;
  std::string hub;   // validated base address
  std::string repo;  // owner/name
  std::string file;
  // When not empty, a download that does not begin with these bytes is refused (an error
  // page served in place of the file) and never renamed into place.
  std::string required_prefix;
  StreamPolicy policy;
};

// The local path of the file, downloading it first when it is not a regular file yet.
// Errors: "cache dir: ", "download failed: ", "create: ", "write: ", "rename: " followed by the
// cause; a repository or file name with an empty, "." or ".." segment is refused before any
// folder or request is made.
std::expected<std::string, std::string> fetch_model_file(const ModelFileRequest& request);

// "rename: " and the system's text for `error` (an errno value).
std::string rename_error(int error);

}  // namespace quor::explain
