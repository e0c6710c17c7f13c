#!/usr/bin/python3
"""Renders the pages of zundervik-explain in a real browser (Debian's
chromium, headless) and checks the DOM against what zundervik itself gives
for the same input: its trace and the result section of its output file.

  usage: explain_browser_test.py EXPLAIN ZUNDERVIK [--cases DIR] [--generated N]
                                 [--seed S] [--jobs J]
         explain_browser_test.py EXPLAIN ZUNDERVIK --screenshot PATH
         explain_browser_test.py - ZUNDERVIK --oracle-only [--cases DIR] [--generated N]

Inputs: every joining end-to-end case of tests/cases (default arguments, no
setup file, exit status 0, two tables or more on its join line) and N
generated small inputs (default 300: random tables with shared columns,
duplicates, rows without a partner, cross products, keys differing by
leading zeros, letter case or blanks, hostile names and values).

For each input, zundervik runs in one scratch copy and zundervik-explain
(writing page.html) in another; chromium dumps the page's DOM, which
html.parser reads. The checks, step by step (the hooks of
src/explain_html.h):
  - tr.match in section.step[data-step=N] and data-matched of its summary
    row: the merges of step N. A merge traces one removeColumnValue line per
    common column (after the step's "result schema:" line, the lines before
    it empty the schemas), so the merges are those lines over the count of
    the step's samecols lines; a cross product traces none, and merges every
    left row with every right row.
  - tr.miss-left / tr.miss-right and data-left-misses / data-right-misses:
    the rows of each side whose common-column values no row of the other
    side has.
  - tr.result-row: the rows of the result section of out.txt (the lines
    after the last "result(" line), their values (td.value, joined with
    commas) equal in order, as the views show bytes (controls and bytes of
    no character as \\xNN).
  - span.origin: the origins of each listed result row (capped at 8), and
    a.lineage: one per table of the join in each.
  - nothing that runs or loads: no script, img, iframe, object, embed, svg,
    link, audio or video element, no on* attribute, no src attribute, no
    href but to an anchor of the page, no url( in the style; hostile names
    and values appear in the page's text.
The partnerless rows and the origins come from a model of the join run on
the input as split (the rules of docs/format.md) with the common columns of
the trace; the model's own merges and distinct result must equal the
trace's and out.txt's first, or the input is reported as one the model
does not cover (its other checks still run).

A list longer than its cap must be shorter on the page and a p.left-out in
its section must say so. Exit status 0 when all pass, 1 on a failure, 77
(CTest's SKIP_RETURN_CODE) when chromium is not installed.

--screenshot PATH renders the page of the README's Emp and Dept example to
a PNG of 1200 x 1600. --oracle-only runs zundervik alone and checks the
model against it (no browser, no zundervik-explain): a test of this script.
"""
import argparse
import concurrent.futures
import html.parser
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
# The caps of the lists on the page (ExplainCaps): matches of a step, rows
# without a partner of a side, result rows.
MATCH_CAP = 1000
LIST_CAP = 200
ORIGIN_CAP = 8  # origins listed of one result row

README_EXAMPLE = b"""join(Emp, Dept)
Emp(Name char, DeptId int)
'Ann',1
'Bob',2
'Cid',1
Dept(DeptId int, DName char)
1,'Sales'
2,'Support'
"""

FORBIDDEN_ELEMENTS = {"script", "img", "iframe", "object", "embed", "svg", "link",
                      "audio", "video", "frame", "source", "form", "input", "base"}


# ---- bytes as the views show them (src/explain_escape.h) ----

def _shown_character(data, i):
    """The UTF-8 character at data[i] if the views show it as it is, else None."""
    lead = data[i]
    length = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else \
        4 if 0xF0 <= lead <= 0xF4 else 0
    if length == 0:
        return None
    try:
        char = data[i:i + length].decode("utf-8")
    except UnicodeDecodeError:
        return None
    if len(char) != 1:
        return None
    c = ord(char)
    if c < 0xA0 or c in (0xAD, 0xFEFF) or 0x200B <= c <= 0x200F or \
            0x2028 <= c <= 0x202E or 0x2060 <= c <= 0x206F:
        return None
    return char


