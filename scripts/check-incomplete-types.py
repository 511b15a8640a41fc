#!/usr/bin/env python3
"""Finds class templates instantiated over a type that is still incomplete.

A header that declares `struct X;` and defines X further down may name X in
std::vector or a smart pointer before the definition, but not inside
std::pair, std::tuple, std::optional, std::array or a std::variant
alternative: those need X complete once instantiated, and clang with
libstdc++ instantiates them where GCC does not (inside a variant of a
recursive value type, for example), so the GCC build passes and the clang
(fuzz) build fails. Takes well under a second over src/.

    scripts/check-incomplete-types.py [root]
"""
import pathlib
import re
import sys

NEEDS_COMPLETE = ("pair", "tuple", "optional", "array")
FORWARD = re.compile(r"^\s*(?:struct|class)\s+(\w+)\s*;", re.M)


def definition_at(text, name):
    m = re.search(r"^\s*(?:struct|class)\s+%s\b(?:\s+final)?\s*(?::[^;{]*)?\{" % re.escape(name), text, re.M)
    return m.start() if m else None


def template_args(text, start):
    """The text between the '<' at `start` and its matching '>'."""
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                return text[start + 1 : i]
        elif c == ";":
            break
    return ""


def check(path, text):
    found = []
    for fwd in FORWARD.finditer(text):
        name = fwd.group(1)
        defined = definition_at(text, name)
        if defined is None or defined < fwd.start():
            continue
        region = text[fwd.end() : defined]
        word = re.compile(r"\b%s\b" % re.escape(name))
        for tmpl in NEEDS_COMPLETE:
            for m in re.finditer(r"std::%s\s*<" % tmpl, region):
                # Function signatures are checked where the function is
                # defined, once the type is complete; aliases and members are
                # what instantiate early.
                line_start = region.rfind("\n", 0, m.start()) + 1
                line_end = region.find("\n", m.start())
                if "(" in region[line_start : line_end if line_end >= 0 else len(region)]:
                    continue
                args = template_args(region, m.end() - 1)
                # A vector or pointer of the type inside the arguments is fine.
                shallow = re.sub(r"std::(?:vector|unique_ptr|shared_ptr|span)\s*<[^<>]*>", "", args)
                if word.search(shallow):
                    line = text.count("\n", 0, fwd.end() + m.start()) + 1
                    found.append(f"{path}:{line}: std::{tmpl} of `{name}` before its definition")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = []
    for path in sorted(root.rglob("*.h")):
        found.extend(check(path, path.read_text(encoding="utf-8")))
    for line in found:
        print(line)
    if found:
        print(f"check-incomplete-types: {len(found)} use(s) of an incomplete type; give the type a struct of its own "
              "defined after it (as ros1::Ros1NamedValue does)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
