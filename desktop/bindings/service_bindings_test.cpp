/*
 * Calls page operations by name with JSON argument lists and checks the answers and the files they
 * leave in a temporary directory. The fixture binds a real service to an App and registers its
 * operations, so calls reach the service without HTTP; one test puts a bridge server in front to
 * see how refusals are wrapped. File contents travel as base64 inside the JSON or as a binary
 * value after the request, and several tests hold both forms to the same answers. A refusal is
 * either a failed call with an error text or a successful call whose JSON has ok set to false.
 */
#include "desktop/bindings/service_bindings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/bindings/app.h"
#include "desktop/bindings/bindings.h"
#include "desktop/bridge/bridge_server.h"
#include "desktop/testing/bridge_client.h"
#include "internal/app/service.h"
#include "internal/base/base64.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/imgdecode/decode.h"

namespace quorel::desktop {
namespace {

using nlohmann::json;

// Bytes as the bridge hands a binary call's body to an operation.
json Bytes(const std::string& s) { return json::binary(std::vector<uint8_t>(s.begin(), s.end())); }

// Every test gets its own directory, service and table of operations, so modes, preferences and
// exports saved by one test are not seen by another.
class EngineBindingsTest : public ::testing::Test {
 protected:
  // The order matters: the service must exist before the bindings borrow it, and the App must hold
  // those bindings before it registers its operations.
  void SetUp() override {
    app::ServiceConfig cfg{.state_dir = ws_ / ".quorel"};
    cfg.engines = std::make_unique<engine::Manager>(ws_ / ".quorel/engines.json");
    // The tests count on no server answering here: the local ocr engine must be listed as
    // unavailable and the vision probe must fail.
    cfg.local_vision.base_url = "http://127.0.0.1:1";
    service_ = std::make_unique<app::Service>(std::move(cfg));
    service_->RegisterVisionEngines();
    service_->RegisterPDFEngines();
    app_.SetService(MakeServiceBindings(*service_));
    app_.Register(bindings_);
  }
  void TearDown() override {
    // The App goes first because its bindings hold a reference to the service, which must still
    // exist while they are closed.
    app_.Close();
    service_.reset();
  }
  // Takes the argument list as the bridge would pass it on; a binary body, when there is one, is
  // the last element, made by Bytes. Errors come back in the Result, so tests can compare their
  // text.
  base::Result<json> Call(std::string_view op, json args) {
    return bindings_.Call(base::Context::Background(), op, args);
  }

