/*
 * Pins the environment rules with two tables of names and two worked environments. The tables run
 * one function over literal cases, while the last two tests feed whole entry lists through
 * ServerEnvironment, and through DroppedSecretNames followed by DroppedSecretsReport. Order
 * matters in the expected environment, since the vectors are compared element by element.
 */
#include "internal/mcp/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::mcp {
namespace {

TEST(EnvTest, AllowedNames) {
  struct Case {
    std::string_view name;
    bool allowed;
  };
  const Case kCases[] = {
      {"PATH", true},
      {"Path", true},
      {"HOME", true},
      {" lang ", true},
      {"XDG_RUNTIME_DIR", true},
      {"xdg_data_home", true},
      {"NO_COLOR", true},
      {"PROGRAMFILES(X86)", true},
      {"", false},
      {"  ", false},
      {"EDITOR", false},
      {"GITHUB_TOKEN", false},
      {"XDG", false},
      {"SSH_AUTH_SOCK", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllowedEnvName(c.name), c.allowed);
  }
}

// KEYBOARD, TOKENS and MONKEY contain a secret word without ending in one after an underscore, so
// they guard against a plain substring match. The lower-case names check the upper-casing.
TEST(EnvTest, SecretLookingNames) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  const Case kCases[] = {
      {"GITHUB_TOKEN", true}, {"openai_api_key", true},  {"X_APIKEY", true},
      {"DB_PASSWORD", true},  {"DB_PASSWD", true},       {"FTP_PASS", true},
      {"SIGNING_KEY", true},  {"AWS_CREDENTIALS", true}, {"PROXY_AUTH", true},
      {"APP_SECRET", true},   {"TOKEN", true},           {"password", true},
      {"API_KEY", true},      {"KEYBOARD", false},       {"TOKENS", false},
      {"EDITOR", false},      {"MONKEY", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecretEnvNameHint(c.name), c.secret);
  }
}

// Path=/bin passes the allowlist but gives way to the declared PATH, the entry starting with '='
// has an empty name, and EDITOR and NOEQUALS are not allowed. That leaves HOME and LANG in
// inherited order, then the declared pair in map order, MY_TOKEN before PATH.
TEST(EnvTest, ServerEnvironmentKeepsOrderAndDeclaredReplaceInheritedWithoutCase) {
  std::vector<std::string> inherited = {"HOME=/h",   "EDITOR=vi", "=C:=C:\\",
                                        "Path=/bin", "LANG=C",    "NOEQUALS"};
  std::map<std::string, std::string> declared = {{"PATH", "/opt/bin"}, {"MY_TOKEN", "t"}};
  EXPECT_EQ(ServerEnvironment(inherited, declared),
            (std::vector<std::string>{"HOME=/h", "LANG=C", "MY_TOKEN=t", "PATH=/opt/bin"}));
}

TEST(EnvTest, DroppedSecretsAreReportedByNameOnly) {
  std::vector<std::string> inherited;
  // Adds L down to A, 12 names in reverse, so A_TOKEN at the front proves the sort and 12 - 8 = 4
  // names fall into the tail.
  for (char c = 'L'; c >= 'A'; --c) inherited.push_back(std::string(1, c) + "_TOKEN=value");
  inherited.push_back("DECLARED_TOKEN=v");
  inherited.push_back("EDITOR=vi");
  std::map<std::string, std::string> declared = {{"DECLARED_TOKEN", "v"}};
  std::vector<std::string> names = DroppedSecretNames(inherited, declared);
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names.front(), "A_TOKEN");
  EXPECT_EQ(DroppedSecretsReport("srv", names),
            "srv: секретных переменных окружения не передано: 12 (A_TOKEN, B_TOKEN, C_TOKEN, "
            "D_TOKEN, E_TOKEN, F_TOKEN, G_TOKEN, H_TOKEN и ещё 4). Сервер их не наследует; если "
            "они ему нужны — объявите их в `env` этого сервера (в mcp.json или в манифесте "
            "модуля, смотря откуда сервер пришёл).");
  EXPECT_EQ(DroppedSecretsReport("srv", {}), "");
}

}  // namespace
}  // namespace quorel::mcp
