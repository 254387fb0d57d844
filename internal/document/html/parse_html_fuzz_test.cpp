// A bounded mutation loop over the editor-HTML reader (run under ASan and
// UBSan): editor HTML and hostile fragments, mutated from a fixed seed, must
// read without a crash, and their paragraphs must export to DOCX. Runs for a
// few seconds; QUOREL_FUZZ_SECONDS runs it longer by hand.
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/document/docx/docx_writer.h"
#include "internal/document/html/parse_html.h"
#include "internal/document/html/render_html.h"

namespace quorel::document {
namespace {

const std::vector<std::string>& Seeds() {
  static const std::vector<std::string> seeds = {
      "<h2 data-dx-b=\"3\">Title</h2><p data-dx-b=\"4\">a <strong>b</strong> <em>i</em> <u>u</u> "
      "<s>s</s> <sup>2</sup><sub>x</sub> <a href=\"https://e.org\">l</a> <span style=\"color: #aabbcc; "
      "font-family: &quot;PT Astra Serif&quot;; font-size: 10.5pt;\">st</span><span data-dx-raw=\"raw1\" "
      "class=\"dx-raw\"></span><br>line <img src=\"data:image/png;base64,iVBORw0KGgo=\" width=\"10\"></p>",
      "<ul><li><p>A</p><ul><li><p>B</p></li></ul></li></ul><ol><li><p>C</p></li></ol><hr>",
      "<table data-dx-b=\"9\"><colgroup><col><col></colgroup><tbody><tr><th colspan=\"2\"><p>h</p></th></tr>"
      "<tr><td rowspan=\"2\" data-dx-tc=\"0\"><p>x</p></td><td><p>y</p></td></tr><tr><td><p>z</p></td></tr>"
      "</tbody></table>",
      "<p>a&nbsp;b &hellip; &amp; &#8212; &#x41; &alpha;</p><div><p>n</p></div>",
      "<table><tr><td><table><tr><td rowspan='3' colspan='4'>in</td></tr></table></td></tr></table>",
      "<p style='text-align:center'>c</p><h6>six</h6><li>loose</li>text<!-- c --><![CDATA[x]]>",
  };
  return seeds;
}

constexpr std::string_view kPieces[] = {
    "<p>", "</p>", "<td rowspan='65534'>", "<td colspan='1000'>", "<tr>", "</tr>", "<table>",
    "</table>", "<ul><li>", "</li></ul>", "<br>", "<img src=\"data:image/gif;base64,R0lGOD\">",
    "&nbsp;", "&amp;", "&#0;", "&#x110000;", "&", "<", ">", "\"", "'", "<!--", "-->", "\xff",
    "\xe2\x80", "<span style='font-size:1e400px;color:#abc'>", "<!DOCTYPE x>", "<?x?>",
    "<span data-dx-raw='r'>", "</span>", "<h1>", "</h1>", "<a href='javascript:x'>", "</a>",
};

std::string Mutate(std::string s, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[at % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert a piece of markup
        s.insert(at, kPieces[rng() % std::size(kPieces)]);
        break;
      case 2:  // delete a range
        if (!s.empty()) s.erase(at % s.size(), rng() % 16);
        break;
      case 3: {  // duplicate a range
        if (s.empty()) break;
        const size_t from = rng() % s.size();
        const std::string part = s.substr(from, rng() % 64);
        s.insert(at, part);
        break;
      }
      case 4:  // truncate
        s.resize(at);
        break;
      default: {  // splice in another seed
        const std::string& other = Seeds()[rng() % Seeds().size()];
        s.insert(at, other.substr(0, rng() % (other.size() + 1)));
        break;
      }
    }
  }
  return s;
}

TEST(ParseHTMLFuzzTest, MutatedEditorHtmlReadsAndExports) {
  double seconds = 3;
  if (const char* env = std::getenv("QUOREL_FUZZ_SECONDS")) seconds = std::atof(env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::mt19937_64 rng(20261215);
  std::vector<std::string> corpus = Seeds();
  int runs = 0;
  while (std::chrono::steady_clock::now() < deadline && runs < 200000) {
    const std::string input = Mutate(corpus[rng() % corpus.size()], rng);
    const std::vector<Paragraph> paras = ParseHTML(input);
    // The paragraphs render again, and every few runs make a package.
    (void)RenderHTML(paras);
    if (runs % 64 == 0) {
      auto docx = RenderDocx(paras);
      ASSERT_TRUE(docx.has_value()) << input;
    }
    if (corpus.size() < 512 && input.size() < 4096 && rng() % 8 == 0) corpus.push_back(input);
    ++runs;
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace quorel::document
