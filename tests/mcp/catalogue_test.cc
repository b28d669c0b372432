/*
 * Checks that the tools/list result holds exactly sixteen tools in a fixed order. Each tool must
 * serialize compactly to an object with the keys description, inputSchema and name, and every tool
 * shares the same input schema, kSchema. Tools are compared by position, so reordering the
 * catalogue fails the test even when every tool is present.
 */
#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canonical/json_writer.h"

namespace quor::mcp {
namespace {

// The shared input schema, byte for byte as tools/list writes it.
const std::string kSchema =
    R"({"properties":{"body":{"type":"string"},"branch":{"type":"string"},)"
    R"("content":{"type":"string"},"diff":{"type":"string"},)"
    R"("event":{"description":"submit_pr_review only: approve, request_changes, or comment","type":"string"},)"
    R"("issue_number":{"description":"issue number","type":"integer"},)"
    R"("local_path":{"description":"attach_repo only: an existing local clone to use instead of cloning a fresh one","type":"string"},)"
    R"("new_owner":{"description":"delete_or_transfer_repo only: the account to transfer ownership to; omit to delete","type":"string"},)"
    R"("path":{"type":"string"},)"
    R"("pr_number":{"description":"pull request number","type":"integer"},)"
    R"("repo":{"description":"owner/name or a GitHub URL. Always pass this explicitly - omitting it falls back to whatever repo this connector was last attached to, which may not be the one this conversation is about.","type":"string"},)"
    R"("run_id":{"description":"manage_workflow_run only: the workflow run id","type":"integer"},)"
    R"("tag_name":{"description":"manage_release only: the release/tag name","type":"string"},)"
    R"("title":{"type":"string"},)"
    R"("webhook_url":{"description":"manage_webhook only: the payload URL","type":"string"},)"
    R"("workflow":{"description":"trigger_workflow only: workflow file name or id, e.g. deploy.yml","type":"string"}},)"
    R"("type":"object"})";

// Each entry is compared as one whole compact-JSON string, so any change to a description, the
// schema or the key order shows up as a single mismatch for that tool.
TEST(Catalogue, ToolsInOrderWithTheirDescriptions) {
  // Pairs of tool name and description, in the order tools/list must give them. The description is
  // spliced raw between JSON quotes below, so it must hold no character the writer would escape,
  // such as a quote or a backslash.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"attach_repo",
       "Attach a GitHub repository so Quor can observe it and, later, protect it. Resolves an "
       "existing local clone, clones one if none exists, and starts observing - call this "
       "before any other tool for a repo you haven't used yet."},
      {"read_files", "Read repository files through Quor."},
      {"apply_patch_to_branch",
       "Propose a GitHub write. Observe records it; enforce holds it for an exact-payload "
       "signature."},
      {"open_pr", "Open a pull request. Quor executes only after a signed receipt."},
      {"merge_to_protected_branch",
       "Merge to a protected branch. Blocked or held by skill policy."},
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
  };
  const canonical::Json listed = tools_list_result();
  // The result object must have "tools" as its only key; any extra top-level field makes the size
  // differ from 1.
  ASSERT_EQ(listed.size(), 1u);
  const canonical::Json& tools = listed.at("tools");
  // Checking the count first keeps tools[i] in range in the loop and reports a missing or extra
  // tool as its own failure.
  ASSERT_EQ(tools.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Labels any failure inside the loop with the tool's name rather than only its index.
    SCOPED_TRACE(expected[i].first);
    // Keys in bytewise order: description, inputSchema, name.
    EXPECT_EQ(canonical::to_compact_json(tools[i]),
              R"({"description":")" + expected[i].second + R"(","inputSchema":)" + kSchema +
                  R"(,"name":")" + expected[i].first + R"("})");
  }
}

}  // namespace
}  // namespace quor::mcp
