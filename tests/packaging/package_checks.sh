#!/usr/bin/env bash
# The Debian package as the distribution's own tools judge it: lintian,
# appstreamcli, desktop-file-validate and man must find nothing in it, and
# its copyright file must be machine-readable (DEP-5). Each check is also run
# on doctored copies of its input and must complain there, so a check that
# has gone blind shows. Then the package is installed into an empty root, its
# files are compared with the README's list, and every place that names the
# version is compared with the project's.
#
#   package_checks.sh BUILD_DIR SOURCE_DIR PROJECT_VERSION
set -euo pipefail
build="$1"
source_dir="$2"
version="$3"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { echo "FAIL: cpack:" >&2; cat "$work/cpack.log" >&2; exit 1; }
deb="$work/pkg/orvelle_${version}_amd64.deb"
[ -f "$deb" ] || { echo "FAIL: cpack made no $(basename "$deb")" >&2; exit 1; }
dpkg-deb -R "$deb" "$work/tree"
tree="$work/tree"
metainfo="$tree/usr/share/metainfo/dev.orvelle.Orvelle.metainfo.xml"
desktop="$tree/usr/share/applications/dev.orvelle.Orvelle.desktop"
manpage="$tree/usr/share/man/man1/orvelle.1.gz"

# Each check_* prints what its tool reported and fails when that is more
# than nothing.

check_lintian() {
    # Errors and warnings fail; the informational tags are printed only on
    # demand. (--allow-root: CI runs as root.)
    lintian --allow-root --fail-on error,warning "$1" 2>&1
}

check_appstream() {
    # The unpacked package as a whole, so that what the metainfo names (the
    # desktop file it launches) must be there too. --no-net: the screenshot
    # and homepage addresses are not fetched. The one pedantic hint allowed:
    # the component ID's capital letter, which is the ID the macOS bundle
    # identifier and the desktop file share.
    local out status=0
    out="$(appstreamcli validate-tree --pedantic --strict --no-net "$1" 2>&1)" || status=$?
    printf '%s\n' "$out"
    [ "$status" -eq 0 ] || return 1
    local others
    others="$(grep -E '^ *[EWIP]: ' <<<"$out" | grep -v 'cid-contains-uppercase-letter' || true)"
    [ -z "$others" ]
}

check_desktop() {
    local out
    out="$(desktop-file-validate "$1" 2>&1)" || { printf '%s\n' "$out"; return 1; }
    printf '%s' "$out"
    [ -z "$out" ]
}

check_man() {
    # A fixed width, so that line breaking is judged the same everywhere.
    local out
    out="$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings -l "$1" 2>&1 >/dev/null)"
    printf '%s' "$out"
    [ -z "$out" ]
}

check_copyright() {
    # lintian reads no further than the copyright file's presence: python-debian
    # parses it as DEP-5, and each licence a Files paragraph names must have
    # its text, there or in a License paragraph of its own. (The system's
    # Python: the module is a Debian package.)
    /usr/bin/python3 - "$1" <<'PY' 2>&1
import sys
from debian import copyright

with open(sys.argv[1], encoding="utf-8") as f:
    parsed = copyright.Copyright(f, strict=True)
texts = {p.license.synopsis for p in parsed.all_license_paragraphs() if p.license.text}
missing = [f"{' '.join(p.files)}: no text for licence {p.license.synopsis}"
           for p in parsed.all_files_paragraphs()
           if not p.license.text and p.license.synopsis not in texts]
print("\n".join(missing))
sys.exit(1 if missing else 0)
PY
}

# The doctored inputs: each make_* writes a copy of the real input with one
# fault of the kind its tool exists to find.

