/*
 * Holds the MCP connector's fixed tool catalogue and turns it into the JSON for a tools listing.
 * Every tool gets the same input schema, built from one shared property table. So every property
 * is offered to all tools, even where its description names a single tool. tools_list_result walks
 * the tool table in order and wraps each tool through tool_descriptor. tool_descriptor calls
 * tool_input_schema afresh for each tool.
 */
#include "mcp/catalogue.h"

#include <array>

namespace quor::mcp {
namespace {

using canonical::Json;

// The declared size must match the initialisers. Fewer entries would leave trailing default-built
// tools in the listing; more would not compile. The order here is the order of the listing.
constexpr std::array<CatalogueTool, 16> kTools{{
    {"attach_repo",
     "Attach a GitHub repository so Quor can observe it and, later, protect it. Resolves an "
     "existing local clone, clones one if none exists, and starts observing - call this before "
     "any other tool for a repo you haven't used yet."},
    {"read_files", "Read repository files through Quor."},
    {"apply_patch_to_branch",
     "Propose a GitHub write. Observe records it; enforce holds it for an exact-payload "
     "signature."},
    {"open_pr", "Open a pull request. Quor executes only after a signed receipt."},
    {"merge_to_protected_branch", "Merge to a protected branch. Blocked or held by skill policy."},
    {"merge_to_branch",
     "Merge to a non-protected branch. Lower risk than merging to a protected branch, still "
     "governed."},
    {"submit_pr_review", "Approve, request changes on, or comment on a pull request review."},
    {"manage_issue_or_pr",
     "Close, reopen, label, comment on, or otherwise administer an issue or pull request."},
    {"manage_release", "Create, edit, or delete a GitHub release or tag."},
    {"fork_repo", "Fork a repository."},
    {"manage_workflow_run", "Cancel, rerun, or delete a GitHub Actions workflow run."},
    {"modify_branch_protection",
     "Change branch protection rules. Held for review; never auto-graduates."},
    {"trigger_workflow",
     "Dispatch a GitHub Actions workflow run. Held for review; never auto-graduates."},
    {"manage_webhook", "Create, update, or delete a repository webhook. Blocked by default."},
    {"delete_or_transfer_repo",
     "Delete or transfer repository ownership. Blocked by default - the highest-risk action "
     "Quor governs."},
    {"deploy", "Production deploy. Recorded in observe; blocked in enforce."},
}};

// One row of the shared schema. type is written verbatim as the JSON Schema type string.
struct SchemaProperty {
  std::string_view name;
  std::string_view type;
  std::string_view description;  // empty: none
};

// The same size rule as kTools applies. No property is marked required, so the schema leaves every
// argument optional for every tool.
constexpr std::array<SchemaProperty, 16> kProperties{{
    {"repo", "string",
     "owner/name or a GitHub URL. Always pass this explicitly - omitting it falls back to "
     "whatever repo this connector was last attached to, which may not be the one this "
     "conversation is about."},
    {"local_path", "string",
     "attach_repo only: an existing local clone to use instead of cloning a fresh one"},
    {"branch", "string", ""},
    {"path", "string", ""},
    {"content", "string", ""},
    {"diff", "string", ""},
    {"title", "string", ""},
    {"pr_number", "integer", "pull request number"},
    {"issue_number", "integer", "issue number"},
    {"event", "string", "submit_pr_review only: approve, request_changes, or comment"},
    {"body", "string", ""},
    {"tag_name", "string", "manage_release only: the release/tag name"},
    {"run_id", "integer", "manage_workflow_run only: the workflow run id"},
    {"workflow", "string", "trigger_workflow only: workflow file name or id, e.g. deploy.yml"},
    {"webhook_url", "string", "manage_webhook only: the payload URL"},
    {"new_owner", "string",
     "delete_or_transfer_repo only: the account to transfer ownership to; omit to delete"},
}};

}  // namespace

Json tool_input_schema() {
  Json properties = Json::object();
  for (const SchemaProperty& property : kProperties) {
    Json entry = Json::object();
    entry["type"] = std::string(property.type);
    // Empty descriptions are dropped rather than written as "", so branch gets only
    // {"type":"string"}.
    if (!property.description.empty()) entry["description"] = std::string(property.description);
    properties[std::string(property.name)] = std::move(entry);
  }
  Json schema = Json::object();
  schema["properties"] = std::move(properties);
  // The result is {"properties":{...},"type":"object"}, with one entry for each of the sixteen
  // rows of kProperties.
  schema["type"] = "object";
  return schema;
}

Json tool_descriptor(const CatalogueTool& tool) {
  Json descriptor = Json::object();
  descriptor["description"] = std::string(tool.description);
  // Each descriptor builds its own copy of the schema, so the sixteen tools carry sixteen
  // identical schemas.
  descriptor["inputSchema"] = tool_input_schema();
  descriptor["name"] = std::string(tool.name);
  return descriptor;
}

Json tools_list_result() {
  Json tools = Json::array();
  // Tools appear in kTools order, so attach_repo, whose description asks to be called first, leads
  // the list.
  for (const CatalogueTool& tool : kTools) tools.push_back(tool_descriptor(tool));
  Json result = Json::object();
  result["tools"] = std::move(tools);
  return result;
}

}  // namespace quor::mcp
