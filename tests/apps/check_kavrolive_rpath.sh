#!/bin/sh
# check_kavrolive_rpath.sh RUNPATH PROGRAM LIBRARY...: kavrolive carries the
# run path RUNPATH, which starts with $ORIGIN:$ORIGIN/.. (the install's library
# folder follows), and finds its libraries through it alone, with them next to
# it and with them in its parent folder, without LD_LIBRARY_PATH.
set -eu
want=$1
prog=$2
shift 2
case "$want" in
  '$ORIGIN:$ORIGIN/..' | '$ORIGIN:$ORIGIN/..:'*) ;;
  *) echo "expected run path '$want' does not start with \$ORIGIN:\$ORIGIN/.." >&2; exit 1 ;;
esac
runpath=$(readelf -d "$prog" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = "$want" ] || { echo "run path of $prog: '$runpath', expected '$want'" >&2; exit 1; }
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
