#include "internal/app/export_paths.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/http_error.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::app {
namespace {

TEST(ExportPathsTest, FoldersLieInTheStateFolder) {
  EXPECT_EQ(ExportTextDir("/w/.quorel"), std::filesystem::path("/w/.quorel/exports"));
  EXPECT_EQ(OCRTextDir("/w/.quorel"), std::filesystem::path("/w/.quorel/ocr"));
}

TEST(ExportPathsTest, SanitizeExportDir) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The Cyrillic word has five letters in ten bytes and must give five "_", not ten. The first
  // case covers outer separators, mixed slashes and "..", whose points become "__".
  const std::vector<Case> cases = {
      {"\\reports\\2024/../q1\\", "reports/2024/__/q1"},
      {"отчёт", "_____"},
      {"a//b/", "a/b"},
      {"///", ""},
      {"", ""},
      {"a b/c.d", "a_b/c_d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeExportDir(c.in), c.want);
  }
}

TEST(ExportPathsTest, SanitizeNames) {
  // The folders and ".docx" go first; the five letters and the point left before "final" then make
  // six "_".
  EXPECT_EQ(SanitizeExportName("C:\\tmp\\отчёт.final.docx"), "______final");
  EXPECT_EQ(SanitizeExportName("/home/u/report 2024.pdf"), "report_2024");
  // Removing the known extension leaves nothing, so the fallback name is used.
  EXPECT_EQ(SanitizeExportName(".docx"), "export");
  EXPECT_EQ(SanitizeExportName(""), "export");
  EXPECT_EQ(SanitizeOCRName(".png"), "ocr");
  EXPECT_EQ(SanitizeOCRName("scan-1.png"), "scan-1");
  // A dotted tail that is no extension of ours stays, cleaned.
  EXPECT_EQ(SanitizeOCRName("scan.v2"), "scan_v2");
  EXPECT_EQ(SanitizeExportName("report 2024.Q3"), "report_2024_Q3");
  // A byte that starts no valid character counts alone.
  EXPECT_EQ(SanitizeExportName(std::string("a\xff") + "b"), "a_b");
}

TEST(ExportPathsTest, PDFModuleIsNeverLookedForInTheCurrentFolder) {
  testing::ScopedEnv env;
  env.Unset("QUOREL_PDF_MODULE");
  base::testing::TempDir dir;
  dir.Write("pdf_module/pdf_module.py", "print('not ours')\n");
  const std::filesystem::path old = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back before any expectation
  // runs.
  std::filesystem::current_path(dir.path());
  const std::vector<std::filesystem::path> got = PDFModuleCandidates("", "");
  std::filesystem::current_path(old);
  for (const std::filesystem::path& p : got) {
    // Two steps up from "<folder>/pdf_module/pdf_module.py" is the folder itself, which must not
    // be the one holding the planted module.
    EXPECT_NE(p.parent_path().parent_path(), dir.path()) << p;
  }
  EXPECT_TRUE(DefaultPDFModule("").empty());
}

TEST(ExportPathsTest, PDFModuleCandidatesInOrderOnceEach) {
  testing::ScopedEnv env;
  base::testing::TempDir dir;
  const auto module = dir.Write("mod/pdf_module.py", "");
  env.Set("QUOREL_PDF_MODULE", module.string());
  const std::vector<std::filesystem::path> got =
      PDFModuleCandidates(module.string(), (dir / "app/web").string());
  // The module, the place beside the web folder and at least one program folder.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], module);  // the explicit path and the variable are one entry
  // Listed although no such file was written: candidates are places to look, not files found.
  EXPECT_EQ(got[1], dir / "app/pdf_module/pdf_module.py");
  // Then the program's folder and at most three parents.
  EXPECT_LE(got.size(), 6u);
  // Without an explicit path the variable comes first, and its file exists.
  EXPECT_EQ(ResolvePDFModule("", (dir / "app/web").string()), module);
}

TEST(ExportPathsTest, MissingModuleIs503ListingTheSearchedPlaces) {
  // Both /nowhere paths, the place beside the web folder and four program levels make seven
  // candidates, one more than the message lists.
  testing::ScopedEnv env;
  env.Set("QUOREL_PDF_MODULE", "/nowhere/b/pdf_module.py");
  const base::Error err = PDFModuleNotFoundError("/nowhere/a/pdf_module.py", "/nowhere/web");
  EXPECT_EQ(HttpCode(err), 503);
  const std::vector<std::filesystem::path> places =
      PDFModuleCandidates("/nowhere/a/pdf_module.py", "/nowhere/web");
  ASSERT_GE(places.size(), 6u);  // the test binary lies deep enough for four levels
  std::string want = "pdf module not installed (searched: ";
  for (size_t i = 0; i < 6; ++i) want += (i > 0 ? "; " : "") + places[i].string();
  EXPECT_EQ(err.What(), want + ")");
  // With no candidate being a file, the first one is returned.
  EXPECT_EQ(ResolvePDFModule("/nowhere/a/pdf_module.py", "/nowhere/web"),
            std::filesystem::path("/nowhere/a/pdf_module.py"));
}

TEST(ExportPathsTest, PythonFromTheVariableElseThePath) {
  testing::ScopedEnv env;
  env.Set("QUOREL_PDF_PYTHON", "/opt/py/bin/python3");
  EXPECT_EQ(PythonCmd(), "/opt/py/bin/python3");
  // An empty variable counts as unset, and the PATH then offers no interpreter.
  env.Set("QUOREL_PDF_PYTHON", "");
  env.Set("PATH", "/nonexistent-bin");
  EXPECT_EQ(PythonCmd(), "");
}

class RevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script writes one argument per line, so a path split in two would show as two lines. It
    // writes to a ".tmp" file and renames it, so a reader never sees half the output.
    const auto script = bin_.Write(
        "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                        (bin_ / "args").string() + ".tmp\"\nmv \"" + (bin_ / "args").string() +
                        ".tmp\" \"" + (bin_ / "args").string() + "\"\n");
    ::chmod(script.c_str(), 0755);
    // Without a bus address dbus-send is not tried, which leads straight to the script.
    env_.Unset("DBUS_SESSION_BUS_ADDRESS");
    // The script's folder comes first to win over an installed xdg-open; the system folders are
    // still needed for `mv`.
    env_.Set("PATH", bin_.path().string() + ":/usr/bin:/bin");
  }
  // Polls for up to 500 × 10 ms, about five seconds, and returns "" if the script never ran.
  std::string WaitForArgs() {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(bin_ / "args")) return bin_.Read("args");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  base::testing::TempDir bin_;
  testing::ScopedEnv env_;
};

