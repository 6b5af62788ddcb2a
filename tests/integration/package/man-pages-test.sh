#!/usr/bin/env bash
# Every option (and devtool subcommand) a program's --help names is described in its manual
# page, every page is valid roff, and the programs print their version.
#   man-pages-test.sh MAN_DIR VERSION PROGRAM...
set -uo pipefail
man_dir=$1 version=$2
shift 2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for program in "$@"; do
  name=$(basename "$program")
  page="$man_dir/$name.1"
  [[ -f "$page" ]] || { fail "$name has no manual page $page"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "$page: $warnings"

  help=$("$program" --help) || fail "$name --help exits $?"
  names=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
  # The devtool's help lists subcommands, two spaces in, one a line.
  [[ "$name" == kovra-devtool ]] && names+=$'\n'$(sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p' <<<"$help")
  count=0
  while read -r word; do
    [[ -n "$word" ]] || continue
    count=$((count + 1))
    grep -qF -- "${word//-/\\-}" "$page" || fail "$page does not describe $word"
  done <<<"$names"
  ((count > 0)) || fail "$name --help names nothing"

  out=$("$program" --version) || fail "$name --version exits $?"
  [[ "$out" == "$name $version" ]] || fail "$name --version printed '$out', not '$name $version'"
done
((failures == 0)) && echo "checked $# programs"
exit $((failures > 0))
