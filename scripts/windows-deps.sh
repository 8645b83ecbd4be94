#!/usr/bin/env bash
# Builds the libraries Vellora links on Windows, for x86_64-w64-mingw32, from
# Debian's source packages (`apt-get source`, so Debian's own patches are in)
# at the versions pinned in scripts/windows-deps/versions, as static
# libraries in a cache folder outside the build:
#
#   ${VELLORA_WINDOWS_DEPS:-${XDG_CACHE_HOME:-~/.cache}/vellora/windows-deps}
#     prefix/   include, lib (with pkgconfig and cmake), share
#     stamps/   one file per package and Debian version that is built
#     work/     sources, builds and logs while a package builds
#
# Run `scripts/setup.sh windows` first. A second run rebuilds only a package
# whose Debian version or recipe changed, and the packages built on it;
# an interrupted run starts the package it was building again. Once anything
# was built (by this run or an interrupted one), and with --check always, a
# test program built against the prefix with cmake/mingw-w64.cmake runs under
# Wine and must pass.
#
# A package is built at its pinned version or not at all: when apt no longer
# serves that version, the run stops before it builds anything.
# --update-versions builds nothing: it pins, for every package, the newest
# version the archive serves, rewrites the versions file and says what
# changed.

# The ${...} and $(...) in single quotes are pkg-config's and make's own.
# shellcheck disable=SC2016
set -euo pipefail

usage() {
  echo "usage: $0 [--check | --update-versions]" >&2
  exit 2
}
mode=build
check=auto
for arg in "$@"; do
  case $arg in
    --check) check=yes ;;
    --update-versions) mode=update ;;
    *) usage ;;
  esac
done
[[ $mode == build || $check == auto ]] || usage

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=${VELLORA_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/vellora/windows-deps}
prefix=$deps/prefix
stamps=$deps/stamps
work=$deps/work
ours=$root/scripts/windows-deps # our patches, the pinned versions and the check program
versions_file=$ours/versions
toolchain=$root/cmake/mingw-w64.cmake
host=x86_64-w64-mingw32
build_triplet=$(gcc -dumpmachine)
jobs=$(nproc)

export CC=$host-gcc-posix CXX=$host-g++-posix
export AR=$host-ar RANLIB=$host-ranlib NM=$host-nm STRIP=$host-strip
export WINDRES=$host-windres RC=$host-windres DLLTOOL=$host-dlltool
# Only the prefix's pkg-config files: a Linux one would bring /usr/include in.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:$prefix/share/pkgconfig
export PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR=""
# Sections per function and object let the program's link drop what it never
# calls (-Wl,--gc-sections).
export CFLAGS="-O2 -ffunction-sections -fdata-sections"
export CXXFLAGS="$CFLAGS"
export CPPFLAGS="-I$prefix/include"
export LDFLAGS="-L$prefix/lib"
# Wine may be started by a build's checks; keep it out of the user's ~/.wine.
export WINEPREFIX=$work/wine WINEARCH=win64 WINEDEBUG=-all
export LC_ALL=C.UTF-8

# ------------------------------------------------------------ build helpers
# Each recipe runs in the unpacked source folder with `set -e`, and installs
# into $prefix.

cmake_configure() { # source-folder, cmake options...
  local src=$1
  shift
  cmake -S "$src" -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVELLORA_WINDOWS_DEPS="$deps" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DBUILD_SHARED_LIBS=OFF "$@"
}

cmake_build() { # source-folder, cmake options...
  cmake_configure "$@"
  cmake --build _build -j "$jobs"
  cmake --install _build
}

configure_build() { # configure options...
  ./configure --build="$build_triplet" --host=$host --prefix="$prefix" \
    --enable-static --disable-shared "$@"
}

meson_cross_file() { # writes cross.ini
  cat >cross.ini <<EOF
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
}

# Writes $prefix/lib/pkgconfig/<name>.pc: name, description, version, then
# the lines that follow (Libs, Cflags, Requires...).
write_pc() {
  local name=$1 description=$2 version=$3
  shift 3
  {
    echo "prefix=$prefix"
    echo 'libdir=${prefix}/lib'
    echo 'includedir=${prefix}/include'
    echo
    echo "Name: $name"
    echo "Description: $description"
    echo "Version: $version"
    printf '%s\n' "$@"
  } >"$prefix/lib/pkgconfig/$name.pc"
}

