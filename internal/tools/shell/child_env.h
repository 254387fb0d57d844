#pragma once
// The environment of children started for the model (hook commands, shells):
// the process's own environment without the system's credentials, so that a
// command never sees the keys the system itself uses. Thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::tools {

// Names of the variables that carry the system's own credentials.
std::span<const std::string_view> SystemCredentialVariables();

// `env` ("K=V" entries) without the system's credentials.
std::vector<std::string> WithoutSystemCredentials(std::vector<std::string> env);

// The process's environment without the system's credentials.
std::vector<std::string> ChildEnvironment();

// The setting (an environment variable of the program) that lists, separated
// by commas or spaces, further variables the user lets the model's commands
// see (the system's credentials never).
inline constexpr std::string_view kCommandEnvSetting = "QUOREL_COMMAND_ENV";

// The names listed in that setting.
std::vector<std::string> PassedSecretNames();

// The variables the model's commands get from the program's environment,
// where it has them (besides those the setting lists). Anything else, however
// it is named, stays out: a list of names that mark a secret would never be
// complete (MYSQL_PWD, DATABASE_URL, SENTRY_DSN, https_proxy with a password…).
//  - CommandWordVariables(): short words the system sets, none a place for a
//    secret: USER, LOGNAME, LANG, LANGUAGE, TERM, TZ, and every LC_* (listed
//    as "LC_*");
//  - CommandPathVariables(): one folder or program each (HOME, SHELL,
//    JAVA_HOME, …), passed only when absolute (one leading '/');
//  - CommandPathListVariables(): lists of folders (PATH, GOPATH, …), of which
//    only the absolute elements pass, so that no URL (user:password@host)
//    passes as one.
std::span<const std::string_view> CommandWordVariables();
std::span<const std::string_view> CommandPathVariables();
std::span<const std::string_view> CommandPathListVariables();

// The environment of the commands the model starts: of ChildEnvironment()
// the variables above and those the setting lists, with less in its secure
// mode (LESSSECURE=1: no shell escapes, lesskey files or preprocessors), so a
// pager never runs a program the command did not name.
std::vector<std::string> ModelCommandEnvironment();

}  // namespace quorel::tools