TEST_F(RevealTest, FileOpensItsFolderAsOneArgument) {
  base::testing::TempDir work;
  // The folder is "a dir; $(touch pwned)" and the file "--help, x.txt". A shell or a split at
  // spaces would break the one expected line.
  const auto file = work.Write("a dir; $(touch pwned)/--help, x.txt", "x");
  ASSERT_TRUE(RevealInFileManager(file).has_value());
  EXPECT_EQ(WaitForArgs(), file.parent_path().string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(work / "pwned"));
}

TEST_F(RevealTest, FolderOpensItself) {
  base::testing::TempDir work;
  std::filesystem::create_directories(work / "sub");
  ASSERT_TRUE(RevealInFileManager(work / "sub").has_value());
  EXPECT_EQ(WaitForArgs(), (work / "sub").string() + "\n");
}

TEST_F(RevealTest, UnreachableSessionBusFallsBackToXdgOpen) {
  // The address names a socket that does not exist, so the D-Bus attempt fails whether or not
  // dbus-send is installed.
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bin_ / "no-bus").string());
  base::testing::TempDir work;
  const auto file = work.Write("report.pdf", "x");
  ASSERT_TRUE(RevealInFileManager(file).has_value());
  EXPECT_EQ(WaitForArgs(), work.path().string() + "\n");
}

TEST_F(RevealTest, MissingPathIsRefusedAndNothingStarts) {
  auto got = RevealInFileManager("/nonexistent/file.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kNotFound));
  // Gives a wrongly started script time to leave its file; an immediate check could pass too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(bin_ / "args"));
}

}  // namespace
}  // namespace quorel::app
