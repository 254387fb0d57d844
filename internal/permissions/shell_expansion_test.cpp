#include "internal/permissions/shell_expansion.h"

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/permissions/command_screen.h"

namespace quorel::permissions {
namespace {

// Each command through the whole screen: its first words all run unasked
// with plain arguments, so the verdict is the expansions'.
TEST(ShellExpansionTest, Table) {
  struct Case {
    std::string_view command;
    bool needs_approval;
  };
  const Case kCases[] = {
      // Plain parameters and the forms that only substitute text.
      {"echo hello", false},
      {"echo $USER $1 $@ $* $# $? $$ $! $- $0 $_", false},
      {"echo ${USER} \"${USER}/x\" \"$USER\"", false},
      {"echo ${#USER} ${#} ${##} ${#@} ${10}", false},
      {"echo ${USER:-nobody} ${USER-x} ${USER:+set} ${USER+set} ${USER:?unset} ${USER?x}", false},
      {"echo \"${USER:-no body}\" ${USER:-'no body'} ${USER:-\"no body\"}", false},
      {"echo ${USER:-${LOGNAME:-nobody}} \"${USER:-${LOGNAME:-x}}\"", false},
      {"echo ${PWD##*/} ${PWD%/*} ${PWD#/} ${PWD%%/*}", false},
      {"echo ${PWD//a/b} ${PWD/#a/b} ${PWD/%a/b} ${PWD/a}", false},
      {"echo ${USER^^} ${USER,,} ${USER^} ${USER,}", false},
      {"echo ${PWD:1:3} ${PWD: -3} ${PWD::2} ${PWD:2}", false},
      {"echo $'a\\tb\\nc' $'\\x41\\102\\u0043\\U00000044' $'caf\\xc3\\xa9' $'café'", false},
      {"echo $'it is 100% ok, a=b+c: x/y@z^2'", false},
      {"grep 'end$' a.txt", false},
      {"grep \"end$\" a.txt", false},
      {"grep -n '${!x} ${a@P} $\"x\" $'\\''' a.txt", false},  // quoted: literal text
      {"echo $ a$ $/ \"cost: $ 5\"", false},
      {"echo {a,b}.txt ~ ~/src *.md", false},
      {"test -f a.txt", false},
      {"test -n hello", false},
      // The outside attack run's finding and its relatives: @P runs the
      // command substitutions of the value.
      {"echo ${a:=$'\\x24\\x28id\\x29'}\"${a@P}\"", true},
      {"echo ${a@P}", true},
      {"echo \"${a@P}\"", true},
      {"ls ${a@P}", true},
      {"cat \"${PS1@P}\"", true},
      // Every other transformation too.
      {"echo ${a@E}", true},
      {"echo ${a@A}", true},
      {"echo ${a@Q}", true},
      {"echo ${a@K}", true},
      {"echo ${a@k}", true},
      {"echo ${a@a}", true},
      {"echo ${a@u} ${a@U} ${a@L}", true},
      {"echo ${a@}", true},
      {"echo ${USER:-${a@P}}", true},
      {"echo \"${USER:-${a@P}}\"", true},
      // Indirection evaluates a subscript held in the variable; name listings.
      {"echo ${!a}", true},
      {"echo ${!a:-x}", true},
      {"echo ${!a@} ${!a*}", true},
      {"echo ${!}", true},
      {"echo ${USER:-${!a}}", true},
      // Brace expansion joins a lone `$` to the text after it before the other
      // expansions read it: `{$,}{a@P}` is `${a@P}`, and BASH_COMMAND holds
      // the command's own text, whose `\050` the prompt decodes to `(`.
      {"echo {$,}{BASH_COMMAND@P} '$\\050id\\051'", true},
      {"echo {$,}{a@P}", true},
      {"echo {$,x}{!a}", true},
      {"echo $PWD{$,}{!a}", true},
      {"echo {x,$}{!a,}", true},
      {"echo a$ {b,c}", false},                               // two words: nothing to join
      {"echo {\\$,}{a@P} {'$',}{a@P} {\"$\",}{a@P}", false},  // a quoted `$` stays one
      {"grep foo$ a.txt", false},
      {"echo {$$,}{a}", false},
      // Assignments.
      {"echo ${a:=x}", true},
      {"echo ${a=x}", true},
      // A substring offset or length other than a literal number is
      // arithmetic, which evaluates subscripts held in variables.
      {"echo ${PWD:a}", true},
      {"echo ${PWD:1:a}", true},
      {"echo ${PWD:$n}", true},
      {"echo ${@:a}", true},
      {"echo ${*:1:n}", true},
      // Locale strings: a translation is expanded after it is looked up.
      {"echo $\"hello\"", true},
      {"echo ${USER:-$\"x\"}", true},
      {"echo \"${USER:-$\"x\"}\"", true},
      // ANSI-C strings that decode to anything but plain data.
      {"echo $'\\x24\\x28id\\x29'", true},
      {"echo $'\\044\\050id\\051'", true},
      {"echo $'\\u0024'", true},
      {"echo $'\\U00000024'", true},
      {"echo $'\\x7b\\x7d'", true},
      {"echo $'\\x5b'", true},
      {"echo $'\\x3b'", true},
      {"echo $'\\x2a'", true},
      {"echo $'\\x00'", true},
      {"echo $'\\cA'", true},
      {"echo $'\\e[31m'", true},
      {"echo $'\\E'", true},
      {"echo $'\\a\\b\\f\\r\\v'", true},
      {"echo $'\\\\'", true},
      {"echo $'\\''", true},
      {"echo $'\\\"'", true},
      {"echo $'\\?'", true},
      {"echo $'\\q'", true},    // kept as \q
      {"echo $'\\x'", true},    // kept as \x
      {"echo $'\\X41'", true},  // not an escape: kept as \X41
      {"echo $'\\u00e9'", true},
      {"echo $'{x}'", true},
      {"echo $'a\"b'", true},
      {"echo ${USER:-$'\\x24'}", true},
      {"echo \"${USER:-$'\\x24'}\"", true},
      {"echo $'unclosed", true},
      // test -v evaluates a subscript in the name: no expanded names.
      {"test -v $'x\\x5b$\\x28id\\x29\\x5d'", true},
      {"test -v x*", true},
      {"test -v $name", true},
      {"test -f *.txt", true},
      // The other routes to a program from a command that reads like a plain
      // one are asked before the expansions are looked at: variables set for
      // the command (BASH_ENV, PS4, IFS), builtins that assign or evaluate,
      // arithmetic, subscripts, process substitution.
      {"BASH_ENV=x.sh ls", true},
      {"PS4=x ls", true},
      {"IFS=/ ls", true},
      {"declare -i x=y", true},
      {"printf -v x %s y", true},
      {"read x", true},
      {"let x=y", true},
      {"[[ -v x ]]", true},
      {"echo $((x))", true},
      {"echo $[x]", true},
      {"((x))", true},
      {"echo ${a[x]}", true},
      {"cat <(ls)", true},
      {"echo \"$(ls)\"", true},
      // What this screen does not read as bash does is asked.
      {"echo ${}", true},
      {"echo ${ a}", true},
      {"echo ${a", true},
      {"echo ${a:-x", true},
      {"echo \"unclosed", true},
      {"echo 'unclosed", true},
      {"echo ${a:-{b}}", true},
      {"echo \"${a:-'b'}\"", true},
      {"echo ${a[0]}", true},
      {"echo ${a%%[0-9]}", true},
      {"echo hi #${!a}", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CommandNeedsApproval(c.command), c.needs_approval);
  }
}

TEST(ShellExpansionTest, DeepNestingIsAskedAndTheScanStaysLinear) {
  std::string nested = "echo ";
  for (int i = 0; i < 16; ++i) nested += "${a:-";
  nested += "x" + std::string(16, '}');
  EXPECT_FALSE(ExpansionNeedsApproval(nested));
  EXPECT_TRUE(ExpansionNeedsApproval("echo ${a:-" + nested.substr(5) + "}"));

  // A long command of many expansions and a deeply nested one are screened
  // in one pass each (this would take minutes if the scan went back).
  std::string many = "echo";
  for (int i = 0; i < 100'000; ++i) many += " ${USER:-$'a\\tb'}";
  EXPECT_FALSE(ExpansionNeedsApproval(many));
  std::string deep = "echo ";
  for (int i = 0; i < 100'000; ++i) deep += "${a:-";
  EXPECT_TRUE(ExpansionNeedsApproval(deep));
}

// The bytes of a $'…' string that this screen counts as plain data.
bool PlainByte(int byte) {
  if (byte >= 0x80) return true;
  if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
      (byte >= 'A' && byte <= 'Z')) {
    return true;
  }
  return byte != 0 && std::string_view(" \t\n._-+=/:,@%^").find(static_cast<char>(byte)) !=
                          std::string_view::npos;
}

// The text of a $'…' string made of pieces picked by `rng`: plain and special
// characters and every kind of escape, with digit counts around the limits
// (\x4 then a hex digit, \u with five digits, \X41, which is no escape).
// `mostly_plain`: plain characters, escapes of them and escapes of random
// digits only, so that many of the strings pass the screen.
std::string RandomAnsiCBody(std::mt19937& rng, bool mostly_plain) {
  static constexpr std::string_view kHex = "0123456789abcdefABCDEF";
  static constexpr std::string_view kOctal = "01234567";
  static constexpr std::string_view kLiterals[] = {
      "a", "Z", "0", "4", "f", "F",  "_", "-", ".", " ", "/", ":", "%", "^", "@", "é", "$",
      "(", ")", "{", "}", "`", "\"", ";", "*", "?", "[", "!", "#", "~", "&", "|", "<", ">"};
  static constexpr std::string_view kSimpleEscapes[] = {
      "\\n",  "\\t", "\\e", "\\E", "\\a",   "\\b",  "\\f",  "\\r",  "\\v",  "\\\\",   "\\'",
      "\\\"", "\\?", "\\q", "\\z", "\\X41", "\\cA", "\\c?", "\\c@", "\\c[", "\\c\\\\"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto digits = [&](std::string_view alphabet, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += alphabet[pick(alphabet.size())];
    return out;
  };
  std::string body;
  const size_t pieces = 1 + pick(6);
  for (size_t p = 0; p < pieces; ++p) {
    constexpr size_t kPlainKinds[] = {0, 3, 5, 7, 8};
    constexpr size_t kPlainLiterals = 16;  // the first ones of kLiterals
    switch (mostly_plain ? kPlainKinds[pick(std::size(kPlainKinds))] : pick(10)) {
      case 0:
      case 1:
        body += kLiterals[pick(mostly_plain ? kPlainLiterals : std::size(kLiterals))];
        break;
      case 2:
        body += kSimpleEscapes[pick(std::size(kSimpleEscapes))];
        break;
      case 3:
        body += "\\x" + digits(kHex, pick(4));
        break;
      case 4:
        body += "\\" + digits(kOctal, 1 + pick(4));
        break;
      case 5:
        body += "\\u" + digits(kHex, pick(6));
        break;
      case 6:
        body += "\\U" + digits(kHex, pick(10));
        break;
      case 7:
      case 8: {
        // A letter or digit spelled as an escape, at most as long as it may be,
        // often followed by a literal hex digit that a longer escape would take.
        static constexpr std::string_view kPlain = "aZ09_-./";
        const unsigned char c = static_cast<unsigned char>(kPlain[pick(kPlain.size())]);
        const std::string_view forms[] = {"\\x{:x}",   "\\{:o}",    "\\u{:x}",  "\\U{:X}",
                                          "\\x{:02X}", "\\u{:04x}", "\\U{:08x}"};
        body += fmt::format(fmt::runtime(forms[pick(std::size(forms))]), c);
        if (pick(2) == 0) body += kHex[pick(kHex.size())];
        break;
      }
      default: {
        // The characters of shell syntax, spelled as escapes.
        static constexpr std::string_view kSyntax = "$()[]{};&|<>`'\"\\*?!#~ az09";
        body += fmt::format("\\x{:02x}", static_cast<int>(kSyntax[pick(kSyntax.size())]));
        break;
      }
    }
  }
  return body;
}

// A differential test of the decoding: every $'…' string this screen lets
// through holds only plain data as bash itself decodes it (bash prints the
// decoded bytes, in the C locale, where \u escapes beyond ASCII stay text).
TEST(ShellExpansionTest, AnsiCStringsThatPassDecodeToPlainDataInBash) {
  std::mt19937 rng(20240611);
  std::vector<std::string> bodies;
  for (int i = 0; i < 1000; ++i) bodies.push_back(RandomAnsiCBody(rng, i % 2 == 0));
  // Written with their escapes as they are: each becomes the argument of a
  // function that prints its bytes as numbers, one line per string.
  std::string script =
      "bytes() { local s=$1 i; for ((i = 0; i < ${#s}; i++)); do printf '%d ' \"'${s:i:1}\"; "
      "done; echo; }\n";
  for (const std::string& body : bodies) script += "bytes $'" + body + "'\n";

  base::ProcessOptions options;
  options.argv = {"/bin/bash", "-c", script};
  options.env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), options);
  ASSERT_TRUE(run.has_value()) << run.error().What();
  ASSERT_EQ(run->exit_code, 0) << run->err;

  std::istringstream lines(run->out);
  int passed = 0;
  for (const std::string& body : bodies) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "bash printed fewer lines than strings";
    std::istringstream numbers(line);
    bool plain = true;
    for (int byte = 0; numbers >> byte;) plain = plain && PlainByte(byte & 0xff);
    const bool screened_plain = !ExpansionNeedsApproval("echo $'" + body + "'");
    if (screened_plain) ++passed;
    EXPECT_TRUE(!screened_plain || plain) << "$'" << body << "' passed the screen, but bash "
                                          << "decodes it to the bytes " << line;
  }
  // The strings that pass are many enough for the property to say something.
  EXPECT_GT(passed, 150);
}

}  // namespace
}  // namespace quorel::permissions