rebuild_deb() {  # DIR OUT: a .deb from an unpacked tree, md5sums made afresh
    (cd "$1" && find usr -type f -exec md5sum {} + | sort -k2 >DEBIAN/md5sums)
    dpkg-deb --root-owner-group -b "$1" "$2" >/dev/null
}
make_unstripped_deb() {  # the program as the build left it, with its symbols
    cp -a "$tree" "$work/doctored_tree"
    cp "$build/orvelle" "$work/doctored_tree/usr/bin/orvelle"
    rebuild_deb "$work/doctored_tree" "$1"
}
make_deb_without_copyright() {
    cp -a "$tree" "$work/doctored_tree"
    rm "$work/doctored_tree/usr/share/doc/orvelle/copyright"
    rebuild_deb "$work/doctored_tree" "$1"
}
make_copyright_without_licence_text() {
    # Every paragraph but the stand-alone License ones.
    awk -v RS= -v ORS='\n\n' '!/^License:/' "$tree/usr/share/doc/orvelle/copyright" >"$1"
}
make_copyright_not_machine_readable() {
    sed '1s/^Format:/Formats:/' "$tree/usr/share/doc/orvelle/copyright" >"$1"
}
doctor_metainfo() {  # DIR SED-SCRIPT: the package's tree with its metainfo edited
    cp -a "$tree" "$1"
    sed -i "$2" "$1/usr/share/metainfo/dev.orvelle.Orvelle.metainfo.xml"
}
make_metainfo_without_release() {
    doctor_metainfo "$1" '/<releases>/,/<\/releases>/d'
}
make_metainfo_with_bad_date() {
    doctor_metainfo "$1" 's/date="\([0-9]*\)-\([0-9]*\)-\([0-9]*\)"/date="\3.\2.\1"/'
}
make_metainfo_launching_the_old_desktop_file() {
    doctor_metainfo "$1" 's/"desktop-id">dev.orvelle.Orvelle.desktop/"desktop-id">orvelle.desktop/'
}
make_desktop_with_two_main_categories() {
    sed 's/^Categories=.*/Categories=Utility;Graphics;/' "$desktop" >"$1"
}
make_desktop_with_unknown_key() {
    sed 's/^Terminal=/Terminel=/' "$desktop" >"$1"
}
make_man_with_misspelt_macro() {
    zcat "$manpage" | sed '0,/^\.TP$/s//.Tp/' >"$1"
}
make_man_with_unbreakable_line() {
    { zcat "$manpage"; printf '.SH X\n%s\n' "$(printf 'x%.0s' $(seq 120))"; } >"$1"
}

# check | real input | doctoring | file name | what the tool must say of it
cases=(
    "check_lintian|$deb|make_unstripped_deb|doctored.deb|unstripped-binary-or-object"
    "check_lintian|$deb|make_deb_without_copyright|doctored.deb|no-copyright-file"
    "check_copyright|$tree/usr/share/doc/orvelle/copyright|make_copyright_without_licence_text|copyright|no text for licence Expat"
    "check_copyright|$tree/usr/share/doc/orvelle/copyright|make_copyright_not_machine_readable|copyright|not a machine-readable"
    "check_appstream|$tree|make_metainfo_without_release|tree|releases-info-missing"
    "check_appstream|$tree|make_metainfo_with_bad_date|tree|invalid-iso8601-date"
    "check_appstream|$tree|make_metainfo_launching_the_old_desktop_file|tree|desktop-file-not-found"
    "check_desktop|$desktop|make_desktop_with_two_main_categories|dev.orvelle.Orvelle.desktop|more than one main category"
    "check_desktop|$desktop|make_desktop_with_unknown_key|dev.orvelle.Orvelle.desktop|Terminel"
    "check_man|$manpage|make_man_with_misspelt_macro|orvelle.1|macro 'Tp' not defined"
    "check_man|$manpage|make_man_with_unbreakable_line|orvelle.1|can't break line"
)

