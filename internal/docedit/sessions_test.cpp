/*
 * Runs document sessions against real files in a temporary folder and checks both the returned
 * values and what lies on disk afterwards. The fixture clears the environment variable and builds
 * its sessions over a fresh state folder, so each of its tests starts with no sessions. Ages and
 * sizes for the cleanup are faked through modification times and sparse files, which avoids
 * waiting a week or writing hundreds of megabytes. Two further tests build their own sessions,
 * because they vary how the folder itself is chosen or opened.
 */
#include "internal/docedit/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/records.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

using document::testing::BuildRawZip;
using document::testing::MiniDocx;
using document::testing::RawZipEntry;
namespace fs = std::filesystem;

// Sorted file names, without paths. A missing folder gives an empty list, so a check that nothing
// was written holds whether or not the folder was made; iterating a missing folder would throw
// instead.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SessionsTest : public ::testing::Test {
 protected:
  // With the variable unset, DocxSessionDir falls back to the folder that Dir() names. A value
  // inherited from the surrounding shell would send the sessions somewhere else, and the file
  // checks would look in the wrong place.
  SessionsTest() : env_("QUOREL_DOCX_SESSION_DIR", std::nullopt), sessions_(DocxSessionDir(state_.path()), clock_) {}
  fs::path Dir() const { return state_.path() / "docx"; }
  // Sets a file's modification time to `age` before the real now.
  static void Age(const fs::path& p, std::chrono::seconds age) {
    auto t = std::chrono::system_clock::now() - age;
    timespec ts[2];
    // Access and modification time get the same value in whole seconds, which is precise enough
    // for ages counted in hours.
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    // A failed ASSERT returns from this function only: the test is marked as failed, but the
    // caller goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // A session of `size` bytes (sparse) and its metadata, `age` old.
  std::string Planted(const std::string& id, int64_t size, std::chrono::seconds age) {
    fs::create_directories(Dir());
    fs::path doc = Dir() / (id + ".docx");
    { std::ofstream(doc) << ""; }
    // Extending the file sets its length without writing the bytes, so a planted 100 MiB document
    // takes hardly any disk where sparse files are supported.
    fs::resize_file(doc, static_cast<uintmax_t>(size));
    std::ofstream(Dir() / (id + ".json")) << "{}";
    // Must come last, because resizing the document sets its modification time to now. The
    // metadata file keeps the present time, so an old session is recognisable only by its
    // document.
    Age(doc, age);
    return id;
  }

  // Members are built in this order, and sessions_ needs the three before it: the variable must be
  // cleared and the state folder must exist when DocxSessionDir runs. Moving sessions_ up would
  // read them too early.
  base::testing::ScopedEnvVar env_;
  base::testing::TempDir state_;
  base::SystemClock& clock_ = base::SystemClock::Get();
  DocxSessions sessions_;
};

const std::string kBody = "<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:t>two</w:t></w:r></w:p>";

// Opens the same bytes twice to show that sessions are told apart by id and not by content. The
// blank second name also separates the name shown to the user, which becomes "document.docx", from
// the one in the metadata, which stays as given.
TEST_F(SessionsTest, OpenStoresTheBytesUnchanged) {
  std::string docx = MiniDocx(kBody);
  auto a = sessions_.Open(docx, "report.docx");
  ASSERT_TRUE(a) << a.error().What();
  auto b = sessions_.Open(docx, "   ");
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_NE(a->session_id, b->session_id);
  EXPECT_TRUE(ValidDocxSessionID(a->session_id));
  EXPECT_EQ(a->session_id.size(), 32u);
  EXPECT_EQ(a->name, "report.docx");
  EXPECT_EQ(b->name, "document.docx");
  EXPECT_EQ(a->html, "<p data-dx-b=\"1\">one</p><p data-dx-b=\"2\">two</p>");
  EXPECT_EQ(a->blocks, 2);
  EXPECT_EQ(a->raw_count, 0);
  EXPECT_TRUE(a->warnings.empty());
  EXPECT_EQ(a->Json(),
            "{\"sessionId\":\"" + a->session_id + "\",\"name\":\"report.docx\",\"html\":\"\\u003cp data-dx-b=\\\"1\\\"\\u003eone"
            "\\u003c/p\\u003e\\u003cp data-dx-b=\\\"2\\\"\\u003etwo\\u003c/p\\u003e\",\"blocks\":2,\"rawCount\":0,\"warnings\":[]}");

  EXPECT_EQ(state_.Read("docx/" + a->session_id + ".docx"), docx);
  EXPECT_EQ(state_.Read("docx/" + b->session_id + ".docx"), docx);
  struct stat st {};
  ASSERT_EQ(::stat((Dir() / (a->session_id + ".docx")).c_str(), &st), 0);
  // Only the owner may read or write the document. The mask drops the file type bits that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto meta = nlohmann::json::parse(state_.Read("docx/" + b->session_id + ".json"));
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(meta["id"], b->session_id);
  EXPECT_EQ(meta["name"], "   ");
  EXPECT_EQ(meta["mainPart"], "word/document.xml");
  EXPECT_EQ(meta["size"], docx.size());
  EXPECT_EQ(meta["sha256"], base::Sha256Hex(docx));
  EXPECT_THAT(meta["created_at"].get<std::string>(), ::testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));
  // Key order is checked in the raw text, since nlohmann::json sorts the keys of a parsed object
  // by default and so loses the order in the file.
  std::string text = state_.Read("docx/" + b->session_id + ".json");
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"id\": \""));
  EXPECT_LT(text.find("\"mainPart\""), text.find("\"size\""));
  EXPECT_LT(text.find("\"sha256\""), text.find("\"created_at\""));

  auto loaded = sessions_.Load(b->session_id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->data, docx);
  EXPECT_EQ(loaded->meta.name, "   ");
}

