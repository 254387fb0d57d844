"""Writes a .docx with python-docx whose body holds what an editor meets in
documents from Word: a content control around a paragraph and inside one, an
embedded OLE object, alternate content, simple and complex fields, a
hyperlink, a picture, a nested table, a merged table, tracked changes and a
paragraph id. Usage: make_python_docx.py OUT.docx"""
import struct
import sys
import zlib
from io import BytesIO

import docx
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls

W = nsdecls("w")
WRV = nsdecls("w", "r") + ' xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office"'


def png_1x1():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"\x00\xff\x00\x00"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


d = docx.Document()
d.add_heading("Editing corpus", level=1)
p = d.add_paragraph("Plain ")
p.add_run("bold").bold = True
p.add_run(" and ")
p.add_run("italic").italic = True
p.add_run(" text.")
body = d.element.body


def add(xml):
    el = parse_xml(xml)
    body.insert(len(body) - 1, el)  # before the final sectPr
    return el


add('<w:p %s xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml" '
    'w14:paraId="1A2B3C4D"><w:r><w:t>With a paragraph id.</w:t></w:r></w:p>' % W)
add('<w:sdt %s><w:sdtPr><w:alias w:val="Wrapped"/></w:sdtPr><w:sdtContent>'
    '<w:p><w:r><w:t>A paragraph inside a content control.</w:t></w:r></w:p>'
    '</w:sdtContent></w:sdt>' % W)
add('<w:p %s><w:r><w:t xml:space="preserve">Before </w:t></w:r><w:sdt><w:sdtPr/><w:sdtContent>'
    '<w:r><w:t>inline control</w:t></w:r></w:sdtContent></w:sdt><w:r><w:t xml:space="preserve"> after.</w:t>'
    '</w:r></w:p>' % W)
add('<w:p %s><w:r><w:t xml:space="preserve">Object: </w:t></w:r><w:r><w:object w:dxaOrig="1440" '
    'w:dyaOrig="480"><v:shape id="_x0000_i1025" style="width:72pt;height:24pt"/>'
    '<o:OLEObject Type="Embed" ProgID="Equation.3" ShapeID="_x0000_i1025" DrawAspect="Content" '
    'ObjectID="_1"/></w:object></w:r><w:r><w:t xml:space="preserve"> done.</w:t></w:r></w:p>' % WRV)
add('<w:p %s xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">'
    '<w:r><w:t xml:space="preserve">Alt </w:t></w:r><mc:AlternateContent><mc:Choice Requires="w14">'
    '<w:r><w:t>choice</w:t></w:r></mc:Choice><mc:Fallback><w:r><w:t>fallback</w:t></w:r></mc:Fallback>'
    '</mc:AlternateContent><w:r><w:t xml:space="preserve"> content.</w:t></w:r></w:p>' % W)
add('<mc:AlternateContent %s xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">'
    '<mc:Choice Requires="w14"><w:p><w:r><w:t>Block in a choice.</w:t></w:r></w:p></mc:Choice>'
    '<mc:Fallback><w:p><w:r><w:t>Block in a fallback.</w:t></w:r></w:p></mc:Fallback>'
    '</mc:AlternateContent>' % W)
add('<w:p %s><w:r><w:t xml:space="preserve">Page </w:t></w:r><w:fldSimple w:instr=" PAGE "><w:r>'
    '<w:t>7</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve"> see </w:t></w:r>'
    '<w:fldSimple w:instr=" REF b1 \\h "><w:r><w:t>the mark</w:t></w:r></w:fldSimple>'
    '<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> NUMPAGES </w:instrText>'
    '</w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>9</w:t></w:r>'
    '<w:r><w:fldChar w:fldCharType="end"/></w:r><w:r><w:t>.</w:t></w:r></w:p>' % W)
add('<w:p %s><w:r><w:t xml:space="preserve">Kept </w:t></w:r><w:ins w:id="1" w:author="A" '
    'w:date="2024-01-01T00:00:00Z"><w:r><w:t>new</w:t></w:r></w:ins><w:del w:id="2" w:author="A" '
    'w:date="2024-01-01T00:00:00Z"><w:r><w:delText>old</w:delText></w:r></w:del>'
    '<w:r><w:t xml:space="preserve"> words.</w:t></w:r></w:p>' % W)

link = d.add_paragraph("A ")
rid = d.part.relate_to("https://example.com/", docx.opc.constants.RELATIONSHIP_TYPE.HYPERLINK,
                       is_external=True)
link._p.append(parse_xml('<w:hyperlink %s r:id="%s"><w:r><w:t>link</w:t></w:r></w:hyperlink>'
                         % (nsdecls("w", "r"), rid)))
link.add_run(" here.")

pic = d.add_paragraph("Picture: ")
pic.add_run().add_picture(BytesIO(png_1x1()))

t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "a"
t.cell(0, 1).text = "b"
t.cell(1, 0).text = "c"
inner = t.cell(1, 1).add_table(rows=1, cols=1)
inner.cell(0, 0).text = "nested"

m = d.add_table(rows=2, cols=2)
m.cell(0, 0).merge(m.cell(1, 0))
m.cell(0, 1).text = "x"
m.cell(1, 1).text = "y"

d.add_paragraph("The end.")
d.save(sys.argv[1])
