#!/usr/bin/env bash
# Fails when a function whose name ends in _for_tests is called outside tests/.
# Such a function undoes what the server does once for the life of its process
# (it resets, empties or ends a process-wide part), which only the test runner
# may do, between cases. Outside tests/ its name may appear only where it is
# declared or defined, as the declarator of a line that starts at its first
# column (a type before it, no "=" before it), or inside the body of another
# _for_tests function, which is test-only itself.
# Usage: scripts/check-test-only.sh [checkout root, default: this checkout]
set -euo pipefail

# Made absolute and plain (no trailing slash), as find prints the paths that tests/ is pruned by.
root="$(cd -- "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"

files=()
while IFS= read -r -d '' file; do
    files+=("$file")
done < <(find "$root" \( -path "$root/tests" -o -path "$root/build" -o -path "$root/.git" -o -name node_modules \) \
    -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0)
((${#files[@]} > 0)) || { echo "test-only functions: no source under $root"; exit 1; }

# POSIX awk (Debian's mawk): no word-boundary escapes.
awk -v root="$root/" '
    FNR == 1 { function_name = "" }
    {
        line = $0
        # Char and string literals, then line comments: a name in text is no call.
        gsub(/\047(\\.|[^\047\\])\047/, "\047\047", line)
        gsub(/"(\\.|[^"\\])*"/, "\"\"", line)
        sub(/\/\/.*/, "", line)
        # A line that starts at its first column begins a declaration, a
        # definition or the close of one: clang-format indents every body.
        # It declares a function only where the name before its first "("
        # is the declarator: a type before it, and no "=" (the call of an
        # initializer), no keyword such as return and no operator before it (a
        # statement at the first column).
        if (line ~ /^[A-Za-z_]/ && line !~ /^(namespace|using|template|class|struct|enum|union|typedef)([^A-Za-z_0-9]|$)/) {
            function_name = ""
            head = line
            if (sub(/\(.*/, "", head)) {
                sub(/[ \t]+$/, "", head)
                if (match(head, /[A-Za-z_][A-Za-z_0-9]*$/)) {
                    declared = substr(head, RSTART)
                    prefix = substr(head, 1, RSTART - 1)
                    # The qualifiers of a member or namespaced name (Foo::, Foo<T>::).
                    while (sub(/[A-Za-z_][A-Za-z_0-9]*(<[^<>]*>)?::$/, "", prefix)) {}
                    sub(/[ \t]+$/, "", prefix)
                    if (prefix != "" && prefix !~ /=/ && (prefix ~ /[]A-Za-z_0-9>*]$/ || prefix ~ /[^&]&$/) &&
                        prefix !~ /(^|[^A-Za-z_0-9])(return|co_return|co_yield|co_await|throw|else|do|case|goto|new|delete|and|or|not)$/) {
                        function_name = declared
                    }
                }
            }
        } else if (line ~ /^[^ \t]/) {
            function_name = ""
        }
        rest = line
        while (match(rest, /[A-Za-z_0-9]*_for_tests([^A-Za-z_0-9]|$)/)) {
            name = substr(rest, RSTART, RLENGTH)
            sub(/[^A-Za-z_0-9]$/, "", name)
            rest = substr(rest, RSTART + length(name))
            if (function_name == name && line ~ /^[A-Za-z_]/) continue
            if (function_name ~ /_for_tests$/) continue
            file = FILENAME
            if (index(file, root) == 1) file = substr(file, length(root) + 1)
            printf "%s:%d: %s is for tests only: call it from tests/\n", file, FNR, name
            bad = 1
        }
    }
    END { exit bad }
' "${files[@]}" || {
    echo "test-only functions: called outside tests/ (above)"
    exit 1
}
echo "test-only functions: called from tests/ only"
