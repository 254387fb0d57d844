#pragma once
// Screening of shell commands for the permission policy: which commands of the
// model may run in "auto" mode without asking the user. Pure functions over
// fixed tables; thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::permissions {

// The commands a shell tool call's raw JSON arguments may run: the "command"
// and the "script" values that are not blank (keys matched like the tools
// decode them), or else the whole argument text (also when it is not a JSON
// object). Screening all of them keeps the answer right whichever one the tool
// runs.
std::vector<std::string> ShellCommandsOf(std::string_view args);

// Whether the command must be approved by the user. An empty command needs no
// approval; a command with shell operators, redirections, substitutions, risky
// words, a mention of the engine's own files, or an expansion that can run a
// program or that this screen does not know (ExpansionNeedsApproval: `${x@P}`,
// `${!x}`, `${s:x}`, `$'\x24\x28id\x29'`, `{$,}{x}`, `$"…"`, …) does;
// otherwise only a first word from the read-only list runs unasked, and only
// without the options and arguments that make it write, delete or run other
// programs (for example `find -delete`, `sort -o`, `uniq in out`, `rg --pre`,
// `less -k`). git runs unasked only in the read-only forms listed for its
// sub-commands (status, log, show, diff, branch and tag listings, remote
// listings, ls-files, ls-remote, rev-parse, stash list/show, blame,
// shortlog), every option listed: anything else, `git branch -D`,
// `git log --output=` or `git ls-remote --exec=` included, is asked. `test`
// runs unasked only with words that do not expand (`test -v` evaluates a
// subscript in the name it is given). `env`, `printenv` and `xargs` always
// need approval. The screen decides whether to ask; what runs unasked is kept
// read-only by the sandbox of the shell tools.
bool CommandNeedsApproval(std::string_view command);

// The value of a shell variable as the command will see it ("" when unset).
using VariableLookup = std::function<std::string(std::string_view name)>;

// The words of a command after its first that may name files or folders, as
// the shell passes them (quotes removed, letter case kept): every operand,
// and the value of an option given as "--name=value" or "-x/value". A word
// the shell expands is expanded as far as that can be known here: its brace
// expansions (`{/root,/usr}`, `{1..3}`) each count, and with `variables` the
// plain `$NAME` and `${NAME}` in it are replaced by their values (globs stay
// as written). What runs unasked sees only part of the file system (the
// sandbox's read-only level); a command naming a place outside it is asked
// instead.
std::vector<std::string> CommandOperands(std::string_view command,
                                         const VariableLookup& variables = nullptr);

}  // namespace quorel::permissions
