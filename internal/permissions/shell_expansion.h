#pragma once
// The expansions of a bash command line that can start a program although the
// command reads like a plain one (`echo ${a@P}`, `echo ${!x}`, `echo ${s:x}`,
// `$'\x24\x28id\x29'`), for the command screen. Pure; thread-safe.

#include <string_view>

namespace quorel::permissions {

// Whether the expansions of `command` (its text as bash reads it, letter case
// kept) need the user's approval. An allow-list of what bash only substitutes:
// `$name`, `$1`, the special parameters, and `${…}` holding a name (or a
// position, or a special parameter) alone, its length (`${#name}`), a default,
// alternative or error word (`${x:-w}`, `${x+w}`, `${x:?w}`), a pattern removal
// or substitution (`${x%w}`, `${x//a/b}`), a case change (`${x^^}`), or a
// substring whose offset and length are literal numbers (`${x:1:2}`), the words
// screened the same way. A `$'…'` string passes only when its decoded text
// (\n, \t, \xHH, \NNN, \uHHHH and \UHHHHHHHH escapes decoded as bash decodes
// them) holds nothing but letters, digits, spaces, tabs, line feeds,
// `._-+=/:,@%^` and bytes beyond ASCII (not \u or \U code points beyond it,
// which bash leaves as the escape's text in a locale without them).
//
// Everything else needs approval: every transformation (`${x@P}` runs the
// command substitutions in x), indirection and name listings (`${!x}`
// evaluates a subscript held in x), an assignment (`${x:=w}`), a substring
// with a computed offset (arithmetic, which evaluates subscripts held in
// variables), an unquoted `$` that starts nothing in a word with an unquoted
// `{` (brace expansion, which comes first, joins `{$,}{a@P}` into `${a@P}`),
// `$"…"` (a translation may hold expansions), command substitution,
// arithmetic expansion, and text that bash would read otherwise than this
// screen (unclosed quotes, braces in a ${…} word, nesting past 16 levels).
// Linear in the length of the command.
bool ExpansionNeedsApproval(std::string_view command);

}  // namespace quorel::permissions
