#!/bin/sh
# The Debian package of a build: made with CPack into a temporary folder, then
# its control data and contents checked, lintian run on it (no error; its
# warnings are printed), and the helpers it carries run from an unpacked copy.
# Nothing is installed.
# usage: deb_package_test.sh <build folder> <cpack> <app identifier> <deb arch>
set -eu
build=$1 cpack=$2 identifier=$3 arch=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/qev_*.deb)
fail() { echo "FAIL: $*"; exit 1; }

[ "$(dpkg-deb --field "$deb" Package)" = qev ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "architecture"
depends=$(dpkg-deb --field "$deb" Depends)
for need in libwebkit2gtk-4.1-0 gstreamer1.0-plugins-good gstreamer1.0-nice libpulse0 libsecret-1-0 pkexec fonts-noto-color-emoji; do
  echo "$depends" | tr -d ' ' | tr ',' '\n' | sed 's/(.*//' | grep -qx "$need" || fail "depends on $need"
done
# dpkg is essential: a dependency on it names a version.
echo "$depends" | tr -d ' ' | tr ',' '\n' | grep -q '^dpkg(>=' || fail "versioned dependency on dpkg"
[ "$(dpkg-deb --field "$deb" Description | wc -l)" -gt 2 ] || fail "extended description"

command -v lintian >/dev/null 2>&1 || fail "lintian is not installed (scripts/debian-packages.txt)"
lintian "$deb" >"$out/lintian.log" 2>&1 || true
grep -v 'running with root privileges' "$out/lintian.log" || true
if grep -q '^E: ' "$out/lintian.log"; then fail "lintian reports errors"; fi

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')
for entry in "-rwxr-xr-x ./usr/bin/qev" \
             "-rwxr-xr-x ./usr/lib/qev/qev-update-helper" \
             "-rwxr-xr-x ./usr/lib/qev/qev-update-install" \
             "-rw-r--r-- ./usr/share/applications/qev.desktop" \
             "-rw-r--r-- ./usr/share/mime/packages/qev-gofa.xml" \
             "-rw-r--r-- ./usr/share/polkit-1/actions/$identifier.update.policy" \
             "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/qev.svg" \
             "-rw-r--r-- ./usr/share/man/man1/qev.1.gz" \
             "-rw-r--r-- ./usr/share/doc/qev/copyright" \
             "-rw-r--r-- ./usr/share/doc/qev/changelog.gz"; do
  echo "$contents" | grep -qxF -- "$entry" || fail "missing $entry"
done

dpkg-deb -x "$deb" "$out/root"
policy="$out/root/usr/share/polkit-1/actions/$identifier.update.policy"
grep -q "<action id=\"$identifier.update\">" "$policy" || fail "action id"
grep -q "<allow_active>auth_admin_keep</allow_active>" "$policy" || fail "auth_admin_keep"
grep -q "org.freedesktop.policykit.exec.path\">/usr/lib/qev/qev-update-install<" "$policy" || fail "exec.path"
grep -qx "MimeType=x-scheme-handler/qev;" "$out/root/usr/share/applications/qev.desktop" || fail "qev:// handler"
grep -qx "Exec=qev %u" "$out/root/usr/share/applications/qev.desktop" || fail "Exec line"
# The menu entry's icon is the one the package installs.
grep -qx "Icon=qev" "$out/root/usr/share/applications/qev.desktop" || fail "Icon line"
grep -q "<svg" "$out/root/usr/share/icons/hicolor/scalable/apps/qev.svg" || fail "icon is no SVG"
# The program looks for its helpers where the package puts them.
grep -qa "/usr/lib/qev/qev-update-helper" "$out/root/usr/bin/qev" || fail "helper path in the program"
# The helpers run from the package: both refuse a call without their arguments.
set +e
"$out/root/usr/lib/qev/qev-update-helper" >/dev/null 2>&1; [ $? -eq 2 ] || fail "helper usage"
"$out/root/usr/lib/qev/qev-update-install" a b >/dev/null 2>&1; [ $? -eq 2 ] || fail "installer usage"
echo "ok: $(basename "$deb")"
