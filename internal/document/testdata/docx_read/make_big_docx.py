"""Writes the reader benchmark's document with python-docx: 10,000
paragraphs, 100 tables and pictures, about 10 MB in all."""
import os
import random
import struct
import sys
import tempfile
import zlib

import docx
from docx.shared import Inches


def noise_png(width, height, rng):
    raw = b"".join(b"\x00" + bytes(rng.getrandbits(8) for _ in range(width * 3)) for _ in range(height))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def main(out):
    rng = random.Random(7)
    d = docx.Document()
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(10000):
            if i % 500 == 0:
                d.add_heading(f"Раздел {i // 500 + 1}", level=1)
            p = d.add_paragraph(f"Абзац {i}: выручка компании выросла на {i % 97} %, ")
            r = p.add_run("важный результат")
            r.bold = True
            p.add_run(" для всей команды, which we will discuss on Monday and Wednesday.")
            if i % 100 == 50:
                t = d.add_table(rows=5, cols=4)
                for ri, row in enumerate(t.rows):
                    for ci, cell in enumerate(row.cells):
                        cell.text = f"{ri}:{ci}"
            if i % 400 == 200:
                path = os.path.join(tmp, f"p{i}.png")
                with open(path, "wb") as f:
                    f.write(noise_png(360, 360, rng))
                d.add_picture(path, width=Inches(2))
    d.save(out)


if __name__ == "__main__":
    main(sys.argv[1])
