#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cmake/Uninstall.cmake on a prefix laid out as an install leaves it: the
# files of the manifest go, and each folder named for corvane that is then
# empty, deepest first; a folder that holds another file stays, and so do the
# hierarchy's folders (bin, lib/cmake, share/man/man1) even when empty, the
# files outside the prefix that the manifest does not list, and the key.
# usage: uninstall_test.sh UNINSTALL.CMAKE
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/support/checks.sh"

prefix=$work/usr/local
installed=(bin/corvane lib/cmake/corvane/corvaneConfig.cmake share/doc/corvane/README.md
    share/man/man1/corvane.1.gz lib/corvane/top.so lib/corvane/plugins/corvane/deep.so
    share/zsh/site-functions/_corvane)
for file in "${installed[@]}"; do
    mkdir -p "$(dirname "$prefix/$file")" && touch "$prefix/$file"
done
touch "$prefix/share/doc/corvane/notes.txt"  # another's file, not in the manifest
mkdir -p "$work/var/lib/corvane" && touch "$work/var/lib/corvane/machine.key"
printf "$prefix/%s\n" "${installed[@]}" >"$work/manifest"
cmake -DMANIFEST="$work/manifest" -DPREFIX="$prefix" -P "$script" >"$work/out" 2>&1
check "uninstall: succeeds" test $? -eq 0 || sed 's/^/  /' "$work/out"

rows=(
    # path below the prefix          after the uninstall
    "bin/corvane                     gone"
    "bin                             folder"
    "lib/cmake/corvane               gone"
    "lib/cmake                       folder"
    "lib/corvane                     gone"
    "lib                             folder"
    "share/doc/corvane/README.md     gone"
    "share/doc/corvane/notes.txt     file"
    "share/man/man1                  folder"
    "share/zsh/site-functions        folder"
)
for row in "${rows[@]}"; do
    read -r path state <<<"$row"
    case $state in
    gone) check "uninstall: $path removed" test ! -e "$prefix/$path" ;;
    folder) check "uninstall: $path kept" test -d "$prefix/$path" ;;
    file) check "uninstall: $path kept" test -f "$prefix/$path" ;;
    esac
done
check "uninstall: the key's folder and the key untouched" test -f "$work/var/lib/corvane/machine.key"

# With DESTDIR, as packaging tools install: the same, below DESTDIR.
mkdir -p "$work/stage/opt/c/share/doc/corvane" && touch "$work/stage/opt/c/share/doc/corvane/a"
echo /opt/c/share/doc/corvane/a >"$work/manifest.stage"
DESTDIR=$work/stage cmake -DMANIFEST="$work/manifest.stage" -DPREFIX=/opt/c -P "$script" >/dev/null 2>&1
check "uninstall with DESTDIR: the empty corvane folder removed" \
    test ! -e "$work/stage/opt/c/share/doc/corvane" -a -d "$work/stage/opt/c/share/doc"
summary