  // Declared first and so destroyed last: the directory outlives the members that keep their files
  // in it.
  base::testing::TempDir ws_;
  std::unique_ptr<app::Service> service_;
  App app_{"full", "ru"};
  Bindings bindings_;
};

TEST_F(EngineBindingsTest, ModesAreSetSavedAndListed) {
  // The outer array is the argument list. Inside it, nlohmann reads a list of pairs that start
  // with a string as an object, so the operation gets {"ocr": "local"} as its first argument.
  ASSERT_TRUE(Call("EngineSetMode", json::array({{{"ocr", "local"}}})).has_value());
  // Compared byte for byte: two-space indentation, no newline at the end, and no entry for a
  // function whose mode was not set.
  EXPECT_EQ(ws_.Read(".quorel/engines.json"), "{\n  \"modes\": {\n    \"ocr\": \"local\"\n  }\n}");
  base::Result<json> list = Call("EnginesList", json::array());
  ASSERT_TRUE(list.has_value()) << list.error().What();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["id"], "ocr");
  EXPECT_EQ((*list)[0]["mode"], "local");
  EXPECT_EQ((*list)[0]["engines"][0]["available"], false);  // no local server
  // An empty object changes no mode and is accepted, while an unknown function name below fails
  // the call.
  EXPECT_TRUE(Call("EngineSetMode", json::array({json::object()})).has_value());
  EXPECT_EQ(Call("EngineSetMode", json::array({{{"nope", "auto"}}})).error().What(),
            R"(unknown function "nope")");
}

TEST_F(EngineBindingsTest, VisionChecksAndProbeReportInsteadOfFailing) {
  // The data URL is well formed up to its payload; "*" is outside the base64 alphabet, so the call
  // fails on the image data and not on the unreachable server.
  base::Result<json> bad =
      Call("Vision", json::array({{{"image", "data:image/jpeg;base64,***"}, {"prompt", ""}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "invalid image data");
  // The probe differs from Vision: a failed check is its result, not an error of the call, so the
  // page can show the reason next to the expected answer.
  base::Result<json> probe = Call("ProbeVision", json::array());
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ((*probe)["ok"], false);
  EXPECT_EQ((*probe)["expected"], "7391");
  EXPECT_FALSE((*probe)["error"].get<std::string>().empty());
}

TEST_F(EngineBindingsTest, NullPreferencesAreStoredAndReadBackAsTheDefaults) {
  // A value other than the default is saved first, so the defaults read back later prove that null
  // replaced it.
  ASSERT_TRUE(Call("SavePreferences", json::array({{{"language", "en"}}})).has_value());
  EXPECT_EQ((*Call("Preferences", json::array()))["language"], "en");
  base::Result<json> saved = Call("SavePreferences", json::array({nullptr}));
  ASSERT_TRUE(saved.has_value()) << saved.error().What();
  // Null is written as the JSON literal over the earlier object; reading must turn it back into a
  // full set of defaults, not hand null to the page.
  EXPECT_EQ(ws_.Read(".quorel/preferences.json"), "null");
  EXPECT_EQ(*Call("Preferences", json::array()),
            (json{{"language", "auto"}, {"session_naming", "auto"}}));
  // A string is neither an object nor null, so it is refused instead of stored.
  EXPECT_FALSE(Call("SavePreferences", json::array({"auto"})).has_value());
}

TEST_F(EngineBindingsTest, RevealRefusesMissingPaths) {
  base::Result<json> r = Call("RevealInExplorer", json::array({{{"file", "/nonexistent/x"}}}));
  ASSERT_FALSE(r.has_value());
  // The kind of the error is checked and not its text, since callers can tell a missing path from
  // other failures by it.
  EXPECT_TRUE(r.error().Is(base::kNotFound));
}

// The page's diagnostics operations: a pushed entry, a problem report and a
// verdict each land where the service keeps them; bad input is refused
// clearly.
TEST_F(EngineBindingsTest, DiagnosticsOperationsOfThePage) {
  // Only the side fields are malformed here. A bad ts or meta must not lose the entry: the time is
  // replaced and the meta is dropped.
  base::Result<json> pushed = Call("DiagPush", json::array({{{"type", "front"},
                                                             {"message", "render failed"},
                                                             {"ts", "not a time"},
                                                             {"meta", "not an object"}}}));
  ASSERT_TRUE(pushed.has_value()) << pushed.error().What();
  EXPECT_EQ((*pushed)["status"], "ok");
  // Flushed before the snapshot, so that the count does not depend on when the pushed entry gets
  // recorded.
  service_->DiagFlush();
  ASSERT_EQ(service_->DiagSnapshot().size(), 1u);
  EXPECT_TRUE(service_->DiagSnapshot()[0].meta.is_null());
  // A default WallTime would mean that the unreadable ts had left the entry without a time.
  EXPECT_NE(service_->DiagSnapshot()[0].timestamp, base::WallTime{});

  // The symptom comes back trimmed, and a number in steps does not refuse the report; a report
  // without a symptom, below, is refused.
  base::Result<json> issue =
      Call("ReportIssue", json::array({{{"symptom", " Не открывается файл "}, {"steps", 5}}}));
  ASSERT_TRUE(issue.has_value()) << issue.error().What();
  EXPECT_EQ((*issue)["symptom"], "Не открывается файл");
  EXPECT_EQ((*issue)["source"], "manual");
  EXPECT_EQ((*issue)["delivery_enabled"], false);
  EXPECT_FALSE(Call("ReportIssue", json::array({json::object()})).has_value());

  EXPECT_TRUE(Call("Feedback", json::array({{{"message", "ok"}, {"sentiment", "positive"}}})));
  EXPECT_FALSE(Call("Feedback", json::array({{{"message", 1}, {"sentiment", "positive"}}})));
  // The file holds the first verdict alone, which shows that the call with a numeric message wrote
  // nothing before it was refused.
  EXPECT_EQ(ws_.Read(".quorel/context/decisions.md"), "\n[positive] ok\n");

  base::Result<json> bad = Call("DiagConfigImport", json::array({{{"code", "%%%"}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "код не распознан: это не код переноса настроек диагностики");
  // The status still answers after the failed import.
  base::Result<json> status = Call("DiagConfigStatus", json::array());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->contains("delivery_enabled"));
}

TEST_F(EngineBindingsTest, DocumentOperationsAnswerThePage) {
  // The export makes the DOCX that the rest of the test reads, so no sample file is needed. Its
  // url is for the page; its name finds the file under the exports directory.
  base::Result<json> exported =
      Call("Export", json::array({{{"format", "docx"}, {"text", "Привет"}, {"title", "t"}}}));
  ASSERT_TRUE(exported.has_value()) << exported.error().What();
  EXPECT_TRUE((*exported)["url"].get<std::string>().starts_with("/api/export-file/"));
  const std::string docx = ws_.Read(".quorel/exports/" + (*exported)["name"].get<std::string>());
  // The file as the call's body, as the page sends it, or its base64.
  for (const json& args : {json::array({json::object(), Bytes(docx)}),
                           json::array({{{"data", base::EncodeBase64(docx)}}})}) {
    base::Result<json> html = Call("DocxToHTML", args);
    ASSERT_TRUE(html.has_value()) << html.error().What();
    EXPECT_NE((*html)["html"].get<std::string>().find("Привет"), std::string::npos);
  }

  // The directory part of the name is dropped: "../x.txt" is saved as x.txt inside the exports
  // directory, not one level above it.
  base::Result<json> saved =
      Call("FileSave",
           json::array({{{"filename", "../x.txt"}, {"dataBase64", base::EncodeBase64("x")}}}));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["path"], (ws_ / ".quorel/exports/x.txt").string());
  // Nothing was written at this path, yet the answer speaks of its place and not of its absence.
  // The refusal is a successful call with ok false.
  base::Result<json> opened = Call("OpenFile", json::array({{{"path", (ws_ / "x.txt").string()}}}));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (json{{"ok", false}, {"error", "open: путь вне каталога воркспейса"}}));
  base::Result<json> decoded =
      Call("ImgDecode", json::array({{{"filename", "a.cr2"}, {"dataBase64", "AAAA"}}}));
  ASSERT_TRUE(decoded.has_value());
  // The answer follows from the extension in the name; the bytes sent are not a real camera file.
  EXPECT_EQ((*decoded)["error"], "raw: cr2");

  // Both tables have the single header x, so the method is "identical" and the rows are appended
  // in the order of the sources: 1 from a, then 2 from b.
  base::Result<json> merged = Call(
      "TableMerge",
      json::array({{{"sources",
                     {{{"name", "a"}, {"tables", {{{"headers", {"x"}}, {"rows", {{"1"}}}}}}},
                      {{"name", "b"}, {"tables", {{{"headers", {"x"}}, {"rows", {{"2"}}}}}}}}}}}));
  ASSERT_TRUE(merged.has_value()) << merged.error().What();
  EXPECT_EQ((*merged)["method"], "identical");
  EXPECT_EQ((*merged)["rows"], json({{"1"}, {"2"}}));
}

TEST_F(EngineBindingsTest, DocxUploadsAreCheckedBeforeTheServiceSeesThem) {
  // 32 << 20 is 33,554,432 bytes. The tests use this size and one byte more, to pin down on which
  // side of the limit a file is still accepted.
  const std::string limit(size_t{32} << 20, 'x');
  struct Case {
    std::string data;
    std::string want;
  };
  // The cases pin the order of the checks: blank data, then base64, then size, then content. A
  // data URL prefix is refused here even though the base64 after it is well formed.
  const Case cases[] = {
      {"  \n ", "data обязателен (base64 .docx)"},
      {"data:application/octet-stream;base64,UEsDBA==", "invalid base64 data"},
      {"UEsD BA==", "invalid base64 data"},
      // Exactly the limit passes the size check and reaches the reader.
      {base::EncodeBase64(limit), "Файл не является документом DOCX: это не ZIP-архив"},
      {base::EncodeBase64(limit + "y"), "docx слишком большой: лимит 32 МБ"},
  };
  for (const char* op : {"DocxOpen", "DocxToHTML"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op) + " " + c.want);
      base::Result<json> r = Call(op, json::array({{{"data", c.data}, {"name", "a.docx"}}}));
      ASSERT_FALSE(r.has_value());
      // Compared by its start, because the text may go on after the part given here.
      EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
    }
  }
  // The file as the call's body: the same limit, counted on the bytes.
  const struct {
    std::string bytes;
    std::string want;
  } raw[] = {
      {"", "Файл пуст: документа DOCX в нём нет"},
      {limit, "Файл не является документом DOCX: это не ZIP-архив"},
      {limit + "y", "docx слишком большой: лимит 32 МБ"},
  };
  for (const char* op : {"DocxOpen", "DocxToHTML"}) {
    for (const auto& c : raw) {
      SCOPED_TRACE(std::string(op) + " bytes " + c.want);
      base::Result<json> r = Call(op, json::array({{{"name", "a.docx"}}, Bytes(c.bytes)}));
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
    }
  }
  // An id of spaces and tabs counts as missing. It is refused before the session lookup, whose
  // text would be "docx session not found".
  for (const char* op : {"DocxSave", "DocxDiscard"}) {
    base::Result<json> r = Call(op, json::array({{{"sessionId", " \t"}, {"html", "<p>x</p>"}}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "sessionId обязателен");
  }
}

TEST_F(EngineBindingsTest, DocxOpenedEditedSavedAndDiscarded) {
  base::Result<json> exported =
      Call("Export", json::array({{{"format", "docx"}, {"text", "Первый абзац"}, {"title", "t"}}}));
  ASSERT_TRUE(exported.has_value()) << exported.error().What();
  const std::string docx = ws_.Read(".quorel/exports/" + (*exported)["name"].get<std::string>());
  base::Result<json> opened = Call(
      "DocxOpen", json::array({{{"data", base::EncodeBase64(docx)}, {"name", "письмо.docx"}}}));
  ASSERT_TRUE(opened.has_value()) << opened.error().What();
  // The id ties the later save and discard to this opened document; the page sends back the edited
  // HTML and not the file.
  const std::string id = (*opened)["sessionId"];
  EXPECT_EQ((*opened)["name"], "письмо.docx");
  // The same file sent as bytes opens the same document in a session of its own.
  base::Result<json> by_bytes =
      Call("DocxOpen", json::array({{{"name", "письмо.docx"}}, Bytes(docx)}));
  ASSERT_TRUE(by_bytes.has_value()) << by_bytes.error().What();
  EXPECT_EQ((*by_bytes)["html"], (*opened)["html"]);
  EXPECT_NE((*by_bytes)["sessionId"], id);
  std::string html = (*opened)["html"];
  const size_t at = html.find("Первый");
  ASSERT_NE(at, std::string::npos) << html;
  // The length is in bytes, as find and replace count them: six Cyrillic letters take 12 bytes in
  // UTF-8. The markup around the word stays as it was opened, because a save refuses a changed
  // structure.
  html.replace(at, std::string("Первый").size(), "Второй");

  base::Result<json> saved =
      Call("DocxSave", json::array({{{"sessionId", id}, {"html", html}, {"title", "правка"}}}));
  ASSERT_TRUE(saved.has_value()) << saved.error().What();
  EXPECT_TRUE((*saved)["name"].get<std::string>().ends_with("-правка.docx")) << *saved;
  const std::string edited = ws_.Read(".quorel/exports/" + (*saved)["name"].get<std::string>());
  // The saved file is converted afresh, so the check is made on what was written to disk and not
  // on the session's own state.
  base::Result<json> preview =
      Call("DocxToHTML", json::array({{{"data", base::EncodeBase64(edited)}}}));
  ASSERT_TRUE(preview.has_value()) << preview.error().What();
  EXPECT_NE((*preview)["html"].get<std::string>().find("Второй абзац"), std::string::npos);

  EXPECT_EQ(*Call("DocxDiscard", json::array({{{"sessionId", id}}})), (json{{"ok", true}}));
  // The id and the HTML are those of the save that succeeded above, so the discard alone explains
  // the refusal.
  base::Result<json> gone =
      Call("DocxSave", json::array({{{"sessionId", id}, {"html", html}, {"title", ""}}}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().What(), "docx session not found");
}

// The editor's refusals reach the page through the bridge with the status
// the service chose: 400 for what cannot be read, 404 for a session gone,
// 409 for an edit the document cannot take.
TEST_F(EngineBindingsTest, DocxRefusalsReachThePageWithTheirStatus) {
  const std::string token(32, 't');
  // Port 0 lets the system pick a free port, which Port() then reports. The server is local to the
  // test, so it is gone before TearDown closes the App its callback leads to.
  auto server = BridgeServer::Start(
      {.token = token,
       .call =
           [this](const base::Context& ctx, std::string_view op, const json& args,
                  const std::optional<BridgeServer::Bytes>& bytes) {
             return bindings_.Call(ctx, op, args, bytes);
           },
       .port = 0});
  ASSERT_TRUE(server.has_value()) << server.error().What();
  // A refused operation is still an HTTP 200; ok, error and the status the service chose are
  // fields of the JSON body.
  auto call = [&](const std::string& op, const json& args) {
    testing::HttpReply reply = testing::CallOp((*server)->Port(), token, op, args.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  };
  base::Result<json> exported = Call(
      "Export", json::array({{{"format", "docx"}, {"text", "Первый\n\nВторой"}, {"title", "t"}}}));
  ASSERT_TRUE(exported.has_value()) << exported.error().What();
  const std::string docx = ws_.Read(".quorel/exports/" + (*exported)["name"].get<std::string>());
  const json opened = call("DocxOpen", json::array({{{"data", base::EncodeBase64(docx)}}}));
  ASSERT_EQ(opened["ok"], true) << opened;
  const std::string id = opened["result"]["sessionId"];
  const std::string html = opened["result"]["html"];
  // Searching from position 1 passes over a "<p" at the very start, so the result marks where the
  // second paragraph begins and the text can be cut there.
  const size_t second = html.find("<p", 1);
  ASSERT_NE(second, std::string::npos) << html;

  struct Case {
    std::string name;
    std::string op;
    json args;
    int status;
    std::string error;  // the start of the refusal's text
  };
  // The two bad saves name the live session, so their HTML causes the refusal. The last one sends
  // the untouched HTML with an unknown id, so the session does.
  const Case cases[] = {
      {"not a docx", "DocxOpen", json::array({{{"data", base::EncodeBase64("not a docx")}}}), 400,
       "Файл не является документом DOCX"},
      {"markup the editor does not allow", "DocxSave",
       json::array(
           {{{"sessionId", id},
             {"html", html.substr(0, second) + "<p data-dx-b=\"2\"><a href=\"x\">Второй</a></p>"},
             {"title", ""}}}),
       400, "Неподдерживаемое форматирование (<a>)"},
      {"a paragraph removed", "DocxSave",
       json::array({{{"sessionId", id}, {"html", html.substr(0, second)}, {"title", ""}}}), 409,
       "Структура документа изменена"},
      {"a session gone", "DocxSave",
       json::array({{{"sessionId", "nosuchsession"}, {"html", html}, {"title", ""}}}), 404,
       "docx session not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = call(c.op, c.args);
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error)) << answer;
    // The default of 0 turns an answer without a status into a plain mismatch.
    EXPECT_EQ(answer.value("status", 0), c.status) << answer;
  }
}

// Files the page sends as the call's body get the answer their base64 in
// JSON gets.
TEST_F(EngineBindingsTest, FilesAsTheCallsBodyReadAsTheirBase64) {
  struct Case {
    const char* op;
    std::string bytes;
    json request;         // besides the bytes
    json base64_request;  // the same as JSON, "#" standing for the base64
  };
  // Three by two pixels at four bytes each make the 24 bytes of the buffer.
  const std::string png =
      *imgdecode::EncodePng({.width = 3, .height = 2, .pixels = std::string(24, '\x7f')});
  // Broken, empty and unsupported inputs are listed beside good ones, because the refusals must
  // match as well. No expected answer is written down: the base64 form supplies it.
  const Case cases[] = {
      {"ImgDecode", png, {{"filename", "a.png"}}, {{"filename", "a.png"}, {"dataBase64", "#"}}},
      {"DecodeToDataURL",
       png,
       {{"filename", "a.png"}},
       {{"filename", "a.png"}, {"dataBase64", "data:image/png;base64,#"}}},
      {"ImgDecode",
       "not a picture",
       {{"filename", "a.tif"}},
       {{"filename", "a.tif"}, {"dataBase64", "#"}}},
      {"ImgDecode", png, {{"filename", "a.cr2"}}, {{"filename", "a.cr2"}, {"dataBase64", "#"}}},
      {"ImgDecode", png, {{"filename", " "}}, {{"filename", " "}, {"dataBase64", "#"}}},
      {"OCR", "", json::object(), {{"image", "data:image/png;base64,#"}}},
      {"OCR", "not a picture", json::object(), {{"image", "#"}}},
      {"PDFExtract", "", {{"engine", ""}}, {{"pdf", "#"}, {"engine", ""}}},
      {"PDFExtract", "%PDF-1.4 broken", {{"engine", ""}}, {{"pdf", "#"}, {"engine", ""}}},
      {"Vision",
       "not a picture",
       {{"type", "image/jpeg"}, {"prompt", ""}},
       {{"image", "data:image/jpeg;base64,#"}, {"prompt", ""}}},
      {"Vision", "", {{"prompt", ""}}, {{"image", "#"}, {"prompt", ""}}},
      {"PDFToDocx", "%PDF-1.4 broken", {{"title", "t"}}, {{"pdf", "#"}, {"title", "t"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.bytes);
    json as_json = c.base64_request;
    for (auto& [key, value] : as_json.items()) {
      if (!value.is_string()) continue;
      std::string text = value.get<std::string>();
      // The base64 replaces "#" where it stands, so a data URL prefix survives. For empty bytes
      // "data:image/png;base64,#" becomes "data:image/png;base64,".
      if (const size_t at = text.find('#'); at != std::string::npos) {
        text.replace(at, 1, base::EncodeBase64(c.bytes));
        // value refers into as_json, so this assignment changes the request that is sent below.
        value = text;
      }
    }
    base::Result<json> want = Call(c.op, json::array({as_json}));
    base::Result<json> got = Call(c.op, json::array({c.request, Bytes(c.bytes)}));
    // Must stop the test on a mismatch: the branches below read a value or an error from both
    // results, and each has just one of them.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().What(), want.error().What());
    }
  }
}

// A file the viewer saves arrives as the call's body and is written as it
// came, bytes no text could hold included; its base64 in JSON still works.
TEST_F(EngineBindingsTest, SavedFilesAreTheCallsBodyAsItCame) {
  // The length is given because the data has a zero byte after "PNG"; without it the string would
  // end after 4 of its 9 bytes.
  const std::string bytes("\x89PNG\0\xff\r\n\x1a", 9);
  for (const json& args :
       {json::array({{{"filename", "снимок.cr2"}}, Bytes(bytes)}),
        json::array({{{"filename", "снимок.cr2"}, {"dataBase64", base::EncodeBase64(bytes)}}})}) {
    base::Result<json> saved = Call("FileSave", args);
    ASSERT_TRUE(saved.has_value()) << saved.error().What();
    ASSERT_EQ((*saved)["ok"], true) << *saved;
    // The path is taken from the answer and not built from the name, as the second round saves
    // under a name already used by the first.
    const std::filesystem::path path = (*saved)["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), ws_ / ".quorel/exports");
    // Read takes a path relative to the temporary directory, so the absolute one from the answer
    // is converted first.
    EXPECT_EQ(ws_.Read(std::filesystem::relative(path, ws_.path()).string()), bytes);
  }
  // "/" leaves no file name once the directory part is gone, so there is nothing to save under.
  EXPECT_EQ(*Call("SaveFile", json::array({{{"filename", "/"}}, Bytes("x")})),
            (json{{"ok", false}, {"error", "недопустимое имя файла"}}));

  // A body past the limit is refused before anything is written or decoded.
  const std::string big((size_t{50} << 20) + 1, 'x');
  // The body is 52,428,801 bytes, one more than 50 << 20. Both operations answer with ok false and
  // do not fail the call.
  EXPECT_EQ(*Call("FileSave", json::array({{{"filename", "big.bin"}}, Bytes(big)})),
            (json{{"ok", false}, {"error", "файл больше лимита (50 МБ)"}}));
  EXPECT_EQ(*Call("ImgDecode", json::array({{{"filename", "big.tif"}}, Bytes(big)})),
            (json{{"ok", false}, {"error", "decode: файл больше лимита (50 МБ)"}}));
  EXPECT_FALSE(std::filesystem::exists(ws_ / ".quorel/exports/big.bin"));
}

TEST_F(EngineBindingsTest, MediaHelpersCheckWhatThePageSends) {
  // OCR sees only the data after "base64,": an empty image is refused as such.
  base::Result<json> ocr = Call("OCR", json::array({{{"image", "data:image/png;base64,"}}}));
  ASSERT_FALSE(ocr.has_value());
  // Text of spaces alone counts as empty, so no file is made for it.
  base::Result<json> saved = Call("OCRTextSave", json::array({{{"name", "скан"}, {"text", "  "}}}));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().What(), "empty text");

  // The upper-case extension must still be recognised as PNG. The .tiff file is accepted as an
  // image but gets the general binary type.
  ws_.Write("pics/B.PNG", "png");
  ws_.Write("pics/a.tiff", "tif");
  // The file exists, so its refusal is due to its kind and not to a missing path.
  ws_.Write("pics/notes.txt", "secret");
  struct Case {
    std::string path;
    std::string want_mime;  // empty: refused with want_error
    std::string want_error;
  };
  const Case cases[] = {
      {(ws_ / "pics/B.PNG").string(), "image/png", ""},
      {(ws_ / "pics/a.tiff").string(), "application/octet-stream", ""},
      {(ws_ / "pics/notes.txt").string(), "", "не изображение: notes.txt"},
      {"  ", "", "path обязателен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // This operation takes the path itself as its first argument, not an object with a path field.
    base::Result<json> r = Call("ReadImageFile", json::array({c.path}));
    if (c.want_mime.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.want_error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ((*r)["mime"], c.want_mime);
    }
  }
  EXPECT_EQ((*Call("ReadImageFile", json::array({(ws_ / "pics/B.PNG").string()})))["base64"],
            base::EncodeBase64("png"));
  const std::filesystem::path big = ws_.Write("pics/big.jpg", "");
  // Growing the empty file gives it a size one byte past the limit without building 50 MB of data
  // in the test.
  std::filesystem::resize_file(big, (uintmax_t{50} << 20) + 1);
  base::Result<json> too_big = Call("ReadImageFile", json::array({big.string()}));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().What(), "файл больше лимита (50 МБ)");
}

}  // namespace
}  // namespace quorel::desktop