declare -A checked_real=()
for entry in "${cases[@]}"; do
    IFS='|' read -r check input doctor name expected <<<"$entry"
    if [ -z "${checked_real[$check]:-}" ]; then
        checked_real[$check]=1
        if ! out="$($check "$input")"; then
            fail "$check finds fault with the package's $(basename "$input"):"
            printf '%s\n' "$out" | head -20 >&2
        fi
    fi
    rm -rf "$work/doctored" "$work/doctored_tree"
    mkdir "$work/doctored"
    "$doctor" "$work/doctored/$name"
    if out="$($check "$work/doctored/$name")"; then
        fail "$check passes the input doctored by $doctor"
    elif ! grep -qF -- "$expected" <<<"$out"; then
        fail "$check fails the input doctored by $doctor without saying \"$expected\":"
        printf '%s\n' "$out" | head -10 >&2
    fi
done

# The package installed into an empty root by dpkg itself, and the files it
# put there against the README's list (a <N>x<N> row stands for each size
# its row names).
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >/dev/null 2>"$work/dpkg.err" ||
    { fail "dpkg could not install the package:"; cat "$work/dpkg.err" >&2; }
(cd "$root" && find usr -type f -printf '/%p\n' | sort) >"$work/installed"
sed -n '/^## Installing/,/^## /p' "$source_dir/README.md" |
    grep -E '^\| `/usr/' |
    while IFS= read -r row; do
        path="$(sed -E 's/^\| `([^`]*)`.*/\1/' <<<"$row")"
        if [[ "$path" == *'<N>x<N>'* ]]; then
            for size in $(cut -d'|' -f3 <<<"$row" | grep -oE '[0-9]+'); do
                echo "${path//<N>x<N>/${size}x${size}}"
            done
        else
            echo "$path"
        fi
    done | sort >"$work/documented"
[ -s "$work/documented" ] || fail "no installed paths found in the README's \"Installing\""
if ! diff_out="$(diff "$work/documented" "$work/installed")"; then
    fail "installed files (>) differ from the README's list (<):"
    printf '%s\n' "$diff_out" >&2
fi
for png in "$root"/usr/share/icons/hicolor/*/apps/*.png; do
    folder="$(basename "$(dirname "$(dirname "$png")")")"
    size="$(identify -format '%wx%h' "$png")"
    [ "$size" = "$folder" ] || fail "${png#"$root"} is $size"
done
# What the metainfo and the desktop entry name must be installed.
grep -q '<binary>orvelle</binary>' "$metainfo" || fail "the metainfo provides no binary orvelle"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
[ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "no hicolor icon named $icon"

# Every option --help lists has its place in the manual page.
page="$(LC_ALL=C.UTF-8 MANWIDTH=200 MANPAGER=cat man -l "$manpage" 2>/dev/null)"
options="$("$build/orvelle" --help | grep -oE '^ +-[^ ]+(, -[^ ]+)*' | grep -oE -- '-[-a-z]+')"
[ -n "$options" ] || fail "no options read from orvelle --help"
for option in $options; do
    grep -qE -- "(^|[^-[:alnum:]])$option([^-[:alnum:]]|\$)" <<<"$page" ||
        fail "the manual page does not describe $option"
done

# One version everywhere.
versions=(
    "--version|$("$build/orvelle" --version 2>/dev/null | sed -n 's/^orvelle //p')"
    "the changelog|$(zcat "$root/usr/share/doc/orvelle/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
    "the newest metainfo release|$(grep -m1 -oP '<release version="\K[^"]+' "$metainfo")"
    "the manual page|$(zcat "$manpage" | sed -n 's/^\.TH .*"Orvelle \([^"]*\)".*/\1/p')"
)
for entry in "${versions[@]}"; do
    IFS='|' read -r where found <<<"$entry"
    [ "$found" = "$version" ] || fail "$where says version \"$found\", the project $version"
done

if [ "$failures" -gt 0 ]; then
    echo "package_checks: $failures failure(s)" >&2
    exit 1
fi
echo "package_checks: lintian, appstreamcli, desktop-file-validate, man and the DEP-5 parser find nothing; files and version agree"
