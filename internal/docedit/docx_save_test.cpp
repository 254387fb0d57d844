/*
 * Runs whole saves of DOCX sessions against a temporary state folder and checks the file written,
 * its name, the JSON answer and the status of each refusal. The fixture fixes the time zone and
 * the clock value, so the time-stamped names can be compared literally. Tests open a session, pass
 * its HTML back unchanged or edited to SaveDocxSession, and then look into the export folder. The
 * last test kills a save midway and checks what the next save or a sweep removes.
 */
#include "internal/docedit/docx_save.h"

#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/temp_file.h"
#include "internal/base/testing/killed_writer.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/records.h"
#include "internal/docedit/testing/round_trip.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

namespace fs = std::filesystem;

// Names are made in local time: the tests run in UTC.
class DocxSaveTest : public ::testing::Test {
 protected:
  // Members are initialised before this body, so TZ is already set when tzset reads it.
  DocxSaveTest() : sessions_(DocxSessionDir(tmp_.path() / "state"), base::SystemClock::Get()) {
    ::tzset();
  }
  ~DocxSaveTest() override {
    // Released by hand: members are destroyed after this body, which would be too late for the
    // tzset that follows.
    tz_.reset();
    ::tzset();
  }

  // A failed open is recorded as a test failure and gives an empty id; html is filled in when the
  // caller asks for it.
  std::string OpenSession(const std::string& name, std::string* html = nullptr) {
    auto opened = sessions_.Open(data_, name);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().What());
    if (!opened) return "";
    if (html != nullptr) *html = opened->html;
    return opened->session_id;
  }
  // Counts hidden entries too, so a leftover temporary file shows up. A missing folder sets ec and
  // counts as 0.
  size_t FilesIn(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }

  // Declared first so that TZ is set before the other members are built, and held by pointer so
  // that the destructor can end it early.
  std::unique_ptr<base::testing::ScopedEnvVar> tz_ =
      std::make_unique<base::testing::ScopedEnvVar>("TZ", "UTC");
  base::testing::TempDir tmp_;
  DocxSessions sessions_;
  const std::string data_ = document::testing::MiniDocx(
      "<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>");
  // The fixture does not create this folder, so its absence after a refusal shows that the save
  // stopped before making it.
  const fs::path exports_ = tmp_.path() / "state" / "exports";
  // 2026-01-02T03:04:05Z
  const base::WallTime now_ = std::chrono::system_clock::from_time_t(1767323045);
};

