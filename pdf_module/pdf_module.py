#!/usr/bin/env python3
"""Quorel's PDF module: reads one PDF and prints one JSON object.

    pdf_module.py --input FILE.pdf [--engine auto|surya|pypdf|rapidocr|vlm]

The answer on standard output:
    {"text", "tables", "method", "model", "pages", "ms", "warn"?, "error"?, "ir"?}
Nothing else is ever written there; diagnostics go to standard error.

Engines are the program's engine ids, carried out with what Debian offers:
  surya     page geometry: the text layer with its layout (PyMuPDF); pages
            without a text layer are recognised by Tesseract. Gives "ir".
  auto      the same as surya.
  pypdf     the text layer only (pypdf); no "ir".
  rapidocr  offline recognition of every page by Tesseract, with geometry.
  vlm       every page rendered and read by the cloud vision service named by
            PDF_VLM_API, PDF_VLM_KEY and PDF_VLM_MODEL (chat completions).
Ruled tables of the text layer (drawn lines and the words' boxes) are given
in "tables" and as "Table" blocks of pipe rows in "ir".
Tesseract runs with one thread per page, pages side by side up to the cores.
"method" is the engine id that was carried out and "model" says which
program or model actually did the work. A failure the module understands is
answered with "error" and exit status 0; anything else exits non-zero.
"""

import argparse
import base64
import concurrent.futures
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request

ENGINES = ("auto", "surya", "pypdf", "rapidocr", "vlm")
OCR_DPI = 300
VLM_DPI = 150
OCR_TIMEOUT_S = 600
VLM_TIMEOUT_S = 180
VLM_PROMPT = (
    "Извлеки ВЕСЬ текст со страницы документа как можно точнее, построчно, сохраняя язык "
    "оригинала и структуру. Верни ТОЛЬКО распознанный текст, без пояснений."
)


class ModuleError(Exception):
    """A failure reported to the caller in the answer's "error" member."""


def log(msg):
    print(f"[pdf_module] {msg}", file=sys.stderr, flush=True)


# ---- the text layer with its layout (PyMuPDF) ----

def fitz_module():
    try:
        import fitz  # Debian's python3-fitz
    except ImportError as e:
        raise ModuleError(f"PyMuPDF is not installed (python3-fitz): {e}")
    try:
        fitz.TOOLS.mupdf_display_errors(False)
    except Exception:
        pass
    return fitz


def open_pdf(path):
    fitz = fitz_module()
    try:
        doc = fitz.open(path, filetype="pdf")
    except Exception as e:
        raise ModuleError(f"cannot open pdf: {e}")
    if doc.needs_pass:
        doc.close()
        raise ModuleError("pdf is encrypted")
    return doc


def is_bold(span):
    return bool(span.get("flags", 0) & 16) or "bold" in span.get("font", "").lower()


