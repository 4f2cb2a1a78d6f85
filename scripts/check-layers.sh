#!/usr/bin/env bash
# Fails when a folder of src/ includes a folder in its own layer or above it.
# The layers, bottom first, are the lines of src/layers.txt; a folder may
# include only folders of the lines before its own.
# Usage: scripts/check-layers.sh [source root, default: the checkout's src/]
set -euo pipefail

src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src}"
layers="$src/layers.txt"

declare -A layer_of=()
number=0
while IFS= read -r line; do
    line="${line%%#*}"
    read -ra folders <<<"$line"
    [[ ${#folders[@]} -eq 0 ]] && continue
    for folder in "${folders[@]}"; do
        layer_of[$folder]=$number
    done
    number=$((number + 1))
done <"$layers"

status=0
for dir in "$src"/*/; do
    folder="$(basename "$dir")"
    if [[ -z "${layer_of[$folder]+set}" ]]; then
        echo "$layers: folder src/$folder has no layer"
        status=1
    fi
done

while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    line_number="${rest%%:*}"
    text="${rest#*:}"
    relative="${file#"$src"/}"
    [[ "$relative" == */* ]] || continue # src/main.cpp and its siblings sit above every folder
    folder="${relative%%/*}"
    target="$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")"
    if [[ "$target" == ../* || "$target" == */../* ]]; then
        echo "src/$relative:$line_number: $text: a relative path around the layers"
        status=1
        continue
    fi
    [[ "$target" == */* ]] || continue
    used="${target%%/*}"
    [[ -n "${layer_of[$used]+set}" && -n "${layer_of[$folder]+set}" ]] || continue
    [[ "$used" == "$folder" ]] && continue
    if ((layer_of[$used] >= layer_of[$folder])); then
        if ((layer_of[$used] == layer_of[$folder])); then where="its own layer"; else where="a layer above"; fi
        echo "src/$relative:$line_number: $text: $folder includes $used, in $where"
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.cpp' --include='*.hpp' --include='*.h' "$src")

if ((status == 0)); then
    echo "layers: every include of src/ points down"
fi
exit $status
