#!/usr/bin/env bash
# Packages a finished build of Vellora for apt-get install:
#
#   scripts/make-deb.sh BUILD_DIR [OUT_DIR]
#
# writes OUT_DIR (default BUILD_DIR)/vellora_VERSION_ARCH.deb and prints its
# path. The files are those `make install` puts under /usr, the binaries
# stripped as Debian strips them, and the packaging/debian files beside them.
# dpkg-shlibdeps works out Depends from both ELF files and dpkg-gencontrol
# writes the control file, so that the package asks for the run-time
# libraries the binaries were linked against and nothing of the build.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [OUT_DIR]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
out_dir=$(cd "${2:-$1}" && pwd)
pkg=$root/packaging/debian

fail() {
  echo "make-deb: $*" >&2
  exit 1
}

cache=$build/CMakeCache.txt
[[ -f $cache && -x $build/vellora ]] || fail "no finished build in $build"
# A Debug build is slow and its checks are not for users.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
case $build_type in
  Release | RelWithDebInfo) ;;
  *) fail "$build is a '${build_type:-plain}' build; a package is made from a Release or RelWithDebInfo build" ;;
esac
# The changelog names the package's version: it must be the program's.
version=$(dpkg-parsechangelog -l "$pkg/changelog" -SVersion)
program_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$cache")
[[ $version == "$program_version" ]] ||
  fail "packaging/debian/changelog is at $version but the program at $program_version; add a changelog entry"
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/vellora-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Laid out as dpkg-shlibdeps and dpkg-gencontrol expect: the package's
# files in debian/vellora, beside debian/control and debian/changelog.
dest=$work/debian/vellora
doc=$dest/usr/share/doc/vellora

# The build is done: `-o build` keeps make from running it (and setup) again.
make -s -C "$root" -o build install DESTDIR="$dest" PREFIX=/usr BUILD="$build" >/dev/null
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
  "$dest/usr/bin/vellora" "$dest/usr/lib/vellora/libvellora-window.so"
install -d "$doc" "$dest/usr/share/man/man1" "$dest/usr/share/metainfo"
install -m644 "$pkg/copyright" "$doc/copyright"
# A package whose version has no Debian revision is native: its changelog
# is the program's own, installed under the plain name.
gzip -9n <"$pkg/changelog" >"$doc/changelog.gz"
gzip -9n <"$pkg/vellora.1" >"$dest/usr/share/man/man1/vellora.1.gz"
install -m644 "$pkg"/*.metainfo.xml "$dest/usr/share/metainfo/"
# Whatever the umask of the build was.
find "$dest" -type d -exec chmod 755 {} +
find "$dest" -type f -exec chmod 644 {} +
chmod 755 "$dest/usr/bin/vellora"

cp "$pkg/control" "$pkg/changelog" "$work/debian/"
mkdir "$dest/DEBIAN"
(
  cd "$work"
  # dpkg 1.21 warns that the binaries are not in their package's folder
  # even when they are (it loses the file's name on the way): that one line
  # is dropped, anything else it says is passed on.
  status=0
  dpkg-shlibdeps -Tdebian/substvars -e debian/vellora/usr/bin/vellora \
    -e debian/vellora/usr/lib/vellora/libvellora-window.so 2>shlibdeps.err || status=$?
  grep -vF "binaries to analyze should already be installed in their package's directory" \
    shlibdeps.err >&2 || true
  ((status == 0)) || exit "$status"
  dpkg-gencontrol -pvellora -Pdebian/vellora -Tdebian/substvars -fdebian/files
)
(cd "$dest" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$dest/DEBIAN/control" "$dest/DEBIAN/md5sums"

deb=$out_dir/vellora_${version}_${arch}.deb
# The changelog's date for every file, so that a build of the same tree
# gives the same package.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$pkg/changelog" -STimestamp) \
  dpkg-deb --root-owner-group --build "$dest" "$deb" >/dev/null
echo "$deb"