// The count covers top-level blocks only: 2 paragraphs from kBody, 1 table and 1 bookmark
// paragraph make 4. The paragraphs inside the cells and the section properties add nothing.
TEST_F(SessionsTest, BlocksAndPlaceholders) {
  std::string merged =
      "<w:tbl><w:tr><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr><w:p/></w:tc><w:tc><w:p/></w:tc></w:tr>"
      "<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl>";
  auto r = sessions_.Open(MiniDocx(kBody + merged + "<w:p><w:bookmarkStart w:id=\"1\" w:name=\"x\"/></w:p><w:sectPr/>"),
                          "m.docx");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->blocks, 4);  // two paragraphs, the table, the last paragraph
  EXPECT_EQ(r->raw_count, 1);
}

TEST_F(SessionsTest, RefusedAndBadDocumentsWriteNothing) {
  std::vector<RawZipEntry> many;
  // Indexes 0 to 1024 give 1025 entries, one more than the limit quoted in the expected message.
  for (int i = 0; i < 1025; ++i) many.push_back({"f/" + std::to_string(i), "x", {}, 0});
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<w:sdt>";
  struct Case {
    std::string name;
    std::string data;
    int code;
    std::string want;  // prefix
  };
  // Code 400 goes with documents that cannot be read, 409 with readable kinds that are refused,
  // such as macros and encryption. Macros have two cases because either the part name or the
  // content type alone must be enough. Only the start of a message is compared, as some end in
  // details from the parser.
  const std::vector<Case> cases = {
      {"empty", "", 400, "Файл пуст: документа DOCX в нём нет"},
      {"not a zip", "hello", 400, "Файл не является документом DOCX: это не ZIP-архив ("},
      {"too many parts", BuildRawZip(many), 400,
       "Документ DOCX не прочитан (docx fidelity: too many parts (1025 > 1024))"},
      {"bomb", BuildRawZip({{"word/document.xml", std::string(1 << 20, ' '), uint64_t{100}, 8}}),
       400,
       "Документ DOCX не прочитан (docx fidelity: part \"word/document.xml\" exceeds size limit)"},
      // The part is there: it is said to be empty, not missing.
      {"main part empty", BuildRawZip({{"word/document.xml", "", {}, 8}}), 400,
       "Основная часть «word/document.xml» документа DOCX пуста"},
      {"deep nesting", MiniDocx(deep), 400,
       "Часть «word/document.xml» документа DOCX повреждена и не читается ("},
      {"document type declaration",
       BuildRawZip({{"word/document.xml", "<!DOCTYPE d [<!ENTITY a \"a\">]><w:document/>", {}, 8}}),
       400,
       "Часть «word/document.xml» документа DOCX повреждена и не читается (XML document type "
       "declarations are not allowed)"},
      {"no body", BuildRawZip({{"word/document.xml", "<w:document xmlns:w=\"urn:w\"/>", {}, 8}}),
       400, "Документ DOCX не прочитан (docx: <w:body> not found)"},
      {"macros", MiniDocx(kBody, {}, {{"word/vbaProject.bin", "x"}}), 409,
       std::string(kRefusalMacros)},
      {"macro content type",
       BuildRawZip({{"[Content_Types].xml", "<Default ContentType=\"application/vnd.ms-word.document.macroEnabled.12\"/>", {}, 8},
                    {"word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:body/></w:document>", {}, 8}}),
       409, std::string(kRefusalMacros)},
      {"encrypted (OLE)", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(1024, '\0'), 409,
       std::string(kRefusalEncrypted)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sessions_.Open(c.data, "x.docx");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), ::testing::StartsWith(c.want));
    EXPECT_EQ(DocxStatusCode(r.error()), c.code);
    // Checked after each case, while the trace still names it. The cases share one folder, so a
    // leftover looked for only at the end could not be tied to its document.
    EXPECT_THAT(Files(Dir()), ::testing::IsEmpty());
  }
}

