/*
 * Tests the per-project gateway mode and the set of protected action classes, both kept in the
 * meta table, on SQLite and Postgres. set_mode writes a mode row, an operator row and a
 * mode_changed_at row, and either all three change or none does. Reads are strict. Only the exact
 * texts enforce and observe, or a JSON array of strings, are accepted. Any other stored text is a
 * kCorrupt error that is logged once, so a damaged row cannot quietly switch protection off. A
 * missing row reads as observe or as no classes, while a store failure on either read is an error.
 */
#include "runtime/modes.h"

#include <gtest/gtest.h>

#include "canonical/json_writer.h"
#include "records/timestamp.h"
#include "runtime/fault_testing.h"
#include "runtime/runtime_testing.h"
#include "store/offset_time.h"
#include "util/log.h"

namespace quor::runtime::testing {
namespace {

using records::GatewayMode;

using Names = std::set<std::string>;

// meta reads a raw meta row and turns a store error into a test failure plus nullopt. put_meta
// writes a raw row, so tests can plant texts that the setters would never write.
class Modes : public RuntimeOnBackend {
 protected:
  std::optional<std::string> meta(const std::string& key) {
    auto value = rt().store().get_meta(key);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : std::nullopt;
  }
  void put_meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(rt().store().set_meta(key, value).has_value());
  }
};

// The operator is trimmed of Unicode white space at both ends; here that is a space, U+3000 and a
// tab. The change time is stored with a +00:00 offset and falls between the clock readings taken
// before and after the call.
TEST_P(Modes, SetModeRecordsModeTrimmedOperatorAndTime) {
  const auto before = records::Timestamp::now();
  ASSERT_TRUE(rt().set_mode("project-1", GatewayMode::kEnforce, " \u3000alice\t").has_value());
  const auto after = records::Timestamp::now();

  EXPECT_EQ(meta("mode:project-1"), "enforce");
  EXPECT_EQ(rt().mode("project-1"), GatewayMode::kEnforce);
  EXPECT_EQ(rt().mode_operator("project-1"), "alice");

  const auto changed_at = meta("mode_changed_at:project-1");
  ASSERT_TRUE(changed_at.has_value());
  EXPECT_TRUE(changed_at->ends_with("+00:00")) << *changed_at;
  auto parsed = records::parse_rfc3339(*changed_at);
  ASSERT_TRUE(parsed.has_value()) << *changed_at;
  EXPECT_LE(before, *parsed);
  EXPECT_LE(*parsed, after);
  // The fewest fraction digits that hold the time: none at a whole second.
  EXPECT_EQ(*changed_at, store::format_rfc3339_offset(*parsed));
  EXPECT_EQ(store::format_rfc3339_offset({1'700'000'000, 0}), "2023-11-14T22:13:20+00:00");
  // 120'000'000 nanoseconds prints as .120 rather than .12.
  EXPECT_EQ(store::format_rfc3339_offset({1'700'000'000, 120'000'000}),
            "2023-11-14T22:13:20.120+00:00");

  // Other projects are untouched.
  EXPECT_EQ(rt().mode("project-2"), GatewayMode::kObserve);
  // A project with no rows is in observe mode with no operator, and neither read is an error.
  EXPECT_EQ(rt().mode_operator("project-2"), std::nullopt);
}

// A second set_mode overwrites all three rows, and its time is never earlier than the first.
// set_mode_by_system records the operator as the literal text system.
TEST_P(Modes, TheLastChangeWins) {
  ASSERT_TRUE(rt().set_mode("p", GatewayMode::kEnforce, "alice").has_value());
  const auto first = meta("mode_changed_at:p");
  ASSERT_TRUE(rt().set_mode("p", GatewayMode::kObserve, "bob").has_value());
  EXPECT_EQ(meta("mode:p"), "observe");
  EXPECT_EQ(rt().mode("p"), GatewayMode::kObserve);
  EXPECT_EQ(rt().mode_operator("p"), "bob");
  auto t1 = records::parse_rfc3339(first.value_or(""));
  auto t2 = records::parse_rfc3339(meta("mode_changed_at:p").value_or(""));
  ASSERT_TRUE(t1.has_value() && t2.has_value());
  EXPECT_LE(*t1, *t2);

  ASSERT_TRUE(rt().set_mode_by_system("p", GatewayMode::kEnforce).has_value());
  EXPECT_EQ(rt().mode("p"), GatewayMode::kEnforce);
  EXPECT_EQ(rt().mode_operator("p"), "system");
}

// Empty or white-space-only operators, including a no-break space and an em space, are refused
// with a fixed kStore message. None of the three rows changes, not even the time.
TEST_P(Modes, BlankOperatorIsRefusedAndChangesNothing) {
  ASSERT_TRUE(rt().set_mode("p", GatewayMode::kObserve, "alice").has_value());
  const auto changed_at = meta("mode_changed_at:p");
  for (const char* blank : {"", "   ", "\t\n", "\u00a0\u2003"}) {
    auto refused = rt().set_mode("p", GatewayMode::kEnforce, blank);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), RuntimeError::Kind::kStore);
    EXPECT_EQ(refused.error().to_string(), "operator_id is required to change mode");
  }
  EXPECT_EQ(meta("mode:p"), "observe");
  EXPECT_EQ(rt().mode_operator("p"), "alice");
  EXPECT_EQ(meta("mode_changed_at:p"), changed_at);
}

// Only "enforce" and "observe" are modes. Any other stored text is refused, never read as
// observe (which would turn Protect off without a word), and the row is named in the error and
// once on standard error; an absent row observes.
TEST_P(Modes, OnlyExactModeTextsRead) {
  // Log lines are captured so the test can check how many times a bad row is reported.
  std::vector<std::string> logged;
  util::set_log_sink([&](std::string_view line) { logged.emplace_back(line); });
  const struct {
    const char* stored;
    std::optional<GatewayMode> expected;  // nothing: the row is refused
  } kCases[] = {
      {"enforce", GatewayMode::kEnforce}, {"observe", GatewayMode::kObserve},
      {"Enforce", std::nullopt},          {"enforce ", std::nullopt},
      {"enforce\n", std::nullopt},        {" enforce", std::nullopt},
      {"protect", std::nullopt},          {"", std::nullopt},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    // A project of its own per case: each row is named once per process.
    const std::string project =
        "m" + std::to_string(row++) + "-" + std::to_string(static_cast<int>(GetParam()));
    // The backend number in the project name keeps the two backend runs of this process from
    // reusing a project that has already been reported in the log.
    put_meta("mode:" + project, c.stored);
    logged.clear();
    const std::string named =
        "unreadable row mode:" + project + " in `meta`: not a mode (enforce or observe)";
    // The row is read twice. Both reads must give the same error, yet the log must hold only one
    // line, so the report is not repeated on later reads.
    for (int read = 0; read < 2; ++read) {
      auto mode = rt().mode(project);
      if (c.expected) {
        ASSERT_TRUE(mode.has_value()) << mode.error().to_string();
        EXPECT_EQ(*mode, *c.expected);
      } else {
        ASSERT_FALSE(mode.has_value());
        EXPECT_EQ(mode.error().store_code(), util::ErrorCode::kCorrupt);
        EXPECT_EQ(mode.error().to_string(), named);
      }
    }
    // A readable row logs nothing. A refused row logs exactly one line, the error text with a
    // store: prefix.
    EXPECT_EQ(logged, c.expected ? std::vector<std::string>() : std::vector{"store: " + named});
  }
  // The default sink is restored so that later logging does not write into this test's vector
  // after it is destroyed.
  util::set_log_sink({});
  // No row: observe. The project key is used unchanged: neither trimmed nor case-folded.
  put_meta("mode:p", "enforce");
  EXPECT_EQ(rt().mode("p"), GatewayMode::kEnforce);
  EXPECT_EQ(rt().mode(" p"), GatewayMode::kObserve);
  EXPECT_EQ(rt().mode("P"), GatewayMode::kObserve);
}

// The trigger fails any meta write whose key starts with mode_changed_at:. set_mode then fails
// with the trigger's text, and the mode, operator and time rows all keep their earlier values.
TEST_P(Modes, ModeWritesAreAllOrNothing) {
  ASSERT_TRUE(rt().set_mode("p", GatewayMode::kObserve, "alice").has_value());
  const auto changed_at = meta("mode_changed_at:p");
  refuse_writes(db(), "meta", "k", "mode_changed_at:%");

  auto failed = rt().set_mode("p", GatewayMode::kEnforce, "mallory");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_NE(failed.error().text().find(kRefusedText), std::string::npos) << failed.error().text();
  // The mode and operator rows written before the refused one were rolled back.
  EXPECT_EQ(meta("mode:p"), "observe");
  EXPECT_EQ(rt().mode_operator("p"), "alice");
  EXPECT_EQ(meta("mode_changed_at:p"), changed_at);
}

// With meta dropped, mode() and protected_classes() both return errors, the latter with store code
// kIo. mode_operator() reads as absent instead, and both setters fail with kStore.
TEST_P(Modes, StoreFailureIsAnErrorForModeAndProtectionAndAbsenceForTheOperator) {
  ASSERT_TRUE(rt().set_mode("p", GatewayMode::kEnforce, "alice").has_value());
  ASSERT_TRUE(rt().set_protected_classes("p", {"deploy"}).has_value());
  db().raw_execute("DROP TABLE meta");

  auto mode = rt().mode("p");
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().kind(), RuntimeError::Kind::kStore);
  EXPECT_FALSE(mode.error().text().empty());
  EXPECT_EQ(rt().mode_operator("p"), std::nullopt);
  // Never "nothing protected": the decision path must not fail open.
  auto classes = rt().protected_classes("p");
  ASSERT_FALSE(classes.has_value());
  EXPECT_EQ(classes.error().store_code(), util::ErrorCode::kIo);

  auto set = rt().set_mode("p", GatewayMode::kObserve, "bob");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), RuntimeError::Kind::kStore);
  auto protect = rt().set_protected_classes("p", {"deploy"});
  ASSERT_FALSE(protect.has_value());
  EXPECT_EQ(protect.error().kind(), RuntimeError::Kind::kStore);
}

// normalize_class_list trims Unicode white space at both ends, drops names left empty, and keeps
// inner blanks and case. Because it returns a std::set, order is by bytes, so Deploy sorts before
// deploy, and duplicates collapse. Names are not checked against the known classes.
TEST(ModesNormalize, TrimsDropsBlanksSortsByBytesAndDeduplicates) {
  const struct {
    const char* name;
    std::vector<std::string> input;
    Names expected;
  } kCases[] = {
      {"trimmed and deduplicated, case kept",
       {" deploy", "deploy", "", "Deploy"},
       {"Deploy", "deploy"}},
      {"unicode white space", {"\u00a0secret_change\u2003", "\u3000"}, {"secret_change"}},
      {"not validated", {"no_such_class", "b", "a"}, {"a", "b", "no_such_class"}},
      {"inner blanks stay", {" open pr "}, {"open pr"}},
      {"only blanks", {" ", "\t", ""}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_class_list(c.input), c.expected);
  }
}

// The row holds the normalized set as a compact JSON array. An all-blank list is stored as [] and
// reads as empty, the same as a project that has no row.
TEST_P(Modes, ProtectedClassesAreStoredAsASortedCompactArray) {
  ASSERT_TRUE(rt().set_protected_classes("p", {" deploy", "deploy", "", "Deploy"}).has_value());
  EXPECT_EQ(meta("protected_action_classes:p"), R"(["Deploy","deploy"])");
  EXPECT_EQ(rt().protected_classes("p"), (Names{"Deploy", "deploy"}));

  ASSERT_TRUE(rt().set_protected_classes("p", {" "}).has_value());
  EXPECT_EQ(meta("protected_action_classes:p"), "[]");
  EXPECT_EQ(rt().protected_classes("p"), Names{});
  EXPECT_EQ(rt().protected_classes("other"), Names{});
}

// A stored text that is no list of names is refused, never read as no classes (which would
// unprotect them), and the row is named in the error and once on standard error.
TEST_P(Modes, ProtectedClassesReadOnlyAnArrayOfStrings) {
  // Log lines are captured to check that each refused row is reported once.
  std::vector<std::string> logged;
  util::set_log_sink([&](std::string_view line) { logged.emplace_back(line); });
  // Readable arrays are normalized on read as well, so padded, duplicate or empty names in a
  // hand-written row come back the way the setter would have stored them.
  const struct {
    const char* stored;
    std::optional<Names> expected;  // nothing: the row is refused
  } kCases[] = {
      {R"([" deploy "])", Names{"deploy"}}, {R"(["b","a","a",""])", Names{"a", "b"}},
      {R"( ["deploy"] )", Names{"deploy"}}, {"[]", Names{}},
      {R"({"deploy":true})", std::nullopt}, {"deploy", std::nullopt},
      {R"("deploy")", std::nullopt},        {R"(["deploy",1])", std::nullopt},
      {R"(["deploy"] x)", std::nullopt},    {"", std::nullopt},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    // A project of its own per row and backend: each row is named once per process.
    const std::string project =
        "p" + std::to_string(row++) + "-" + std::to_string(static_cast<int>(GetParam()));
    put_meta("protected_action_classes:" + project, c.stored);
    logged.clear();
    const std::string named = "unreadable row protected_action_classes:" + project +
                              " in `meta`: not a JSON list of class names";
    // Two reads of the same row must both fail in the same way while the row is logged only once.
    for (int read = 0; read < 2; ++read) {
      auto classes = rt().protected_classes(project);
      if (c.expected) {
        ASSERT_TRUE(classes.has_value()) << classes.error().to_string();
        EXPECT_EQ(*classes, *c.expected);
      } else {
        ASSERT_FALSE(classes.has_value());
        EXPECT_EQ(classes.error().store_code(), util::ErrorCode::kCorrupt);
        EXPECT_EQ(classes.error().to_string(), named);
      }
    }
    // A readable row logs nothing; a refused one logs exactly one line with the store: prefix.
    EXPECT_EQ(logged, c.expected ? std::vector<std::string>() : std::vector{"store: " + named});
  }
  // The default sink is restored before the captured vector goes out of scope.
  util::set_log_sink({});
}

// Runs every Modes test on both backends.
INSTANTIATE_TEST_SUITE_P(Backends, Modes,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

}  // namespace
}  // namespace quor::runtime::testing