def shown(data):
    out, i = [], 0
    while i < len(data):
        b = data[i]
        if 0x20 <= b < 0x7F:
            out.append(chr(b))
            i += 1
            continue
        char = _shown_character(data, i) if b >= 0x80 else None
        if char is None:
            out.append("\\x%02X" % b)
            i += 1
        else:
            out.append(char)
            i += len(char.encode("utf-8"))
    return "".join(out)


# ---- the input as split, and a model of the join ----

def collapse_blanks(name):
    return re.sub(b" +", b" ", name).strip(b" ")


def split_input(data):
    """The join line's names and, for each table of them with a header, its
    column count and its rows as (text, line)."""
    lines = data.split(b"\n")
    last = lines.pop()  # after the last line feed: empty, or a line without one
    lines = [line[:-1] if line.endswith(b"\r") else line for line in lines]
    if last:
        lines.append(last)
    names = [collapse_blanks(n) for n in lines[0][5:-1].split(b",")]
    tables, current = {}, None
    for number, line in enumerate(lines[1:], start=2):
        text = line.strip(b" ")
        if not text:
            continue
        if text[:1].isdigit() or text[:1] == b"'":
            if current is not None:
                current["rows"].append((text, number))
            continue
        paren = text.find(b"(")
        name = collapse_blanks(text[:paren] if paren >= 0 else text)
        if name in names:
            columns = len(text[paren + 1:-1].split(b",")) if paren >= 0 else 0
            current = tables[name] = {"columns": columns, "rows": []}
        else:
            current = None
    return names, tables


def field_at(fields, index):
    return fields[min(index, len(fields) - 1)]


def merge(left, right, pairs, left_columns):
    """The row zundervik makes of a left and a right row (src/merge_sink.cpp):
    each common column's left field emptied, then those fields dropped, and
    the empty fields past the left header's columns."""
    fields = (left + b"," + right).split(b",")
    drop = sorted({i for i, _ in pairs})
    for i in drop:
        if i < len(fields):
            fields[i] = b""
    last_left = left.count(b",")
    kept = [f for p, f in enumerate(fields)
            if p not in drop and not (left_columns <= p <= last_left and f == b"")]
    return b",".join(kept)


class Model:
    """The join step by step on the split input, with the common columns the
    trace gives; every row keeps the input lines it came from."""

    def __init__(self, data, steps):
        names, tables = split_input(data)
        empty = {"columns": 0, "rows": []}
        first = tables.get(names[0], empty)
        rows = [(text, (line,)) for text, line in first["rows"]]
        columns = first["columns"]
        self.steps = []
        for k, name in enumerate(names[1:]):
            right = tables.get(name, empty)
            pairs = steps[k]["pairs"] if k < len(steps) else []
            step = self._join(rows, columns, right, pairs)
            self.steps.append(step)
            rows = step["out"]
            columns = columns - len({i for i, _ in pairs}) + right["columns"]
        self.final = rows
        self.tables = len(names)

    @staticmethod
    def _join(rows, columns, right, pairs):
        def key(text, side):
            fields = text.split(b",")
            return tuple(field_at(fields, pair[side]) for pair in pairs)
        by_key = {}
        for text, line in right["rows"]:
            by_key.setdefault(key(text, 1), []).append((text, line))
        out, matched_right, left_misses = [], set(), 0
        for text, lines in rows:
            partners = by_key.get(key(text, 0), [])
            if not partners:
                left_misses += 1
            for right_text, right_line in partners:
                matched_right.add(right_line)
                out.append((merge(text, right_text, pairs, columns), lines + (right_line,)))
        right_misses = sum(1 for _, line in right["rows"] if line not in matched_right)
        return {"out": out, "left_misses": left_misses, "right_misses": right_misses,
                "left": len(rows), "right": len(right["rows"])}

    def distinct(self):
        return sorted({text for text, _ in self.final})

    def origins(self, text):
        return sum(1 for row, _ in self.final if row == text)


