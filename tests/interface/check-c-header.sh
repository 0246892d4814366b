#!/usr/bin/env bash
# Checks the generated C header as an integrator's compiler sees it: it builds
# as strict C99 and as C++ without a warning, and the functions it declares
# are exactly those the library exports.
#
#   check-c-header.sh <C compiler> <C++ compiler> <header folder> <library>
set -euo pipefail
cc=$1 cxx=$2 include=$3 library=$4
probe=$(dirname "$0")/c-header-probe.c
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -I"$include" -aux-info "$work/declared.txt" \
  -c "$probe" -o "$work/probe.o"
echo "ok: the header builds as C99 with -Wall -Wextra -Werror -pedantic"

"$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic -I"$include" -x c++ -fsyntax-only "$probe"
echo "ok: the header builds as C++17 with -Wall -Wextra -Werror -pedantic"

# -aux-info lists every function the compiler saw declared, each with the file
# and line it came from; the header's own text functions are static.
grep -F "$include/pomra_client.h:" "$work/declared.txt" | grep -v ' static ' |
  sed -E 's/.* ([A-Za-z_0-9]+) \(.*/\1/' | sort >"$work/declared"
nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | sort >"$work/exported"
if ! diff "$work/declared" "$work/exported" >"$work/diff"; then
  echo "FAILED: the header declares other functions than the library exports (< declared, > exported):" >&2
  cat "$work/diff" >&2
  exit 1
fi
echo "ok: the header declares exactly the $(wc -l <"$work/exported") functions the library exports"
