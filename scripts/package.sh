#!/usr/bin/env bash
# Builds the Debian package of kelpd from the build in build/ (built first
# when needed): the daemon, kelpctl and kelpsim stripped, the man pages, the
# systemd template unit, the logrotate snippet and the bash completions,
# under the Debian layout, with the shared-library dependencies dpkg-shlibdeps
# finds in the binaries and the version of the project (CMakeLists.txt's
# project(), by way of the header it generates).
#
#   scripts/package.sh            build build/package/kelpd_<version>_<arch>.deb
#   scripts/package.sh --check    build it, then check it: contents under the
#                                 Debian layout, binaries stripped, the
#                                 programs run from a scratch root, lintian
#                                 (when installed) reports no error
set -euo pipefail
cd "$(dirname "$0")/.."
# The Maintainer field and the changelog's signature; the default names no
# real mailbox (example.org is reserved for examples).
maintainer=${KELP_MAINTAINER:-kelpd developers <kelpd-devel@example.org>}
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--check]" >&2; exit 2 ;;
esac

scripts/build.sh >/dev/null
header=build/generated/base/version.hpp
version=$(sed -n 's/.*KELP_VERSION\[\] = "\(.*\)";.*/\1/p' "$header")
[ -n "$version" ] || { echo "package: no version in $header" >&2; exit 1; }
arch=$(dpkg --print-architecture)
out=build/package
deb=$out/kelpd_${version}_${arch}.deb
work=$(mktemp -d "${TMPDIR:-/tmp}/kelpd-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage

# The install rules put everything under the prefix; --strip strips the
# installed programs (the build keeps its debugging symbols).
DESTDIR=$stage cmake --install build --prefix /usr --strip >/dev/null
install -D -m 0644 dist/kelpd.logrotate "$stage/etc/logrotate.d/kelpd"
find "$stage/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
doc=$stage/usr/share/doc/kelpd
install -d "$doc"
cat >"$doc/copyright" <<'EOF'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kelpd

Files: *
Copyright: 2026 the kelpd developers
License: unstated
 The kelpd sources do not state a licence yet; ask the kelpd developers
 before you redistribute them.
EOF
{
  echo "kelpd ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the kelpd sources, version $version."
  echo
  echo " -- $maintainer  $(date -R -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$doc/changelog.gz"

# The dependencies: dpkg-shlibdeps reads the binaries' needed libraries and
# the installed packages' shlibs files; it wants a debian/control to exist.
mkdir -p "$work/src/debian"
printf 'Source: kelpd\n\nPackage: kelpd\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e "$stage/usr/sbin/kelpd" -e "$stage/usr/bin/kelpctl" \
  -e "$stage/usr/bin/kelpsim" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

install -d "$stage/DEBIAN"
find "$stage/etc" -type f -printf '/etc/%P\n' >"$stage/DEBIAN/conffiles"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: kelpd
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Recommends: logrotate
Suggests: bash-completion
Section: net
Priority: optional
Description: proactive routing daemon for mobile ad-hoc and mesh networks
 kelpd senses its neighbors with HELLO messages, selects multipoint relays,
 floods topology control messages through them and writes shortest-hop
 routes into the kernel's routing table. Gateways announce the networks
 behind them. kelpctl asks a running daemon for its neighbors, routes,
 status and metrics (in the Prometheus text format); kelpsim runs many
 daemons on a simulated medium.
EOF
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort | xargs md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"
mkdir -p "$out"
rm -f "$out"/kelpd_*.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package: $deb"
[ "$check" = 1 ] || exit 0

# ------------------------------------------------------------------ checks
fail() { echo "package check: $*" >&2; exit 1; }
contents=$(dpkg-deb --contents "$deb")
# Every entry: owned by root, under the Debian layout.
while read -r mode owner _ _ _ path _; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case "$path" in
    ./ | ./etc/ | ./etc/logrotate.d/ | ./etc/logrotate.d/kelpd) ;;
    ./usr/ | ./usr/bin/ | ./usr/bin/kelpctl | ./usr/bin/kelpsim | ./usr/sbin/ | ./usr/sbin/kelpd) ;;
    ./usr/lib/ | ./usr/lib/systemd/ | ./usr/lib/systemd/system/ | ./usr/lib/systemd/system/kelpd@.service) ;;
    ./usr/share/ | ./usr/share/man/ | ./usr/share/man/man[18]/ | ./usr/share/man/man[18]/*.[18].gz) ;;
    ./usr/share/doc/ | ./usr/share/doc/kelpd/ | ./usr/share/doc/kelpd/copyright | ./usr/share/doc/kelpd/changelog.gz) ;;
    ./usr/share/bash-completion/ | ./usr/share/bash-completion/completions/ | ./usr/share/bash-completion/completions/*) ;;
    *) fail "$path is outside the package's layout" ;;
  esac
  case "$mode" in
    d*) ;;
    -rwxr-xr-x) case "$path" in ./usr/bin/* | ./usr/sbin/*) ;; *) fail "$path is executable" ;; esac ;;
    -rw-r--r--) case "$path" in ./usr/bin/* | ./usr/sbin/*) fail "$path is not executable" ;; esac ;;
    *) fail "$path has mode $mode" ;;
  esac
done <<<"$contents"
for want in ./usr/sbin/kelpd ./usr/bin/kelpctl ./usr/bin/kelpsim ./usr/share/man/man8/kelpd.8.gz \
  ./usr/share/man/man1/kelpctl.1.gz ./usr/share/man/man1/kelpsim.1.gz ./usr/lib/systemd/system/kelpd@.service \
  ./etc/logrotate.d/kelpd ./usr/share/bash-completion/completions/kelpd \
  ./usr/share/bash-completion/completions/kelpctl ./usr/share/doc/kelpd/copyright; do
  grep -q " $want\$" <<<"$contents" || fail "$want is missing"
done
dpkg-deb --field "$deb" Depends | grep -q 'libmnl0' || fail "no dependency on libmnl"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "version is not $version"

scratch=$work/root
dpkg-deb -x "$deb" "$scratch"
for b in usr/sbin/kelpd usr/bin/kelpctl usr/bin/kelpsim; do
  if readelf -S "$scratch/$b" | grep -Eq '\.(symtab|debug_info)'; then fail "$b is not stripped"; fi
done
grep -q '^ExecStart=/usr/sbin/kelpd ' "$scratch/usr/lib/systemd/system/kelpd@.service" ||
  fail "the unit does not start /usr/sbin/kelpd"
# The programs run from the scratch root, against the system's libraries.
v=$("$scratch/usr/sbin/kelpd" --version 2>/dev/null) || fail "the installed kelpd --version fails"
grep -q "$version" <<<"$v" || fail "kelpd --version says '$v', not $version"
echo "package check: kelpd --version from the scratch root: $v"
"$scratch/usr/bin/kelpctl" --help >/dev/null || fail "the installed kelpctl --help fails"
if command -v lintian >/dev/null; then
  # Errors fail the check; warnings are shown.
  lintian_out=$(lintian --tag-display-limit 0 "$deb" || true)
  [ -z "$lintian_out" ] || echo "$lintian_out"
  if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi
  echo "package check: lintian: no error"
else
  echo "package check: lintian is not installed; skipped"
fi
echo "package check: $deb is good"
