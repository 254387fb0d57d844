#pragma once
// Test helpers for live editing: the no-edit round trip checked by outside
// tools (zipinfo for the member order, unzip for every member's bytes), and
// documents made by LibreOffice and python-docx at test time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::docedit::testing {

// Loads `package`, saves it unchanged and checks with zipinfo and unzip that
// the saved archive has the original's members (names normalised, each once,
// first place kept) in the same order with identical bytes. Reports through
// GoogleTest; `label` names the package in failures.
void ExpectNoEditRoundTrip(const std::string& package, std::string_view label);

// Each member of a ZIP archive by name: its compression method and its data
// as stored in the archive (not inflated); empty when it cannot be opened.
std::map<std::string, std::pair<int, std::string>> CompressedMembers(const std::string& zip);

// Every part of `after` but the main one has the bytes it has in `before`,
// and in the main part only the paragraphs listed in `changed` differ (the
// block structure is the same). Reports through GoogleTest.
void ExpectOnlyChangedParagraphsDiffer(const std::string& before, const std::string& after,
                                       const std::vector<int64_t>& changed);

// The .docx LibreOffice makes from `source` (a .fodt or .html file written
// into a fresh folder under `work`); empty with the tool's output in `error`
// when the conversion fails.
std::string LibreOfficeDocx(const std::filesystem::path& work, std::string_view file_name,
                            std::string_view source, std::string& error);

// Runs a python-docx script (given as text) with the output path as its one
// argument and returns the written file's bytes; empty on failure with the
// reason in `error`.
std::string PythonDocx(const std::filesystem::path& work, std::string_view script,
                       std::string& error);

}  // namespace quorel::docedit::testing
