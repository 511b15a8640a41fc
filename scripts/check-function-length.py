#!/usr/bin/env python3
"""Fails when a function body in the given trees is longer than the limit.

A function's length runs from the first line of its declaration to its
closing brace. The scanner strips comments, strings and preprocessor lines,
then follows braces: a brace opened at namespace or class scope after a
parameter list (or a constructor's initializer list) starts a function, and
everything up to its matching brace belongs to it (lambdas and local classes
included).

Usage: check-function-length.py [--limit N] [--list] DIR...
"""

import argparse
import pathlib
import re
import sys

LIMIT = 150

TEMPLATE_PREFIX = re.compile(r"^\s*template\s*<")
CLASS_HEAD = re.compile(r"\b(class|struct|union|enum)\b")
NAMESPACE_HEAD = re.compile(r"^\s*(inline\s+)?namespace\b|^\s*extern\s*$")
QUALIFIERS = re.compile(
    r"\)\s*(?:const|volatile|noexcept(?:\s*\([^()]*\))?|override|final|mutable|&&|&|\s)*(?:->[^{;]*)?$"
)
INIT_LIST = re.compile(r"\)\s*(?:noexcept\s*)?:(?!:)")
OPERATOR = re.compile(r"\boperator\s*(?:\(\)|\[\]|[^\s(]+)")


def strip_code(text):
    """Returns text with comments, literals and preprocessor lines blanked, newlines kept."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("\n")
                    i += 2
                    continue
                i += 1
            continue
        if c == "\n":
            out.append(c)
            at_line_start = True
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i : i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
            continue
        if c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def without_parens(text):
    depth, out = 0, []
    for c in text:
        if c == "(":
            depth += 1
        elif c == ")":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(c)
    return "".join(out)


def without_template_prefix(text):
    while True:
        m = TEMPLATE_PREFIX.match(text)
        if not m:
            return text
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"<": 1, ">": -1}.get(text[i], 0)
            i += 1
        text = text[i:]


def classify(head):
    """What a brace opened after `head` (text since the last ; { or }) starts."""
    head = without_template_prefix(head.strip())
    if NAMESPACE_HEAD.search(head):
        return "scope"
    flat = without_parens(OPERATOR.sub("operator", head))
    if "=" in flat:
        return "block"
    if "(" not in head and CLASS_HEAD.search(head):
        return "scope"
    if QUALIFIERS.search(head) or INIT_LIST.search(head):
        return "function"
    if CLASS_HEAD.search(flat):
        return "scope"
    return "block"


def functions(text):
    """Yields (first line, last line) of every function body in stripped text."""
    stack = []  # entries: kind, and for functions the first line
    in_function = 0  # functions open on the stack (0 or 1)
    head, head_line = "", None
    line = 1
    for c in text:
        if c == "\n":
            line += 1
            head += " "
            continue
        if c == "{":
            if in_function:
                stack.append(("block", None))
            else:
                kind = classify(head)
                # A brace initializer inside a constructor's initializer list.
                if kind == "function" and INIT_LIST.search(head) and re.search(r"[\w>]\s*$", head):
                    stack.append(("member-init", None))
                    head += "{"
                    continue
                stack.append((kind, head_line if head_line is not None else line))
                in_function += kind == "function"
            head, head_line = "", None
            continue
        if c == "}":
            if stack:
                kind, start = stack.pop()
                if kind == "member-init":
                    head += "}"
                    continue
                if kind == "function":
                    in_function -= 1
                    yield start, line
            head, head_line = "", None
            continue
        if in_function:
            continue
        if c == ";" or (c == ":" and head.strip() in ("public", "private", "protected")):
            head, head_line = "", None
            continue
        if head_line is None and not c.isspace():
            head_line = line
        head += c


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=LIMIT)
    parser.add_argument("--list", action="store_true", help="print every function over the limit and exit 0")
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()
    long = []
    for root in args.dirs:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".h", ".cc", ".hpp") or not path.is_file():
                continue
            text = strip_code(path.read_text(encoding="utf-8", errors="replace"))
            for start, end in functions(text):
                length = end - start + 1
                if length > args.limit:
                    long.append((length, f"{path}:{start}"))
    long.sort(reverse=True)
    for length, where in long:
        print(f"{where}: function of {length} lines (limit {args.limit})")
    if long and not args.list:
        print(
            f"check-function-length: {len(long)} function(s) over {args.limit} lines. Split each into named "
            "steps (a helper per phase, a struct for shared state) rather than raising the limit.",
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
