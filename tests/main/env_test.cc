/*
 * Tests how the gateway reads single environment variables: raw and trimmed forms, flags, secrets
 * with a file companion, the GitHub token, the public address, percent-encoding and the listen
 * address. Each case sets or unsets real process variables through a ScopedEnv before calling the
 * reader, so nothing from the surrounding environment leaks in. Across the readers, a value that
 * is not UTF-8 counts as unset, while a set but empty value is kept by the raw readers and dropped
 * by the trimming ones.
 */
#include "main/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "main/env_testing.h"

namespace quor::gateway {
namespace {

using testing::ScopedEnv;

// The only variable the first test touches; each case sets or unsets it explicitly before reading.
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
    // A fresh ScopedEnv for each case, plus an explicit set or unset, so no case reads what an
    // earlier case or the process started with.
    ScopedEnv env;
    if (c.value) {
      env.set(kVar, *c.value);
    } else {
      env.unset(kVar);
    }
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(env_unchanged(kVar), c.unchanged) << label;
    EXPECT_EQ(env_nonblank(kVar), c.nonblank) << label;
    // env_is_set follows the trimmed form, not the raw one: "" and " \t\n" are present in the
    // environment yet count as not set.
    EXPECT_EQ(env_is_set(kVar), c.nonblank.has_value()) << label;
  }
}

// Only an exact "1" or "true" with ASCII letters in any case passes. There is no trimming, so " 1"
// and "true " fail, and no other spelling of yes is accepted.
TEST(EnvTest, IsTruthyAcceptsOnlyOneAndTrueInAnyCase) {
  for (const char* yes : {"1", "true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(is_truthy(yes)) << yes;
  for (const char* no : {"", "0", "01", " 1", "1 ", "true ", " true", "yes", "on", "t", "truee",
                         "false", "\xef\xbd\x94rue"}) {
    EXPECT_FALSE(is_truthy(no)) << no;
  }
}

// Each test gets a folder named by this process's id, and both variables are unset at the start,
// so every test begins with neither the secret nor its file set.
class ReadSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quor-env-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    env_.unset("QUOR_TEST_SECRET");
    env_.unset("QUOR_TEST_SECRET_FILE");
  }
  // Removes the folder along with every file that write_file put in it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& contents) {
    const std::filesystem::path path = dir_ / name;
    // Binary mode writes the contents byte for byte, so the bytes that are not UTF-8 reach
    // read_secret unchanged.
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  std::filesystem::path dir_;
  ScopedEnv env_;
};

// The lookup order is the variable, then the file named by NAME_FILE, then nothing. Both sources
// are trimmed: "  from-var \n" gives "from-var" and a file holding "from-file\n" gives
// "from-file".
TEST_F(ReadSecretTest, VariableFirstThenFileThenNothing) {
  EXPECT_EQ(read_secret("QUOR_TEST_SECRET"), std::nullopt);

  const std::string file = write_file("secret", "from-file\n");
  env_.set("QUOR_TEST_SECRET_FILE", file);
  EXPECT_EQ(read_secret("QUOR_TEST_SECRET"), "from-file");

  env_.set("QUOR_TEST_SECRET", "  from-var \n");
  EXPECT_EQ(read_secret("QUOR_TEST_SECRET"), "from-var");

  // A blank variable falls through to its file companion.
  env_.set("QUOR_TEST_SECRET", "   ");
  EXPECT_EQ(read_secret("QUOR_TEST_SECRET"), "from-file");

  // The companion's path is trimmed before use.
  env_.set("QUOR_TEST_SECRET_FILE", " " + file + "\n");
  EXPECT_EQ(read_secret("QUOR_TEST_SECRET"), "from-file");
}

