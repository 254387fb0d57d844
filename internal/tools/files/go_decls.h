#pragma once
// Reads the top-level declarations of a Go source file for the repository
// map: the package clause, functions and methods with their parameter lists,
// and type specifications. Meant for source that parses (gofmt checks that
// first); anything it cannot follow makes it give up. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::tools {

// "package p", then per declaration in source order "func F(a, b int)",
// "func (*T) M(x …string)", "struct S", "interface I" or "type N". Parameter
// texts longer than 60 bytes are cut there and end with "…". nullopt when the
// source cannot be read as Go.
std::optional<std::vector<std::string>> GoDeclarationSignatures(std::string_view src);

}  // namespace quorel::tools