TEST_F(DocxSaveTest, SavingWithoutEditsWritesTheSessionsPartsUnchanged) {
  std::string html;
  const std::string id = OpenSession("Отчёт.docx", &html);
  // The title is blank, so the stem comes from the stored name with its extension removed.
  auto saved = SaveDocxSession(sessions_, id, html, "  ", exports_, now_);
  ASSERT_TRUE(saved.has_value()) << saved.error().What();
  EXPECT_EQ(saved->name, "20260102-030405-Отчёт.docx");
  EXPECT_EQ(saved->url, "/api/export-file/20260102-030405-Отчёт.docx");
  EXPECT_EQ(saved->path, exports_ / saved->name);
  auto json = nlohmann::json::parse(saved->Json());
  // Empty id lists are written as null, while empty warnings stay an empty array.
  EXPECT_EQ(json["report"],
            nlohmann::json::parse(R"({"changed": null, "gear2": null, "noChange": true})"));
  EXPECT_EQ(json["warnings"], nlohmann::json::array());
  EXPECT_EQ(json["size"], static_cast<int64_t>(fs::file_size(saved->path)));
  // The temporary file is created with mode 0600 and changed to 0644 by fchmod, which the umask
  // does not affect.
  EXPECT_EQ(fs::status(saved->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  auto file = base::ReadFile(saved->path, 1 << 20);
  ASSERT_TRUE(file.has_value());
  auto a = LoadDocxFidelity(data_);
  auto b = LoadDocxFidelity(*file);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Names(), b->Names());
  for (const std::string& name : a->Names()) EXPECT_TRUE(*a->Part(name) == *b->Part(name)) << name;
}

// A save that changes nothing gives the file back byte for byte, whichever
// program made it; the package it writes otherwise keeps every member as it
// was stored, compressed data and all.
TEST_F(DocxSaveTest, SavingWithoutAChangeKeepsTheFileAndEveryMemberAsTheyWere) {
  const fs::path dir = QUOREL_DOCUMENT_TESTDATA "/docx_read";
  for (const char* fixture : {"python_docx.docx", "libreoffice.docx", "pandoc.docx"}) {
    SCOPED_TRACE(fixture);
    auto data = base::ReadFile(dir / fixture, 1 << 24);
    ASSERT_TRUE(data.has_value()) << data.error().What();
    auto opened = sessions_.Open(*data, fixture);
    ASSERT_TRUE(opened.has_value()) << opened.error().What();
    auto saved = SaveDocxSession(sessions_, opened->session_id, opened->html, "", exports_, now_);
    ASSERT_TRUE(saved.has_value()) << saved.error().What();
    EXPECT_TRUE(saved->report.no_change);
    auto file = base::ReadFile(saved->path, 1 << 24);
    ASSERT_TRUE(file.has_value());
    // With no_change set, the save writes the session's stored bytes instead of the package
    // LiveSave built.
    EXPECT_TRUE(*file == *data) << "the saved file is not the opened one byte for byte";
    const auto before = testing::CompressedMembers(*data);
    const auto after = testing::CompressedMembers(*file);
    // An empty map would let the loop below pass without comparing anything.
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, member] : before) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(after.contains(name));
      EXPECT_EQ(after.at(name).first, member.first);
      EXPECT_TRUE(after.at(name).second == member.second);
    }
  }
}

// Two saves in one second with one title keep both files.
TEST_F(DocxSaveTest, SavesInTheSameSecondGetNumberedNames) {
  std::string html;
  const std::string id = OpenSession("a.docx", &html);
  std::string edited = html;
  edited.replace(edited.find("Hello"), 5, "Hi");
  // The first and third saves have no edit and so the same content, yet each still gets a file of
  // its own.
  auto first = SaveDocxSession(sessions_, id, html, "Draft", exports_, now_);
  auto second = SaveDocxSession(sessions_, id, edited, "Draft", exports_, now_);
  auto third = SaveDocxSession(sessions_, id, html, "Draft", exports_, now_);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->name, "20260102-030405-Draft.docx");
  EXPECT_EQ(second->name, "20260102-030405-Draft-2.docx");
  // The plain name and "-2" are both taken by now, so the third try is the first that finds a free
  // name; there is no "-1".
  EXPECT_EQ(third->name, "20260102-030405-Draft-3.docx");
  EXPECT_EQ(second->report.changed, std::vector<int64_t>{1});
  EXPECT_EQ(FilesIn(exports_), 3u);  // no temporary file left
  auto one = base::ReadFile(first->path, 1 << 20);
  auto two = base::ReadFile(second->path, 1 << 20);
  ASSERT_TRUE(one && two);
  // Shows that the edited save went to its own file and did not replace the first.
  EXPECT_NE(*one, *two);
}

