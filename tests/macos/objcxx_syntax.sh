#!/usr/bin/env bash
# Parses every Objective-C++ file of src/ against GNUstep's AppKit and
# Foundation headers, with the include folders and macros of its layer's C++
# files in this build (compile_commands.json). Twice: as with an SDK older
# than macOS 15.4, and as with the 15.4 SDK, whose additions the check needs
# are declared in appkit_standin/. Catches names and signatures that do not
# exist (in AppKit, in Qt, in our own headers) and code an older SDK cannot
# compile; cannot catch what GNUstep declares differently from Apple, nor
# anything that happens at run time.
#
# objcxx_syntax.sh BUILD_DIR SOURCE_DIR CLANG
set -euo pipefail
build="$1" source="$2" clang="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
standin="$here/appkit_standin"

# The GNU Objective-C runtime's headers (objc/objc.h) come with GCC.
objc_runtime="$(gcc -print-file-name=include)"
objc_flags=(-x objective-c++ -fsyntax-only -fobjc-runtime=gcc -fobjc-exceptions
    -fconstant-string-class=NSConstantString -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1
    -DGNU_GUI_LIBRARY=1 -DGNU_RUNTIME=1 -isystem /usr/include/GNUstep
    -isystem "$objc_runtime" -Wall -Wextra -Wpedantic -Werror
    -include "$standin/gnustep_gaps.h")

files="$(find "$source/src" -name '*.mm' | sort)"
if [ -z "$files" ]; then
    echo "no Objective-C++ files under $source/src" >&2
    exit 1
fi

failed=0
for file in $files; do
    layer_dir="$(dirname "$(dirname "$file")")/"
    # The flags of a C++ file of the same layer (src/<layer>/...).
    command="$(jq -r --arg dir "$layer_dir" \
        '[.[] | select(.file | startswith($dir))][0].command // empty' \
        "$build/compile_commands.json")"
    if [ -z "$command" ]; then
        echo "no C++ file of ${layer_dir} in $build/compile_commands.json" >&2
        exit 1
    fi
    # The command line is quoted for a shell (-DNAME=\"text\").
    eval "set -- $(grep -oE -- '(-D[^ ]+|-I[^ ]+|-isystem [^ ]+|-std=[^ ]+)' <<<"$command" |
        tr '\n' ' ')"
    for sdk in older 15.4; do
        extra=()
        if [ "$sdk" = 15.4 ]; then
            extra=(-include "$standin/macos_15_4_sdk.h" -D__MAC_OS_X_VERSION_MAX_ALLOWED=150400)
        fi
        if "$clang" "${objc_flags[@]}" "${extra[@]}" "$@" "$file"; then
            echo "parsed with the SDK $sdk: $file"
        else
            echo "does not compile with the SDK $sdk: $file" >&2
            failed=1
        fi
    done
done
exit $failed
