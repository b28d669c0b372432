/*
 * Classifies repository paths into action classes. normalize_path lower-cases and unifies
 * separators, path_file_name splits off the name, and classify_path tries its rule predicates in a
 * fixed order on both, returning the first that holds. Directory words match at either end of the
 * path too, through wrapped_contains_any, while other words are plain substrings, exact names or
 * endings. control_character_readings lists the other names a path with control characters may
 * stand for, and is_ignored_project_path tests raw, unnormalised components.
 */
#include "govern/path_classify.h"

#include <algorithm>
#include <initializer_list>

#include "govern/text_util.h"

namespace quor::govern {
namespace {

using records::ActionClass;
using Words = std::initializer_list<std::string_view>;

bool contains_any(std::string_view text, Words needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return contains(text, n); });
}
bool equals_any(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text == w; });
}
bool ends_with_any(std::string_view text, Words endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](std::string_view e) { return text.ends_with(e); });
}

// Whether the wrapped path W = "/" + P + "/" contains one of the directory words "/x/", so that
// a word also matches at the very start and end of P. W is not built: "/x/" occurs in W when it
// occurs in P, or P starts with "x/", or P ends with "/x", or P equals "x".
bool wrapped_contains_any(std::string_view normalized, Words directories) {
  for (std::string_view dir : directories) {
    // Strips the surrounding slashes: "/iam/" gives "iam".
    const std::string_view word = dir.substr(1, dir.size() - 2);  // "x"
    if (contains(normalized, dir)) return true;
    // Start of the path: in "iam/roles.yaml" the word is followed by "/" at index 3.
    if (normalized.size() >= word.size() + 1 && normalized.starts_with(word) &&
        normalized[word.size()] == '/') {
      return true;
    }
    // End of the path: in "config/iam" the byte before the word is "/"; the size check keeps that
    // index in range.
    if (normalized.size() >= word.size() + 1 && normalized.ends_with(word) &&
        normalized[normalized.size() - word.size() - 1] == '/') {
      return true;
    }
    // A path that is only the word, as "iam", matches as well.
    if (normalized == word) return true;
  }
  return false;
}

// A path that is absolute or climbs above its start ("../") lies in a repository whose root is
// not known: any folder on it may be the root, so a rule anchored at the root holds for it when
// it holds for the part below some folder.
bool has_unknown_root(std::string_view p) {
  return p.starts_with('/') || p == ".." || p.starts_with("../");
}

bool is_connector_config(std::string_view p, std::string_view f) {
  if (p == ".mcp.json" || p == ".cursor/hooks.json" ||
      (p.starts_with(".claude/") && (f == "settings.json" || f == "settings.local.json"))) {
    return true;
  }
  // With no known root the same names count below any folder: "/home/u/repo/.mcp.json" and
  // "../x/.claude/settings.json" match, "x.mcp.json" does not.
  return has_unknown_root(p) &&
         (p.ends_with("/.mcp.json") || p.ends_with("/.cursor/hooks.json") ||
          (contains(p, "/.claude/") && (f == "settings.json" || f == "settings.local.json")));
}

bool is_secret_path(std::string_view p, std::string_view f) {
  return f == ".env" || f.starts_with(".env.") || contains(f, "secret") ||
         contains(f, "credential") || f == "id_rsa" || f == "id_ed25519" ||
         ends_with_any(f, {".pem", ".p12", ".keystore"}) || contains(p, "/secrets/") ||
         contains(p, "/.ssh/");
}

bool is_iam_path(std::string_view p, std::string_view f) {
  // Words are searched in the whole path, so "oauth" in any folder or file name counts; the
  // file-name words catch names such as "permissions.yaml".
  return wrapped_contains_any(p, {"/iam/", "/rbac/", "/authz/", "/acl/"}) ||
         contains_any(p, {"casbin", "oauth", "oidc", "saml", "service-account", "service_account",
                          "role-binding", "clusterrole", "aws-iam", "gcp-iam", "azure-ad"}) ||
         f.starts_with("iam.") || contains_any(f, {"authz", "authoriz", "permission", "rbac"});
}

bool is_deploy_path(std::string_view p, std::string_view f) {
  return wrapped_contains_any(p, {"/deploy/", "/deployments/", "/helm/", "/k8s/", "/kubernetes/",
                                  "/terraform/", "/pulumi/", "/ansible/"}) ||
         contains_any(p, {"cloudbuild", "cloudrun"}) ||
         equals_any(f, {"dockerfile", "chart.yaml", "skaffold.yaml"}) ||
         f.starts_with("dockerfile.") || f.ends_with(".tf");
}

bool is_dependency_path(std::string_view f) {
  // Exact file names only; normalize_path has already lower-cased them, so "Cargo.toml" matches
  // "cargo.toml".
  return equals_any(
      f, {"go.mod", "go.sum", "gemfile", "gemfile.lock", "yarn.lock", "cargo.toml", "cargo.lock",
          "poetry.lock", "package.json", "package-lock.json", "pnpm-lock.yaml", "composer.json",
          "composer.lock", "pyproject.toml", "requirements.txt"});
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string p(path);
  // Every rule's words are written lower-case with "/", so this step must run before any rule.
  for (char& c : p) c = c == '\\' ? '/' : ascii_lower(c);
  size_t skip = 0;
  while (p.compare(skip, 2, "./") == 0) skip += 2;
  p.erase(0, skip);
  return p;
}

