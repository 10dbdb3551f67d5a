#!/usr/bin/env python3
"""Prints the sources of one target that a unity build compiles on their own (;-separated); with
--batches N, prints "<source>=<batch>" for each source batched instead, at most N per batch.

A unity batch pastes several .cpp files into one translation unit, so the file-local names of one
file (anonymous namespaces, static functions, aliases, file-scope using-directives) become visible
to the files after it. A file is kept out of the batches when one of its file-local names is also
a name the target's sources define for others or a name a project header declares. Without
--batches, a file is also kept out when a file-local name matches one of a file already batched,
when it opens a project namespace with a using-directive, or when it includes a test header whose
namespace shadows another. With --batches, it goes to a batch without that name instead, and a file
with file-scope using-directives for project namespaces, or including such a test header, is
batched only with files that open the very same namespaces and include the very same such headers.
"""
import os
import re
import sys

# Keywords are whole words ('double' is no 'do'); the test macros are prefixes (TEST_F, TYPED_TEST_SUITE).
KEYWORD_RE = re.compile(r'(?:(?:namespace|template|extern|return|friend|static_assert|if|for|while|switch|case|else|do)\b'
                        r'|TEST|TYPED_TEST|INSTANTIATE)')
TYPE_RE = re.compile(r'^(?:struct|class|enum(?:\s+class)?|union)\s+(?:\[\[[^\]]*\]\]\s*)?(?:alignas\([^)]*\)\s*)?(\w+)')
ALIAS_RE = re.compile(r'^(?:using\s+(\w+)\s*=|typedef\s.*\b(\w+)\s*;)')
VAR_RE = re.compile(r'^[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)')
ATTR_RE = re.compile(r'^(?:\[\[[^\]]*\]\]\s*)+')
RAW_RE = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S)
LIT_RE = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', re.S)


def strip_literals(text):
    text = RAW_RE.sub(lambda m: '""' + '\n' * m.group(0).count('\n'), text)
    return LIT_RE.sub(lambda m: ('""' if m.group(0)[0] in '"\'' else ' ') + '\n' * m.group(0).count('\n'), text)


def declared_name(stmt):
    """The name a namespace-scope declaration introduces, or None."""
    stmt = ATTR_RE.sub('', stmt.strip())
    if stmt.startswith('template'):  # a template's name is the declaration's after its parameter list
        depth, i = 0, stmt.find('<')
        for j in range(max(i, 0), len(stmt)):
            depth += {'<': 1, '>': -1}.get(stmt[j], 0)
            if depth == 0:
                break
        stmt = stmt[j + 1:].strip() if i >= 0 else ''
    # ',' or ':' first: the rest of a constructor's initialiser list after a lambda's braces.
    if not stmt or KEYWORD_RE.match(stmt) or stmt.startswith(('#', ',', ':')):
        return None
    m = TYPE_RE.match(stmt) or ALIAS_RE.match(stmt)
    if m:
        name = next(g for g in m.groups() if g)
        rest = stmt[m.end(m.lastindex):]
        return None if rest.startswith('::') else name
    if '(' in stmt:
        before = stmt.split('(')[0]
        if '=' in before:  # a variable initialised from a call or a lambda
            m = VAR_RE.match(before[:before.index('=') + 1])
            return m.group(1) if m else None
        head = before.split()
        if len(head) >= 2 and '::' not in head[-1]:
            return head[-1].lstrip('*&')
        return None
    m = VAR_RE.match(stmt)
    return m.group(1) if m else None


def scan(path):
    """(file-local names, names defined for other files, its using-directives for project namespaces)."""
    with open(path, errors='replace') as f:
        text = strip_literals(f.read())
    local, public, directives = set(), set(), set()
    stack = []  # one entry per open brace: 'anon', 'ns' or 'other'
    stmt = ''
    for line in text.split('\n'):
        if line.lstrip().startswith('#'):
            continue
        at_ns_scope = all(s != 'other' for s in stack)
        if at_ns_scope and line.startswith('using namespace') and 'literals' not in line \
                and not line.split()[2].startswith('std'):
            directives.add(' '.join(line.split()))
        for ch_line in re.split(r'([{};])', line):
            if ch_line in ('{', '}', ';'):
                at_ns_scope = all(s != 'other' for s in stack)
                if ch_line == '{':
                    s = stmt.strip()
                    if at_ns_scope and re.match(r'^(inline\s+)?namespace\b', s):
                        stack.append('anon' if re.match(r'^(inline\s+)?namespace\s*$', s) else 'ns')
                    else:
                        if at_ns_scope:
                            record(s + ' {', stack, local, public)  # a type, a function or a braced variable
                        stack.append('other')
                    stmt = ''
                elif ch_line == '}':
                    if stack:
                        stack.pop()
                    stmt = ''
                else:
                    if at_ns_scope:
                        record(stmt.strip(), stack, local, public)
                    stmt = ''
            else:
                stmt += ' ' + ch_line
    return local, public, frozenset(directives)


