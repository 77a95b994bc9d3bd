#!/usr/bin/env python3
"""Checks that the units of one target can be compiled together.

The targets are built in batches of units (CMake's unity build), and a batch is one translation
unit: names that two files declare at file scope in an anonymous namespace, or as file-scope
statics, would then clash or, worse, join one overload set. This lists every such name that two
files of one target declare differently; the same alias or using-declaration may repeat. It reads
declarations that start a line inside `namespace {`, as clang-format lays them out. Exits 1
listing them.
"""

import collections
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# What each target compiles, as in CMakeLists.txt.
TARGETS = {
    "orbandile_core": [
        p for p in ROOT.glob("src/**/*.cpp") if p.relative_to(ROOT).parts[1] != "python"
    ],
    "orbandile": list(ROOT.glob("src/python/**/*.cpp")),
}

DECLARATIONS = [
    re.compile(r"^(?:struct|class|enum(?: class)?|union)\s+(\w+)"),
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^using\s+[\w:]+::(\w+)\s*;"),
    re.compile(r"^typedef\s+.*?\b(\w+)\s*(?:\[.*\])?;"),
    # A variable, then a function: the name before "=", "{", ";", "[" or "(".
    re.compile(
        r"^(?:static\s+|inline\s+|constexpr\s+|const\s+|thread_local\s+)*"
        r"[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:=|\{|;|\[)"
    ),
    re.compile(
        r"^(?:\[\[[^\]]*\]\]\s*)?(?:static\s+|inline\s+|constexpr\s+|consteval\s+)*"
        r"[\w:<>,\s\*&]+?[\s\*&](\w+)\s*\("
    ),
]
NOT_NAMES = {"operator", "if", "for", "while", "return", "switch", "namespace"}
ATTRIBUTE = re.compile(r"__attribute__\(\(.*?\)\)")


def file_scope_names(path):
    """(name, declaration) pairs; the declaration is the line of an alias, else unique."""
    out = set()
    anonymous = 0
    for line in path.read_text().splitlines():
        if re.match(r"^namespace\s*\{", line):
            anonymous += 1
            continue
        if anonymous and re.match(r"^\}\s*//\s*namespace", line):
            anonymous -= 1
            continue
        if not anonymous and not line.startswith("static "):
            continue
        line = ATTRIBUTE.sub("", line)
        if not line or line[0].isspace():
            continue
        if line.startswith(("//", "#", "}", "template", "TEST", "INSTANTIATE")):
            continue
        for declaration in DECLARATIONS:
            match = declaration.match(line)
            if match and match.group(1) not in NOT_NAMES:
                same = line.strip() if line.startswith("using ") else f"{path}:{line}"
                out.add((match.group(1), same))
                break
    return out


def main():
    clashes = []
    for target, files in TARGETS.items():
        seen = collections.defaultdict(list)
        for path in sorted(files):
            for name, declaration in file_scope_names(path):
                seen[name].append((path.relative_to(ROOT), declaration))
        for name, places in sorted(seen.items()):
            paths = sorted({str(p) for p, _ in places})
            if len(paths) > 1 and len({d for _, d in places}) > 1:
                clashes.append(f"{target}: {name} in {', '.join(paths)}")
    for clash in clashes:
        print(clash)
    if clashes:
        print(
            "check_unity_names: these files are compiled in one unit in batches; give the names "
            "above one meaning (a shared header) or names of their own",
            file=sys.stderr,
        )
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
