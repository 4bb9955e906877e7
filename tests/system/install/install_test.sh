#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and builds the Debian package into
# a scratch directory; both must hold every file the installation promises.
# The man pages must render without warnings and list every option that
# their program's usage text and --help name, and the desktop entry must be valid.
#
#   install_test.sh --build DIR --demo yes|no [--desktop-validate PROGRAM]
set -uo pipefail

build="" demo="" validate=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --demo) demo=$2; shift 2 ;;
    --desktop-validate) validate=$2; shift 2 ;;
    *) echo "usage: $0 --build DIR --demo yes|no [--desktop-validate PROGRAM]" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -n "$demo" ] || { echo "usage: $0 --build DIR --demo yes|no" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "$build" && pwd)

scratch=$(mktemp -d /tmp/risc_install_test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Paths below the prefix.
expected=(
  bin/risc bin/risc-headless bin/risc-asm bin/risc-mkimage
  share/man/man1/risc.1.gz share/man/man1/risc-headless.1.gz
  share/man/man1/risc-asm.1.gz share/man/man1/risc-mkimage.1.gz
  share/applications/risc.desktop
  share/icons/hicolor/scalable/apps/risc.svg
  share/icons/hicolor/32x32/apps/risc.png share/icons/hicolor/64x64/apps/risc.png
  share/icons/hicolor/128x128/apps/risc.png share/icons/hicolor/256x256/apps/risc.png
  share/doc/risc/guest-programming.md share/doc/risc/assembler.md
  share/doc/risc/examples/echo.s share/doc/risc/examples/io.s
)
[ "$demo" = yes ] && expected+=(share/risc/demo.img)

# Checks the tree below prefix (the path the files are found at) that was
# installed for the prefix /usr.
check_tree() {
  local what=$1 prefix=$2
  for f in "${expected[@]}"; do
    [ -f "$prefix/$f" ] || fail "$what: $f is missing"
  done
  for p in risc risc-headless risc-asm risc-mkimage; do
    [ -x "$prefix/bin/$p" ] || fail "$what: bin/$p is not executable"
  done
  for size in 32 64 128 256; do
    file "$prefix/share/icons/hicolor/${size}x${size}/apps/risc.png" |
      grep -q "PNG image data, $size x $size," || fail "$what: the ${size}x${size} icon is not a PNG of that size"
  done
  local desktop=$prefix/share/applications/risc.desktop
  if [ -f "$desktop" ]; then
    grep -qx 'Exec=risc --start-screen %f' "$desktop" || fail "$what: the desktop entry does not start risc's start screen or a file"
    grep -qx 'Icon=risc' "$desktop" || fail "$what: the desktop entry has no icon"
    if [ "$demo" = yes ]; then
      grep -qx 'Exec=risc --demo' "$desktop" || fail "$what: the desktop entry's demo action is not risc --demo"
    fi
    if [ -n "$validate" ]; then
      out=$("$validate" "$desktop" 2>&1) || fail "$what: desktop-file-validate: $out"
    fi
  fi
  # The guide's example builds from the installed files, as the guide says.
  local example=$prefix/share/doc/risc/examples/echo.s
  if [ -f "$example" ] && [ -x "$prefix/bin/risc-mkimage" ]; then
    rm -f "$scratch/echo.img" "$scratch/echo.sym"
    out=$("$prefix/bin/risc-mkimage" --symbols "$scratch/echo.sym" "$example" "$scratch/echo.img" 2>&1) ||
      fail "$what: the installed example does not build: $out"
    out=$("$prefix/bin/risc-mkimage" --check "$scratch/echo.img" 2>&1)
    grep -q "boot program: 220 bytes" <<<"$out" || fail "$what: the installed example's image is not the guide's: $out"
    grep -qx "000000bc echo" "$scratch/echo.sym" || fail "$what: the example's symbol file lacks the label echo"
    out=$("$prefix/bin/risc-asm" --list "$example" 2>&1)
    grep -q "io.s:21: STW   R2, R12, SERIAL_DATA" <<<"$out" ||
      fail "$what: the listing of the installed example does not show the included line: $out"
  fi
  if [ "$demo" = yes ] && [ -x "$prefix/bin/risc-mkimage" ]; then
    out=$("$prefix/bin/risc-mkimage" --check "$prefix/share/risc/demo.img") ||
      fail "$what: the installed demo image does not boot: $out"
  fi
}

# The shared libraries the given programs load.
needed_libraries() {
  local p
  for p in "$@"; do readelf -d "$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; done | sort -u
}

# Every long option that a usage text names is in the program's man page.
check_options() {
  local page=$1 usage=$2 opt
  for opt in $(grep -o -- "--[a-z][a-z-]*" <<<"$usage" | grep -vx -- --no-such-option | sort -u); do
    grep -qF -- "\\fB${opt//-/\\-}\\fR" "$source_dir/docs/man/$page.1" ||
      fail "man page $page.1 does not describe $opt"
  done
}

# The man pages: no groff warnings, and the options of each program.
for page in risc risc-headless risc-asm risc-mkimage; do
  out=$(groff -man -ww -z -Tutf8 "$source_dir/docs/man/$page.1" 2>&1)
  [ -z "$out" ] || fail "groff warns about $page.1: $out"
done
check_options risc "$("$build/risc" --no-such-option 2>&1)"
check_options risc-headless "$("$build/risc-headless" --no-such-option 2>&1)"
check_options risc-asm "$("$build/risc-asm" 2>&1)"
check_options risc-mkimage "$("$build/risc-mkimage" 2>&1)"
# ... and every option --help lists.
for p in risc risc-headless risc-asm risc-mkimage; do
  check_options "$p" "$("$build/$p" --help)"
done

# cmake --install into a DESTDIR.
if DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1; then
  check_tree "cmake --install" "$scratch/root/usr"
  man_out=$(MANWIDTH=80 man -l "$scratch/root/usr/share/man/man1/risc.1.gz" 2>&1)
  grep -q -- '--fullscreen' <<<"$man_out" || fail "the installed risc.1.gz does not render: $man_out"
else
  fail "cmake --install: $(cat "$scratch/install.log")"
fi

# cpack -G DEB, unpacked into a throwaway root.
if (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" \
      >"$scratch/cpack.log" 2>&1); then
  debs=("$scratch"/package/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made ${#debs[@]} packages: ${debs[*]}"
  else
    deb=${debs[0]}
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -q 'libsdl2-2\.0-0' <<<"$depends" || fail "the package does not depend on the SDL2 runtime: $depends"
    dpkg -x "$deb" "$scratch/unpacked" || fail "dpkg -x $deb"
    check_tree "the package" "$scratch/unpacked/usr"
    # The package of each library the programs load, with the one lookup of
    # the package database, under both names a merged /usr gives a library.
    libs=() paths=()
    for lib in $(needed_libraries "$scratch/unpacked/usr/bin"/*); do
      path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib { print $NF; exit }')
      [ -n "$path" ] || { fail "the loader does not find $lib, which the programs need"; continue; }
      libs+=("$lib") paths+=("$path" "/usr$path")
    done
    [ ${#libs[@]} -gt 0 ] || fail "no shared libraries found in the package's programs"
    owners=$(dpkg -S "${paths[@]}" 2>/dev/null)
    for lib in "${libs[@]}"; do
      pkg=$(grep -m1 "/$lib\$" <<<"$owners" | sed 's/[:,].*//')
      if [ -z "$pkg" ]; then
        fail "no installed package holds $lib, which the programs need"
      elif ! sed 's/ *([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends" | grep -qxF "$pkg"; then
        fail "the programs need $lib, but the package does not depend on $pkg: $depends"
      fi
    done
  fi
else
  fail "cpack -G DEB: $(cat "$scratch/cpack.log")"
fi

# risc --demo for a user who can't write the installed image: it boots the
# user's own copy, made from the installed one, which stays as it was.
demo_user_run() {
  local tree=$1 home=$scratch/demo-home run=()
  rm -rf "$home" && mkdir -p "$home"
  if [ "$(id -u)" = 0 ]; then
    chmod -R a+rX "$scratch" && chown 65534:65534 "$home"
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  else
    chmod a-w "$tree/share/risc/demo.img"
  fi
  env -u XDG_DATA_HOME HOME="$home" SDL_VIDEODRIVER=dummy timeout -s TERM 3 "${run[@]}" \
    "$tree/bin/risc" --demo >"$scratch/demo.log" 2>&1
  local status=$?
  [ $status -eq 0 ] || [ $status -eq 124 ] || fail "risc --demo as another user: exit $status: $(cat "$scratch/demo.log")"
  [ -f "$home/.local/share/risc/demo.img" ] || fail "risc --demo made no copy in ~/.local/share/risc"
  cmp -s "$tree/share/risc/demo.img" "$build/demo.img" || fail "risc --demo changed the installed image"
}
if [ "$demo" = yes ] && [ -d "$scratch/unpacked/usr" ]; then demo_user_run "$scratch/unpacked/usr"; fi

if [ $failures -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "the installed tree and the package hold ${#expected[@]} files each"
