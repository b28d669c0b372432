#include "govern/tool_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_json.h"

namespace quor::govern {
namespace {

using canonical::Json;
using testing::parse_json;
using Paths = std::vector<std::string>;

TEST(ToolCallPaths, Table) {
  struct Case {
    std::string_view input;
    Paths expected;
  };
  const Case cases[] = {
      {R"({"path":" ","paths":["b","a","b"],"files":[{"path":"c"},"a"]})", {"a", "b", "c"}},
      {R"({"path":"p","file":"f","filename":"n","file_path":"fp"})", {"f", "fp", "n", "p"}},
      {R"({"file_path":" padded "})", {" padded "}},
      {R"({"path":"\u00a0\u3000"})", {}},
      {R"({"path":5,"paths":"a","files":{"path":"x"}})", {}},
      {R"({"files":[{"file":"x","files":["deeper"]},7,null]})", {"x"}},
      {R"({"arguments":{"file_path":"x"},"tool_input":{"path":"y"},"payload":{"paths":["z"]}})",
       {"x", "y", "z"}},
      {R"({"arguments":{"arguments":{"path":"deep"}}})", {}},
      {R"({"Path":"x"})", {}},
      {R"(["path","a"])", {}},
      {R"("a.txt")", {}},
      {R"({"path":"B","paths":["a","\u00e9","Z"]})", {"B", "Z", "a", "\u00e9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_call_paths(parse_json(c.input)), c.expected) << c.input;
    // Respelling reaches each of those paths, and only those.
    Json respelled = parse_json(c.input);
    respell_tool_call_paths(respelled, [](const std::string& path) -> std::optional<std::string> {
      if (path == "a") return std::nullopt;  // given no answer: stays
      return "real/" + path;
    });
    Paths expected;
    for (const std::string& path : c.expected)
      expected.push_back(path == "a" ? path : "real/" + path);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tool_call_paths(respelled), expected) << c.input;
  }
}

// Every text tool_call_paths reads is looked at, and it alone; the refusal names its member.
TEST(NulPathRefusal, NamesTheMemberOfThePathHoldingIt) {
  struct Case {
    std::string_view input;
    std::optional<std::string> refusal;
  };
  const auto refusal = [](std::string_view member) {
    return std::string(member) + " must not contain the NUL character (U+0000)";
  };
  const Case cases[] = {
      {R"({"file_path":"src/payments/x.py\u0000.md"})", refusal("file_path")},
      {R"({"path":"ok","paths":["a","b\u0000"]})", refusal("paths")},
      {R"({"files":["a\u0000"]})", refusal("files")},
      {R"({"files":[{"filename":"\u0000"}]})", refusal("filename")},
      {R"({"arguments":{"file":"a\u0000"}})", refusal("file")},
      {R"({"payload":{"path":"a\u0000"}})", refusal("path")},
      {R"({"path":"ok","content":"a\u0000b","old_string":"\u0000"})", std::nullopt},
      {R"({"arguments":{"arguments":{"path":"a\u0000"}}})", std::nullopt},
      {R"({"Path":"a\u0000","paths":"b\u0000"})", std::nullopt},
      {R"({"file_path":"src/payments/x.py\n.md"})", std::nullopt},  // other controls: decided
      {R"(["path","a\u0000"])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nul_path_refusal(parse_json(c.input)), c.refusal) << c.input;
}

TEST(GatherText, OrderAndSkippedMembers) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"b":"two","a":"one","c":["x",1,true,null,{"d":"y"}]})", "one\ntwo\nx\ny\n"},
      {R"({"path":"p","data_surfaces":["hipaa"],"repo":"r","files":["f"],"content":"c"})",
       "c\nf\n"},
      {R"({"x":{"path":"nested path","body":"kept"}})", "kept\n"},
      {R"("plain")", "plain\n"},
      {R"(42)", ""},
      // Six enclosing containers are read, seven are not.
      {R"([[[[[["six"]]]]]])", "six\n"},
      {R"([[[[[[["seven"]]]]]]])", ""},
      {R"({"a":{"b":[{"c":[["six"]]}]}})", "six\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text(parse_json(c.input)), c.text) << c.input;
}

TEST(GatherText, StopsPastTheSizeBound) {
  const std::string chunk(300'000, 'a');
  const Json input = Json::array({chunk, chunk, chunk});
  // The bound is tested before each value: the second string carries the text past it.
  EXPECT_EQ(json_text(input).size(), 2 * (chunk.size() + 1));
  std::string text(499'999, 'x');
  gather_text(Json("y"), 0, text);
  EXPECT_EQ(text.size(), 500'001u);
  gather_text(Json("z"), 0, text);
  EXPECT_EQ(text.size(), 500'001u);
}

TEST(FirstStringField, FirstNameHoldingAString) {
  const Json input = parse_json(R"({"repo":7,"repository":"a/b","owner_repo":"c/d"})");
  EXPECT_EQ(first_string_field(input, {"repo", "repository", "owner_repo"}), "a/b");
  EXPECT_EQ(first_string_field(input, {"owner_repo", "repository"}), "c/d");
  EXPECT_EQ(first_string_field(input, {"repo"}), std::nullopt);
  EXPECT_EQ(first_string_field(parse_json(R"(["repo"])"), {"repo"}), std::nullopt);
  EXPECT_EQ(first_string_field(parse_json(R"({"repo":""})"), {"repo"}), "");
}

}  // namespace
}  // namespace quor::govern