TEST_F(DocxSaveTest, RefusalsWriteNothing) {
  std::string html;
  const std::string id = OpenSession("a.docx", &html);
  // A paragraph added (the editor copies the block's attributes on Enter).
  std::string added = html + "<p data-dx-b=\"2\">new</p>";
  // The added paragraph repeats an id that belongs to an existing block.
  auto refused = SaveDocxSession(sessions_, id, added, "x", exports_, now_);
  ASSERT_FALSE(refused.has_value());
  const DocxStatus* st = FindDocxStatus(refused.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 409);
  EXPECT_TRUE(st->splice);
  // The export folder is made after the splice has succeeded, so a refusal leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(exports_));
  // A paragraph typed in without an id is an added block just the same: it
  // is refused, not left out of a save that says nothing changed.
  for (const std::string& without_id :
       {html + "<p>new</p>", "<h2>new</h2>" + html, html + "<p data-dx-b=\"0\">new</p>",
        html + "<div><p></p></div>"}) {
    SCOPED_TRACE(without_id);
    auto lost = SaveDocxSession(sessions_, id, without_id, "x", exports_, now_);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(DocxStatusCode(lost.error()), 409);
    // The message must match the first refusal, whether the added block has no id, has id 0, comes
    // first or is nested in a div.
    EXPECT_EQ(lost.error().What(), refused.error().What());
    EXPECT_FALSE(fs::exists(exports_));
  }
  // Unreadable HTML.
  auto bad = SaveDocxSession(sessions_, id, "<p data-dx-b=\"1\">a</b>", "x", exports_, now_);
  ASSERT_FALSE(bad.has_value());
  // The closing tag does not match the open paragraph, which counts as a bad request (400) and not
  // as an edit conflict (409).
  EXPECT_EQ(DocxStatusCode(bad.error()), 400);
  EXPECT_FALSE(fs::exists(exports_));
  // The session is still there and saves.
  EXPECT_TRUE(SaveDocxSession(sessions_, id, html, "x", exports_, now_).has_value());
  // Once discarded, the session can no longer be loaded, and that is checked before the HTML is
  // looked at.
  sessions_.Discard(id);
  auto gone = SaveDocxSession(sessions_, id, html, "x", exports_, now_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(DocxStatusCode(gone.error()), 404);
  EXPECT_EQ(gone.error().What(), "docx session not found");
}

TEST_F(DocxSaveTest, ExportFolderFromTheEnvironmentIsCreated) {
  // Two levels are missing: the save creates the parent first and then the export folder itself.
  const fs::path dir = tmp_.path() / "elsewhere" / "deep";
  // The spaces around the path must be trimmed away, or the folder would get another name.
  base::testing::ScopedEnvVar env("QUOREL_DOCX_EXPORT_DIR", "  " + dir.string() + " ");
  EXPECT_EQ(DocxExportDir(tmp_.path() / "state"), dir);
  std::string html;
  const std::string id = OpenSession("a.docx", &html);
  auto saved =
      SaveDocxSession(sessions_, id, html, "t", DocxExportDir(tmp_.path() / "state"), now_);
  ASSERT_TRUE(saved.has_value()) << saved.error().What();
  EXPECT_TRUE(fs::is_regular_file(dir / saved->name));
  EXPECT_TRUE(saved->url.starts_with("/api/export-file/"));
  // A value of blanks alone counts as not set, so the default under the state folder applies.
  base::testing::ScopedEnvVar unset("QUOREL_DOCX_EXPORT_DIR", " ");
  EXPECT_EQ(DocxExportDir(tmp_.path() / "state"), tmp_.path() / "state" / "exports");
}

TEST_F(DocxSaveTest, UnwritableExportFolderIs500) {
  // A regular file stands where the parent folder should be. The error of creating the parent is
  // not checked, so the failure surfaces at the next step on the export folder, as a 500.
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.path() / "file", "x").has_value());
  std::string html;
  const std::string id = OpenSession("a.docx", &html);
  auto saved = SaveDocxSession(sessions_, id, html, "t", tmp_.path() / "file" / "sub", now_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(DocxStatusCode(saved.error()), 500);
}

