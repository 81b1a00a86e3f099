#!/usr/bin/env bash
# Configures the project as on a Mac (toolchain.cmake, the stand-ins in bin/
# for Apple's tools, a stand-in SDK of empty framework folders) and checks
# what the Apple branch of the CMake files decides without compiling:
#   - the deployment target comes from the Mac's version before project(),
#     the Info.plist claims that same version, and one below what Qt's
#     frameworks were built for is refused;
#   - Qt's deploy script is generated with the arguments this Qt takes;
#   - no test or program of the build compiles a Linux or X11 header;
#   - the .icns rule runs (sips, iconutil);
#   - installing deploys Qt into the bundle first and signs it after, so that
#     the signature covers what was deployed.
#
# apple_configure.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1" work="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rm -rf "$work"
mkdir -p "$work"
export ORVELLE_STANDIN_LOG="$work/tools.log"
export ORVELLE_STANDIN_SDK="$work/sdk"
export PATH="$here/bin:$PATH"
: >"$ORVELLE_STANDIN_LOG"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The frameworks Qt's package files and the platform layer name.
for framework in AppKit ApplicationServices Carbon Cocoa CoreFoundation Foundation IOKit \
    OpenGL Security; do
    mkdir -p "$ORVELLE_STANDIN_SDK/System/Library/Frameworks/$framework.framework/Headers"
    : >"$ORVELLE_STANDIN_SDK/System/Library/Frameworks/$framework.framework/$framework"
done
: >"$ORVELLE_STANDIN_SDK/System/Library/Frameworks/OpenGL.framework/Headers/gl.h"

configure() {
    local build="$1"
    shift
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" "$@" >"$build.log" 2>&1
}

# 1. The default configure, as `cmake -S . -B build -G Ninja` on a Mac.
build="$work/build"
if ! configure "$build"; then
    cat "$build.log" >&2
    fail "the Apple configure failed"
    exit 1
fi
echo "configured as on a Mac: $build"

target="$(sed -n 's/^CMAKE_OSX_DEPLOYMENT_TARGET:STRING=//p' "$build/CMakeCache.txt")"
[ "$target" = 15.0 ] || fail "deployment target \"$target\", not 15.0 from sw_vers 15.3.1"
# CMake writes the bundle's Info.plist when it generates the build.
plist="$build/Orvelle.app/Contents/Info.plist"
if [ ! -f "$plist" ]; then
    fail "no Info.plist generated for the bundle"
else
    grep -A1 LSMinimumSystemVersion "$plist" | grep -q "<string>15.0</string>" ||
        fail "LSMinimumSystemVersion is not the deployment target 15.0 in $plist"
    grep -A1 NSAppSleepDisabled "$plist" | grep -q "<true/>" ||
        fail "NSAppSleepDisabled is not set in $plist"
    grep -A1 CFBundleExecutable "$plist" | grep -q "<string>Orvelle</string>" ||
        fail "CFBundleExecutable is not Orvelle in $plist"
fi
grep -q "LC_BUILD_VERSION\|otool -l" "$ORVELLE_STANDIN_LOG" ||
    fail "Qt's frameworks were not asked which macOS they need (otool -l)"

# What only Linux has must not be compiled: every file of the build and the
# project headers it includes, followed through.
linux_only='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](linux/|X11/|xcb/|sys/prctl\.h|sys/capability\.h|support/x11_tools\.h|support/private_display\.h)'
declare -A seen=()
scan() {
    local file="$1" include
    [ -n "${seen[$file]:-}" ] && return 0
    seen[$file]=1
    if grep -Eq "$linux_only" "$file"; then
        fail "the Apple build compiles $file: $(grep -Em1 "$linux_only" "$file")"
    fi
    while read -r include; do
        for dir in "$(dirname "$file")" "$source_dir/src" "$source_dir/tests"; do
            if [ -f "$dir/$include" ]; then
                scan "$dir/$include"
                break
            fi
        done
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
}
compiled="$(jq -r '.[].file' "$build/compile_commands.json" | grep -v '/build/' | sort -u)"
[ -n "$compiled" ] || fail "no compile commands"
for file in $compiled; do
    scan "$file"
done
echo "$(wc -w <<<"$compiled") files compiled in the Apple build, none of Linux's"
tests="$(ctest --test-dir "$build" -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')"
for expected in platform_sources_test platform_exit_signals_test app_instance_folder_test \
    layers_breaches_test; do
    [[ " $tests" == *" $expected "* ]] || fail "$expected is not among the Apple build's tests: $tests"
done
echo "tests of the Apple build: $tests"

# 2. The .icns, by its own rule.
if cmake --build "$build" --target orvelle_icns >>"$build.log" 2>&1; then
    [ -s "$build/Orvelle.icns" ] || fail "no Orvelle.icns"
    icon_source="$(sed -n 's/^sips -z 1024 1024 \([^ ]*\) .*/\1/p' "$ORVELLE_STANDIN_LOG" | head -n 1)"
    echo "Orvelle.icns made; its 1024 px size scaled from ${icon_source:-nothing}"
else
    fail "the .icns rule failed"
fi

# 3. The install cpack runs, over the bundle a build would have made.
app="$build/Orvelle.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
printf '#!/bin/sh\n' >"$app/Contents/MacOS/Orvelle"
chmod +x "$app/Contents/MacOS/Orvelle"
cp "$source_dir/resources/11.png" "$build/Orvelle.icns" "$app/Contents/Resources/"
stage="$work/stage"
: >"$ORVELLE_STANDIN_LOG"
failures_before=$failures
if cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1; then
    order="$(grep -oE '^(macdeployqt|codesign --force --deep --sign -|codesign --verify)' \
        "$ORVELLE_STANDIN_LOG" | tr '\n' ',')"
    [ "$order" = "macdeployqt,codesign --force --deep --sign -,codesign --verify," ] ||
        fail "install ran \"$order\", not deploy, sign, verify"
    grep -q "^codesign --force --deep --sign - $stage/Orvelle.app\$" "$ORVELLE_STANDIN_LOG" ||
        fail "the installed bundle $stage/Orvelle.app was not the one signed"
    [ -f "$stage/Orvelle.app/Contents/Frameworks/QtCore.framework/QtCore" ] ||
        fail "Qt was not deployed into the installed bundle"
    [ "$failures" -ne "$failures_before" ] ||
        echo "installed: Qt deployed, then the bundle signed and verified"
else
    cat "$work/install.log" >&2
    fail "the install failed"
fi

# 4. A deployment target below what Qt was built for is refused.
if configure "$work/build-old" -DCMAKE_OSX_DEPLOYMENT_TARGET=13.0; then
    fail "a deployment target of 13.0 was accepted with Qt built for 14.0"
elif ! grep -q "needs macOS 14.0" "$work/build-old.log"; then
    cat "$work/build-old.log" >&2
    fail "the configure with 13.0 failed, but not for Qt's minimum"
else
    echo "a deployment target below Qt's 14.0 is refused"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) of the Apple configure failed" >&2
    exit 1
fi
echo "the Apple configure holds"
