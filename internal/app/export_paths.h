#pragma once
// Where files made for the user go, the cleaning of user-given folder and file
// names, revealing a file in the file manager, and finding the Python
// interpreter and the external PDF module. Stateless; reads the environment
// and the file system only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorel::app {

// The PDF module relative to a folder that holds it.
inline constexpr std::string_view kPDFModuleRelPath = "pdf_module/pdf_module.py";
// How many searched places the not-found error lists.
inline constexpr size_t kPDFModuleErrorPlaces = 6;

// "exports" and "ocr" in the workspace state folder; neither is created.
std::filesystem::path ExportTextDir(const std::filesystem::path& state_dir);
std::filesystem::path OCRTextDir(const std::filesystem::path& state_dir);

// A relative folder below the export folder: backslashes become "/", every
// character but ASCII letters, digits, "_", "-" and "/" becomes "_", and empty
// and ".." segments go. Possibly empty.
std::string SanitizeExportDir(std::string_view dir);
// The last path element without its extension, every character but ASCII
// letters, digits, "_" and "-" replaced by "_"; "export" (or "ocr") when
// nothing is left.
std::string SanitizeExportName(std::string_view name);
std::string SanitizeOCRName(std::string_view name);

// Shows an existing file (selected) or folder in the file manager: the
// FileManager1 D-Bus service when the session bus offers it, else xdg-open
// on the folder, started without waiting. The path is always one argument.
// Errors: kNotFound for a path that does not exist; the error of starting
// the program.
base::Result<> RevealInFileManager(const std::filesystem::path& path);

// Starts `argv` detached from our output, in a session of its own, and reaps
// it on a thread of its own so no zombie is left; does not wait for it.
// Errors: the program is not on the PATH, or it could not be started.
base::Result<> StartDetached(const std::vector<std::string>& argv);

// QUOREL_PDF_PYTHON when set, else python3 (then python) on the PATH; empty
// when none is found.
std::string PythonCmd();

// The PDF module beside the web folder: its parent joined with the relative
// path; empty when there is no web folder (the current folder is never
// searched).
std::filesystem::path DefaultPDFModule(std::string_view web_dir);
// Where the PDF module is looked for, in order, each once: the explicit path,
// QUOREL_PDF_MODULE, beside the web folder, then the program's folder and up
// to three of its parents. Never the current folder or its parents: a
// checked-out repository there would have its own module run.
std::vector<std::filesystem::path> PDFModuleCandidates(std::string_view explicit_path,
                                                       std::string_view web_dir);
// The first candidate that is a file; else the first candidate; else the
// relative path itself.
std::filesystem::path ResolvePDFModule(std::string_view explicit_path, std::string_view web_dir);
// HTTPError 503 "pdf module not installed (searched: a; b; ...)" with the
// first six candidates.
base::Error PDFModuleNotFoundError(std::string_view explicit_path, std::string_view web_dir);

}  // namespace quorel::app
