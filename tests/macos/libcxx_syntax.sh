#!/usr/bin/env bash
# Parses every platform-neutral source of src/ with clang and LLVM's libc++,
# the C++ library of Apple's compilers, with the flags the build uses
# (compile_commands.json). Linux builds use libstdc++, which has parts of
# C++20 that the libc++ of Xcode 15 and 16 lacks (std::jthread among them):
# a file that uses one fails here instead of on a Mac.
#
# libcxx_syntax.sh BUILD_DIR SOURCE_DIR CLANG
set -euo pipefail
build="$1" source="$2" clang="$3"

sources="$(jq -r --arg src "$source/src/" '
    .[] | select(.file | startswith($src))
        | select(.file | test("/src/platform/(x11|macos|generic)/") | not)
        | .file' "$build/compile_commands.json" | sort -u)"
if [ -z "$sources" ]; then
    echo "no sources of $source/src in $build/compile_commands.json" >&2
    exit 1
fi

# The include folders and macros of the build; its warning, optimisation and
# sanitizer options are of no use to a parse.
flags_of() {
    jq -r --arg file "$1" '.[] | select(.file == $file) | .command' \
        "$build/compile_commands.json" | head -n 1 |
        grep -oE -- '(-D[^ ]+|-I[^ ]+|-isystem [^ ]+|-std=[^ ]+)' | tr '\n' ' '
}

# One source: its flags from the build, the parse, a line when it fails.
parse() {
    local file="$1"
    # The command line is quoted for a shell (-DNAME=\"text\").
    eval "set -- $(flags_of "$file")"
    if ! "$clang" -stdlib=libc++ -fsyntax-only "$@" "$file"; then
        echo "libc++: $file does not compile" >&2
        return 1
    fi
}
export -f parse flags_of
export build clang

count="$(wc -w <<<"$sources")"
if xargs -n 1 -P "$(nproc)" bash -c 'parse "$1"' parse <<<"$sources"; then
    echo "libc++ syntax pass: $count sources, all parsed"
else
    echo "libc++ syntax pass: $count sources, some failed" >&2
    exit 1
fi