# Appends words to a field of an installed .pc file (adding the field if it
# is missing), for the static link lines and defines upstream leaves out.
pc_append() { # file field words
  local pc=$prefix/lib/pkgconfig/$1 field=$2 words=$3
  if grep -q "^$field:" "$pc"; then
    sed -i "s|^$field:\(.*\)$|$field:\1 $words|" "$pc"
  else
    echo "$field: $words" >>"$pc"
  fi
}

apply_patches() { # package
  local p
  for p in "$ours/$1"-*.patch; do
    [[ -f $p ]] || continue
    patch -p1 --forward <"$p"
  done
}

# ------------------------------------------------------------------ recipes

build_zlib() {
  # zlib's configure builds in its source folder and takes the target from
  # CHOST, not --host.
  CHOST=$host ./configure --static --prefix="$prefix"
  make -j "$jobs" libz.a
  make install
}

build_libjpeg_turbo() {
  cmake_build . -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_INSTALL_DOCDIR="$PWD/_unused" \
    -DCMAKE_INSTALL_MANDIR="$PWD/_unused"
  # Its programs have no switch of their own and are of no use here.
  rm -f "$prefix"/bin/{cjpeg,djpeg,jpegtran,rdjpgcom,wrjpgcom}.exe
}

build_libpng1_6() {
  cmake_build . -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -Dld-version-script=OFF
}

build_tiff() {
  cmake_build . -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dcxx=OFF -Dzlib=ON -Djpeg=ON -Dlibdeflate=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF \
    -Dwebp=OFF -Dlerc=OFF -Dtiff-opengl=OFF -Dsphinx=OFF
}

build_libwebp() {
  cmake_build . -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
    -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF \
    -DWEBP_BUILD_LIBWEBPMUX=ON
}

