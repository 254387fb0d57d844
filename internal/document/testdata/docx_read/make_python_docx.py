"""Writes a small DOCX with python-docx: headings, runs, lists, a merged
table, a picture, a header and footer, and a landscape section."""
import struct
import sys
import zlib

import docx
from docx.enum.section import WD_ORIENT
from docx.shared import Pt, RGBColor


def png(width, height):
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main(out):
    with open(out + ".png", "wb") as f:
        f.write(png(4, 3))
    d = docx.Document()
    d.add_heading("Quarterly report", level=1)
    p = d.add_paragraph("Revenue grew by ")
    r = p.add_run("twelve percent")
    r.bold = True
    p.add_run(" and costs ")
    r = p.add_run("fell")
    r.italic = True
    r.font.color.rgb = RGBColor(0xC0, 0x00, 0x00)
    r.font.size = Pt(14)
    r.font.name = "Liberation Serif"
    p.add_run(".")
    d.add_heading("Details", level=2)
    d.add_paragraph("First point", style="List Bullet")
    d.add_paragraph("Second point", style="List Bullet")
    d.add_paragraph("Step one", style="List Number")
    t = d.add_table(rows=3, cols=3)
    t.style = "Table Grid"
    for i, row in enumerate(t.rows):
        for j, cell in enumerate(row.cells):
            cell.text = f"r{i}c{j}"
    t.cell(0, 0).merge(t.cell(0, 1))
    t.cell(1, 2).merge(t.cell(2, 2))
    d.add_picture(out + ".png")
    sec = d.sections[0]
    sec.header.paragraphs[0].text = "Company header"
    sec.footer.paragraphs[0].text = "Company footer"
    land = d.add_section()
    land.orientation = WD_ORIENT.LANDSCAPE
    land.page_width, land.page_height = land.page_height, land.page_width
    d.add_paragraph("Wide page text")
    d.save(out)


if __name__ == "__main__":
    main(sys.argv[1])
    import os
    os.remove(sys.argv[1] + ".png")
