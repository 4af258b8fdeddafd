#!/usr/bin/env bash
# Lists the functions longer than N lines (default 150), longest first, as
# "LINES FILE:LINE NAME", in the program and library sources or in the files
# and folders given. Exit status 1 when one is listed, so it can guard a check.
# The body is counted, opening and closing brace lines included; FILE:LINE is
# the line of the name. A brace counter on the text with comments, strings
# and preprocessor lines taken out: good for this tree's style, not a C++
# parser.
set -euo pipefail
max=150
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  max=$1
  shift
fi
if [ $# -eq 0 ]; then
  cd "$(dirname "$0")/.."
  set -- core keyed opera kavro pi4 proto tx audio station rig apps sim
fi
mapfile -d '' files < <(find "$@" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || exit 0
exec python3 - "$max" "${files[@]}" <<'EOF'
import re
import sys

SCOPE = re.compile(r'^(template\s*<.*>\s*)?(inline\s+)?(export\s+)?'
                   r'(namespace|class|struct|union|enum|extern)\b', re.S)
CONTROL = re.compile(r'^(if|for|while|switch|catch|do|else|try)\b')


def blank(text):
    """The text with comments, literals and preprocessor lines as spaces, lines kept."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#':
            # A directive, with its continued lines.
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    out.append(' \n')
                    i += 2
                    continue
                out.append(' ')
                i += 1
            continue
        if c == '\n':
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            k = text.find('(', i + 2)
            delim = ')' + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(' ' * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def name_of(header):
    """The name before the parameter list of a function header."""
    depth = 0
    for m in re.finditer(r'[()]', header):
        if m.group() == '(':
            if depth == 0:
                before = header[:m.start()].rstrip()
                w = re.search(r'(operator\s*\S+|~?[A-Za-z_]\w*(::~?[A-Za-z_]\w*)*)\s*(<[^<>]*>)?$', before)
                if w:
                    return w.group(1), before[:w.start()].count('\n')
                return before.split()[-1] if before.split() else '?', 0
            depth += 1
        else:
            depth -= 1
    return '?', 0


def functions(path):
    text = blank(open(path, encoding='utf-8', errors='replace').read())
    stack = []  # 'scope' or 'init' (a brace of a constructor's initialiser list)
    header = []
    line = 1
    body = None  # (name, line of the name, line of the opening brace)
    depth = 0
    for i, c in enumerate(text):
        if c == '\n':
            line += 1
        if body is not None:
            if c == '{':
                depth += 1
            elif c == '}':
                depth -= 1
                if depth == 0:
                    yield body[0], body[1], line - body[2] + 1
                    body = None
                    header = []
            continue
        if c == '{':
            h = ''.join(header).strip()
            if SCOPE.match(h):
                stack.append('scope')
                header = []
            elif '(' in h and not CONTROL.match(h):
                if re.search(r'\)\s*:', h) and re.search(r'[\w>]\s*$', h):
                    stack.append('init')
                    header.append(c)
                else:
                    lead = ''.join(header).lstrip()
                    name, offset = name_of(lead)
                    body = (name, line - lead.count('\n') + offset, line)
                    depth = 1
            else:
                # An initialiser or the like: skipped whole.
                body = ('', 0, 0)
                depth = 1
        elif c == '}':
            if stack and stack[-1] == 'init':
                stack.pop()
                header.append(c)
            else:
                if stack:
                    stack.pop()
                header = []
        elif c == ';':
            header = []
        else:
            header.append(c)


def main():
    limit = int(sys.argv[1])
    found = []
    for path in sys.argv[2:]:
        for name, first, length in functions(path):
            if name and length > limit:
                found.append((length, path, first, name))
    found.sort(key=lambda f: (-f[0], f[1], f[2]))
    for length, path, first, name in found:
        print(f'{length} {path}:{first} {name}')
    sys.exit(1 if found else 0)


main()
EOF
