#pragma once
// The checks a spliced main part passes before it replaces the old one:
// well-formed XML, fields and bookmark and comment ranges that balance,
// identifiers that stay unique, tables with their old structure, and
// relationship references that resolve. Only what the edit introduced is
// refused: a flaw the source already had does not stop a save. Pure.

#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"

namespace quorel::docedit {

// Every failure is a SpliceError with code 409; only a changed table names
// a block. `old_main` is the part before the splice (the flaws it already
// has are passed over); `pkg` supplies the main part's relationships and
// `orig_idx` the table shapes before the splice (either may be null: that
// check then passes). `edits`, when given, are the edits that made `out`
// from `old_main`: edits that stay inside paragraphs spare the tables' check
// an index of the whole result. `source`, when given, is ScanSourcePart of
// `old_main` with the same name and package: when, besides, the changed
// paragraphs read alike before and after, the result is not read as a whole.
class SourcePartScan;
base::Result<> CheckSplicedDocument(std::string_view out, std::string_view old_main,
                                    std::string_view main_name, const FidelityPackage* pkg,
                                    const SourceIndex* orig_idx,
                                    const std::vector<ByteEdit>* edits = nullptr,
                                    const SourcePartScan* source = nullptr);

// What the checks read from the main part before the splice: it depends on
// nothing the splice makes, so a save may read it beside its other steps.
// `old_main` must stay as it is until the call returns; a stop requested
// ends the reading early (the checks then read the result as a whole).
struct SourcePartScanFree {
  void operator()(SourcePartScan* scan) const;
};
using SourcePartScanPtr = std::unique_ptr<SourcePartScan, SourcePartScanFree>;
SourcePartScanPtr ScanSourcePart(std::string_view old_main, std::string_view main_name,
                                 const FidelityPackage* pkg, const std::stop_token& stop = {});

// The table shapes of `out` against those of the index before the splice.
base::Result<> CheckTableStructureUnchanged(std::string_view out, const SourceIndex* orig_idx);
bool TableShapeEqual(const TableShape* a, const TableShape* b);

}  // namespace quorel::docedit
