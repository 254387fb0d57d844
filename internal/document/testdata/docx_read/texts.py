"""Prints what python-docx reads from a .docx as JSON: the texts of the
body's paragraphs (every w:t inside, tabs and breaks left out) and of each
table's cells by row, in body order."""
import json
import sys

import docx
from docx.oxml.ns import qn


def text(el):
    return "".join(t.text or "" for t in el.iter(qn("w:t")))


def main(path):
    body = docx.Document(path).element.body
    paras, tables = [], []
    for child in body.iterchildren():
        if child.tag == qn("w:p"):
            paras.append(text(child))
        elif child.tag == qn("w:tbl"):
            tables.append([[text(tc) for tc in tr.iterchildren(qn("w:tc"))]
                           for tr in child.iterchildren(qn("w:tr"))])
    json.dump({"paras": paras, "tables": tables}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
