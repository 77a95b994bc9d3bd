#!/usr/bin/env python3
"""Checks that the files of each target compile together in any batch.

The library, the module, the tests and the benchmarks are unity builds: CMake compiles their
files in batches, one after the other in one unit, and which files share a batch changes as files
come and go. So a name declared at file scope (in an anonymous namespace, or at global scope) in
one file must be declared in no other file of the same target within the same namespace, or the
batch that holds both fails to compile, or worse, picks another file's overload. Allowed twice: PrintTo and operators (overloads on each
file's own types), aliases that name the same type, and using-declarations of the same entity.
A using-directive at file scope reaches every file after it in the batch, so only the standard
literals may be used that way. Exits 1 listing every clash.
"""

import re
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGETS = {
    "orbandile_core": sorted(
        p for p in (ROOT / "src").rglob("*.cpp") if p.relative_to(ROOT / "src").parts[0] != "python"
    ),
    "orbandile": sorted((ROOT / "src" / "python").rglob("*.cpp")),
    "orbandile_tests": sorted((ROOT / "tests" / "cpp").rglob("*_test.cpp")),
    "orbandile_bench": sorted((ROOT / "bench").glob("*_bench.cpp")),
}
LIBRARIES = {"orbandile_core", "orbandile"}
ALLOWED_TWICE = {"PrintTo"}
MACROS = re.compile(r"\s*(TEST|TYPED_TEST|INSTANTIATE_|REGISTER_|BENCHMARK)")
ALLOWED_DIRECTIVE = re.compile(r"std::(\w+::)*\w*literals")


def strip(source):
    """The source without comments, string and character literals and preprocessor lines."""
    out = []
    i, n = 0, len(source)
    while i < n:
        if source.startswith("//", i):
            j = source.find("\n", i)
            i = n if j < 0 else j
        elif source.startswith("/*", i):
            i = source.find("*/", i) + 2
        elif source.startswith('R"', i) and not (i and (source[i - 1].isalnum() or source[i - 1] == "_")):
            delimiter = re.match(r'R"([^(]*)\(', source[i:]).group(1)
            i = source.find(")" + delimiter + '"', i) + len(delimiter) + 2
            out.append('""')
        elif source[i] == '"' or (source[i] == "'" and not (i and source[i - 1].isalnum())):
            quote, j = source[i], i + 1
            while source[j] != quote:
                j += 2 if source[j] == "\\" else 1
            out.append('""')
            i = j + 1
        elif source[i] == "#" and (i == 0 or source[i - 1] == "\n"):
            j = i
            while True:
                k = source.find("\n", j)
                if k < 0 or source[k - 1] != "\\":
                    break
                j = k + 1
            i = n if k < 0 else k
        else:
            out.append(source[i])
            i += 1
    return "".join(out)


def declared(chunk):
    """(name, what it denotes) of one file-scope declaration, or None."""
    chunk = " ".join(chunk.split())
    if not chunk or MACROS.match(chunk) or chunk.startswith(("static_assert", "extern ")):
        return None
    chunk = re.sub(r"^template ?<.*?> ?(?=[A-Za-z\[])", "", chunk)
    if m := re.match(r"(?:struct|class|union|enum(?: class)?) (\w+)", chunk):
        return m.group(1), None
    if m := re.match(r"using (\w+) ?= ?(.*)", chunk):
        return m.group(1), "alias " + m.group(2)
    if m := re.match(r"using (?:typename )?((?:\w+::)+)(\w+)$", chunk):
        return m.group(2), "entity " + m.group(1) + m.group(2)
    if chunk.startswith(("using", "namespace")):
        return None
    # A function or a variable: the last name before its parameters or its initialiser.
    depth, last, qualified_name = 0, None, False
    tokens = re.findall(r"\w+|[^\w\s]", chunk)
    for k, token in enumerate(tokens):
        if token == "operator":
            return None  # an overload on the file's own types
        if token == "<":
            depth += 1
        elif token == ">":
            depth = max(0, depth - 1)
        elif depth == 0 and token in "(={[;":
            break
        elif depth == 0 and re.fullmatch(r"\w+", token):
            last = token
            qualified_name = tokens[max(0, k - 2) : k] == [":", ":"]
    # A member or a namespace's function defined out of line declares no name of the file's.
    return (last, None) if last and not qualified_name else None


def file_scope(stack):
    """Whether a declaration within these namespaces is the file's own: global, or anonymous."""
    return not stack or "anonymous" in stack


def qualified(stack, declaration):
    """The name with the named namespaces around it, which files share, what it denotes, and
    whether it is in an anonymous namespace."""
    name, what = declaration
    scope = [n for n in stack if n != "anonymous"]
    return "::".join(scope + [name]), what, "anonymous" in stack


def scan(path):
    """The file-scope declarations of a file, and its file-scope using-directives."""
    s = strip(path.read_text())
    names, directives = [], []
    stack = []  # the namespaces around the current position
    start = i = 0
    while i < len(s):
        c = s[i]
        if c == "{":
            chunk = s[start:i]
            if re.search(r"\bnamespace\s*$", chunk):
                stack.append("anonymous")
                start = i + 1
            elif m := re.search(r"\bnamespace\s+([\w:]+)\s*$", chunk):
                stack.append(m.group(1))
                start = i + 1
            else:
                if file_scope(stack) and chunk.count("(") == chunk.count(")"):
                    if d := declared(chunk):
                        names.append(qualified(stack, d))
                depth = 1
                i += 1
                while depth:
                    depth += {"{": 1, "}": -1}.get(s[i], 0)
                    i += 1
                if chunk.count("(") == chunk.count(")"):
                    start = i
                continue
        elif c == "}":
            stack.pop()
            start = i + 1
        elif c == ";":
            chunk = s[start:i]
            if file_scope(stack):
                if m := re.match(r"\s*using\s+namespace\s+([\w:]+)\s*$", chunk):
                    directives.append(m.group(1))
                elif d := declared(chunk):
                    names.append(qualified(stack, d))
            start = i + 1
        i += 1
    return names, directives


def main():
    problems = []
    for target, files in TARGETS.items():
        where = defaultdict(lambda: defaultdict(set))  # name -> file -> what it denotes
        for path in files:
            relative = path.relative_to(ROOT)
            names, directives = scan(path)
            for name, what, anonymous in names:
                # The library's global names are its interface, declared in its headers.
                if target in LIBRARIES and not anonymous:
                    continue
                if name not in ALLOWED_TWICE:
                    where[name][relative].add(what)
            for directive in directives:
                if not ALLOWED_DIRECTIVE.fullmatch(directive):
                    problems.append(
                        f"{relative}: 'using namespace {directive};' at file scope reaches the "
                        f"files after it in a batch of {target}: name what it uses instead")
        for name, files_of in sorted(where.items()):
            if len(files_of) < 2:
                continue
            meanings = set().union(*files_of.values())
            aliases = {m for m in meanings if m and m.startswith("alias ")}
            if None not in meanings and len(aliases) <= 1:
                continue  # the same type, or names brought from elsewhere
            listed = ", ".join(str(f) for f in sorted(files_of))
            problems.append(f"{target}: '{name}' is declared at file scope in {listed}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
