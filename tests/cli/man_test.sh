#!/bin/sh
# The manual page as a reader sees it (man -l, or groff where man-db is not
# installed): it renders without a complaint, has the sections a reader
# looks for, and its option list, like --help's, is exactly the option table
# icvconv parses. --help stays a short synopsis that points at the page.
# Usage: man_test.sh PAGE ICVCONV OPTIONS_CPP
set -eu
page=$1
icvconv=$2
options_cpp=$3
. "$(dirname "$0")/option_table.sh"
check_option_table "$options_cpp"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "$*"
  exit 1
}
# Fails unless the sorted option list in file $2 is the table's, file $1;
# $3 says whose list it is.
same_options() {
  diff "$1" "$2" >"$tmp/d" ||
    fail "$3 differ from the table (< table, > listed): $(cat "$tmp/d")"
}

# Wide enough that no line is broken, in ASCII.
if command -v man >/dev/null 2>&1; then
  LC_ALL=C MANWIDTH=1000 man -l "$page" >"$tmp/page" 2>"$tmp/err"
else
  LC_ALL=C groff -mdoc -Tascii -P-cbou -rLL=1000n "$page" >"$tmp/page" 2>"$tmp/err"
fi
[ ! -s "$tmp/err" ] || fail "rendering $page complained: $(cat "$tmp/err")"
grep -q '^ICVCONV(1) ' "$tmp/page" || fail "no ICVCONV(1) header: $(head -n 3 "$tmp/page")"
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES 'EXIT STATUS' \
  EXAMPLES DIAGNOSTICS 'SEE ALSO'; do
  grep -qx "$section" "$tmp/page" || fail "no section $section"
done
for text in 'icvconv -- convert UTF-32 text to UTF-16BE' ICV_MODULE_PATH aliases \
  'iconv(1)' 'uconv(1)' 'illegal input at byte' 'incomplete character at byte'; do
  grep -qF -- "$text" "$tmp/page" || fail "the page does not say '$text'"
done

# Every option of the table is in the page, and the option list of the
# page (the items of DESCRIPTION) holds those options and no others.
long_options "$options_cpp" | sort >"$tmp/long"
short_options "$options_cpp" | sort >"$tmp/short"
while read -r o; do
  grep -qE -- "(^|[^a-z-])$o([^a-z-]|$)" "$tmp/page" || fail "the page does not name $o"
done <"$tmp/long"
sed -n '/^DESCRIPTION$/,/^   [A-Z]/p' "$tmp/page" | grep '^     -' >"$tmp/items" ||
  fail "no option list in DESCRIPTION"
grep -oE -- '--[a-z][a-z-]*' "$tmp/items" | sort -u >"$tmp/page-long"
sed -n 's/^     \(-[^-, ]\).*/\1/p' "$tmp/items" | sort -u >"$tmp/page-short"
same_options "$tmp/long" "$tmp/page-long" "the page's long options"
same_options "$tmp/short" "$tmp/page-short" "the page's short options"

# --help: at most 25 lines, the same options, and a pointer to the page.
"$icvconv" --help >"$tmp/help"
lines=$(wc -l <"$tmp/help")
[ "$lines" -le 25 ] || fail "--help has $lines lines"
tail -n 1 "$tmp/help" | grep -q 'man icvconv' || fail "--help does not end at 'man icvconv'"
grep -oE -- '--[a-z][a-z-]*' "$tmp/help" | sort -u >"$tmp/help-long"
sed -n 's/^ *\(-[^-]\), .*/\1/p' "$tmp/help" | sort -u >"$tmp/help-short"
same_options "$tmp/long" "$tmp/help-long" "--help's long options"
same_options "$tmp/short" "$tmp/help-short" "--help's short options"
echo "manual page and --help ok"