// A signature does not block editing. The two signature parts must still produce a single warning,
// which ElementsAre enforces by matching the whole list.
TEST_F(SessionsTest, SignedDocumentOpensWithOneWarning) {
  auto r = sessions_.Open(MiniDocx(kBody, {}, {{"_xmlsignatures/sig1.xml", "<s/>"}, {"origin.sigs", ""}}), "s.docx");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_THAT(r->warnings, ::testing::ElementsAre(std::string(kWarningSigned)));
}

TEST_F(SessionsTest, IdsAreCheckedBeforeAnyPath) {
  fs::create_directories(Dir());
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  std::ofstream(Dir() / (upper + ".docx")) << "bytes";
  auto found = sessions_.Load(upper);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data, "bytes");
  EXPECT_EQ(found->meta.name, "");  // no metadata file: empty fields, no error

  // Files planted under the bad names are never reached.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
                          std::string("../docx/") + std::string(24, 'a')}) {
    SCOPED_TRACE(bad);
    // Planting the document makes the test meaningful: without the id check, Load would find it.
    // The name with slashes is 8 + 24 = 32 characters long, so its length passes and only the
    // character check can reject it.
    if (bad.find('/') == std::string::npos) std::ofstream(Dir() / (bad + ".docx")) << "x";
    auto r = sessions_.Load(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kDocxSessionNotFound));
    EXPECT_EQ(r.error().What(), "docx session not found");
    sessions_.Discard(bad);  // answers nothing, removes nothing
  }
  // Discard returns nothing, so the surviving file is the evidence that the bad id was turned away
  // there too.
  EXPECT_TRUE(fs::exists(Dir() / (std::string(31, 'a') + ".docx")));
  EXPECT_FALSE(sessions_.Load(std::string(32, 'b')));
}

// Discard has no result to inspect; the empty folder and the failing Load stand in for one.
// Repeated and malformed ids must pass quietly, so callers need not track what is already gone.
TEST_F(SessionsTest, DiscardRemovesBothFiles) {
  auto r = sessions_.Open(MiniDocx(kBody), "a.docx");
  ASSERT_TRUE(r);
  sessions_.Discard(r->session_id);
  EXPECT_THAT(Files(Dir()), ::testing::IsEmpty());
  EXPECT_FALSE(sessions_.Load(r->session_id));
  sessions_.Discard(r->session_id);  // again: fine
  sessions_.Discard("never-issued");
}

TEST_F(SessionsTest, ConcurrentOpensMakeSeparateSessions) {
  std::string docx = MiniDocx(kBody);
  // Sized in advance and never resized while the threads run, so each thread can write its own
  // element without a lock.
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop variable changes while the threads run. The
    // rest may be captured by reference, since the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      auto r = sessions_.Open(docx, "c.docx");
      if (r) ids[i] = r->session_id;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (const std::string& id : ids) {
    // An open that failed leaves its id empty. The distinct count alone would miss a single
    // failure, because one empty string is still distinct.
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(state_.Read("docx/" + id + ".docx"), docx);
  }
}

TEST_F(SessionsTest, DiscardThatCannotRemoveIsLoggedNotReported) {
  const std::string id(32, '7');
  // A folder with something in it stands where the document should be, so removing it as a file
  // fails. The metadata must go all the same: one failure may not stop the other removal.
  fs::create_directories(Dir() / (id + ".docx") / "inside");  // not removable as a file
  std::ofstream(Dir() / (id + ".json")) << "{}";
  base::testing::LogCapture log;
  sessions_.Discard(id);
  EXPECT_TRUE(log.Contains("[docedit] remove docx session file " + id + ".docx")) << log.Text();
  EXPECT_FALSE(fs::exists(Dir() / (id + ".json")));
}

