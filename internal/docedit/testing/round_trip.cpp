/*
 * Makes .docx packages for tests and compares them byte by byte. The checks load and save a
 * package, or index two main parts, and report through GoogleTest; a failed ASSERT returns from
 * the helper at once, so later steps can rely on earlier ones. The makers write a source into a
 * work folder, run a converter or script on it and read the result back as a string.
 */
#include "internal/docedit/testing/round_trip.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "internal/docedit/fidelity.h"
#include "internal/docedit/source_index.h"
#include "internal/document/docx/part_names.h"
#include "internal/document/testing/doc_tools.h"

namespace quorel::docedit::testing {
namespace {

using document::testing::RunTool;

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A file that cannot be opened reads as an empty string, which the document makers below take as a
// failed run.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void ExpectNoEditRoundTrip(const std::string& package, std::string_view label) {
  SCOPED_TRACE(std::string(label));
  auto pkg = LoadDocxFidelity(package);
  ASSERT_TRUE(pkg) << pkg.error().What();
  auto saved = SaveDocxFidelity(*pkg);
  ASSERT_TRUE(saved) << saved.error().What();

  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/docedit-rt-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path dir = dir_template;
  auto before = document::testing::WriteFile(dir / "before.docx", package);
  auto after = document::testing::WriteFile(dir / "after.docx", *saved);

  auto before_run = RunTool({"zipinfo", "-1", before.string()});
  auto after_run = RunTool({"zipinfo", "-1", after.string()});
  ASSERT_EQ(before_run.exit_code, 0) << before_run.err;
  ASSERT_EQ(after_run.exit_code, 0) << after_run.err;
  std::vector<std::string> want;
  // Normalises first and then drops repeats: members a, b, a give a, b. The saved archive's names
  // are compared as they stand, so they must already be in normal form.
  for (const std::string& raw : Lines(before_run.out)) {
    std::string n = document::NormalizePartName(raw);
    if (std::find(want.begin(), want.end(), n) == want.end()) want.push_back(n);
  }
  EXPECT_EQ(Lines(after_run.out), want);
  // Every member's bytes, extracted by unzip from the saved archive, against
  // the package's own (the original archive's last member of each name).
  auto x = RunTool({"unzip", "-qq", "-o", after.string(), "-d", (dir / "x").string()});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  for (const std::string& name : want) {
    if (name.ends_with('/')) {
      EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / name)) << name;
      continue;
    }
    const std::string* mine = pkg->Part(name);
    ASSERT_NE(mine, nullptr) << name;
    EXPECT_TRUE(Slurp(dir / "x" / name) == *mine) << "bytes of " << name << " differ";
  }
  // The original's bytes, from unzip too, where the name is plain.
  auto y = RunTool({"unzip", "-qq", "-o", before.string(), "-d", (dir / "y").string()});
  // unzip can exit non-zero over mere warnings, so this second comparison is made only when it
  // succeeds.
  if (y.exit_code == 0) {
    for (const std::string& name : want) {
      if (name.ends_with('/') || !std::filesystem::is_regular_file(dir / "y" / name)) continue;
      EXPECT_TRUE(Slurp(dir / "y" / name) == Slurp(dir / "x" / name))
          << "bytes of " << name << " differ from the original";
    }
  }
  std::filesystem::remove_all(dir);
}

