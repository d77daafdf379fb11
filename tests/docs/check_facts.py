#!/usr/bin/env python3
"""The docs state the code's facts, and each fact is stated where the code has it.

Two checks over every page in docs/ and README.md:

facts.tsv  one row per fact: what it is, the source file, a text that must stand in that file
           (the constant as the code spells it), and a text that must stand in the docs (the
           same fact as a reader sees it). Runs of blanks and line breaks count as one blank, so
           wrapped text matches, and Markdown's backticks are ignored on the docs' side. A row
           fails when either text is missing: the code changed without the docs, or the other
           way round. Rows whose doc text is prefixed "page.md:" must stand on that page.

traces     every trace event the product composes (the string literals of each Trace(...) call,
           with each computed part read as a placeholder) against the rows of the trace table
           in docs/operations.md, "## Traces", both ways.

Usage: check_facts.py <source dir>. Prints each difference; exits 1 when there is one.
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
PRODUCT = ["agent", "orders", "launch", "common", "platform"]
failures = []


def flat(text, docs=False):
    if docs:
        text = text.replace("`", "").replace("**", "")
    return re.sub(r"\s+", " ", text)


def doc_pages():
    pages = sorted((src / "docs").glob("*.md")) + [src / "README.md"]
    return {p.name: flat(p.read_text(encoding="utf-8"), docs=True) for p in pages}


def check_facts(pages):
    rows = 0
    table = src / "tests" / "docs" / "facts.tsv"
    for number, line in enumerate(table.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 4:
            failures.append(f"facts.tsv:{number}: expected 4 tab-separated fields, got {len(fields)}")
            continue
        what, code_file, code_text, doc_text = fields
        rows += 1
        path = src / code_file
        if not path.is_file():
            failures.append(f"facts.tsv:{number} ({what}): no file {code_file}")
        elif flat(code_text) not in flat(path.read_text(encoding="utf-8")):
            failures.append(f"facts.tsv:{number} ({what}): {code_file} no longer says «{code_text}»")
        page_name, _, wanted = doc_text.partition(":") if re.match(r"^[\w.-]+\.md:", doc_text) else ("", "", doc_text)
        wanted = flat(wanted, docs=True)
        where = {page_name: pages.get(page_name, "")} if page_name else pages
        if not any(wanted in text for text in where.values()):
            failures.append(f"facts.tsv:{number} ({what}): the docs{' page ' + page_name if page_name else ''} no longer say «{wanted}»")
    print(f"facts: {rows} rows")


def trace_arguments(text):
    """The argument text of every Trace( call that is not the function's own definition."""
    for match in re.finditer(r"\bTrace\(", text):
        before = text[max(0, match.start() - 5):match.start()]
        if before.endswith("void "):
            continue
        depth, i = 1, match.end()
        in_string = False
        while i < len(text) and depth:
            c = text[i]
            if in_string:
                if c == "\\":
                    i += 1
                elif c == '"':
                    in_string = False
            elif c == '"':
                in_string = True
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            i += 1
        yield text[match.end():i - 1]


def split_plus(argument):
    parts, depth, start, in_string, i = [], 0, 0, False, 0
    while i < len(argument):
        c = argument[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "+" and depth == 0:
            parts.append(argument[start:i])
            start = i + 1
        i += 1
    parts.append(argument[start:])
    return [p.strip() for p in parts]


def template(argument):
    out = ""
    for part in split_plus(argument):
        literal = re.fullmatch(r'(?:std::string\()?"((?:[^"\\]|\\.)*)"\)?', part)
        if literal:
            out += literal.group(1).replace('\\"', '"')
        elif part.startswith("Quoted("):
            out += '"<*>"'
        else:
            out += "<*>"
    return out + "user)"


def check_traces():
    code = set()
    for folder in PRODUCT:
        for path in (src / folder).rglob("*.cpp"):
            text = re.sub(r"//[^\n]*", "", path.read_text(encoding="utf-8"))
            for argument in trace_arguments(text):
                if argument.strip() == "eventText" or "WriteTrace" in argument:
                    continue
                code.add(template(argument))
    ops = (src / "docs" / "operations.md").read_text(encoding="utf-8")
    section = re.search(r"^## Traces\n(.*?)(?=^## )", ops, re.S | re.M)
    docs = set()
    for row in re.findall(r"^\| `([^`]*)` \|", section.group(1) if section else "", re.M):
        docs.add(re.sub(r"<[a-z]+>", "<*>", row))
    # A computed part of the code's line stands for anything in the docs' row (the row may show
    # an example value, such as the pipe name's fixed start).
    def pattern(line):
        return re.compile("".join(".*" if piece == "<*>" else re.escape(piece)
                                  for piece in re.split(r"(<\*>)", line)))
    matches = {line: {row for row in docs if pattern(line).fullmatch(row)} for line in code}
    for line in sorted(code):
        if not matches[line]:
            failures.append(f"trace: the code writes «{line}», the trace table does not list it")
    for row in sorted(docs):
        if not any(row in rows for rows in matches.values()):
            failures.append(f"trace: the trace table lists «{row}», the code writes no such line")
    print(f"traces: {len(docs)} documented, {len(code)} in the code")


pages = doc_pages()
check_facts(pages)
check_traces()
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
