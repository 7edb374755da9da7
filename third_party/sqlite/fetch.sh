#!/usr/bin/env bash
# Fetches SQLite's source from Debian 13's source package, checks the upstream
# tarball by SHA-256 and generates the amalgamation into src/ (git-ignored).
# Uses a private apt configuration; the machine's own apt sources stay untouched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=3.46.1
tarball="sqlite3_${version}.orig.tar.xz"
sha256=d0cdd2ece271b29e7ce18095745d892517ee26d0f270065b3a25c2e9eb11639c
out="$here/src"

if [ -f "$out/sqlite3.c" ] && [ -f "$out/.version" ] && [ "$(cat "$out/.version")" = "$version" ]; then
  exit 0
fi

work="$here/.work"
mkdir -p "$work/lists/partial" "$work/download"

# The Debian mirror the machine already uses, read from its own apt sources.
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  m=$(awk '/^URIs:/ {for (i=2;i<=NF;i++) print $i}' "$f" | grep -E '/debian/?$' | head -n1 || true)
  [ -n "$m" ] && { mirror=$m; break; }
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" {for (i=2;i<=NF;i++) if ($i ~ /^(https?|ftp):/) {print $i; exit}}' /etc/apt/sources.list | grep -E '/debian/?$' | head -n1 || true)
fi
if [ -z "$mirror" ]; then
  echo "sqlite: no Debian mirror found in the machine's apt sources" >&2
  exit 1
fi

echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} trixie main" >"$work/sources.list"
aptopts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
         -o "Dir::State::Lists=$work/lists" -o "APT::Get::List-Cleanup=0")

if [ ! -f "$work/download/$tarball" ]; then
  apt-get "${aptopts[@]}" update -qq
  (cd "$work/download" && apt-get "${aptopts[@]}" -o APT::Sandbox::User=root source --download-only -qq sqlite3)
fi

echo "$sha256  $work/download/$tarball" | sha256sum -c --quiet - || {
  echo "sqlite: $tarball does not match its expected SHA-256" >&2
  rm -f "$work/download/$tarball"
  exit 1
}

rm -rf "$work/build"
mkdir -p "$work/build"
tar -xJf "$work/download/$tarball" -C "$work/build" --strip-components=1
(cd "$work/build" && ./configure --quiet >/dev/null && make -s sqlite3.c >/dev/null)
mkdir -p "$out"
cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$out/"
echo "$version" >"$out/.version"
rm -rf "$work/build"
echo "sqlite: amalgamation $version ready"
