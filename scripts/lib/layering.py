#!/usr/bin/env python3
"""The area order of src/, checked against the includes: every header a source of src/A includes
from another area B needs B among A's declared dependencies (qv_area(A DEPS ...) in
src/A/CMakeLists.txt, the area library's target_link_libraries), each declared dependency is used
by at least one include, and an area depends only on areas added before it in src/CMakeLists.txt.
Headers of the plugin SDK (include/quillvane) are below every area.

Usage: layering.py [ROOT]. Prints what breaks the rules and exits 1, or exits 0 quietly.
"""
import os
import re
import sys

AREA_CALL = re.compile(r'qv_area\(\s*(\w+)([^)]*)\)', re.S)
SUBDIR = re.compile(r'^\s*add_subdirectory\((\w+)\)', re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)
SOURCE_EXT = ('.cpp', '.hpp', '.h', '.ipp')


def declared_areas(src):
    """{area: [declared deps]} and the areas in their order of addition."""
    with open(os.path.join(src, 'CMakeLists.txt')) as f:
        order = SUBDIR.findall(f.read())
    deps = {}
    for name in order:
        path = os.path.join(src, name, 'CMakeLists.txt')
        if not os.path.exists(path):
            continue
        with open(path) as f:
            m = AREA_CALL.search(f.read())
        if not m:
            continue  # not an area library (the SDK)
        if m.group(1) != name:
            sys.exit(f'{path}: qv_area({m.group(1)}) in the folder of area {name}')
        words = m.group(2).split()
        listed, key = [], None
        for w in words:
            if w in ('DEPS', 'LIBS'):
                key = w
            elif key == 'DEPS':
                listed.append(w)
        deps[name] = listed
    return deps, [a for a in order if a in deps]


def area_of_include(inc, including_file, src, areas):
    """The area a quoted include names, or None (system, SDK and third-party headers)."""
    local = os.path.normpath(os.path.join(os.path.dirname(including_file), inc))
    if os.path.exists(local):  # a path relative to the including file
        rel = os.path.relpath(local, src)
        top = rel.split(os.sep)[0]
        return top if not rel.startswith('..') and top in areas else None
    top = inc.split('/')[0]
    return top if top in areas and '/' in inc else None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..'))
    src = os.path.join(root, 'src')
    deps, order = declared_areas(src)
    problems = []
    for area in order:
        allowed = set(deps[area])
        for d in deps[area]:
            if d not in deps:
                problems.append(f'src/{area}/CMakeLists.txt: declares {d}, which is no area')
            elif order.index(d) >= order.index(area):
                problems.append(f'src/{area}/CMakeLists.txt: declares {d}, which comes after {area} in the area order '
                                f'(src/CMakeLists.txt)')
        used = set()
        for dirpath, _, files in os.walk(os.path.join(src, area)):
            for name in sorted(files):
                if not name.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    other = area_of_include(m.group(1), path, src, deps)
                    if other is None or other == area:
                        continue
                    used.add(other)
                    if other not in allowed:
                        line = text.count('\n', 0, m.start()) + 1
                        may = f'only {", ".join(deps[area])}' if deps[area] else 'no other area'
                        problems.append(f'{os.path.relpath(path, root)}:{line}: includes {m.group(1)}, but {area} may '
                                        f'include {may} (qv_area in src/{area}/CMakeLists.txt)')
        for d in deps[area]:
            if d not in used:
                problems.append(f'src/{area}/CMakeLists.txt: declares {d}, but no source of {area} includes it: drop it')
    if problems:
        print('layering: the includes break the area order (docs/layout.md):')
        for p in problems:
            print('  ' + p)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