void ExpectOnlyChangedParagraphsDiffer(const std::string& before, const std::string& after,
                                       const std::vector<int64_t>& changed) {
  auto a = LoadDocxFidelity(before);
  auto b = LoadDocxFidelity(after);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Names(), b->Names());
  const std::string main = a->MainDocumentName();
  for (const std::string& name : a->Names()) {
    if (name != main) {
      EXPECT_TRUE(*a->Part(name) == *b->Part(name)) << name;
    }
  }
  const std::string& old_main = *a->Part(main);
  const std::string& new_main = *b->Part(main);
  auto ia = BuildSourceIndex(old_main);
  auto ib = BuildSourceIndex(new_main);
  ASSERT_TRUE(ia && ib);
  ASSERT_EQ(ia->blocks.size(), ib->blocks.size());
  int64_t ga = 0;
  int64_t gb = 0;  // the bytes between blocks
  for (size_t i = 0; i < ia->blocks.size(); ++i) {
    const BlockSource& x = ia->blocks[i];
    const BlockSource& y = ib->blocks[i];
    // ga and gb mark how far each text has been checked. The bytes from there to the next block
    // must match even beside an edited paragraph: if one at 100 to 150 grows by 10, the next gap
    // starts at 150 in the old text and 160 in the new.
    EXPECT_EQ(old_main.substr(ga, x.start - ga), new_main.substr(gb, y.start - gb));
    const bool edited = std::find(changed.begin(), changed.end(), x.id) != changed.end();
    if (!edited && x.kind == BlockKind::kPara) {
      EXPECT_EQ(old_main.substr(x.start, x.end - x.start),
                new_main.substr(y.start, y.end - y.start))
          << "block " << x.id;
    }
    if (x.kind == BlockKind::kPara) {
      ga = x.end;
      gb = y.end;
    } else {
      // Stepping one byte into the table lets the next gap cover the markup before its first cell
      // paragraph: with the table at 300 and that paragraph at 340, bytes 301 to 339 are compared.
      ga = x.start + 1;  // a table: its cells are blocks of their own
      gb = y.start + 1;
      EXPECT_EQ(old_main.substr(x.start, 1), new_main.substr(y.start, 1));
    }
  }
  EXPECT_EQ(old_main.substr(ga), new_main.substr(gb));
}

std::string LibreOfficeDocx(const std::filesystem::path& work, std::string_view file_name,
                            std::string_view source, std::string& error) {
  std::filesystem::path dir = work / ("lo-" + std::string(file_name));
  std::filesystem::create_directories(dir / "out");
  auto src = document::testing::WriteFile(dir / std::string(file_name), source);
  std::vector<std::string> argv = {
      "soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless"};
  if (file_name.ends_with(".html")) argv.push_back("--infilter=HTML (StarWriter)");
  argv.insert(argv.end(), {"--convert-to", "docx:MS Word 2007 XML", "--outdir",
                           (dir / "out").string(), src.string()});
  auto run = RunTool(argv);
  std::filesystem::path out = dir / "out" / (src.stem().string() + ".docx");
  std::string bytes = Slurp(out);
  // Exit code 0 is not enough: a missing output file leaves no bytes and counts as failure too.
  // `error` is untouched on success, so callers should pass it in empty.
  if (run.exit_code != 0 || bytes.empty()) error = run.out + run.err;
  return bytes;
}

std::string PythonDocx(const std::filesystem::path& work, std::string_view script,
                       std::string& error) {
  auto py = document::testing::WriteFile(work / "make.py", script);
  auto out = work / "python.docx";
  auto run = RunTool({"/usr/bin/python3", py.string(), out.string()});
  std::string bytes = Slurp(out);
  if (run.exit_code != 0 || bytes.empty()) error = run.out + run.err;
  return bytes;
}

std::map<std::string, std::pair<int, std::string>> CompressedMembers(const std::string& zip) {
  std::map<std::string, std::pair<int, std::string>> out;
  // The 0 leaves the buffer with the caller: libzip reads from `zip` itself, which must stay
  // unchanged until the archive is closed.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, nullptr);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, nullptr);
  if (za == nullptr) {
    // A failed open does not take over the source, so it is freed here; after a successful open
    // the archive owns it.
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    std::string raw(st.comp_size, '\0');
    zip_fread(f, raw.data(), raw.size());
    zip_fclose(f);
    // A repeated name overwrites the earlier entry, so the last member of that name wins.
    out[st.name] = {st.comp_method, std::move(raw)};
  }
  zip_discard(za);
  return out;
}

}  // namespace quorel::docedit::testing