def record(stmt, stack, local, public):
    if stmt.startswith('extern "C"') or stmt.startswith('extern ""'):
        return
    name = declared_name(stmt)
    if not name or name in ('operator',):
        return
    is_local = 'anon' in stack or re.match(r'^(?:\[\[[^\]]*\]\]\s*)*(?:inline\s+)?static\b', stmt)
    (local if is_local else public).add(name)


def header_lines(root):
    """(top folder, file name, line) of every project header."""
    for top in ('src', 'include', 'tests'):
        for dp, _, fs in os.walk(os.path.join(root, top)):
            for fn in fs:
                if fn.endswith(('.hpp', '.h')):
                    with open(os.path.join(dp, fn), errors='replace') as f:
                        for line in f:
                            yield top, fn, line


def header_names(root):
    out = set()
    pat = re.compile(r'^(?:struct|class|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?(?:alignas\([^)]*\)\s*)?(\w+)[^;]*$|^using\s+(\w+)\s*='
                     r'|^(?:inline\s+|constexpr\s+|\[\[\w+\]\]\s+)*[\w:<>,\*&]+(?:\s+const)?[\s\*&]+(\w+)\(')
    for _, _, line in header_lines(root):
        m = pat.match(line)
        if m:
            out.add(m.group(1) or m.group(2) or m.group(3))
    return out


def shadowing_headers(root):
    """Test headers that open a namespace named like another project namespace (qv::a::test
    beside qv::test): pasted before a file that means the outer one, it changes what the name
    finds. Source headers are seen by every file already."""
    paths, test_headers = {}, set()
    ns_re = re.compile(r'^namespace\s+([\w:]+)\s*\{')
    for top, fn, line in header_lines(root):
        m = ns_re.match(line)
        if m:
            paths.setdefault(fn, set()).add(m.group(1))
            if top == 'tests':
                test_headers.add(fn)
    by_last = {}
    for fn, nss in paths.items():
        for ns in nss:
            by_last.setdefault(ns.split('::')[-1], set()).add(ns)
    clashing = {last for last, full in by_last.items() if len(full) > 1 and len(last) > 0}
    return {fn for fn, nss in paths.items() if fn in test_headers
            and any(ns.split('::')[-1] in clashing and ns.count('::') > 1 for ns in nss)}


def main():
    args = sys.argv[1:]
    size = None
    if args[0] == '--batches':
        size, args = int(args[1]), args[2:]
    root, srcs = args[0], args[1:]
    scans = {src: scan(src) for src in srcs}
    shadowing = shadowing_headers(root)
    inc_re = re.compile(r'^#include\s+"(?:[^"]*/)?([^"/]+)"', re.M)
    for src in srcs:
        with open(src, errors='replace') as f:
            shadows = {h for h in inc_re.findall(f.read()) if h in shadowing}
            if shadows:
                # Files that include the same such headers see the same names already: they may
                # share a batch, like files with the same using-directives.
                scans[src] = (scans[src][0], scans[src][1], scans[src][2] | {'#include ' + h for h in shadows})
    taken = header_names(root)
    for _, public, _ in scans.values():
        taken |= public
    if size is None:
        skip = []
        for src in srcs:
            local, _, directives = scans[src]
            if directives or local & taken:
                skip.append(src)
            else:
                taken |= local
        print(';'.join(skip))
        return
    batches = []  # [names taken in the batch, its sources, the using-directives of its sources]
    for src in srcs:
        local, _, directives = scans[src]
        if local & taken:
            continue
        batch = next((b for b in batches if b[2] == directives and len(b[1]) < size and not local & b[0]), None)
        if batch is None:
            batch = [set(), [], directives]
            batches.append(batch)
        batch[0] |= local
        batch[1].append(src)
    # A batch of one is no batch: the source compiles on its own.
    print(';'.join(f'{src}=b{i}' for i, (_, members, _) in enumerate(batches) if len(members) > 1
                   for src in members))


if __name__ == '__main__':
    main()