build_giflib() {
  # giflib's Makefile builds its tools and a shared library; the library
  # alone is these sources.
  local srcs=(dgif_lib.c egif_lib.c gifalloc.c gif_err.c gif_font.c gif_hash.c
    openbsd-reallocarray.c quantize.c)
  local version
  version=$(awk '/^#define GIFLIB_(MAJOR|MINOR|RELEASE)/ { v = v (v ? "." : "") $3 }
                 END { print v }' gif_lib.h)
  local f
  for f in "${srcs[@]}"; do
    # shellcheck disable=SC2086 # the flags are words
    $CC $CFLAGS -Wall -c "$f" -o "${f%.c}.o"
  done
  rm -f libgif.a
  $AR rcs libgif.a "${srcs[@]/%.c/.o}"
  install -m 644 libgif.a "$prefix/lib/"
  install -m 644 gif_lib.h "$prefix/include/"
  write_pc libgif "Loads and saves GIF files" "$version" \
    'Libs: -L${libdir} -lgif' 'Cflags: -I${includedir}'
}

build_libzip() {
  cmake_build . -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

build_freetype() {
  cmake_build . -DFT_REQUIRE_ZLIB=ON -DFT_REQUIRE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON \
    -DFT_DISABLE_BROTLI=ON -DFT_DISABLE_BZIP2=ON
}

build_pixman() {
  meson_cross_file
  meson setup _build --cross-file cross.ini --prefix="$prefix" \
    --libdir=lib --buildtype=release --default-library=static -Dtests=disabled \
    -Dgtk=disabled -Dlibpng=disabled -Dopenmp=disabled
  ninja -C _build -j "$jobs"
  ninja -C _build install
}

build_cairo() {
  # Debian's patches change configure.ac and Makefile.am only for Debian's own
  # packaging (its perf tools, maintainer mode, exported symbols); the shipped
  # configure is used as it is, so the generated files are marked newer than
  # their sources and make never runs the autotools.
  find . -name aclocal.m4 -exec touch {} +
  sleep 1
  find . \( -name configure -o -name config.h.in \) -exec touch {} +
  sleep 1
  find . -name Makefile.in -exec touch {} +
  apply_patches cairo
  CPPFLAGS="$CPPFLAGS -DCAIRO_WIN32_STATIC_BUILD" configure_build --enable-win32=yes \
    --enable-win32-font=yes --enable-png=yes --enable-pdf=yes --enable-ft=yes --enable-fc=no \
    --enable-ps=no --enable-svg=no --enable-script=no --enable-xlib=no --enable-xlib-xrender=no \
    --enable-xcb=no --enable-gobject=no --enable-trace=no --enable-interpreter=no \
    --enable-full-testing=no --disable-gtk-doc --disable-valgrind
  make -C src -j "$jobs"
  make -C src install
  # The .pc files name only what cairo's own build links; a static link of
  # the win32 backend needs GDI and AlphaBlend's library too, and libssp for
  # the checked string functions of -D_FORTIFY_SOURCE=2, which cairo's
  # configure turns on. Programs are told it is a static build, which cairo.h
  # needs from compilers other than GCC to leave out its DLL imports.
  pc_append cairo.pc Libs.private "-lgdi32 -lmsimg32 -lssp"
  pc_append cairo.pc Cflags "-DCAIRO_WIN32_STATIC_BUILD"
}

build_qpdf() {
  apply_patches qpdf
  cmake_configure . -DBUILD_STATIC_LIBS=ON -DREQUIRE_CRYPTO_NATIVE=ON -DUSE_IMPLICIT_CRYPTO=OFF \
    -DBUILD_DOC=OFF -DINSTALL_MANUAL=OFF -DINSTALL_EXAMPLES=OFF -DINSTALL_PKGCONFIG=ON \
    -DINSTALL_CMAKE_PACKAGE=ON
  # The library alone: qpdf's programs, tests and fuzzers are two thirds of
  # its build. Its headers, library and .pc file are the "dev" component; the
  # CMake package files have none.
  cmake --build _build -j "$jobs" --target libqpdf
  cmake --install _build --component dev
  cmake --install _build --component Unspecified
}

build_icu() {
  cd source
  # ICU's configure insists on a build of ICU for the build machine when it
  # cross-compiles, because making the data file runs ICU's own tools. Only
  # the common library and the stub data are built here, which run none of
  # them (the character properties Vellora asks for are compiled into the
  # common library), so the native side is the two files configure reads.
  local version
  version=$(sed -n 's/^#define U_ICU_VERSION "\(.*\)"/\1/p' common/unicode/uvernum.h)
  mkdir -p native/config
  printf '%s\n' "CROSS_ICU_VERSION=$version" 'TOOLEXEEXT=' 'TOOLBINDIR=$(cross_buildroot)/bin' \
    'TOOLLIBDIR=$(cross_buildroot)/lib' >native/config/icucross.mk
  printf '%s\n' 'CURR_FULL_DIR?=$(shell pwd | sed '"'"'s/ /\\ /g'"'"')' >native/config/icucross.inc
  mkdir -p _build
  cd _build
  ../configure --build="$build_triplet" --host=$host --prefix="$prefix" \
    --with-cross-build="$PWD/../native" --enable-static --disable-shared \
    --disable-tests --disable-samples --disable-tools --disable-extras --disable-icuio \
    --disable-layoutex --disable-dyload --with-data-packaging=static
  mkdir -p lib bin
  make -C stubdata -j "$jobs"
  make -C common -j "$jobs"
  make -C common install
  make -C stubdata install
  write_pc icu-uc "International Components for Unicode: common library and stub data" \
    "$version" 'Libs: -L${libdir} -lsicuuc -lsicudt' 'Libs.private: -ladvapi32' \
    'Cflags: -I${includedir} -DU_STATIC_IMPLEMENTATION'
}

build_googletest() {
  cmake_build . -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_cpp_httplib() {
  # The whole single-file header (Debian's Linux package splits it and keeps
  # the code in its shared library). Responses are gzipped as on Linux.
  install -m 644 httplib.h "$prefix/include/"
  local version
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' httplib.h)
  write_pc cpp-httplib "A C++ HTTP/HTTPS server and client library" "$version" \
    'Requires: zlib' 'Libs: -lws2_32' 'Cflags: -I${includedir} -DCPPHTTPLIB_ZLIB_SUPPORT'
}

build_nlohmann_json3() {
  cmake_build . -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_libstb() {
  # As Debian does: the headers, and a library of their implementations that
  # stb.pc links, so code written against Debian's libstb-dev builds as is.
  make -j "$jobs" CC="$CC" AR="$AR" CFLAGS="$CFLAGS" PREFIX="$prefix" LIBDIR=lib \
    INCLUDEDIR=include/stb libstb.a stb.pc
  make PREFIX="$prefix" LIBDIR=lib INCLUDEDIR=include/stb install-static install-header
  # Debian's own file relies on /usr/include being searched for
  # <stb/stb_image.h>; the prefix's include folder is not.
  pc_append stb.pc Cflags '-I${prefix}/include'
}

# --------------------------------------------------------------- packages
# Source package, then the packages whose headers or libraries it builds on
# (so a new Debian version of one rebuilds those after it).
packages=(
  "zlib"
  "libjpeg-turbo"
  "libpng1.6 zlib"
  "tiff zlib libjpeg-turbo"
  "libwebp"
  "giflib"
  "libzip zlib"
  "freetype zlib libpng1.6"
  "pixman"
  "cairo pixman freetype libpng1.6 zlib"
  "qpdf zlib libjpeg-turbo"
  "icu"
  "googletest"
  "cpp-httplib zlib"
  "nlohmann-json3"
  "libstb"
)

# Versions apt knows for a source package, newest first.
versions_of() {
  local v sorted=() i
  while read -r v; do
    [[ -n $v ]] || continue
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      [[ ${sorted[i]} == "$v" ]] && continue 2
      if dpkg --compare-versions "$v" gt "${sorted[i]}"; then
        sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
        continue 2
      fi
    done
    sorted+=("$v")
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  printf '%s\n' "${sorted[@]}"
}

# The versions apt knows for package $1, as "a, b" for a message.
listed_versions() {
  local listed
  listed=$(versions_of "$1" | sed '/^$/d' | paste -sd, | sed 's/,/, /g')
  echo "${listed:-no version at all}"
}

# Downloads package $1 at version $2 into $work/downloads/$1, logging to $3;
# files already there are not fetched again. Returns 1 when the archive
# answers that it does not have that version, 3 when the download fails
# otherwise.
download() {
  local pkg=$1 version=$2 log=$3
  local dl=$work/downloads/$pkg fetched=yes out
  mkdir -p "$dl"
  out=$(cd "$dl" && apt-get source --only-source --download-only -q "$pkg=$version" 2>&1) ||
    fetched=no
  echo "$out" >>"$log"
  [[ $fetched == yes ]] && return 0
  [[ -f $dl/${pkg}_${version#*:}.dsc && -n $(orig_only "$pkg" "$version") ]] && return 0
  # Only the archive's own answer marks a version as not served; a network
  # failure must not.
  grep -q ' 404 ' <<<"$out" && return 1
  return 3
}

# For a downloaded 1.0-format package whose Debian diff the archive lacks
# while it serves the original sources (pixman's .diff.gz, here): the names
# of the original sources and of the missing diff. Nothing for any other.
orig_only() { # pkg version
  local dl=$work/downloads/$1 dsc orig diff
  dsc=$dl/${1}_${2#*:}.dsc
  grep -q '^Format: 1.0' "$dsc" || return 0
  orig=$(sed -n 's/^ [0-9a-f]\{32\} [0-9]* \(.*\.orig\.tar\.[a-z0-9]*\)$/\1/p' "$dsc")
  diff=$(sed -n 's/^ [0-9a-f]\{32\} [0-9]* \(.*\.diff\.gz\)$/\1/p' "$dsc")
  [[ -n $orig && -f $dl/$orig && -n $diff && ! -f $dl/$diff ]] || return 0
  echo "$orig $diff"
}

# Unpacks the downloaded package $1 at version $2 into $3, logging to $4;
# returns 2 when it does not unpack. Debian's patches are applied by
# dpkg-source. A package whose Debian diff is missing (above) is built from
# its original sources, as the diff holds Debian's packaging and patches its
# build would apply itself; that is said on standard output.
unpack() {
  local pkg=$1 version=$2 dest=$3 log=$4
  local dl=$work/downloads/$pkg orig diff
  mkdir -p "$(dirname "$dest")"
  read -r orig diff <<<"$(orig_only "$pkg" "$version")"
  if [[ -z $orig ]]; then
    dpkg-source -x "$dl/${pkg}_${version#*:}.dsc" "$dest" >>"$log" 2>&1 || return 2
    return 0
  fi
  echo "windows-deps: $diff is missing from the archive; building $orig as it is" >>"$log"
  mkdir -p "$dest"
  tar -xf "$dl/$orig" -C "$dest" --strip-components=1 || return 2
  echo "(original sources only: $diff is missing from the archive)"
}

# What a package's stamp records: its recipe, patches and the helpers and
# flags every recipe uses, and the stamps of what it builds on (the content
# want_of holds for them, which is what their stamp files hold once built),
# so a change to any of them rebuilds it. (The toolchain file sets no compiler
# flags, so the libraries do not depend on its edits.)
stamp_content() { # pkg deps...
  local pkg=$1 d
  shift
  echo "recipe $( (declare -f "build_${pkg//[.-]/_}" cmake_configure cmake_build configure_build \
    meson_cross_file write_pc pc_append apply_patches
    echo "$CC $CXX $CFLAGS $CXXFLAGS $CPPFLAGS $LDFLAGS"
    cat "$ours/$pkg"-*.patch 2>/dev/null || true) | sha256sum | cut -c1-16)"
  for d in "$@"; do
    echo "on ${stamp_of[$d]} $(printf '%s\n' "${want_of[$d]}" | sha256sum | cut -c1-16)"
  done
}

# The processor time the shell's finished children used, in seconds, from
# what the `times` builtin wrote (its second line: "1m2.5s 0m3.1s").
children_cpu() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
                 printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"
}

# Says each problem and stops.
fail() {
  printf 'windows-deps: %s\n' "$@" >&2
  exit 1
}

# Says each problem with a pinned version, and how to move the pins, and
# stops.
fail_pins() {
  printf 'windows-deps: %s\n' "$@" >&2
  cat >&2 <<END
windows-deps: nothing was built. To pin the versions the archive serves now, run
  scripts/windows-deps.sh --update-versions
which rewrites $versions_name and says what changed (when apt's lists
are old, \`apt-get update\` first); then build and test them with
\`make test-windows\` and commit the file.
END
  exit 1
}

# ---------------------------------------------------------------- versions
# The packages in build order, and what each builds on, from the list above.
names=()
declare -A builds_on
for entry in "${packages[@]}"; do
  read -r pkg pkg_deps <<<"$entry"
  names+=("$pkg")
  builds_on[$pkg]=$pkg_deps
done

# The pinned versions, from the "package version" lines of the versions file
# (# starts a comment): pin[package] is the version, pinned the packages in
# the file's order. A line that is not such a pair, or a second pin of a
# package, is a problem.
versions_name=scripts/windows-deps/versions
declare -A pin
pinned=()
problems=()
if [[ -f $versions_file ]]; then
  n=0
  while IFS= read -r line || [[ -n $line ]]; do
    n=$((n + 1))
    read -r name version extra <<<"${line%%#*}"
    [[ -n $name ]] || continue
    if [[ -z $version || -n $extra ]]; then
      problems+=("$versions_name, line $n: \"$line\" is not \"package version\"")
    elif [[ -n ${pin[$name]+set} ]]; then
      problems+=("$versions_name, line $n: $name is pinned a second time")
    else
      pin[$name]=$version
      pinned+=("$name")
    fi
  done <"$versions_file"
elif [[ $mode == build ]]; then
  problems+=("$versions_name is missing; scripts/windows-deps.sh --update-versions writes it")
fi
# Each package has a recipe and a pin, and each pin a package; only a
# build insists, as an update writes the pins of the packages.
for pkg in "${names[@]}"; do
  declare -F "build_${pkg//[.-]/_}" >/dev/null ||
    problems+=("$pkg is in the packages, but its recipe build_${pkg//[.-]/_} is missing")
  [[ $mode == update || ! -f $versions_file || -n ${pin[$pkg]+set} ]] ||
    problems+=("$pkg has no pinned version in $versions_name: add a line \"$pkg VERSION\", or run scripts/windows-deps.sh --update-versions to pin the one apt serves")
done
for name in "${pinned[@]}"; do
  [[ $mode == update || -n ${builds_on[$name]+set} ]] ||
    problems+=("$versions_name pins $name ${pin[$name]}, but no recipe builds $name: remove the line, or add its recipe and its entry in the packages of scripts/windows-deps.sh")
done
((${#problems[@]} == 0)) || fail "${problems[@]}"

if [[ $mode == update ]]; then
  tools=(apt-get apt-cache dpkg)
else
  tools=("$host-gcc-posix" "$host-g++-posix" wine apt-get dpkg-source cmake ninja meson nasm)
fi
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "windows-deps: $tool is missing; run scripts/setup.sh windows" >&2
    exit 1
  fi
done
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$stamps" "$work/downloads" "$work/logs"
# One run at a time: a second would build into the same folders.
exec 9>"$deps/lock"
if ! flock -n 9; then
  echo "windows-deps: waiting for another run to finish"
  flock 9
fi
# Earlier runs noted here the versions the archive did not serve.
rm -f "$deps/unavailable"

# ---------------------------------------------------------- update-versions
# Pins each package at the newest version apt lists that the archive serves:
# downloading it proves that (the files stay for the build that follows),
# except for the pinned version when this cache has built it.
if [[ $mode == update ]]; then
  declare -A chosen
  changes=()
  for pkg in "${names[@]}"; do
    old=${pin[$pkg]:-}
    mapfile -t listed < <(versions_of "$pkg" | sed '/^$/d')
    ((${#listed[@]})) || fail "apt knows no source package $pkg; run scripts/setup.sh windows"
    log=$work/logs/$pkg.log
    : >"$log"
    new=
    for version in "${listed[@]}"; do
      if [[ $version == "$old" && -f $stamps/${pkg}_${version#*:} ]]; then
        new=$version
        break
      fi
      status=0
      download "$pkg" "$version" "$log" || status=$?
      if ((status == 0)); then
        new=$version
        break
      elif ((status == 3)); then
        echo "$pkg $version: FAILED to download; the end of $log:" >&2
        tail -n 20 "$log" >&2
        exit 1
      fi
      echo "$pkg $version: listed by apt but not served by the archive, trying an older version"
    done
    [[ -n $new ]] || fail "the archive serves none of the versions of $pkg that apt lists" \
      "($(listed_versions "$pkg")); $versions_name is left as it is"
    chosen[$pkg]=$new
    if [[ -z $old ]]; then
      changes+=("$pkg: pinned at $new (it had no pin)")
    elif [[ $old != "$new" ]]; then
      changes+=("$pkg: $old -> $new")
    fi
  done
  for name in "${pinned[@]}"; do
    [[ -n ${builds_on[$name]+set} ]] ||
      changes+=("$name: pin ${pin[$name]} removed, as no recipe builds $name")
  done
  if ((${#changes[@]} == 0)); then
    echo "windows-deps: $versions_name already pins the versions the archive serves"
    exit 0
  fi
  # The comment at the top of the file stays; the pins follow in build order.
  {
    if [[ -f $versions_file ]]; then
      while IFS= read -r line && [[ $line =~ ^[[:space:]]*(#|$) ]]; do
        printf '%s\n' "$line"
      done <"$versions_file"
    fi
    for pkg in "${names[@]}"; do
      echo "$pkg ${chosen[$pkg]}"
    done
  } >"$versions_file.tmp"
  mv "$versions_file.tmp" "$versions_file"
  printf '%s\n' "${changes[@]}"
  echo "windows-deps: rewrote $versions_name; \`make test-windows\` builds and tests" \
    "these versions, and the file is to be committed with them"
  exit 0
fi

# -------------------------------------------------------------------- build
# Every stamp is known before anything is built: its name from the pinned
# version, its content from the recipes and from what the stamps it builds on
# will hold.
declare -A stamp_of want_of building
for pkg in "${names[@]}"; do
  stamp_of[$pkg]=${pkg}_${pin[$pkg]#*:}
  # shellcheck disable=SC2086 # the list of dependencies splits on spaces
  want_of[$pkg]=$(stamp_content "$pkg" ${builds_on[$pkg]})
  stamp=$stamps/${stamp_of[$pkg]}
  [[ -f $stamp && "$(cat "$stamp")" == "${want_of[$pkg]}" ]] || building[$pkg]=yes
done

# Before anything is built, the archive must serve every package to build at
# its pinned version, and exactly that one: apt must list it, and its sources
# are downloaded then.
for pkg in "${names[@]}"; do
  [[ -n ${building[$pkg]:-} ]] || continue
  served=$(versions_of "$pkg")
  [[ -n $served ]] || fail "apt knows no source package $pkg; run scripts/setup.sh windows"
  grep -qxF -- "${pin[$pkg]}" <<<"$served" ||
    problems+=("$pkg is pinned at ${pin[$pkg]}, which apt does not serve; it serves $(listed_versions "$pkg")")
done
((${#problems[@]} == 0)) || fail_pins "${problems[@]}"
for pkg in "${names[@]}"; do
  [[ -n ${building[$pkg]:-} ]] || continue
  log=$work/logs/$pkg.log
  : >"$log"
  status=0
  download "$pkg" "${pin[$pkg]}" "$log" || status=$?
  if ((status == 1)); then
    problems+=("$pkg is pinned at ${pin[$pkg]}, which apt lists but the archive does not serve (it answers 404); apt lists $(listed_versions "$pkg")")
  elif ((status != 0)); then
    echo "$pkg ${pin[$pkg]}: FAILED to download; the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
done
((${#problems[@]} == 0)) || fail_pins "${problems[@]}"

# Present from the first library built until the check passes, so a run
# interrupted in between still checks what it built.
check_pending=$deps/check-pending
total_start=$SECONDS

for pkg in "${names[@]}"; do
  version=${pin[$pkg]}
  stamp=${stamp_of[$pkg]}
  if [[ -z ${building[$pkg]:-} ]]; then
    # What is built needs no archive, but a rebuild would.
    served=$(versions_of "$pkg")
    if grep -qxF -- "$version" <<<"$served"; then
      echo "$pkg $version: cached"
    else
      echo "$pkg $version: cached, though apt no longer serves it (it serves" \
        "$(listed_versions "$pkg")); scripts/windows-deps.sh --update-versions pins what it serves"
    fi
    continue
  fi
  start=$SECONDS
  log=$work/logs/$pkg.log
  dir=$work/$pkg
  rm -rf "$dir"
  status=0
  note=$(unpack "$pkg" "$version" "$dir/src" "$log") || status=$?
  if ((status != 0)); then
    echo "$pkg $version: FAILED to unpack; the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  # errexit holds in the recipe only outside a condition.
  times >"$work/times"
  cpu_start=$(children_cpu "$work/times")
  set +e
  (set -e; cd "$dir/src"; "build_${pkg//[.-]/_}") >>"$log" 2>&1
  status=$?
  set -e
  times >"$work/times"
  cpu=$(($(children_cpu "$work/times") - cpu_start))
  if ((status != 0)); then
    echo "$pkg $version: FAILED; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  rm -f "$stamps/${pkg}_"*
  printf '%s\n' "${want_of[$pkg]}" >"$stamps/$stamp.tmp"
  mv "$stamps/$stamp.tmp" "$stamps/$stamp"
  rm -rf "$dir" "$work/downloads/$pkg"
  echo "$pkg $version: built in $((SECONDS - start)) s, $cpu s of processor time${note:+ $note}"
  touch "$check_pending"
done
echo "windows-deps: libraries ready in $prefix ($((SECONDS - total_start)) s)"

# ------------------------------------------------------------------ check
[[ $check == yes || -f $check_pending ]] || exit 0
start=$SECONDS
check_dir=$work/check
log=$work/logs/check.log
rm -rf "$check_dir"
if ! {
  cmake -S "$ours/check" -B "$check_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVELLORA_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$check_dir" -j "$jobs"
} >"$log" 2>&1; then
  echo "windows-deps: the check program does not build; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
# A fresh Wine prefix, so nothing of an earlier run or of the user's own
# Wine set-up takes part.
run_dir=$(mktemp -d)
export WINEPREFIX=$run_dir/wine
trap 'wineserver -k 2>/dev/null; rm -rf "$run_dir"' EXIT
mkdir "$run_dir/out"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
# A library that deadlocks must fail the check, not stop the script.
if ! timeout 600 wine "$check_dir/windows-deps-check.exe" "Z:${font//\//\\}" \
  "Z:${run_dir//\//\\}\\out" >"$log" 2>&1; then
  echo "windows-deps: the check failed under Wine:" >&2
  cat "$log" >&2
  exit 1
fi
rm -rf "$check_dir" "$check_pending"
echo "windows-deps: check passed under Wine in $((SECONDS - start)) s"