# ---- what zundervik gives ----

def trace_steps(trace):
    """Each step of the trace: its common-column pairs and its merges (None
    for a cross product: the trace does not show them)."""
    steps = []
    step = None
    for line in trace.split(b"\n"):
        if line.startswith(b"Joining:"):
            step = {"pairs": [], "lines": 0, "rows": False}
            steps.append(step)
        elif step is None:
            continue
        elif re.fullmatch(rb"\d+:\d+", line) and not step["rows"]:
            left, right = line.split(b":")
            step["pairs"].append((int(left), int(right)))
        elif line.startswith(b"result schema:"):
            step["rows"] = True
        elif line.startswith(b"removeColumnValue:") and step["rows"]:
            step["lines"] += 1
    for step in steps:
        step["merges"] = step["lines"] // len(step["pairs"]) if step["pairs"] else None
    return steps


def result_rows(output):
    lines = output.split(b"\n")
    if output.endswith(b"\n"):
        lines.pop()
    starts = [i for i, line in enumerate(lines) if line.startswith(b"result(")]
    return lines[starts[-1] + 1:] if starts else None


def run_zundervik(zundervik, work, data):
    work.mkdir()
    (work / "in.txt").write_bytes(data)
    done = subprocess.run([zundervik, "in.txt", "out.txt"], cwd=work, capture_output=True,
                          timeout=120)
    output = (work / "out.txt").read_bytes() if (work / "out.txt").exists() else b""
    return done, output


# ---- the page ----

class Element:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children, self.text = [], []
        self.classes = set((self.attrs.get("class") or "").split())

    def all_text(self):
        return "".join(self.text) + "".join(
            part for child in self.children for part in (child.all_text(), "".join(child.tail)))

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def find(self, tag=None, cls=None):
        return [e for e in self.walk() if (tag is None or e.tag == tag) and
                (cls is None or cls in e.classes)]


VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
        "source", "track", "wbr"}


class Dom(html.parser.HTMLParser):
    """The dumped DOM as a tree of Elements: text before the first child in
    text, the text after each child in its tail."""

    def __init__(self, page):
        super().__init__(convert_charrefs=True)
        self.root = Element("#root", [], None)
        self.root.tail = []
        self.current = self.root
        self.feed(page)
        self.close()

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.current)
        element.tail = []
        self.current.children.append(element)
        if tag not in VOID:
            self.current = element

    def handle_startendtag(self, tag, attrs):
        element = Element(tag, attrs, self.current)
        element.tail = []
        self.current.children.append(element)

    def handle_endtag(self, tag):
        node = self.current
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.current = node.parent

    def handle_data(self, data):
        if self.current.children:
            self.current.children[-1].tail.append(data)
        else:
            self.current.text.append(data)


