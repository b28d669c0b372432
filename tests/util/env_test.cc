#include "util/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quor::util {
namespace {

constexpr char kVar[] = "QUOR_TEST_ENV_VALUE";

TEST(EnvTest, ReadingFormsOfOneVariable) {
  struct Case {
    std::optional<std::string> value;  // nothing: unset
    std::optional<std::string> unchanged;
    std::optional<std::string> nonblank;
  };
  const Case kCases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {" \t\n", " \t\n", std::nullopt},
      {" x y ", " x y ", "x y"},
      // U+00A0, U+3000 and U+2029 are Unicode white space; U+200B (zero width space) is not.
      {"\u00a0v\u3000\u2029", "\u00a0v\u3000\u2029", "v"},
      {"\u200bv", "\u200bv", "\u200bv"},
      {"\u00a0\u2003", "\u00a0\u2003", std::nullopt},
      // Not UTF-8: unset in every form.
      {"abc\xff", std::nullopt, std::nullopt},
      {"\xc3\x28", std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    std::map<std::string, std::string, std::less<>> values;
    if (c.value) values[kVar] = *c.value;
    const Env env = Env::of(values);
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(env.unchanged(kVar), c.unchanged) << label;
    EXPECT_EQ(env.nonblank(kVar), c.nonblank) << label;
    EXPECT_EQ(env.is_set(kVar), c.nonblank.has_value()) << label;
  }
}

TEST(EnvTest, IsTruthyAcceptsOnlyOneAndTrueInAnyCase) {
  for (const char* yes : {"1", "true", "TRUE", "True", "tRuE"}) {
    EXPECT_TRUE(is_truthy(yes)) << yes;
    EXPECT_TRUE(Env::of({{"F", yes}}).flag("F")) << yes;
  }
  for (const char* no : {"", "0", "01", " 1", "1 ", "true ", " true", "yes", "on", "t", "truee",
                         "false", "\xef\xbd\x94rue"}) {
    EXPECT_FALSE(is_truthy(no)) << no;
    EXPECT_FALSE(Env::of({{"F", no}}).flag("F")) << no;
  }
  EXPECT_FALSE(Env::of({}).flag("F"));
}

TEST(EnvTest, HostedProfilesAreExactNamesInAnyAsciiCase) {
  const std::pair<const char*, bool> kProfiles[] = {
      {"production", true}, {"Production", true},   {"SELF-HOSTED", true}, {"self_hosted", true},
      {"prod", false},      {" production", false}, {"local", false},      {"", false},
  };
  for (const auto& [profile, hosted] : kProfiles) {
    EXPECT_EQ(Env::of({{"QUOR_GATEWAY_PROFILE", profile}}).hosted_profile(), hosted) << profile;
  }
  EXPECT_FALSE(Env::of({}).hosted_profile());
}

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quor-env-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& contents) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(SecretTest, VariableFirstThenFileThenNothing) {
  EXPECT_EQ(Env::of({}).secret("S"), std::nullopt);
  const std::string file = write_file("secret", "from-file\n");
  EXPECT_EQ(Env::of({{"S_FILE", file}}).secret("S"), "from-file");
  EXPECT_EQ(Env::of({{"S_FILE", file}, {"S", "  from-var \n"}}).secret("S"), "from-var");
  // A blank variable falls through to its file companion.
  EXPECT_EQ(Env::of({{"S_FILE", file}, {"S", "   "}}).secret("S"), "from-file");
  // The companion's path is trimmed before use.
  EXPECT_EQ(Env::of({{"S_FILE", " " + file + "\n"}}).secret("S"), "from-file");
}

// An unusable file gives no secret; secret_file_problem says why, unless no file was read.
TEST_F(SecretTest, UnusableFilesGiveNothingAndSayWhy) {
  const std::string missing = (dir_ / "missing").string();
  const struct {
    std::string path;
    std::optional<std::string> problem;
  } kFiles[] = {
      {write_file("empty", ""), "names " + (dir_ / "empty").string() + ", which is empty"},
      {write_file("blank", " \n\t\n"), "names " + (dir_ / "blank").string() + ", which is empty"},
      {write_file("latin1", "caf\xe9\n"),
       "names " + (dir_ / "latin1").string() + ", which is not UTF-8 text"},
      {missing, "names " + missing + ", which cannot be read: No such file or directory"},
      {dir_.string(), "names " + dir_.string() + ", which cannot be read: Is a directory"},
      {"  ", std::nullopt},  // a blank companion names no file
  };
  for (const auto& file : kFiles) {
    const Env env = Env::of({{"S", ""}, {"S_FILE", file.path}});
    EXPECT_EQ(env.secret("S"), std::nullopt) << file.path;
    EXPECT_EQ(env.secret_file_problem("S"), file.problem) << file.path;
  }
  // The variable's own value, or a good file: nothing to report.
  EXPECT_EQ(Env::of({{"S", "v"}, {"S_FILE", missing}}).secret_file_problem("S"), std::nullopt);
  EXPECT_EQ(Env::of({{"S_FILE", write_file("good", "v\n")}}).secret_file_problem("S"),
            std::nullopt);
  EXPECT_EQ(Env::of({}).secret_file_problem("S"), std::nullopt);
}

TEST(EnvTest, TheProcessEnvironmentIsReadThroughTheSameForms) {
  ::setenv(kVar, " \u00a0value ", 1);
  const Env env = Env::process();
  EXPECT_EQ(env.unchanged(kVar), " \u00a0value ");
  EXPECT_EQ(env.nonblank(kVar), "value");
  ::setenv(kVar, "\xff", 1);
  EXPECT_EQ(env.unchanged(kVar), std::nullopt);
  ::unsetenv(kVar);
  EXPECT_EQ(env.unchanged(kVar), std::nullopt);
}

}  // namespace
}  // namespace quor::util
