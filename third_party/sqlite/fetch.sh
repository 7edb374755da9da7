#!/usr/bin/env bash
# Fetches SQLite's source package from Debian 13, checks it by SHA-256, unpacks
# it with dpkg-source (which checks every file against the .dsc's checksums
# and applies the package's patch series, its security fixes among them) and
# generates the amalgamation into src/ (git-ignored), beside two records:
# debian-revision (the package revision built) and debian-patches (the
# patches applied, in order). A change of the revision below builds anew.
# Uses a private apt configuration; the machine's own apt sources stay untouched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
revision=3.46.1-7+deb13u2
upstream=${revision%%-*}
dsc="sqlite3_${revision}.dsc"
dsc_sha256=46e1eec171e11108fc436e45309b635b601029726b6ffd3bf435bb474e511638
tarball="sqlite3_${upstream}.orig.tar.xz"
tarball_sha256=d0cdd2ece271b29e7ce18095745d892517ee26d0f270065b3a25c2e9eb11639c
out="$here/src"

if [ -f "$out/sqlite3.c" ] && [ -f "$out/debian-revision" ] && [ "$(cat "$out/debian-revision")" = "$revision" ]; then
  exit 0
fi

work="$here/.work"
download="$work/download"
mkdir -p "$work/lists/partial" "$download"

# True when a downloaded file is there and has its expected SHA-256.
checked() { [ -f "$download/$1" ] && echo "$2  $download/$1" | sha256sum -c --quiet - >/dev/null 2>&1; }

if ! checked "$dsc" "$dsc_sha256" || ! checked "$tarball" "$tarball_sha256"; then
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
  apt-get "${aptopts[@]}" update -qq
  # apt checks what it fetches against the archive's signed index.
  if ! (cd "$download" && apt-get "${aptopts[@]}" -o APT::Sandbox::User=root source --download-only -qq "sqlite3=$revision"); then
    echo "sqlite: Debian 13 no longer offers sqlite3 $revision; set the revision and the SHA-256 sums at the top of $0" \
         "to the revision it offers now (and review the patch table in internal/sqlite/debian_test.cc)" >&2
    exit 1
  fi
fi

for pair in "$dsc $dsc_sha256" "$tarball $tarball_sha256"; do
  set -- $pair
  if ! checked "$1" "$2"; then
    echo "sqlite: $1 does not match its expected SHA-256" >&2
    rm -f "$download/$1"
    exit 1
  fi
done

rm -rf "$work/build" "$out.new"
mkdir -p "$work/build"
# dpkg-source refuses files that don't match the .dsc's checksums and stops at
# a patch that doesn't apply. The .dsc itself is vouched for by the archive's
# signed index (apt) and by its SHA-256 above, so dpkg-source's own note that
# it has no keyring for the uploader's signature is left out unless it fails.
if ! log=$(dpkg-source --require-strong-checksums --no-copy -x "$download/$dsc" "$work/build/sqlite3" 2>&1); then
  echo "$log" >&2
  echo "sqlite: $dsc could not be unpacked with its patch series; its downloads are removed, so the next run fetches them anew" >&2
  rm -rf "$download" "$work/build"
  exit 1
fi
tree="$work/build/sqlite3"
series=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$tree/debian/patches/series" | awk '{print $1}')
if [ "$series" != "$(cat "$tree/.pc/applied-patches")" ]; then
  echo "sqlite: the patch series of $revision was not applied whole" >&2
  exit 1
fi
(cd "$tree" && ./configure --quiet >/dev/null && make -s sqlite3.c >/dev/null)
mkdir -p "$out.new"
cp "$tree/sqlite3.c" "$tree/sqlite3.h" "$out.new/"
cp "$tree/.pc/applied-patches" "$out.new/debian-patches"
echo "$revision" >"$out.new/debian-revision"
rm -rf "$out"
mv "$out.new" "$out"
rm -rf "$work/build"
echo "sqlite: amalgamation of Debian's $revision ready"
