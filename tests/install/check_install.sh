#!/bin/sh
# check_install.sh SOURCE_DIR BUILD_DIR: installs the build into a temporary
# prefix and uses it as its users do: a C program per library built with
# pkg-config alone and run, a program built with CMake's
# find_package(KavroConsole) and run, the installed kavrolive and classicd run
# on a simulated recording without LD_LIBRARY_PATH, and the manual pages
# found under share/man.
set -eu
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH
# The sound-card calls of the libkvcore caller must not start a JACK server.
export JACK_NO_START_SERVER=1

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for p in classicd kavroenc kavrolive kavrolog kavrosim; do
  [ -x "$prefix/bin/$p" ] || { echo "missing bin/$p" >&2; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name libkvcore.so.1 | head -n 1)")
for lib in libclassic libkavro libquatro libkvcore; do
  [ -f "$prefix/include/kavro-console/$lib.h" ] || { echo "missing $lib.h" >&2; exit 1; }
  [ -L "$libdir/$lib.so" ] && [ -L "$libdir/$lib.so.1" ] && [ -f "$libdir/$lib.so.1.0.0" ] ||
    { echo "missing $lib.so, .so.1 or .so.1.0.0 in $libdir" >&2; exit 1; }
  for page in "$prefix/share/man/man3/$lib.3"; do
    [ -f "$page" ] || { echo "missing $page" >&2; exit 1; }
  done
done
for p in classicd kavroenc kavrolive kavrolog kavrosim; do
  [ -f "$prefix/share/man/man1/$p.1" ] || { echo "missing man1/$p.1" >&2; exit 1; }
done
# A page per function, each a link to its library's page.
for fn in kvcl_decode kvt_decode pi4l_decode kvl_arbitrate; do
  link=$(cat "$prefix/share/man/man3/$fn.3")
  case "$link" in
    '.so man3/lib'*'.3') [ -f "$prefix/share/man/${link#.so }" ] ||
      { echo "$fn.3 points at a missing page: $link" >&2; exit 1; } ;;
    *) echo "$fn.3 is not a link page: $link" >&2; exit 1 ;;
  esac
done

# pkg-config alone: the C callers of the library tests, each against its
# installed library, run through the run path that pkg-config's libdir gives.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
for lib in libclassic libkavro libquatro libkvcore; do
  flags=$(pkg-config --cflags --libs "$lib")
  rpath=$(pkg-config --variable=libdir "$lib")
  # shellcheck disable=SC2086 # the flags are words
  "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -I"$src/tests/libs" \
    "$src/tests/libs/consumer_$lib.c" -o "$work/consumer_$lib" $flags -lm -Wl,-rpath,"$rpath"
  # PortAudio's host APIs talk on standard error; shown only on a failure.
  "$work/consumer_$lib" 2>"$work/consumer_$lib.err" ||
    { cat "$work/consumer_$lib.err" >&2; echo "consumer_$lib failed against the install" >&2; exit 1; }
  echo "pkg-config $lib: built and ran consumer_$lib"
done

# find_package(KavroConsole) in a project of its own.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; exit 1; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; exit 1; }
"$work/consumer/all_four"

# The installed programs, without LD_LIBRARY_PATH.
"$prefix/bin/kavrolive" -h >"$work/live_usage"
grep -q '^kavrolive 1.0.0 - continuous KAVRO / ' "$work/live_usage"
if ldd "$prefix/bin/kavrolive" | grep -E 'lib(kvcore|kavro|classic|quatro)\.so' | grep -v "$prefix" >&2; then
  echo "kavrolive finds libraries outside the prefix" >&2
  exit 1
fi
"$prefix/bin/kavrosim" -o "$work/kvs.wav" -t 45 --call DL1ABC -p kvs --snr -12 --start 5 2>/dev/null
"$prefix/bin/kavrolive" -i "$work/kvs.wav" -F -T 120000 >"$work/live_spots" 2>"$work/live_err" ||
  { cat "$work/live_err" >&2; exit 1; }
grep -q ' KAVRO S : DL1ABC$' "$work/live_spots" || { cat "$work/live_spots" "$work/live_err" >&2; exit 1; }
echo "installed kavrolive: $(cat "$work/live_spots")"
"$prefix/bin/kavrosim" -o "$work/opera.wav" -t 45 --call DL1ABC --snr -15 --start 2 2>/dev/null
"$prefix/bin/classicd" -T 120000 "$work/opera.wav" >"$work/classic_spots"
grep -q ' OPERA 05 : DL1ABC$' "$work/classic_spots" || { cat "$work/classic_spots" >&2; exit 1; }
echo "installed classicd: $(cat "$work/classic_spots")"

# Every installed program and library finds the suite's libraries it needs
# inside the prefix, and the C callers theirs, by run path alone.
for f in "$prefix"/bin/* "$libdir"/lib*.so.1.0.0 "$work"/consumer_lib*; do
  case "$f" in *.err) continue ;; esac
  if ldd "$f" | grep -E 'lib(kvcore|kavro|classic|quatro)\.so' | grep -v "=> $prefix/" >&2; then
    echo "$f finds a library of the suite outside $prefix" >&2
    exit 1
  fi
done
# A prefix moved elsewhere keeps working: the run path and the pkg-config
# files are relative to where they lie.
moved=$work/moved
mv "$prefix" "$moved"
"$moved/bin/kavrolive" -i "$work/kvs.wav" -F -T 120000 >"$work/moved_spots" 2>"$work/moved_err" ||
  { cat "$work/moved_err" >&2; exit 1; }
cmp -s "$work/live_spots" "$work/moved_spots" || { echo "the moved kavrolive decodes otherwise" >&2; exit 1; }
mlibdir=$moved${libdir#"$prefix"}
PKG_CONFIG_PATH="$mlibdir/pkgconfig"
mrpath=$(pkg-config --variable=libdir libclassic)
[ "$(cd "$mrpath" && pwd)" = "$(cd "$mlibdir" && pwd)" ] ||
  { echo "pkg-config's libdir of the moved prefix is $mrpath, not $mlibdir" >&2; exit 1; }
# shellcheck disable=SC2046 # the flags are words
"$cc" -std=c99 -I"$src/tests/libs" "$src/tests/libs/consumer_libclassic.c" -o "$work/moved_consumer" \
  $(pkg-config --cflags --libs libclassic) -lm -Wl,-rpath,"$mrpath"
"$work/moved_consumer" 2>"$work/moved_consumer.err" ||
  { cat "$work/moved_consumer.err" >&2; echo "consumer_libclassic failed against the moved prefix" >&2; exit 1; }
echo "moved prefix: kavrolive and a C caller built with -Wl,-rpath from pkg-config run"
echo "install into a temporary prefix: programs, libraries, headers, pkg-config, CMake package and manual pages work"
