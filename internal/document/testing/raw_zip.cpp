/*
 * Builds ZIP archives field by field in memory, so a test can state a size that differs from the
 * real data, and builds small Word documents on top of that. BuildRawZip writes each entry's
 * header and body while it collects the central directory, then appends the directory and the end
 * record. MiniDocx only prepares entries and passes them to it.
 */
#include "internal/document/testing/raw_zip.h"

#include <zlib.h>

namespace quorel::document::testing {
namespace {

// ZIP numbers are stored low byte first: 0x0102 is written as 02 01.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without the zlib header and checksum, the form
  // ZIP entries hold.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // Enough room for the worst case, so one call with Z_FINISH can compress everything; the string
  // is cut to the real length afterwards.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string BuildRawZip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawZipEntry& e : entries) {
    // Only method 8 compresses. With another number the data goes in as it is, under that number.
    std::string body = e.method == 8 ? RawDeflate(e.data) : e.data;
    auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Replaces the uncompressed size in both headers, while the checksum and the compressed size
    // still come from the real data.
    auto size = static_cast<uint32_t>(e.declared_size.value_or(e.data.size()));
    // Taken before the local header is appended, since the directory entry must point at the start
    // of that header.
    auto offset = static_cast<uint32_t>(out.size());
    // Both headers share the middle fields in the same order; the directory form adds one field in
    // front and several before the name.
    auto header = [&](std::string& h, bool central_entry) {
      Put32(h, central_entry ? 0x02014b50 : 0x04034b50);
      if (central_entry) Put16(h, 20);
      Put16(h, 20);
      Put16(h, 0);
      Put16(h, e.method);
      Put16(h, 0);
      Put16(h, 0x21);
      Put32(h, crc);
      Put32(h, static_cast<uint32_t>(body.size()));
      Put32(h, size);
      Put16(h, static_cast<uint32_t>(e.name.size()));
      Put16(h, 0);
      if (central_entry) {
        Put16(h, 0);
        Put16(h, 0);
        Put16(h, 0);
        Put32(h, 0);
        Put32(h, offset);
      }
      h += e.name;
    };
    header(out, false);
    out += body;
    header(central, true);
  }
  // Must be read before the directory is appended, as the end record gives the place where it
  // starts.
  auto cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

// Ids and targets go in without escaping, so they must already be valid inside an XML attribute.
std::string RelsXml(const TestRels& rels) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, target] : rels) {
    xml += "<Relationship Id=\"" + id + "\" Type=\"http://example/x\" Target=\"" + target + "\"/>";
  }
  return xml + "</Relationships>";
}

// The body goes in as raw XML and may use the prefixes that kWordNs declares. Extra parts are
// added after the fixed ones, so a repeated name gives a second entry and does not replace the
// first.
std::string MiniDocx(const std::string& body_inner, const TestRels& rels,
                     const std::map<std::string, std::string>& more_parts) {
  std::vector<RawZipEntry> entries;
  entries.push_back({"[Content_Types].xml", "<Types/>", {}, 8});
  entries.push_back({"_rels/.rels",
                     "<Relationships><Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                     "officeDocument\" Target=\"word/document.xml\"/></Relationships>",
                     {},
                     8});
  entries.push_back({"word/document.xml",
                     std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") +
                         kWordNs + "><w:body>" + body_inner + "</w:body></w:document>",
                     {},
                     8});
  entries.push_back({"word/_rels/document.xml.rels", RelsXml(rels), {}, 8});
  for (const auto& [name, data] : more_parts) entries.push_back({name, data, {}, 8});
  return BuildRawZip(entries);
}

}  // namespace quorel::document::testing