TEST_F(ReadSecretTest, UnusableFilesGiveNothing) {
  // Each of these files must give nothing: empty, blank after trimming, not UTF-8, missing, or a
  // folder.
  const std::string kFiles[] = {
      write_file("empty", ""),
      write_file("blank", " \n\t\n"),
      write_file("latin1", "caf\xe9\n"),
      (dir_ / "missing").string(),
      dir_.string(),  // a folder
  };
  // The variable is set but empty, so it counts as blank and every case falls through to the file.
  env_.set("QUOR_TEST_SECRET", "");
  for (const std::string& path : kFiles) {
    env_.set("QUOR_TEST_SECRET_FILE", path);
    EXPECT_EQ(read_secret("QUOR_TEST_SECRET"), std::nullopt) << path;
  }
  // A companion path that trims to nothing names no file at all.
  env_.set("QUOR_TEST_SECRET_FILE", "  ");
  EXPECT_EQ(read_secret("QUOR_TEST_SECRET"), std::nullopt);
}

TEST(EnvTest, GithubTokenTakesTheFirstVariableThatIsSet) {
  struct Case {
    std::optional<std::string> quor_token;
    std::optional<std::string> github_token;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, " gh \n", "gh"},
      {" quor ", "gh", "quor"},
      // Set but blank: consulted, and gives nothing; GITHUB_TOKEN is not read.
      {"  ", "gh", std::nullopt},
      {"", "gh", std::nullopt},
      // Not UTF-8 counts as unset.
      {"\xff", "gh", "gh"},
  };
  for (const Case& c : kCases) {
    ScopedEnv env;
    // Each variable is set or unset on its own, which covers every combination in the table.
    c.quor_token ? env.set("QUOR_GITHUB_TOKEN", *c.quor_token) : env.unset("QUOR_GITHUB_TOKEN");
    c.github_token ? env.set("GITHUB_TOKEN", *c.github_token) : env.unset("GITHUB_TOKEN");
    EXPECT_EQ(github_token_from_env(), c.expected)
        << c.quor_token.value_or("<unset>") << " / " << c.github_token.value_or("<unset>");
  }
}

// The raw value is returned as set, with its spaces and trailing "/" and even when empty. Only an
// unset variable or one that is not UTF-8 gives the default.
TEST(EnvTest, PublicGatewayUrlIsUnchangedOrTheDefault) {
  ScopedEnv env;
  env.unset("QUOR_PUBLIC_GATEWAY");
  EXPECT_EQ(public_gateway_url(), "http://127.0.0.1:8788");
  env.set("QUOR_PUBLIC_GATEWAY", " https://gw.example/ ");
  EXPECT_EQ(public_gateway_url(), " https://gw.example/ ");
  env.set("QUOR_PUBLIC_GATEWAY", "");
  EXPECT_EQ(public_gateway_url(), "");
  env.set("QUOR_PUBLIC_GATEWAY", "https://gw\xff");
  EXPECT_EQ(public_gateway_url(), "http://127.0.0.1:8788");
}

// Every byte outside A-Z, a-z, 0-9 and "-._~" becomes %XX in upper-case hex. A multi-byte
// character is encoded byte by byte: "é" becomes "%C3%A9".
TEST(EnvTest, PercentEncodeKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"read:user", "read%3Auser"},
      {"a b/c", "a%20b%2Fc"},
      {"http://127.0.0.1:8788/api/connect/github/callback",
       "http%3A%2F%2F127.0.0.1%3A8788%2Fapi%2Fconnect%2Fgithub%2Fcallback"},
      {"\u00e9", "%C3%A9"},
      {"+%&=?#", "%2B%25%26%3D%3F%23"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, encoded] : kCases) EXPECT_EQ(percent_encode(text), encoded) << text;
}

TEST(EnvTest, ListenAddressDefaultsAndIsNotTrimmed) {
  ScopedEnv env;
  env.unset("PORT");
  env.unset("QUOR_BIND_HOST");
  EXPECT_EQ(listen_address_from_env().text(), "127.0.0.1:8788");
  env.set("PORT", "");
  EXPECT_EQ(listen_address_from_env().text(), "127.0.0.1:");
  env.set("PORT", " 9000");
  env.set("QUOR_BIND_HOST", "0.0.0.0");
  const ListenAddress address = listen_address_from_env();
  EXPECT_EQ(address.host, "0.0.0.0");
  EXPECT_EQ(address.port, " 9000");
  env.set("PORT", "80\xff");
  EXPECT_EQ(listen_address_from_env().port, "8788");
}

}  // namespace
}  // namespace quor::gateway