TEST_F(DocxSaveTest, ExportNames) {
  struct Case {
    std::string title;
    std::string name;
    std::string want;
  };
  // The title wins when something is left of it after cleaning, cut to 64 characters. "...docx"
  // loses its extension and leaves "..", which cleans to nothing, so the ASCII fallback turns both
  // dots into "__". In "dir.v2/report" the dot stands before the slash and so starts no extension.
  // "archive.tar.gz" and "Итоги 2.0" keep their endings because these are not known file
  // extensions.
  const Case cases[] = {
      {"", "Отчёт.docx", "Отчёт"},
      {"  Plan  ", "a.docx", "Plan"},
      {"a/b:c?d", "a.docx", "a b c d"},
      {std::string(80, 'x'), "a.docx", std::string(64, 'x')},
      {"", "", "export"},
      {" ", "...docx", "__"},
      {"", "dir.v2/report", "dir.v2 report"},
      {"", "archive.tar.gz", "archive.tar.gz"},
      {"Отчёт.docx", "a.docx", "Отчёт"},
      {"Итоги 2.0", "a.docx", "Итоги 2.0"},
      // The editor sends the name without ".docx": nothing more is cut.
      {"Отчёт 2024.Q3", "Отчёт 2024.Q3.docx", "Отчёт 2024.Q3"},
      {"протокол.final", "протокол.final.docx", "протокол.final"},
      {"", "Протокол v2.1a.docx", "Протокол v2.1a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.name);
    // The time stamp is the same for all cases, so a difference can come from the stem alone.
    EXPECT_EQ(DocxExportName(c.title, c.name, now_), "20260102-030405-" + c.want + ".docx");
  }
}

// A save killed while its file is written leaves its temporary copy of the
// document; the next save into the folder, or the next start's sweep, takes
// it (and a copy an older version left) away, and no file of another
// program's goes with it.
TEST_F(DocxSaveTest, WhatAKilledSaveLeftGoesAtTheNextSaveOrStart) {
  // A document of a few megabytes, so that its writing takes a while.
  std::string text;
  // Appends numbers below 1000003, with a space after every seventh and "x" after the others,
  // until the text reaches 3 MiB.
  for (size_t i = 0; text.size() < (size_t{3} << 20); ++i) {
    text += std::to_string(i * 2654435761u % 1000003) + (i % 7 == 0 ? " " : "x");
  }
  const std::string big = document::testing::MiniDocx("<w:p><w:r><w:t>" + text +
                                                      "</w:t></w:r></w:p>");
  // The first round cleans up through another save, the second through the sweep of the state
  // folder.
  for (const bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "then a start" : "then a save");
    auto opened = sessions_.Open(big, "Большой.docx");
    ASSERT_TRUE(opened) << opened.error().What();
    // Made ahead of the save, because the foreign files have to be in place before it starts.
    fs::create_directories(exports_);
    base::testing::ForeignFiles foreign;
    base::testing::PlantForeignFiles(exports_, foreign);
    const std::vector<std::string> left = base::testing::KillWhenTempFileAppears(exports_, [&] {
      (void)SaveDocxSession(sessions_, opened->session_id, opened->html, "", exports_, now_);
    });
    // Exactly one leftover is needed; with none, the checks below would prove nothing about the
    // killed save.
    ASSERT_EQ(left.size(), 1u);
    // And a partial copy of an older version's shape.
    std::ofstream(exports_ / ".docx-save-0123456789ab") << "PK partial";
    if (at_start) {
      // The two files are the killed save's temporary copy and the partial one planted above; a
      // higher count would mean that a foreign file was taken.
      EXPECT_EQ(base::SweepTempFileTree(base::InStateFolder(tmp_.path() / "state"), 3), 2u);
    } else {
      std::string html;
      const std::string id = OpenSession("Малый.docx", &html);
      // WriteNewFile sweeps the folder before it creates its own temporary file, so this small
      // save removes the leftovers of the big one.
      auto saved = SaveDocxSession(sessions_, id, html, "", exports_, now_);
      ASSERT_TRUE(saved) << saved.error().What();
    }
    EXPECT_FALSE(fs::exists(exports_ / left[0]));
    EXPECT_FALSE(fs::exists(exports_ / ".docx-save-0123456789ab"));
    for (const std::string& name : foreign.names) {
      // symlink_status looks at the link itself, so a link whose target is missing still counts as
      // present.
      EXPECT_TRUE(fs::exists(fs::symlink_status(exports_ / name))) << name;
    }
    // Empties the folder, so that files of the first round cannot affect the counts of the second.
    fs::remove_all(exports_);
  }
}

}  // namespace
}  // namespace quorel::docedit
