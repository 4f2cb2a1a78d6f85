#!/usr/bin/env bash
# Fails when a function whose name ends in _for_tests is called outside tests/.
# Such a function undoes what the server does once for the life of its process
# (it resets, empties or ends a process-wide part), which only the test runner
# may do, between cases. Outside tests/ such a name may stand only
#  - as the declarator of a declaration or definition whose line starts at its
#    first column: the name just before the first "(" outside template
#    arguments and outside decltype(), alignas() or __attribute__(()), past any
#    leading [[attributes]] and template <...> head, with a type before it on
#    that line or, when the name starts the line, as the whole line above; no
#    "=", ";", "{", keyword such as return, operator, "." or "->" before it,
#    save the "*" and "&" marks of the type, bound to the type ("Foo* f") or to
#    the name ("Foo *f"), never apart from both ("a * f", "a & f" are expressions);
#  - in the body of another _for_tests function: past its parameter list, from
#    its "{" on the line that list closes on (or from the next line when the
#    "{" comes later) to its "}" on that line, or else up to the next line that
#    starts at its first column.
# Anything else on a declaring line or on a line its parameter list wraps onto
# (inside its parentheses, after its ";") counts as a call. Names in string or
# char literals and // comments are skipped.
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

# POSIX awk (Debian's mawk): no word-boundary escapes, no gawk functions.
awk -v root="$root/" '
    function ident(c) { return c ~ /^[A-Za-z_0-9]$/ }
    function back_space(s, i) { while (i > 0 && substr(s, i, 1) ~ /^[ \t]$/) i--; return i }
    function word_start(s, i) { while (i > 0 && ident(substr(s, i, 1))) i--; return i + 1 }
    # Brackets are matched by count alone; "->" closes no template argument list.
    function closing(s, i, left, right,    n, depth, c) {
        n = length(s)
        for (depth = 0; i <= n; i++) {
            c = substr(s, i, 1)
            if (c == left) depth++
            else if (c == right && !(left == "<" && substr(s, i - 1, 1) == "-") && --depth == 0) return i
        }
        return 0
    }
    function opening(s, i, left, right,    depth, c) {
        for (depth = 0; i > 0; i--) {
            c = substr(s, i, 1)
            if (c == right && !(left == "<" && substr(s, i - 1, 1) == "-")) depth++
            else if (c == left && --depth == 0) return i
        }
        return 0
    }
    # Drops the qualifiers of a member or namespaced name (Foo::, Foo<T>::, ::)
    # ending at b, so that what is left before them is the type.
    function unqualified(s, a, b,    e, o) {
        for (;;) {
            e = back_space(s, b)
            if (e - 1 < a || substr(s, e - 1, 2) != "::") return b
            e = back_space(s, e - 2)
            if (e >= a && substr(s, e, 1) == ">" && (o = opening(s, e, "<", ">")) >= a) e = back_space(s, o - 1)
            if (e >= a && ident(substr(s, e, 1))) e = word_start(s, e) - 1
            b = e
        }
    }
    # Whether s[a..b] can be the type a declarator follows. Pointer and
    # reference marks count only when bound to the type ("Foo* f()") or, with
    # bound set, to the declarator ("Foo *f()"), as clang-format binds them to
    # one side or the other: "a & f()" and "a && f()" are expressions.
    function type_end(s, a, b, bound,    c, e, w) {
        b = back_space(s, b)
        if (b < a) return 0
        c = substr(s, b, 1)
        if (ident(c)) {
            e = word_start(s, b)
            w = substr(s, e, b - e + 1)
            return w !~ statement_word && w !~ /^[0-9]/
        }
        if (c == ">") return substr(s, b - 1, 1) != "-" && opening(s, b, "<", ">") >= a
        if (c == ")") {
            e = opening(s, b, "(", ")")
            if (e < a) return 0
            e = back_space(s, e - 1)
            if (e < a || !ident(substr(s, e, 1))) return 0
            return substr(s, word_start(s, e), e - word_start(s, e) + 1) ~ type_group
        }
        if (c == "*" || c == "&") {
            for (e = b; e > a && substr(s, e - 1, 1) ~ /^[*&]$/; e--) {}
            c = substr(s, e - 1, 1)
            if (bound && c ~ /^[ \t]$/) return type_end(s, a, e - 1, 0)
            return (ident(c) || c == ">" || c == ")") && type_end(s, a, e - 1, 0)
        }
        return 0
    }
    # Follows the parentheses of a declarator from s[i], depth of them being open
    # before it; returns where they close, or 0 with params left open for the
    # lines they wrap onto.
    function params_end(s, i, depth,    n, c) {
        for (n = length(s); i <= n; i++) {
            c = substr(s, i, 1)
            if (c == "(") depth++
            else if (c == ")" && --depth == 0) { params = 0; return i }
        }
        params = depth
        return 0
    }
    # Past the parameter list from s[i]: a ";" ends the declaration, a "{"
    # opens its body, which is spared when the function is for tests.
    function after_params(s, i,    n, c, depth, k) {
        n = length(s)
        for (depth = 0; i <= n; i++) {
            c = substr(s, i, 1)
            if (c == "(") depth++
            else if (c == ")") depth--
            else if (depth == 0 && c == ";") { function_name = ""; return }
            else if (depth == 0 && c == "{") {
                k = closing(s, i, "{", "}")
                if (function_name ~ /_for_tests$/) { body_from = i; body_to = k ? k : n }
                if (k) function_name = ""
                return
            }
        }
    }
    BEGIN {
        # A name after one of these is an operand, and one before "(" opens no declarator.
        statement_word = "^(return|co_return|co_yield|co_await|throw|else|do|case|goto|new|delete|and|or|not|xor|" \
            "bitand|bitor|compl|not_eq|and_eq|or_eq|xor_eq|sizeof|alignof|typeid|if|for|while|switch|catch|" \
            "static_assert|static_cast|dynamic_cast|const_cast|reinterpret_cast)$"
        # Parentheses that belong to a type or an attribute, not to a declarator.
        type_group = "^(decltype|alignas|__attribute__|__declspec|typeof|__typeof__|__typeof|requires|noexcept)$"
    }
    FNR == 1 { function_name = ""; type_above = 0; params = 0 }
    {
        line = $0
        # Char and string literals, then line comments: a name in text is no call.
        gsub(/\047(\\.|[^\047\\])\047/, "\047\047", line)
        gsub(/"(\\.|[^"\\])*"/, "\"\"", line)
        sub(/\/\/.*/, "", line)
        n = length(line)
        # A line that starts at its first column begins a declaration, a
        # definition or the close of one, as clang-format indents every body;
        # only its declarator, and the braces of a _for_tests body, are spared.
        head_line = line ~ /^([A-Za-z_]|\[\[)/
        declarator = 0; body_from = 1; body_to = 0; type_line = 0; param_line = 0
        if (head_line) {
            function_name = ""
            params = 0
            start = 1
            for (;;) {
                for (i = start; substr(line, i, 1) ~ /^[ \t]$/; i++) {}
                if (substr(line, i, 2) != "[[") break
                j = index(substr(line, i + 2), "]]")
                if (!j) { start = 0; break }
                start = i + j + 3
            }
            if (start) {
                for (i = start; substr(line, i, 1) ~ /^[ \t]$/; i++) {}
                if (substr(line, i) ~ /^template[ \t]*</) {
                    j = closing(line, i + index(substr(line, i), "<") - 1, "<", ">")
                    start = j ? j + 1 : 0
                }
            }
            if (start) {
                for (i = start; substr(line, i, 1) ~ /^[ \t]$/; i++) {}
                if (substr(line, i) ~ /^(namespace|using|template|class|struct|enum|union|typedef)([^A-Za-z_0-9]|$)/) start = 0
            }
            paren = 0; stopped = 0; angle = 0; name_at = 0
            for (i = start; start && i <= n; i++) {
                c = substr(line, i, 1)
                if (c == "<") angle++
                else if (c == ">") { if (angle > 0 && substr(line, i - 1, 1) != "-") angle-- }
                else if (angle > 0) continue
                else if (c == ";" || c == "{" || c == "}" || c == "=") { stopped = 1; break }
                else if (c == "(") {
                    e = back_space(line, i - 1)
                    if (e >= start && substr(line, e, 1) == ">" && (j = opening(line, e, "<", ">")) >= start)
                        e = back_space(line, j - 1)
                    w = ""
                    if (e >= start && ident(substr(line, e, 1))) {
                        name_at = word_start(line, e)
                        w = substr(line, name_at, e - name_at + 1)
                    }
                    if (w ~ type_group) {
                        if (!(i = closing(line, i, "(", ")"))) { stopped = 1; break }
                        continue
                    }
                    paren = i
                    if (w != "" && w !~ statement_word && w !~ /^[0-9]/) {
                        b = unqualified(line, start, name_at - 1)
                        bound = b >= start && substr(line, b, 1) ~ /^[*&]$/
                        b = back_space(line, b)
                        if (b < start) declarator = type_above && start == 1
                        else declarator = type_end(line, start, b, bound)
                    }
                    break
                }
            }
            if (start && !paren && !stopped && !angle) type_line = type_end(line, start, n, 0)
            if (declarator) {
                function_name = w
                if (j = params_end(line, paren, 0)) after_params(line, j + 1)
            }
        } else if (params) {
            # A line the parameter list of a declarator wraps onto: what it holds
            # counts as a call, as on the declaring line, even when the
            # function declared is for tests, whose body begins only past it.
            param_line = 1
            if (j = params_end(line, 1, params)) after_params(line, j + 1)
        } else if (line ~ /^[^ \t{]/) {
            function_name = ""
        }
        type_above = type_line
        rest = line
        at = 0
        while (match(rest, /[A-Za-z_0-9]*_for_tests([^A-Za-z_0-9]|$)/)) {
            name = substr(rest, RSTART, RLENGTH)
            sub(/[^A-Za-z_0-9]$/, "", name)
            pos = at + RSTART
            at = pos + length(name) - 1
            rest = substr(line, at + 1)
            if (head_line || param_line) {
                if (declarator && pos == name_at) continue
                if (pos >= body_from && pos <= body_to) continue
            } else if (function_name ~ /_for_tests$/) continue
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
