#pragma once
// Chat commands such as "/help" or "/trace 50": a registry of commands by
// name and alias, each answering with Markdown without a model call. The
// registry is filled once and then only read; reads are thread-safe.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::commands {

struct Context {
  std::string session_id;         // the current session
  std::vector<std::string> args;  // the words after the command's name
  std::string raw;                // the whole command text
  std::any env;                   // what the command's owner hands its handlers
};

struct Result {
  std::string text;     // Markdown answer
  bool reload = false;  // the session changed: the front end reloads it
};

using Handler = std::function<base::Result<Result>(const Context&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string summary;  // one line for the command list
  std::string usage;    // usage line, e.g. "/trace [N]"
  Handler handler;
};

class Registry {
 public:
  // Files the command under its name and each alias; a later command filed
  // under the same key replaces the earlier one there.
  void Register(Command command);
  // Exact, case-sensitive match of a name or alias; null when none.
  const Command* Lookup(std::string_view name) const;
  // Every command once, sorted by name (byte order).
  std::vector<const Command*> List() const;

 private:
  std::map<std::string, std::shared_ptr<const Command>, std::less<>> cmds_;
};

// A chat text as a command call: "/name arg arg" split at white space; null
// when the text does not start with "/" followed by a name.
struct Call {
  std::string name;
  std::vector<std::string> args;
};
std::optional<Call> ParseCall(std::string_view text);

}  // namespace quorel::commands
