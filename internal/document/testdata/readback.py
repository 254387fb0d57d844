"""Reads a .docx with python-docx and prints what a reader sees, as JSON."""
import json
import sys

import docx
from docx.oxml.ns import qn


def twips(length):
    return None if length is None else int(round(length.twips))


def para(p):
    ppr = p._p.pPr
    outline = None
    border = False
    num = None
    if ppr is not None:
        o = ppr.find(qn("w:outlineLvl"))
        outline = None if o is None else int(o.get(qn("w:val")))
        border = ppr.find(qn("w:pBdr")) is not None
        n = ppr.find(qn("w:numPr"))
        if n is not None:
            num = [int(n.find(qn("w:numId")).get(qn("w:val"))), int(n.find(qn("w:ilvl")).get(qn("w:val")))]
    pf = p.paragraph_format
    return {
        "text": p.text,
        "align": None if pf.alignment is None else str(pf.alignment).split(".")[-1].split(" ")[0],
        "first_line": twips(pf.first_line_indent),
        "left": twips(pf.left_indent),
        "before": twips(pf.space_before),
        "after": twips(pf.space_after),
        "outline": outline,
        "rule": border,
        "num": num,
        "runs": [{"text": r.text, "bold": bool(r.bold), "italic": bool(r.italic),
                  "size": None if r.font.size is None else r.font.size.pt * 2} for r in p.runs],
    }


def table(t):
    rows = []
    for row in t.rows:
        cells = []
        for c in row.cells:
            shd = c._tc.tcPr.find(qn("w:shd")) if c._tc.tcPr is not None else None
            cells.append({"text": c.text, "fill": None if shd is None else shd.get(qn("w:fill")),
                          "paras": [para(p) for p in c.paragraphs]})
        rows.append(cells)
    borders = t._tbl.tblPr.find(qn("w:tblBorders"))
    top = borders.find(qn("w:top")).get(qn("w:val")) if borders is not None else None
    return {"rows": rows, "border": top,
            "grid": [int(g.get(qn("w:w"))) for g in t._tbl.tblGrid.findall(qn("w:gridCol"))]}


d = docx.Document(sys.argv[1])
s = d.sections[0]
print(json.dumps({
    "paragraphs": [para(p) for p in d.paragraphs],
    "tables": [table(t) for t in d.tables],
    "page": [int(s.page_width.twips), int(s.page_height.twips)],
    "margins": [int(s.top_margin.twips), int(s.right_margin.twips), int(s.bottom_margin.twips), int(s.left_margin.twips)],
}, ensure_ascii=False))