def chromium_program():
    for name in ("chromium", "chromium-headless-shell", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium(program, arguments, scratch):
    profile = tempfile.mkdtemp(prefix="profile-", dir=scratch)
    command = [program, "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    done = subprocess.run(command + arguments, capture_output=True, timeout=120)
    shutil.rmtree(profile, ignore_errors=True)
    return done


def dump_dom(program, page, scratch):
    done = chromium(program, ["--dump-dom", page.resolve().as_uri()], scratch)
    if done.returncode != 0 or not done.stdout:
        raise RuntimeError("chromium --dump-dom failed: " + done.stderr.decode(errors="replace")[-500:])
    return done.stdout.decode("utf-8")


# ---- the checks ----

class Checks:
    def __init__(self, name):
        self.name, self.failures, self.notes = name, [], []

    def equal(self, what, seen, expected):
        if seen != expected:
            self.failures.append(f"{what}: the page has {seen!r}, expected {expected!r}")

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)


def check_listed(checks, what, section, listed, count, noun, cap=LIST_CAP):
    """A list of `count` items shows them all (up to `cap`), or fewer and says
    so."""
    if count <= cap:
        checks.equal(what, listed, count)
        return
    left_out = " ".join(p.all_text() for p in section.find("p", "left-out"))
    checks.true(f"{what}: {listed} listed of {count}, and no words say so",
                listed < count and noun in left_out)


def check_safety(checks, dom, hostile):
    for element in dom.root.walk():
        if element.tag in FORBIDDEN_ELEMENTS:
            checks.failures.append(f"a <{element.tag}> element")
        for name, value in element.attrs.items():
            if name.startswith("on") or name in ("src", "srcset", "action", "formaction"):
                checks.failures.append(f"a {name} attribute on <{element.tag}>")
            if name == "href" and not (value or "").startswith("#"):
                checks.failures.append(f"a link out of the page: {value!r}")
    for style in dom.root.find("style"):
        checks.true("url( in the style", "url(" not in style.all_text())
    text = dom.root.all_text()
    for words in hostile:
        checks.true(f"{words!r} is not in the page's text", words in text)


def step_sections(dom):
    sections = {}
    for section in dom.root.find("section", "step"):
        sections[int(section.attrs["data-step"])] = section
    return sections


def summary_rows(dom):
    rows = {}
    for row in dom.root.find("tr", "summary-step"):
        rows[int(row.attrs["data-step"])] = row.attrs
    return rows


def check_steps(checks, dom, trace, model):
    sections, summary = step_sections(dom), summary_rows(dom)
    checks.equal("steps", len(sections), len(trace))
    for n, step in enumerate(trace, start=1):
        section, attrs = sections.get(n), summary.get(n, {})
        if section is None:
            continue
        modelled = model.steps[n - 1] if model and n - 1 < len(model.steps) else None
        merges = step["merges"]
        if merges is None and modelled is not None:
            merges = len(modelled["out"])  # a cross product: every pair
        if merges is not None:
            checks.equal(f"step {n}: data-matched", attrs.get("data-matched"), str(merges))
            checks.equal(f"step {n}: data-rows-out", attrs.get("data-rows-out"), str(merges))
            check_listed(checks, f"step {n}: tr.match", section,
                         len(section.find("tr", "match")), merges, "matched pair", MATCH_CAP)
        if modelled is None:
            continue
        for side in ("left", "right"):
            count = modelled[side + "_misses"]
            checks.equal(f"step {n}: data-{side}-misses", attrs.get(f"data-{side}-misses"),
                         str(count))
            check_listed(checks, f"step {n}: tr.miss-{side}", section,
                         len(section.find("tr", "miss-" + side)), count, "row")


def check_result(checks, dom, rows, model):
    listed = dom.root.find("tr", "result-row")
    result = dom.root.find("section")
    result = next((s for s in result if s.attrs.get("id") == "result"), dom.root)
    check_listed(checks, "tr.result-row", result, len(listed), len(rows), "distinct row")
    for i, (row, expected) in enumerate(zip(listed, rows)):
        values = ",".join(td.all_text() for td in row.find("td", "value"))
        checks.equal(f"result row {i + 1}", values, shown(expected))
    summary = dom.root.find("tr", "summary-result")
    checks.true("one tr.summary-result", len(summary) == 1)
    if summary:
        checks.equal("data-distinct", summary[0].attrs.get("data-distinct"), str(len(rows)))
    if model is None:
        return
    if summary:
        checks.equal("data-rows-before-distinct",
                     summary[0].attrs.get("data-rows-before-distinct"), str(len(model.final)))
    origins = sum(min(ORIGIN_CAP, model.origins(row)) for row in rows[:len(listed)])
    checks.equal("span.origin", len(dom.root.find("span", "origin")), origins)
    checks.equal("a.lineage", len(dom.root.find("a", "lineage")), origins * model.tables)


def model_of(checks, data, trace, rows):
    """The model of the join, or None (with a note) when it disagrees with
    what zundervik gave."""
    model = Model(data, trace)
    merges = [len(s["out"]) for s in model.steps]
    traced = [s["merges"] for s in trace]
    agrees = len(merges) == len(traced) and all(
        t is None or t == m for t, m in zip(traced, merges)) and model.distinct() == rows
    if not agrees:
        checks.notes.append("the model of the join does not cover this input: its "
                            "partnerless rows and origins are not checked")
        return None
    return model


def check_input(arguments, program, scratch, name, data, hostile=()):
    checks = Checks(name)
    done, output = run_zundervik(arguments.zundervik, scratch / "join", data)
    rows = result_rows(output)
    if done.returncode != 0 or rows is None:
        checks.failures.append(f"zundervik exited with {done.returncode}, no result section")
        return checks
    trace = trace_steps(done.stdout)
    model = model_of(checks, data, trace, rows)
    if arguments.oracle_only:
        if model is None:
            checks.failures.append(checks.notes.pop())
        return checks
    work = scratch / "explain"
    work.mkdir()
    (work / "in.txt").write_bytes(data)
    explained = subprocess.run([arguments.explain, "in.txt", "page.html"], cwd=work,
                               capture_output=True, timeout=300)
    if explained.returncode != 0:
        checks.failures.append(f"zundervik-explain exited with {explained.returncode}: "
                               + explained.stderr.decode(errors="replace")[-500:])
        return checks
    dom = Dom(dump_dom(program, work / "page.html", scratch))
    check_safety(checks, dom, hostile)
    check_steps(checks, dom, trace, model)
    check_result(checks, dom, rows, model)
    return checks


# ---- the inputs ----

def joining_cases(cases):
    found = []
    for case in sorted(pathlib.Path(cases).iterdir()):
        status = case / "expected" / "status"
        if (case / "args").exists() or (case / "setup").exists() or not status.exists():
            continue
        if status.read_text().strip() != "0" or not (case / "work" / "in.txt").exists():
            continue
        data = (case / "work" / "in.txt").read_bytes()
        if data.startswith(b"join(") and data.split(b"\n")[0].count(b",") >= 1:
            found.append((case.name, data))
    return found


HOSTILE_NAMES = ["<script>alert&#40;1&#41;</script>", "<img src=x onerror=alert&#40;1&#41;>",
                 "</td></tr><b>T</b>", "T|`x`*_[y]"]
HOSTILE_VALUES = ["'<script>alert(1)</script>'", "'</td><td>'", "'<img src=x onerror=alert(1)>'",
                  "'a|b`c`*d*'", "'\x1b[31mred'", "'tab\there'", "'caf\u00e9'"]


def value(rng, kind, pool):
    """A value of a column: from a small pool, so that rows meet, now and
    then in another form (leading zeros, letter case, blanks, apostrophes)."""
    base = rng.choice(pool)
    if kind == "int":
        text = str(base)
        form = rng.random()
        if form < 0.08:
            text = "0" + text
        elif form < 0.12:
            text = "'" + text + "'"
        return text
    text = "'" + "abcde"[base % 5] + "'"
    form = rng.random()
    if form < 0.08:
        text = text.upper()
    elif form < 0.12:
        text = text + " "
    return text


def generated_input(rng, hostile):
    columns = [("k", "int"), ("c", "char"), ("n", "int"), ("d", "char"), ("m", "int")]
    count = rng.choice([2, 2, 2, 3, 3, 4])
    names = [f"T{i}" for i in range(count)]
    if hostile:
        names[rng.randrange(count)] = rng.choice(HOSTILE_NAMES)
    tables = []
    for i in range(count):
        chosen = rng.sample(columns, rng.randint(1, 3))
        if i > 0 and rng.random() < 0.8:  # a column shared with the table before
            shared = rng.choice(tables[-1][1])
            chosen = [shared] + [c for c in chosen if c[0] != shared[0]]
            rng.shuffle(chosen)
        if rng.random() < 0.1:  # a column of equal name and another type
            chosen = [(n, "char" if t == "int" else "int") for n, t in chosen]
        rows_max = 7 if count <= 2 else 5
        pool = list(range(1, rng.randint(3, 5)))
        rows = []
        for _ in range(0 if rng.random() < 0.05 else rng.randint(1, rows_max)):
            values = [value(rng, t, pool) for _, t in chosen]
            for v in range(1, len(values)):
                if rng.random() < 0.05:
                    values[v] = ""
            if hostile and rng.random() < 0.3:
                values[-1] = rng.choice(HOSTILE_VALUES) if len(values) > 1 else values[-1]
            rows.append(",".join(values))
            if rows and rng.random() < 0.15:
                rows.append(rows[-1])  # a duplicate
        tables.append((names[i], chosen, rows))
    text = "join(" + ", ".join(names) + ")\n"
    for name, chosen, rows in tables:
        text += name + "(" + ", ".join(f"{n} {t}" for n, t in chosen) + ")\n"
        text += "".join(row + "\n" for row in rows)
    data = text.encode("utf-8", "surrogateescape")
    shown_hostile = [shown(n.encode()) for n in names if n in HOSTILE_NAMES]
    return data, shown_hostile


def all_inputs(arguments):
    inputs = [(f"case {name}", data, ()) for name, data in joining_cases(arguments.cases)]
    rng = random.Random(arguments.seed)
    for i in range(arguments.generated):
        data, hostile = generated_input(rng, hostile=i % 5 == 0)
        inputs.append((f"generated {i} (seed {arguments.seed})", data, hostile))
    return inputs


def screenshot(arguments, program):
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(scratch)
        (work / "in.txt").write_bytes(README_EXAMPLE)
        subprocess.run([arguments.explain, "in.txt", "page.html"], cwd=work, check=True)
        target = pathlib.Path(arguments.screenshot).resolve()
        done = chromium(program, ["--screenshot=" + str(target), "--window-size=1200,1600",
                                  (work / "page.html").as_uri()], work)
        if done.returncode != 0 or not target.exists():
            print(done.stderr.decode(errors="replace"), file=sys.stderr)
            return 1
    print(f"wrote {target}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("explain")
    parser.add_argument("zundervik")
    parser.add_argument("--cases", default=str(pathlib.Path(__file__).parent / "cases"))
    parser.add_argument("--generated", type=int, default=300)
    parser.add_argument("--seed", type=int, default=36)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--screenshot")
    parser.add_argument("--oracle-only", action="store_true")
    arguments = parser.parse_args()
    arguments.zundervik = os.path.abspath(arguments.zundervik)
    arguments.explain = os.path.abspath(arguments.explain)
    program = None
    if not arguments.oracle_only:
        program = chromium_program()
        if program is None:
            print("chromium is not installed: skipped")
            return SKIP
    if arguments.screenshot:
        return screenshot(arguments, program)
    inputs = all_inputs(arguments)
    with tempfile.TemporaryDirectory(prefix="explain-browser-") as root:
        def one(item):
            index, (name, data, hostile) = item
            scratch = pathlib.Path(root) / str(index)
            scratch.mkdir()
            try:
                return check_input(arguments, program, scratch, name, data, hostile)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
        with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
            results = list(pool.map(one, enumerate(inputs)))
    failed = [r for r in results if r.failures]
    for result in results:
        for note in result.notes:
            print(f"{result.name}: note: {note}")
    for result in failed:
        for failure in result.failures:
            print(f"{result.name}: {failure}")
    print(f"{len(results) - len(failed)} of {len(results)} inputs passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
