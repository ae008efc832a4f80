#!/usr/bin/env bash
# Cross-builds libsodium, OpenSSL and libcurl as static x86_64 Windows libraries from Debian's
# source packages, and prints the prefix they are installed under. The prefix lives outside the
# clone, in a directory named after the three source versions and the compiler, so a second run
# only checks that it is there.
# Usage: scripts/windows-deps.sh
# Environment: ORVANE_WIN_DEPS_CACHE, the cache directory (default /var/cache/orvane-win-deps).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

# Bump when a configure flag below changes, so that old builds are not reused.
recipe=1
triple=x86_64-w64-mingw32
cache=${ORVANE_WIN_DEPS_CACHE:-/var/cache/orvane-win-deps}
jobs=$(nproc)

"$repo/scripts/ensure-deps.sh" g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev autoconf automake \
  libtool make perl

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# Source packages need deb-src entries; mirror the binary ones once.
if ! apt-cache showsrc libsodium 2>/dev/null | grep -q '^Package: libsodium$'; then
  list=/etc/apt/sources.list.d/orvane-deb-src.sources
  if [ ! -f "$list" ]; then
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && grep -q '^Types:.*\bdeb\b' "$f" && grep -q 'debian' "$f" || continue
      sed 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
      echo >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      legacy=$(sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list)
      if [ -n "$legacy" ]; then
        echo "$legacy" | $SUDO tee /etc/apt/sources.list.d/orvane-deb-src.list >/dev/null
      fi
    fi
    if [ -s "$tmp" ]; then
      $SUDO cp "$tmp" "$list"
    fi
    rm -f "$tmp"
  fi
  $SUDO apt-get update -qq >/dev/null
fi

# The versions of a source package that the archive lists, newest first. The newest is not
# always on the mirror yet, so fetching walks down this list.
source_versions() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -u | sort_versions
}
# Sorts versions from standard input, newest first, in dpkg's order (a tilde sorts first).
sort_versions() {
  local list=() v i
  while read -r v; do
    i=${#list[@]}
    list+=("$v")
    while [ "$i" -gt 0 ] && dpkg --compare-versions "${list[$i]}" gt "${list[$((i - 1))]}"; do
      v=${list[$i]}
      list[$i]=${list[$((i - 1))]}
      list[$((i - 1))]=$v
      i=$((i - 1))
    done
  done
  printf '%s\n' "${list[@]}"
}
mapfile -t sodium_vs < <(source_versions libsodium)
mapfile -t openssl_vs < <(source_versions openssl)
mapfile -t curl_vs < <(source_versions curl)
gcc_v=$($triple-gcc-posix -dumpversion)
runtime_v=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)
key_of() {
  echo "r$recipe-gcc$gcc_v-mingw$runtime_v-sodium$1-openssl$2-curl$3"
}

# A build of any versions the archive still offers is good enough; the newest such wins.
for s in "${sodium_vs[@]}"; do
  for o in "${openssl_vs[@]}"; do
    for c in "${curl_vs[@]}"; do
      if [ -f "$cache/$(key_of "$s" "$o" "$c")/.complete" ]; then
        echo "$cache/$(key_of "$s" "$o" "$c")"
        exit 0
      fi
    done
  done
done

$SUDO mkdir -p "$cache"
$SUDO chown "$(id -u):$(id -g)" "$cache"
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log

# Runs a step with its output in the log, shown only when the step fails.
step() {
  local name=$1
  shift
  local start=$SECONDS
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "windows-deps: $name failed" >&2
    exit 1
  fi
  echo "  $name: $((SECONDS - start)) s" >&2
}

# Unpacks the newest version of source package $1 that the mirror serves, from the versions
# that follow, and prints it.
fetch() {
  local name=$1 v
  shift
  for v in "$@"; do
    if (cd "$work" && apt-get source -qq "$name=$v") >>"$log" 2>&1; then
      echo "$v"
      return 0
    fi
  done
  cat "$log" >&2
  echo "windows-deps: no version of $name could be fetched" >&2
  exit 1
}

build_sodium() {
  cd "$work"/libsodium-*/
  ./autogen.sh -s
  ./configure --host=$triple CC=$triple-gcc-posix --prefix="$prefix" --disable-shared \
    --enable-static --disable-dependency-tracking
  make -j"$jobs"
  make install
}

build_openssl() {
  cd "$work"/openssl-*/
  # Only libcrypto and libssl are needed; the command-line tool and the tests are not built.
  ./Configure mingw64 --cross-compile-prefix=$triple- CC=gcc-posix --prefix="$prefix" --libdir=lib \
    no-shared no-module no-tests no-legacy no-engine no-comp
  make -j"$jobs" build_libs
  make install_dev
}

build_curl() {
  # A build tree of its own keeps the unpacked sources clean.
  cmake -S "$work"/curl-*/ -B "$work/curl-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DWIN_DEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DENABLE_UNIX_SOCKETS=OFF
  cmake --build "$work/curl-build" -j"$jobs"
  cmake --install "$work/curl-build"
}

start=$SECONDS
sodium_v=$(fetch libsodium "${sodium_vs[@]}")
openssl_v=$(fetch openssl "${openssl_vs[@]}")
curl_v=$(fetch curl "${curl_vs[@]}")
prefix=$cache/$(key_of "$sodium_v" "$openssl_v" "$curl_v")
echo "cross-building libsodium $sodium_v, OpenSSL $openssl_v and curl $curl_v into $prefix" >&2
echo "  fetch sources: $((SECONDS - start)) s" >&2
rm -rf "$prefix"
step "build libsodium" build_sodium
step "build openssl" build_openssl
step "build curl" build_curl
touch "$prefix/.complete"
echo "$prefix"
