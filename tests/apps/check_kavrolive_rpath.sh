#!/bin/sh
# check_kavrolive_rpath.sh PROGRAM LIBRARY...: kavrolive finds its libraries
# through its own run path ($ORIGIN, $ORIGIN/..) alone, with them next to it
# and with them in its parent folder, without LD_LIBRARY_PATH.
set -eu
prog=$1
shift
runpath=$(readelf -d "$prog" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN:$ORIGIN/..' ] || { echo "run path of $prog: '$runpath'" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/beside" "$dir/parent" "$dir/parent/bin"
for lib in "$@"; do
  # The library under its SONAME, as the loader asks for it.
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  cp "$lib" "$dir/beside/$soname"
  cp "$lib" "$dir/parent/$soname"
done
cp "$prog" "$dir/beside/kavrolive"
cp "$prog" "$dir/parent/bin/kavrolive"
for p in "$dir/beside/kavrolive" "$dir/parent/bin/kavrolive"; do
  env -u LD_LIBRARY_PATH "$p" -h >"$dir/out" 2>"$dir/err" || { cat "$dir/err" >&2; exit 1; }
  grep -q '^kavrolive 1.0.0 - continuous KAVRO / ' "$dir/out" || { cat "$dir/out" >&2; exit 1; }
  # Every library resolved inside the copy's folders.
  libs=$(env -u LD_LIBRARY_PATH ldd "$p" | grep -E 'lib(kvcore|kavro|classic|quatro)\.so')
  if printf '%s\n' "$libs" | grep -v "$dir" >/dev/null; then
    echo "$p: libraries found elsewhere:" >&2
    printf '%s\n' "$libs" >&2
    exit 1
  fi
done
echo "kavrolive runs with its libraries beside it and in its parent folder (run path $runpath)"
