#!/usr/bin/env bash
# Builds the Debian package tcl-kovra from build trees made here.
#
#   scripts/mkdeb.sh OUTDIR BUILD ?BUILD9?
#
# BUILD is a build for the distribution's Tcl 8.6. BUILD9, when given and made against the
# distribution's own Tcl 9 (a tclConfig.sh under /usr/lib), adds the Tcl 9 library; a Tcl 9
# built privately here is no Debian package that the .deb could depend on, so its build is
# left out. The package follows Debian's layout for Tcl extensions:
#
#   /usr/lib/tcltk/kovra1.4/        the libraries (stripped), pkgIndex.tcl and tdbc_kovra.tcl
#   /usr/share/man/man3/kovra.3tcl.gz
#   /usr/share/doc/tcl-kovra/       copyright and changelog
#
# Depends: what dpkg-shlibdeps finds for the libraries (libpq5, libc6, libstdc++6, ...), and
# the Tcl they are loaded into. Prints the path of the .deb.
set -euo pipefail

die() { echo "mkdeb: $*" >&2; exit 1; }

[ $# -ge 2 ] || die "usage: $0 OUTDIR BUILD ?BUILD9?"
outdir=$1
build=$2
build9=${3:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

package=tcl-kovra
version=$(sed -n 's/^project(Kovra VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ -n "$version" ] || die "no version in CMakeLists.txt"
arch=$(dpkg --print-architecture)
maintainer=${DEB_MAINTAINER:-Kovra Developers <kovra-maintainers@example.org>}

cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
library_of() { ls "$1"/lib*kovra"$version".so 2>/dev/null | head -n 1; }

[ -f "$build/CMakeCache.txt" ] || die "$build is no build tree"
[ "$(cached "$build" KOVRA_SANITIZE)" != ON ] || die "$build is a sanitizer build"
lib86=$(library_of "$build")
[ -n "$lib86" ] || die "no library in $build (run make build)"
case $(basename "$lib86") in libtcl9*) die "$build is a Tcl 9 build" ;; esac

libraries=("$lib86")
tcl_depends=tcl8.6
if [ -n "$build9" ] && [ -f "$build9/CMakeCache.txt" ]; then
    lib9=$(library_of "$build9")
    config9=$(cached "$build9" TCL_CONFIG)
    case $config9 in
    /usr/lib/*)
        [ -n "$lib9" ] && libraries+=("$lib9") && tcl_depends="tcl8.6 | tcl9.0" ;;
    *)
        echo "mkdeb: leaving out $build9: its Tcl 9 is not the distribution's" >&2 ;;
    esac
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
folder=$root/usr/lib/tcltk/kovra$version
docdir=$root/usr/share/doc/$package
install -d -m 755 "$folder" "$root/usr/share/man/man3" "$docdir" "$root/DEBIAN"

installed=()
for lib in "${libraries[@]}"; do
    install -m 644 "$lib" "$folder/"
    installed+=("$folder/$(basename "$lib")")
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "${installed[-1]}"
done
install -m 644 "$build/pkgIndex.tcl" "$build/tdbc_kovra.tcl" "$folder/"

# Debian files Tcl's manual pages in section 3tcl.
sed 's/^\.TH Kovra n /.TH Kovra 3tcl /' "$source_dir/doc/kovra.n" | gzip -9n > "$root/usr/share/man/man3/kovra.3tcl.gz"
chmod 644 "$root/usr/share/man/man3/kovra.3tcl.gz"

# Dates come from the last commit (or SOURCE_DATE_EPOCH), so two builds of one tree agree.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)}
date=$(date -R -u -d "@$epoch")
cat > "$docdir/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Kovra
Comment: Kovra $version, PostgreSQL access for Tcl.

Files: *
Copyright: $(date -u +%Y -d "@$epoch") the Kovra developers
License: see the Kovra source distribution
EOF
cat <<EOF | gzip -9n > "$docdir/changelog.gz"
$package ($version) unstable; urgency=medium

  * Kovra $version.

 -- $maintainer  $date
EOF
# The library's messages and the manual keep the words scripts match on, misspellings included.
install -d -m 755 "$root/usr/share/lintian/overrides"
cat > "$root/usr/share/lintian/overrides/$package" <<EOF
$package: spelling-error-in-binary formated formatted [usr/lib/tcltk/kovra$version/*]
$package: typo-in-manual-page formated formatted [usr/share/man/man3/kovra.3tcl.gz:*]
EOF
chmod 644 "$docdir/copyright" "$docdir/changelog.gz" "$root/usr/share/lintian/overrides/$package"

# dpkg-shlibdeps reads a debian/control of its own.
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" > "$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "${installed[@]}" | sed -n 's/^shlibs:Depends=//p')
for lib in "${libraries[@]}"; do
    objdump -p "$lib" | grep -q 'NEEDED *libpq\.so' || die "$lib does not link libpq"
done
[ -n "$shlibs" ] || die "dpkg-shlibdeps found no dependencies"

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $shlibs, $tcl_depends
Section: interpreters
Priority: optional
Description: PostgreSQL database access for Tcl
 Kovra is a Tcl extension that gives Tcl scripts access to PostgreSQL
 servers through libpq: connections that are Tcl channels, synchronous and
 asynchronous queries, row loops, LISTEN/NOTIFY events in the Tcl event
 loop, COPY through the connection channel and large objects, as the pg_*
 commands, and the ::kovra commands beside them.
 .
 Scripts load it with "package require Kovra".
EOF
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) > "$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$outdir"
deb=$(cd "$outdir" && pwd)/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