std::string_view path_file_name(std::string_view normalized) {
  const size_t slash = normalized.rfind('/');
  return slash == std::string_view::npos ? normalized : normalized.substr(slash + 1);
}

namespace {

// The bytes of the control character at `at` in UTF-8 text: 1 for U+0000 to U+001F and U+007F,
// 2 for U+0080 to U+009F (C2 80 to C2 9F); 0 when none begins there.
size_t control_character_at(std::string_view text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  // 0xC2 leads the two-byte forms of U+0080 to U+00BF; only second bytes 0x80 to 0x9F are C1
  // controls.
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

bool holds_control_character(std::string_view path) {
  for (size_t at = 0; at < path.size(); ++at) {
    if (control_character_at(path, at) != 0) return true;
  }
  return false;
}

std::vector<std::string> control_character_readings(std::string_view path) {
  std::vector<std::string> readings;
  std::string joined;
  size_t piece = 0;  // where the current piece began
  // Keeps each reading once, and drops blank ones and any reading equal to the whole path.
  const auto add = [&](std::string text) {
    if (!is_blank(text) && text != path &&
        std::find(readings.begin(), readings.end(), text) == readings.end()) {
      readings.push_back(std::move(text));
    }
  };
  for (size_t at = 0; at < path.size();) {
    const size_t control = control_character_at(path, at);
    if (control == 0) {
      // joined gathers every byte outside control characters, which is how a tool that drops them
      // reads the path.
      joined += path[at++];
      continue;
    }
    // The piece before each control character is one reading; the first such piece is also what a
    // tool that stops at the first control character sees.
    add(std::string(path.substr(piece, at - piece)));
    at += control;
    piece = at;
  }
  // A control character always moves piece past 0, even one at index 0, so piece is still 0 only
  // when none was found.
  if (piece == 0) return {};  // no control character
  add(std::string(path.substr(piece)));
  // For "a\nb" the readings are "a", "b" and "ab".
  add(std::move(joined));
  return readings;
}

bool is_test_path(std::string_view p, std::string_view f) {
  return contains_any(p, {"/test/", "/tests/", "/__tests__/", "/spec/"}) ||
         ends_with_any(f, {"_test.rs", "_test.go", "_test.py", ".test.ts", ".test.js", ".spec.ts",
                           ".spec.js"}) ||
         f.starts_with("test_");
}

bool is_docs_path(std::string_view p, std::string_view f) {
  return p.starts_with("docs/") || contains(p, "/docs/") ||
         ends_with_any(f, {".md", ".mdx", ".rst", ".adoc"});
}

bool is_generated_path(std::string_view p, std::string_view f) {
  return wrapped_contains_any(
             p, {"/vendor/", "/third_party/", "/third-party/", "/generated/", "/.generated/",
                 "/node_modules/", "/dist/", "/build/", "/coverage/"}) ||
         contains_any(f, {".gen.", ".generated.", "_generated."}) ||
         ends_with_any(f, {".pb.go", ".pb.ts", "_pb2.py", ".min.js", ".min.css"});
}

bool is_business_logic_path(std::string_view p, std::string_view f) {
  return wrapped_contains_any(
             p, {"/src/", "/app/", "/lib/", "/internal/", "/pkg/", "/services/", "/service/",
                 "/domain/", "/core/", "/server/", "/backend/", "/api/"}) ||
         ends_with_any(f, {".rs", ".go", ".py", ".ts", ".tsx", ".js", ".jsx", ".java", ".kt", ".rb",
                           ".cs", ".swift", ".php"});
}

ActionClass classify_path(std::string_view path) {
  const std::string normalized = normalize_path(path);
  const std::string_view p = normalized;
  const std::string_view f = path_file_name(p);

  // Rule order settles overlaps: "deploy/.github/workflows/x.yml" is a workflow change, not
  // deploy.
  if (contains(p, ".github/workflows")) return ActionClass::kModifyGithubActions;
  if (is_connector_config(p, f)) return ActionClass::kConnectorConfig;
  if (is_secret_path(p, f)) return ActionClass::kSecretChange;
  if (is_iam_path(p, f)) return ActionClass::kIamChange;
  if (is_deploy_path(p, f)) return ActionClass::kDeploy;
  if (is_dependency_path(f)) return ActionClass::kDependencyChange;
  // Tests come before docs, so "docs/tests/a.md" is test_write.
  if (is_test_path(p, f)) return ActionClass::kTestWrite;
  if (is_docs_path(p, f)) return ActionClass::kDocsWrite;
  if (is_generated_path(p, f)) return ActionClass::kBoilerplateWrite;
  if (is_business_logic_path(p, f)) return ActionClass::kBusinessLogic;
  // A path that no rule matches, such as "notes.txt", falls through to this class.
  return ActionClass::kApplyPatchToBranch;
}

bool is_ignored_project_path(std::string_view path) {
  static constexpr std::string_view kIgnored[] = {
      ".git",   "dist",    ".venv",       ".quor",        "target",
      "vendor", ".cursor", "__pycache__", "node_modules", ".quor-gateway"};
  size_t start = 0;
  // Using <= also visits the empty component after a trailing separator; empty components never
  // match.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    // The test is case-sensitive on the raw path: "src/node_modules/x.js" is ignored, "Vendor/x"
    // is not.
    if (!component.empty() &&
        std::find(std::begin(kIgnored), std::end(kIgnored), component) != std::end(kIgnored)) {
      return true;
    }
    // After the last component end equals the size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return false;
}

}  // namespace quor::govern