TEST_F(SessionsTest, CleanupByAgeAndByDisk) {
  const std::string old_id(32, '8'), young_id(32, '1');
  // Eight days is past the seven-day lifetime and one day is within it, so only the first session
  // may be removed.
  Planted(old_id, 10, std::chrono::hours(24 * 8));
  Planted(young_id, 10, std::chrono::hours(24));
  std::ofstream(Dir() / "notes.docx") << "foreign";
  Age(Dir() / "notes.docx", std::chrono::hours(24 * 365));
  std::ofstream(Dir() / (std::string(32, 'c') + ".json")) << "{}";  // metadata alone
  std::ofstream(Dir() / (std::string(32, 'd') + ".docx.tmp")) << "tmp";
  fs::create_directories(Dir() / (std::string(32, 'e') + ".docx"));  // a folder with a session's name
  // Cleanup is not called directly here: opening a document has to trigger it. The planted
  // neighbours each miss one trait of a session document, be it the id, the extension or being a
  // regular file, and must survive.
  auto r = sessions_.Open(MiniDocx(kBody), "n.docx");
  ASSERT_TRUE(r);
  auto files = Files(Dir());
  EXPECT_THAT(files, ::testing::Not(::testing::Contains(old_id + ".docx")));
  EXPECT_THAT(files, ::testing::Not(::testing::Contains(old_id + ".json")));
  EXPECT_THAT(files, ::testing::IsSupersetOf({young_id + ".docx", young_id + ".json", std::string("notes.docx"),
                                              std::string(32, 'c') + ".json", std::string(32, 'd') + ".docx.tmp",
                                              std::string(32, 'e') + ".docx", r->session_id + ".docx"}));

  // Three 100 MiB sessions within the week: the oldest goes, 200 MiB stay.
  const std::string s1(32, 'a'), s2(32, 'b'), s3(32, 'f');
  // Together they take 300 MiB against a limit of 256 MiB, so dropping the 50-hour-old one is
  // enough. The files are sparse, so the limit has to count file lengths and not the disk blocks
  // in use.
  Planted(s1, int64_t{100} << 20, std::chrono::hours(50));
  Planted(s2, int64_t{100} << 20, std::chrono::hours(40));
  Planted(s3, int64_t{100} << 20, std::chrono::hours(30));
  sessions_.Cleanup();
  files = Files(Dir());
  EXPECT_THAT(files, ::testing::Not(::testing::Contains(s1 + ".docx")));
  EXPECT_THAT(files, ::testing::IsSupersetOf({s2 + ".docx", s3 + ".docx", young_id + ".docx"}));
}

TEST(SessionsFolderTest, EnvironmentFolderIsTrimmed) {
  base::testing::TempDir tmp;
  // Spaces in front and a newline behind must both be trimmed. The folder does not exist yet, so
  // Open has to create it, and the sessions lie directly in it with no "docx" level added.
  base::testing::ScopedEnvVar env("QUOREL_DOCX_SESSION_DIR", "  " + (tmp.path() / "sessions").string() + "\n");
  DocxSessionFolder f = DocxSessionDir("/nonexistent/.quorel");
  EXPECT_EQ(f.Path(), tmp.path() / "sessions");
  DocxSessions s(f, base::SystemClock::Get());
  auto r = s.Open(MiniDocx(kBody), "a.docx");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(fs::exists(tmp.path() / "sessions" / (r->session_id + ".docx")));
}

// The state folder is opened as is, but "docx" beneath it may not be a link. Code 500 marks a
// storage failure, as the document itself is good, and the empty link target shows that nothing
// was written through it.
TEST(SessionsFolderTest, LinkedSessionFolderIsRefused) {
  base::testing::TempDir tmp;
  base::testing::ScopedEnvVar env("QUOREL_DOCX_SESSION_DIR", std::nullopt);
  fs::create_directories(tmp.path() / "state");
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "state" / "docx");
  DocxSessions s(DocxSessionDir(tmp.path() / "state"), base::SystemClock::Get());
  auto r = s.Open(MiniDocx(kBody), "a.docx");
  ASSERT_FALSE(r);
  EXPECT_EQ(DocxStatusCode(r.error()), 500);
  EXPECT_THAT(r.error().What(), ::testing::StartsWith("docx session: "));
  EXPECT_THAT(Files(tmp.path() / "elsewhere"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorel::docedit
