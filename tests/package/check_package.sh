#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from the build folder, checked by lintian,
# installed into an empty root, its programs run there on this host's libraries.
# Usage: check_package.sh BUILD_FOLDER
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/kelcon_*.deb)

lintian --fail-on error "$deb" || fail "lintian reports errors"

# What the package must hold.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for f in /usr/bin/kelcon /usr/bin/kelsim /usr/bin/kelswap /usr/lib/kelcon/libucanx.so \
         /usr/lib/systemd/system/kelcon-node.service /usr/share/applications/kelcon.desktop \
         /usr/share/icons/hicolor/scalable/apps/kelcon.svg /usr/share/doc/kelcon/copyright \
         /usr/share/doc/kelcon/changelog.gz /usr/share/kelcon/installed-by-package \
         /usr/share/kelcon/alert.wav /usr/share/kelcon/kelcon-help.html; do
  grep -qx "$f" "$work/files" || fail "the package lacks $f"
done
# No unit is enabled by installing: nothing under /etc/systemd.
! grep -q '^/etc/systemd/' "$work/files" || fail "the package enables a unit"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6core6 libqt6widgets6 libfbclient2 firebird3.0-server-core libcurl4 qt6-translations-l10n libzip4; do
  grep -q "$d" <<<"$depends" || fail "no dependency on $d: $depends"
done

root="$work/root"
mkdir -p "$root"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg could not install the package"; }
[ "$("$root/usr/bin/kelcon" --version)" = "kelcon 1.0" ] || fail "kelcon --version"
for program in usr/bin/kelcon usr/bin/kelsim usr/bin/kelswap usr/lib/kelcon/libucanx.so; do
  ! file "$root/$program" | grep -q 'not stripped' || fail "$program is not stripped"
done
"$root/usr/bin/kelsim" --help >/dev/null || fail "kelsim --help"

# The unit, against the host's own units (it builds on network-online.target and the like).
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
mkdir -p "$root/bin" && cp /bin/kill "$root/bin/kill"
systemd-analyze verify --root="$root" kelcon-node.service || fail "systemd-analyze verify"

# The installed program runs headless from the package's files and leaves updates to dpkg.
folder="$work/node"
mkdir -p "$folder"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout -s TERM 5 \
  "$root/usr/bin/kelcon" --folder "$folder" 2>"$work/stderr"
set -e
grep -q '^<6>.*самообновление отключено' "$work/stderr" || { cat "$work/stderr"; fail "self-update is not off"; }
grep -q '^<6>.*Закрываем программу$' "$work/stderr" || { cat "$work/stderr"; fail "no orderly stop"; }
echo "package ok: $(basename "$deb")"
