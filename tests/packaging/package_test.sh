#!/usr/bin/env bash
# Builds the Debian package from the build folder, unpacks it, and runs the
# installed program as an ordinary user (nobody) from an unwritable working
# directory: the program must keep its files in the user's data folder,
# seeded with the icon, and find the key there.
set -euo pipefail
build="$1"
fail() { echo "FAIL: $*" >&2; [ -f "${out:-}" ] && { echo "--- program output ---"; cat "$out"; } >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    echo "packaging_test: needs root to run the program as another user; skipped"
    exit 0
fi

work="$(mktemp -d)"
chmod 755 "$work"
trap '[ "${pid:-0}" -gt 0 ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null
deb=$(ls "$work"/pkg/orvelle_*.deb)
dpkg-deb -x "$deb" "$work/root"
[ -x "$work/root/usr/bin/orvelle" ] || fail "no usr/bin/orvelle in the package"
[ -f "$work/root/usr/share/orvelle/11.png" ] || fail "no icon in the package"
desktop="$work/root/usr/share/applications/dev.orvelle.Orvelle.desktop"
grep -q '^Exec=orvelle$' "$desktop" || fail "desktop entry does not start orvelle"

user=nobody
home="$work/home"
mkdir -p "$home/.local/share/orvelle/resources" "$work/runtime"
echo '{"api_key": "package-test-key"}' >"$home/.local/share/orvelle/resources/key.json"
chown -R "$user" "$home" "$work/runtime"
chmod 700 "$work/runtime"

out="$work/out.txt"
touch "$out"
chmod 666 "$out"
(cd / && exec setpriv --reuid="$user" --regid=nogroup --clear-groups \
    env -i HOME="$home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
    "$work/root/usr/bin/orvelle" >"$out" 2>&1) &
pid=$!
for _ in $(seq 1 200); do
    grep -q '^Starting key listener$' "$out" && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.05
done
grep -q '^Starting key listener$' "$out" || fail "the program did not start"

data="$home/.local/share/orvelle"
cmp -s "$data/11.png" "$work/root/usr/share/orvelle/11.png" || fail "icon not seeded into $data"
grep -q '^Config file not found, using default mode: auto$' "$out" || fail "no default-mode line"
if grep -q 'package-test-key' "$out"; then fail "the key appeared in the output"; fi

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=0
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "packaging_test: the installed program ran as $user from its per-user folder"
