#!/bin/sh
# Packs the listed items of ICU's data, taken from Debian's own libicudata.a,
# into an assembly source that defines the same entry point as the whole
# data: linked in its place, ICU finds the package it expects, holding only
# these items.
#
#   icu-data-subset.sh LIBICUDATA ITEMS OUTPUT ICUPKG GENCCODE
#
# Fails when an item is not in the data or the archive is not as Debian
# builds it (one object whose .rodata is the whole package).
set -eu
lib=$1 items=$2 output=$3 icupkg=$4 genccode=$5
fail() {
    echo "icu-data-subset: $*" >&2
    exit 1
}

work=$output.work
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/whole" "$work/items" "$work/subset"

[ "$(ar t "$lib" | wc -l)" -eq 1 ] || fail "$lib: not one object"
member=$(ar t "$lib")
case $member in
    icudt*_dat.o) ;;
    *) fail "$lib: not one ICU data object: $member" ;;
esac
pkg=${member%_dat.o}  # the package name, e.g. icudt72l
(cd "$work/whole" && ar x "$lib" "$member")
symbol=$(nm --defined-only "$work/whole/$member" | awk '$3 ~ /^icudt.*_dat$/ { print $3 }')
[ -n "$symbol" ] || fail "$member: no ICU data entry point"
objcopy -O binary --only-section=.rodata "$work/whole/$member" "$work/whole/$pkg.dat"

grep -v -e '^#' -e '^[[:space:]]*$' "$items" >"$work/items.txt" || fail "$items: no items"
"$icupkg" -x "$work/items.txt" -d "$work/items" "$work/whole/$pkg.dat" >/dev/null
while read -r item; do
    [ -f "$work/items/$item" ] || fail "$item is not in the data of $lib"
done <"$work/items.txt"
"$icupkg" -tl -s "$work/items" -a "$work/items.txt" new "$work/subset/$pkg.dat" >/dev/null
"$genccode" -q -e "${symbol%_dat}" -a gcc -f subset -d "$work" "$work/subset/$pkg.dat"
mv "$work/subset.S" "$output"
