#!/usr/bin/env bash
# Installs what Vellora needs to build, run and test, and skips what is there;
# `setup.sh fuzz` also what fuzzing needs. Every Debian package the project
# uses is listed here and nowhere else.
set -euo pipefail
cd "$(dirname "$0")/.."

# Build: compiler, libraries, the fonts that go into the executable,
# rsvg-convert for the icons that make install puts in place, and dpkg's
# tools that make deb packages them with.
build_pkgs=(
  g++ cmake make pkg-config dpkg-dev
  libcpp-httplib-dev nlohmann-json3-dev libqpdf-dev libzip-dev zlib1g-dev
  libjpeg-dev libpng-dev libgif-dev libtiff-dev libwebp-dev libstb-dev
  libgtest-dev libgmock-dev
  libcairo2-dev libfreetype-dev libfontconfig-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev
  fonts-dejavu-core
  librsvg2-bin
)
# Run: opening the page or a folder in the desktop's own programs, asking the
# file manager on the session bus (gdbus), the folder dialog, and the loader
# that draws the SVG logo as the window icon.
run_pkgs=(xdg-utils libglib2.0-bin zenity librsvg2-common)
# Tests: independent readers of what Vellora writes, fontconfig's own tools,
# fonts the text tests choose through their own fontconfig set-up (a
# TrueType CJK collection and a CJK collection with CFF outlines), a
# display server, the X tools that read a window's properties and a
# session bus for the window and desktop tests, and
# the browser that the page's tests drive (Node.js runs them). Chromium is
# also the browser that prints Indic and South-East Asian texts to PDF, with
# the Thai fonts its tests print in; for users it is optional: without a
# browser, text to PDF lays such texts out itself. lintian and appstreamcli
# judge the package that make deb builds.
test_pkgs=(qpdf poppler-utils python3 unzip imagemagick fontconfig fonts-wqy-microhei fonts-noto-cjk
  xvfb x11-utils dbus-daemon chromium fonts-thai-tlwg lintian appstream)

# Fuzzing (`make fuzz`, which runs `setup.sh fuzz`): clang and its
# sanitizer and libFuzzer runtimes. Only a fuzzing run needs them, so
# `make test` does not install a second compiler.
fuzz_pkgs=(clang-14 libclang-rt-14-dev)
# Windows (`make windows`, which runs `setup.sh windows`): the MinGW-w64 cross
# compilers with POSIX threads (std::thread), Wine to run what they build,
# and what building Debian's source packages of the libraries takes
# (scripts/windows-deps.sh): dpkg-source, the autotools, meson and ninja;
# icotool for the program's icon (drawn by rsvg-convert, above) and NSIS for
# its installer.
windows_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine64 wine dpkg-dev autoconf automake libtool meson ninja-build
  nasm xz-utils icoutils nsis)
wanted=("${build_pkgs[@]}" "${run_pkgs[@]}" "${test_pkgs[@]}")
[[ "${1:-}" == fuzz ]] && wanted+=("${fuzz_pkgs[@]}")
[[ "${1:-}" == windows ]] && wanted+=("${windows_pkgs[@]}")

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

# The Windows libraries are built from Debian's source packages, so apt needs
# the deb-src entries that match the machine's own Debian archives. They are
# derived from its source lists here, never written into the repository.
src_list=/etc/apt/sources.list.d/vellora-src.sources
if [[ "${1:-}" == windows && ! -f $src_list ]]; then
  tmp=$(mktemp)
  {
    # deb822 files: every stanza that serves binary packages, as source.
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f && $f != "$src_list" ]] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[^\n]*deb([ \t]|$|\n)/ && /(^|\n)URIs:[^\n]*debian/ {
             gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done
    # One-line lists: each "deb" line as a "deb-src" stanza.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f $f ]] || continue
      sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*debian[^[:space:]]*\)[[:space:]]\+\([^[:space:]]\+\)[[:space:]]\+\(.*\)$/Types: deb-src\nURIs: \2\nSuites: \3\nComponents: \4\n/p' "$f"
    done
  } >"$tmp"
  if ! grep -q 'deb-src' "$tmp"; then
    echo "setup: no Debian archive found in the apt source lists to take source packages from" >&2
    exit 1
  fi
  echo "setup: adding Debian's source packages to apt ($src_list)"
  $SUDO install -m 644 "$tmp" "$src_list"
  rm -f "$tmp"
  $SUDO apt-get update -qq
fi

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The WebView2 SDK of the Windows window (`setup.sh windows`): the NuGet
# package at the version windows/webview2/webview2.csproj pins, restored by
# the .NET SDK into the Windows dependency cache (the folder
# scripts/windows-deps.sh builds into), and checked against
# windows/webview2/SHA256SUMS. Nothing is restored while the files there
# match.
if [[ "${1:-}" == windows ]]; then
  deps=${VELLORA_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/vellora/windows-deps}
  project=windows/webview2/webview2.csproj
  version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([^"]*\)".*/\1/p' "$project")
  package=$deps/nuget/microsoft.web.webview2/$version
  sums=$PWD/windows/webview2/SHA256SUMS
  if ! (cd "$package" 2>/dev/null && sha256sum --check --status "$sums"); then
    if ! command -v dotnet >/dev/null; then
      echo "setup: the Windows build needs Microsoft's .NET SDK to restore the WebView2 SDK from NuGet, and no dotnet command is on the search path: install the .NET SDK and run this again" >&2
      exit 1
    fi
    echo "setup: restoring the WebView2 SDK $version from NuGet into $deps/nuget"
    restore=$deps/work/webview2-restore
    rm -rf "$restore"
    mkdir -p "$restore"
    cp "$project" "$restore/"
    DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
      dotnet restore "$restore/${project##*/}" --packages "$deps/nuget" --verbosity quiet
    rm -rf "$restore"
    if ! (cd "$package" && sha256sum --check --quiet "$sums"); then
      echo "setup: the WebView2 SDK $version in $package differs from windows/webview2/SHA256SUMS; remove that folder and run this again, or record the sums of a new version on purpose" >&2
      exit 1
    fi
  fi
fi

if ! command -v npm >/dev/null; then
  echo "setup: npm is missing (Node.js 20 with npm is expected on this machine)" >&2
  exit 1
fi
# npm ci only when the lock file changed since the last install. The optional
# native canvas that pdfjs-dist suggests is for Node.js rendering; the page
# does not need it.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --omit=optional --no-audit --no-fund --loglevel=error
fi
