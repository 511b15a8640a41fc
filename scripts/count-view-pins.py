#!/usr/bin/env python3
"""Counts, per function body, the calls that pin a Dataset's view.

A pin is a call of `view()` on a Dataset: bare inside Dataset members, or on
a receiver whose last name is one of DATASET_NAMES (the names the dataset
wing gives Dataset handles). Lambdas count toward the function around them.

usage: count-view-pins.py [--list] [--min N] DIR...
Prints how many functions pin at least once and how many pin more than once;
--list also names each function pinning at least --min times (default 2).
"""
import argparse
import pathlib
import re
import sys

DATASET_NAMES = {"dataset", "dataset_", "ds", "copy", "source", "reader", "handle", "this"}

PIN = re.compile(r"(?:([A-Za-z_][A-Za-z0-9_]*)\s*(?:\.|->)\s*)?\bview\(\)")
CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept"}


def strip(text):
    """Blanks comments and string/char literals, keeping newlines and length."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = text[i + 2 : k]
            j = text.find(")" + delim + '"', k)
            j = n if j < 0 else j + len(delim) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_name(head):
    """The name of the function whose signature ends `head`, or None."""
    head = head.rstrip()
    # Drop trailing qualifiers, a trailing return type and a ctor init list.
    head = re.sub(r"\)\s*(const|noexcept|override|final|mutable|&|&&|\s)*(->[^{;]*)?$", ")", head)
    if not head.endswith(")"):
        init = re.search(r"\)\s*:\s*[A-Za-z_][^;{}]*$", head)
        if init is None:
            return None
        head = head[: init.start() + 1]
    depth = 0
    for k in range(len(head) - 1, -1, -1):
        if head[k] == ")":
            depth += 1
        elif head[k] == "(":
            depth -= 1
            if depth == 0:
                m = re.search(r"([A-Za-z_~][A-Za-z0-9_:<>~]*|operator\S+)\s*$", head[:k])
                if m is None:
                    return None
                name = m.group(1)
                if name.split("::")[-1] in CONTROL or name in ("[]",):
                    return None
                return name
    return None


def functions(path):
    """(name, line, text) of each function defined at namespace or class level;
    the text runs from the signature (with any initializer list) to the body's end."""
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    found = []
    stack = []  # kinds of open braces: "scope" (namespace/class/struct/enum/initializer) or "body"
    last = 0  # where the current declaration's text starts
    i = 0
    while i < len(text):
        c = text[i]
        if c == "{":
            head = text[last:i]
            if not stack or stack[-1] == "scope":
                name = function_name(head)
                if name is not None and not re.search(r"\b(namespace|class|struct|union|enum)\b[^()]*$", head):
                    depth, j = 1, i + 1
                    while j < len(text) and depth:
                        depth += {"{": 1, "}": -1}.get(text[j], 0)
                        j += 1
                    found.append((name, text.count("\n", 0, i) + 1, text[last:j]))
                    i, last = j, j
                    continue
            stack.append("scope")
            last = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            last = i + 1
        elif c == ";":
            last = i + 1
        i += 1
    return found


def pins(body):
    count = 0
    for m in PIN.finditer(body):
        receiver = m.group(1)
        start = m.start()
        if receiver is None and start > 0 and body[start - 1] in ".>:":
            continue
        if receiver is None or receiver in DATASET_NAMES:
            count += 1
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--min", type=int, default=2)
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()
    rows = []
    for d in args.dirs:
        for path in sorted(pathlib.Path(d).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            for name, line, body in functions(path):
                n = pins(body)
                if n:
                    rows.append((str(path), line, name, n))
    if args.list:
        for path, line, name, n in rows:
            if n >= args.min:
                print(f"{path}:{line}: {name}: {n}")
    once = sum(1 for r in rows if r[3] >= 1)
    more = sum(1 for r in rows if r[3] >= 2)
    print(f"functions pinning the view: {once}; more than once: {more}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