def rect_polygon(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


def merge_segs(segs):
    out = []
    for s in segs:
        if s["text"] == "":
            continue
        if out and out[-1]["bold"] == s["bold"]:
            out[-1]["text"] += s["text"]
        else:
            out.append(dict(s))
    return out


def label_blocks(blocks, height, body_size):
    """Labels text blocks by position and type size."""
    for b in blocks:
        size = b.pop("_size", body_size)
        top, bottom = b["polygon"][0][1], b["polygon"][2][1]
        text = "".join(s["text"] for line in b["lines"] for s in line["segs"]).strip()
        if height > 0 and bottom < height * 0.06:
            b["label"] = "PageHeader"
        elif height > 0 and top > height * 0.94:
            b["label"] = "PageFooter"
        elif len(b["lines"]) <= 2 and len(text) < 120 and body_size and size >= body_size * 1.2:
            b["label"] = "SectionHeader"
        elif re.match(r"^\s*([-•●▪–]|\d+[.)])\s", text):
            b["label"] = "ListGroup"
        else:
            b["label"] = "Text"


def split_paragraphs(blk):
    """Splits a text-layer block where the type size changes or a gap opens:
    PDF writers often put a whole page into one block."""
    groups, prev = [], None
    for ln in blk.get("lines", []):
        spans = [sp for sp in ln.get("spans", []) if sp.get("text", "").strip()]
        if not spans:
            continue
        size = max(sp.get("size", 0) for sp in spans)
        x0, y0, x1, y1 = ln["bbox"]
        new_group = prev is None
        if prev is not None:
            p_size, p_y1, p_height = prev
            if p_size and abs(size - p_size) > p_size * 0.1:
                new_group = True
            elif y0 - p_y1 > max(p_height, y1 - y0) * 0.6:
                new_group = True
        if new_group:
            groups.append([])
        groups[-1].append(ln)
        prev = (size, y1, y1 - y0)
    return groups


def inside_table(tables, bbox):
    cx, cy = (bbox[0] + bbox[2]) / 2, (bbox[1] + bbox[3]) / 2
    return any(t.contains(cx, cy) for t in tables)


def text_layer_page(page, index):
    """The page's text layer as IR blocks, its plain text and its ruled
    tables. The words of a table are in its table block only."""
    tables = ruled_tables(page)
    d = page.get_text("dict")
    blocks, sizes = [], []
    for blk in d.get("blocks", []):
        if blk.get("type") != 0:
            continue
        if tables:
            blk = dict(blk, lines=[ln for ln in blk.get("lines", [])
                                   if not inside_table(tables, ln["bbox"])])
        for group in split_paragraphs(blk):
            lines, block_sizes = [], []
            for ln in group:
                segs = []
                for sp in ln.get("spans", []):
                    segs.append({"text": sp.get("text", ""), "bold": is_bold(sp)})
                    if sp.get("text", "").strip():
                        block_sizes.append(sp.get("size", 0))
                segs = merge_segs(segs)
                if segs and "".join(s["text"] for s in segs).strip():
                    lines.append({"segs": segs})
            if not lines:
                continue
            x0 = min(ln["bbox"][0] for ln in group)
            y0 = min(ln["bbox"][1] for ln in group)
            x1 = max(ln["bbox"][2] for ln in group)
            y1 = max(ln["bbox"][3] for ln in group)
            sizes.extend(block_sizes)
            blocks.append({"label": "Text", "reading_order": len(blocks),
                           "polygon": rect_polygon(x0, y0, x1, y1), "confidence": 1.0,
                           "lines": lines, "rule": False,
                           "_size": statistics.median(block_sizes) if block_sizes else 0})
    body = statistics.median(sizes) if sizes else 0
    label_blocks(blocks, page.rect.height, body)
    # Each table stands before the first block below its top.
    for t in tables:
        at = next((i for i, b in enumerate(blocks)
                   if b["label"] != "Table" and b["polygon"][0][1] >= t.ys[0]), len(blocks))
        blocks.insert(at, table_block(t, 0))
    for i, b in enumerate(blocks):
        b["reading_order"] = i
    text = page.get_text("text")
    found = []
    for t in tables:
        grid = t.grid_texts()
        found.append({"headers": grid[0], "rows": grid[1:]})
    return {"index": index, "width": page.rect.width, "height": page.rect.height,
            "blocks": blocks}, text, found


# ---- ruled tables (drawn lines and the words' boxes) ----

# Points within which two lines are taken to be at the same place.
LINE_TOL = 2.0
# More horizontal × vertical lines than this on a page is a drawing.
MAX_LINE_PAIRS = 1_000_000


class RuledTable:
    """A table whose cells are drawn: its grid, which grid cell each grid
    place belongs to (merged cells cover several), and the cells' texts."""

    def __init__(self, xs, ys, owner):
        self.xs, self.ys, self.owner = xs, ys, owner
        self.words = {}

    @property
    def bbox(self):
        return self.xs[0], self.ys[0], self.xs[-1], self.ys[-1]

    def contains(self, x, y):
        x0, y0, x1, y1 = self.bbox
        return x0 <= x <= x1 and y0 <= y <= y1

    def add_word(self, w):
        cx, cy = (w[0] + w[2]) / 2, (w[1] + w[3]) / 2
        col = grid_index(self.xs, cx)
        row = grid_index(self.ys, cy)
        if col is None or row is None:
            return
        self.words.setdefault(self.owner[row][col], []).append(w)

    def cell_text(self, row, col):
        if self.owner[row][col] != (row, col):
            return ""
        words = sorted(self.words.get((row, col), []), key=lambda w: (w[5], w[6], w[7]))
        return " ".join(w[4] for w in words).strip()

    def grid_texts(self):
        return [[self.cell_text(r, c) for c in range(len(self.xs) - 1)]
                for r in range(len(self.ys) - 1)]


def grid_index(edges, v):
    for i in range(len(edges) - 1):
        if edges[i] <= v < edges[i + 1]:
            return i
    return None


def cluster(values):
    """Positions closer than LINE_TOL as one (their mean), in order."""
    groups = []
    for v in sorted(values):
        if groups and v - groups[-1][-1] <= LINE_TOL:
            groups[-1].append(v)
        else:
            groups.append([v])
    return [sum(g) / len(g) for g in groups]


def drawn_lines(page):
    """The page's horizontal and vertical strokes: (y, x0, x1) and
    (x, y0, y1). Stroked rectangles give their four sides, thin filled
    ones (a rule drawn as a bar) their length."""
    hs, vs = [], []

    def segment(x0, y0, x1, y1):
        if abs(y1 - y0) <= LINE_TOL and abs(x1 - x0) > LINE_TOL:
            hs.append(((y0 + y1) / 2, min(x0, x1), max(x0, x1)))
        elif abs(x1 - x0) <= LINE_TOL and abs(y1 - y0) > LINE_TOL:
            vs.append(((x0 + x1) / 2, min(y0, y1), max(y0, y1)))

    def rect(r, stroked):
        if r.height <= LINE_TOL and r.width > r.height:
            segment(r.x0, (r.y0 + r.y1) / 2, r.x1, (r.y0 + r.y1) / 2)
        elif r.width <= LINE_TOL:
            segment((r.x0 + r.x1) / 2, r.y0, (r.x0 + r.x1) / 2, r.y1)
        elif stroked:
            segment(r.x0, r.y0, r.x1, r.y0)
            segment(r.x0, r.y1, r.x1, r.y1)
            segment(r.x0, r.y0, r.x0, r.y1)
            segment(r.x1, r.y0, r.x1, r.y1)

    try:
        drawings = page.get_drawings()
    except Exception as e:
        log(f"page {page.number + 1}: drawings not read: {e}")
        return hs, vs
    for d in drawings:
        stroked = d.get("color") is not None and d.get("type", "s") != "f"
        for item in d.get("items", []):
            kind = item[0]
            if kind == "l":
                segment(item[1].x, item[1].y, item[2].x, item[2].y)
            elif kind == "re":
                rect(item[1], stroked)
            elif kind == "qu":
                q = item[1]
                if q.is_rectangular:
                    rect(q.rect, stroked)
    return hs, vs


def ruled_tables(page):
    """The tables drawn on the page: groups of crossing lines that make a
    grid of at least two rows and two columns. A grid place whose border
    with its left (else upper) neighbour is not drawn belongs to that
    neighbour's cell."""
    hs, vs = drawn_lines(page)
    if not hs or not vs:
        return []
    if len(hs) * len(vs) > MAX_LINE_PAIRS:
        # A drawing, not a table: its lines are not paired up one by one.
        log(f"page {page.number + 1}: {len(hs)}×{len(vs)} lines, tables not looked for")
        return []
    segs = [("h", h) for h in hs] + [("v", v) for v in vs]
    parent = list(range(len(segs)))

    def find(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for i, (_, h) in enumerate(segs[:len(hs)]):
        for j in range(len(hs), len(segs)):
            v = segs[j][1]
            if h[1] - LINE_TOL <= v[0] <= h[2] + LINE_TOL and \
                    v[1] - LINE_TOL <= h[0] <= v[2] + LINE_TOL:
                parent[find(i)] = find(j)
    groups = {}
    for i, seg in enumerate(segs):
        groups.setdefault(find(i), []).append(seg)
    tables = []
    for group in groups.values():
        g_hs = [s for k, s in group if k == "h"]
        g_vs = [s for k, s in group if k == "v"]
        xs, ys = cluster(v[0] for v in g_vs), cluster(h[0] for h in g_hs)
        if len(xs) < 3 or len(ys) < 3:
            continue

        def drawn_v(x, y0, y1):
            mid = (y0 + y1) / 2
            return any(abs(v[0] - x) <= LINE_TOL and v[1] - LINE_TOL <= mid <= v[2] + LINE_TOL
                       for v in g_vs)

        def drawn_h(y, x0, x1):
            mid = (x0 + x1) / 2
            return any(abs(h[0] - y) <= LINE_TOL and h[1] - LINE_TOL <= mid <= h[2] + LINE_TOL
                       for h in g_hs)

        owner = []
        for r in range(len(ys) - 1):
            row = []
            for c in range(len(xs) - 1):
                if c > 0 and not drawn_v(xs[c], ys[r], ys[r + 1]):
                    row.append(row[c - 1])
                elif r > 0 and not drawn_h(ys[r], xs[c], xs[c + 1]):
                    row.append(owner[r - 1][c])
                else:
                    row.append((r, c))
            owner.append(row)
        tables.append(RuledTable(xs, ys, owner))
    tables.sort(key=lambda t: (t.ys[0], t.xs[0]))
    if tables:
        for w in page.get_text("words"):
            cx, cy = (w[0] + w[2]) / 2, (w[1] + w[3]) / 2
            for t in tables:
                if t.contains(cx, cy):
                    t.add_word(w)
                    break
    # A grid without a word in it is a drawing (a chart's grid lines).
    return [t for t in tables if t.words]


def pipe_cell(text):
    # The IR carries a table as pipe rows; a bar in a cell would split it.
    return text.replace("|", "¦")


def table_block(t, order):
    grid = t.grid_texts()
    cols = len(grid[0])
    lines = ["| " + " | ".join(pipe_cell(c) for c in grid[0]) + " |",
             "|" + "---|" * cols]
    lines += ["| " + " | ".join(pipe_cell(c) for c in row) + " |" for row in grid[1:]]
    x0, y0, x1, y1 = t.bbox
    return {"label": "Table", "reading_order": order, "polygon": rect_polygon(x0, y0, x1, y1),
            "confidence": 1.0, "lines": [{"segs": [{"text": ln, "bold": False}]} for ln in lines],
            "rule": False}


# ---- offline recognition (Tesseract) ----

def ocr_workers():
    """How many pages are recognised at once: one per core this process may
    use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def tesseract_env():
    env = dict(os.environ)
    env["OMP_THREAD_LIMIT"] = "1"
    return env


def tesseract_langs(binary):
    try:
        out = subprocess.run([binary, "--list-langs"], capture_output=True, text=True,
                             timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    have = {ln.strip() for ln in out.splitlines()[1:]}
    return [lang for lang in ("rus", "eng") if lang in have]


class Tesseract:
    def __init__(self):
        self.binary = shutil.which("tesseract")
        if not self.binary:
            raise ModuleError("tesseract is not installed (tesseract-ocr)")
        self.langs = tesseract_langs(self.binary) or ["eng"]
        try:
            first = subprocess.run([self.binary, "--version"], capture_output=True, text=True,
                                   timeout=30).stdout.splitlines()
            self.version = first[0].strip() if first else "tesseract"
        except (OSError, subprocess.SubprocessError):
            self.version = "tesseract"

    @property
    def model(self):
        return f"{self.version} ({'+'.join(self.langs)})"

    def render(self, page):
        """The page as a PNG at the resolution recognition reads."""
        return page.get_pixmap(dpi=OCR_DPI).tobytes("png")

    def recognise(self, png, index, width, height):
        """Recognises one rendered page: IR blocks with geometry, and text.
        Safe to call from several threads at once."""
        # The image goes through a pipe, so nothing is left on disk. One
        # thread per Tesseract: with OpenMP's default of one per core, each
        # spinning while it waits for the others, a page on a busy machine
        # took minutes instead of seconds; pages run side by side instead.
        try:
            res = subprocess.run([self.binary, "stdin", "stdout", "-l", "+".join(self.langs),
                                  "--psm", "3", "tsv"],
                                 input=png, capture_output=True, timeout=OCR_TIMEOUT_S,
                                 env=tesseract_env())
        except subprocess.TimeoutExpired:
            raise ModuleError(f"tesseract timed out on page {index + 1}")
        if res.returncode != 0:
            log(f"tesseract failed on page {index + 1}: {res.stderr[:300]!r}")
            raise ModuleError(f"tesseract failed on page {index + 1}")
        scale = 72.0 / OCR_DPI
        words = {}
        for row in res.stdout.decode("utf-8", "replace").splitlines()[1:]:
            cols = row.split("\t")
            if len(cols) < 12 or cols[0] != "5" or not cols[11].strip():
                continue
            key = (int(cols[2]), int(cols[3]))  # block, paragraph
            left, top, w, h = (int(c) for c in cols[6:10])
            words.setdefault(key, []).append(
                (int(cols[4]), left, top, w, h, float(cols[10]), cols[11]))
        blocks, texts = [], []
        for key in sorted(words):
            ws = words[key]
            lines = {}
            for line_no, *rest in ws:
                lines.setdefault(line_no, []).append(rest)
            ir_lines, plain = [], []
            for line_no in sorted(lines):
                t = " ".join(w[5] for w in sorted(lines[line_no], key=lambda w: w[0]))
                ir_lines.append({"segs": [{"text": t, "bold": False}]})
                plain.append(t)
            x0 = min(w[1] for w in ws) * scale
            y0 = min(w[2] for w in ws) * scale
            x1 = max(w[1] + w[3] for w in ws) * scale
            y1 = max(w[2] + w[4] for w in ws) * scale
            conf = statistics.mean(max(w[5], 0) for w in ws) / 100.0
            blocks.append({"label": "Text", "reading_order": len(blocks),
                           "polygon": rect_polygon(x0, y0, x1, y1), "confidence": conf,
                           "lines": ir_lines, "rule": False, "_size": 0})
            texts.append("\n".join(plain))
        label_blocks(blocks, height, 0)
        return {"index": index, "width": width, "height": height,
                "blocks": blocks}, "\n\n".join(texts)


# ---- cloud vision (chat completions) ----

class VLM:
    def __init__(self):
        self.api = os.environ.get("PDF_VLM_API", "").strip()
        self.key = os.environ.get("PDF_VLM_KEY", "").strip()
        self.model = os.environ.get("PDF_VLM_MODEL", "").strip() or "gpt-4o-mini"
        if not self.api or not self.key:
            raise ModuleError("vlm engine needs PDF_VLM_API and PDF_VLM_KEY")

    def redact(self, text):
        return text.replace(self.key, "***") if self.key else text

    def page(self, page, index):
        png = page.get_pixmap(dpi=VLM_DPI).tobytes("png")
        body = json.dumps({
            "model": self.model,
            "temperature": 0,
            "messages": [{"role": "user", "content": [
                {"type": "text", "text": VLM_PROMPT},
                {"type": "image_url", "image_url": {
                    "url": "data:image/png;base64," + base64.b64encode(png).decode("ascii")}},
            ]}],
        }).encode("utf-8")
        req = urllib.request.Request(self.api, data=body, method="POST", headers={
            "Content-Type": "application/json", "Authorization": "Bearer " + self.key})
        try:
            with urllib.request.urlopen(req, timeout=VLM_TIMEOUT_S) as resp:
                answer = json.loads(resp.read(32 << 20).decode("utf-8", "replace"))
        except urllib.error.HTTPError as e:
            raise ModuleError(f"vlm: page {index + 1}: HTTP {e.code}")
        except (urllib.error.URLError, OSError, ValueError) as e:
            raise ModuleError(self.redact(f"vlm: page {index + 1}: {e}"))
        try:
            text = answer["choices"][0]["message"]["content"] or ""
        except (KeyError, IndexError, TypeError):
            raise ModuleError(f"vlm: page {index + 1}: unexpected answer")
        w, h = page.rect.width, page.rect.height
        lines = [ln.strip() for ln in text.splitlines() if ln.strip()]
        blocks = [{"label": "Text", "reading_order": i,
                   "polygon": rect_polygon(0, h * i / max(len(lines), 1), w,
                                           h * (i + 1) / max(len(lines), 1)),
                   "confidence": 1.0, "lines": [{"segs": [{"text": ln, "bold": False}]}],
                   "rule": False} for i, ln in enumerate(lines)]
        return {"index": index, "width": w, "height": h, "blocks": blocks}, text


# ---- engines ----

def pypdf_texts(path):
    try:
        import pypdf
    except ImportError as e:
        raise ModuleError(f"pypdf is not installed (python3-pypdf): {e}")
    try:
        reader = pypdf.PdfReader(path)
        if reader.is_encrypted:
            raise ModuleError("pdf is encrypted")
        return [(p.extract_text() or "") for p in reader.pages], f"pypdf {pypdf.__version__}"
    except ModuleError:
        raise
    except Exception as e:
        raise ModuleError(f"pypdf: {e}")


def fitz_texts(path):
    fitz = fitz_module()
    doc = open_pdf(path)
    try:
        return [page.get_text("text") for page in doc], f"PyMuPDF {fitz.VersionBind}"
    finally:
        doc.close()


def run_pypdf(path):
    """The text layer alone: pypdf, or PyMuPDF where pypdf cannot read the file."""
    warn = ""
    try:
        texts, model = pypdf_texts(path)
    except ModuleError as first:
        if str(first) == "pdf is encrypted":
            raise
        log(f"pypdf failed, reading the text layer with PyMuPDF: {first}")
        try:
            texts, model = fitz_texts(path)
        except ModuleError as second:
            # A locked file pypdf cannot even decrypt (AES without PyCryptodome)
            # is named as such by PyMuPDF.
            if str(second) == "pdf is encrypted":
                raise
            raise first
        warn = "pypdf не смог прочитать файл — текстовый слой прочитан PyMuPDF"
    answer = {"text": "\n\n".join(t.strip() for t in texts), "pages": len(texts), "model": model}
    if not answer["text"].strip() and texts:
        warn = "в PDF нет текстового слоя — выберите движок распознавания"
    if warn:
        answer["warn"] = warn
    return answer


def run_layout(path, ocr_all):
    """Text layer with geometry, Tesseract for pages without one (or for all).
    Pages are rendered one by one here and recognised side by side, at most
    one per core; no more rendered pages wait than there are workers."""
    fitz = fitz_module()
    doc = open_pdf(path)
    try:
        results, used, tables = [], set(), []
        tess, pool, pending, workers = None, None, [], ocr_workers()
        try:
            for i, page in enumerate(doc):
                if not ocr_all:
                    ir_page, text, page_tables = text_layer_page(page, i)
                    if text.strip():
                        results.append((ir_page, text))
                        tables.extend(page_tables)
                        used.add(f"PyMuPDF {fitz.VersionBind}")
                        continue
                if tess is None:
                    tess = Tesseract()
                    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
                while len(pending) >= workers:
                    concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
                    pending = [f for f in pending if not f.done()]
                future = pool.submit(tess.recognise, tess.render(page), i, page.rect.width,
                                     page.rect.height)
                pending.append(future)
                results.append(future)
                used.add(tess.model)
            pages, texts = [], []
            for r in results:
                ir_page, text = r.result() if isinstance(r, concurrent.futures.Future) else r
                pages.append(ir_page)
                texts.append(text.strip())
        finally:
            if pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)
        answer = {"text": "\n\n".join(texts), "tables": tables, "pages": len(pages),
                  "model": " + ".join(sorted(used)), "ir": {"engine": "", "pages": pages}}
        if not answer["text"].strip() and pages:
            answer["warn"] = "на страницах не найден текст"
        return answer
    finally:
        doc.close()


def run_vlm(path):
    vlm = VLM()
    doc = open_pdf(path)
    try:
        pages, texts = [], []
        for i, page in enumerate(doc):
            ir_page, text = vlm.page(page, i)
            pages.append(ir_page)
            texts.append(text.strip())
        return {"text": "\n\n".join(texts), "pages": len(pages), "model": vlm.model,
                "ir": {"engine": "", "pages": pages}}
    finally:
        doc.close()


def extract(path, engine):
    if engine == "pypdf":
        return run_pypdf(path)
    if engine == "rapidocr":
        return run_layout(path, ocr_all=True)
    if engine == "vlm":
        return run_vlm(path)
    return run_layout(path, ocr_all=False)


def main(argv):
    parser = argparse.ArgumentParser(prog="pdf_module.py")
    parser.add_argument("--input", required=True)
    parser.add_argument("--engine", default="auto")
    args = parser.parse_args(argv)

    # Ending the module (deadline, cancel) still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    # Whatever a library prints must not spoil the answer on standard output.
    out = sys.stdout
    sys.stdout = sys.stderr

    engine = (args.engine or "auto").strip().lower()
    method = "surya" if engine == "auto" else engine
    started = time.monotonic()
    answer = {"text": "", "tables": [], "method": method, "model": "", "pages": 0}
    try:
        if engine not in ENGINES:
            raise ModuleError(f"unknown engine {engine!r} (known: {', '.join(ENGINES)})")
        answer.update(extract(args.input, engine))
    except ModuleError as e:
        answer["error"] = str(e)
    answer["ms"] = int((time.monotonic() - started) * 1000)
    if "ir" in answer:
        answer["ir"]["engine"] = method
        answer["ir"]["ms"] = answer["ms"]
    data = json.dumps(answer, ensure_ascii=False, separators=(",", ":"))
    out.buffer.write(data.encode("utf-8") + b"\n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
