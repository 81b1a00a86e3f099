#!/usr/bin/env bash
# Parses the macOS platform files with clang, with the include folders and
# macros of their layer's C++ files in this build (compile_commands.json):
#   - the Objective-C++ files against GNUstep's AppKit and Foundation
#     headers, twice: as with an SDK older than macOS 15.4, and as with the
#     15.4 SDK, whose additions they use are declared in appkit_standin/;
#   - the C++ files against appkit_standin/'s declarations of the Core
#     Foundation and Quartz Event Services calls they make (GNUstep has
#     neither), written from Apple's SDK headers.
# Catches names and signatures that do not exist (in AppKit, in Qt, in our
# own headers), code an older SDK cannot compile, and the C++ faults of files
# no compiler here would otherwise see; cannot catch what GNUstep or the
# stand-ins declare differently from Apple, nor anything at run time.
#
# platform_syntax.sh BUILD_DIR SOURCE_DIR CLANG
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

files="$(find "$source/src/platform/macos" -name '*.mm' -o -name '*.cpp' | sort)"
if [ -z "$files" ]; then
    echo "no macOS files under $source/src/platform/macos" >&2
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
    if [[ "$file" == *.cpp ]]; then
        if "$clang" -fsyntax-only -Wall -Wextra -Wpedantic -Werror -isystem "$standin" "$@" \
            "$file"; then
            echo "parsed with the stand-in declarations: $file"
        else
            echo "does not compile: $file" >&2
            failed=1
        fi
        continue
    fi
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
