#!/usr/bin/env bash
# The bash completion, driven as bash drives it: the script is sourced, the
# function that `complete -p icvconv` names is called with COMP_WORDS,
# COMP_CWORD, COMP_LINE and COMP_POINT set as bash sets them for a line, and
# COMPREPLY is compared with what should be offered. The built icvconv is
# first on PATH; modules come from a --module-dir on the line, from
# ICV_MODULE_PATH and from the build's own directory.
# Usage: completion_test.sh SCRIPT BIN_DIR MODULE_FILE OPTIONS_CPP
set -euo pipefail
script=$1
PATH=$2:$PATH
module=$3
options_cpp=$4
. "$(dirname "$0")/option_table.sh"
check_option_table "$options_cpp"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Module directories: one for --module-dir (with a space in its name), one
# for ICV_MODULE_PATH.
mine="$tmp/my mods"
mkdir -p "$mine" "$tmp/env"
ln -s "$module" "$mine/MINE+OTHER.so"
printf 'M MINE\nO OTHER\nbad x/y\n' >"$mine/aliases"
ln -s "$module" "$tmp/env/ENV+UTF-16BE.so"
export ICV_MODULE_PATH=$tmp/env
unset GCONV_PATH
cd "$tmp"
mkdir "alpha dir" beta
touch alpha.utf32 -- -dash

source "$script"
spec=$(complete -p icvconv) || { echo "the script registers no completion for icvconv"; exit 1; }
[[ $spec =~ -F\ ([^ ]+) ]] || { echo "no function in: $spec"; exit 1; }
func=${BASH_REMATCH[1]}

failures=0
# Completes LINE (the cursor at its end) and compares the sorted COMPREPLY
# with the words that follow. COMP_WORDS is split as bash splits it with
# its default COMP_WORDBREAKS: at blanks, outside quotes, and around runs
# of "=" and ":".
check() {
  local line=$1 w
  shift
  local -a words=() split
  COMP_LINE=$line
  COMP_POINT=${#line}
  # Blanks split words, except inside quotes or after a backslash.
  local cur="" q="" c i
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $q ]]; then
      cur+=$c
      [[ $c == "$q" ]] && q=
    elif [[ $c == "\\" ]]; then
      cur+=$c${line:i+1:1}
      i=$((i + 1))
    elif [[ $c == "'" || $c == '"' ]]; then
      cur+=$c
      q=$c
    elif [[ $c == ' ' ]]; then
      [[ -n $cur ]] && words+=("$cur")
      cur=
    else
      cur+=$c
    fi
  done
  words+=("$cur")
  COMP_WORDS=()
  for w in "${words[@]}"; do
    if [[ $w == *[=:]* && $w != [\'\"]* ]]; then
      mapfile -t split < <(grep -oE '[=:]+|[^=:]+' <<<"$w")
      COMP_WORDS+=("${split[@]}")
    else
      COMP_WORDS+=("$w")
    fi
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  # As bash runs it: not under errexit.
  set +e
  "$func" icvconv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>"$tmp/err"
  set -e
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [[ $# -gt 0 ]] || want=$(echo | tr '\n' ' ')
  if [[ "$got" != "$want" || -s $tmp/err ]]; then
    echo "FAIL: '$line' (words: ${COMP_WORDS[*]@Q}): got [$got], want [$want] $(cat "$tmp/err")"
    failures=$((failures + 1))
  fi
}

# Options: every one of the table, and only those; prefixes.
mapfile -t longs < <(long_options "$options_cpp")
mapfile -t shorts < <(short_options "$options_cpp" | grep -vx -- '-?')
check 'icvconv --' "${longs[@]}"
check 'icvconv -' "${longs[@]}" "${shorts[@]}"
check 'icvconv --re' --replace --restore-hex
check 'icvconv -c --mod' --module-dir

# Encoding names, as icvconv -l finds them: the build's modules and alias,
# ICV_MODULE_PATH's, and those of a --module-dir given before, with its
# aliases of names of that side (an invalid one left out).
check 'icvconv -f ' ENV UTF-32 UTF-32-BIG-ENDIAN UTF-32-LITTLE-ENDIAN
check 'icvconv -t ' UTF-16BE
check "icvconv --module-dir 'my mods' -f " M MINE ENV UTF-32 UTF-32-BIG-ENDIAN \
  UTF-32-LITTLE-ENDIAN
check 'icvconv --module-dir=my\ mods -t ' O OTHER UTF-16BE
check "icvconv --module-d=\"$mine\" --from-code=M" M MINE
check 'icvconv -f UTF-32-B' UTF-32-BIG-ENDIAN
check 'icvconv -f utf-32-' utf-32-big-endian utf-32-little-endian
check 'icvconv --from=utf-32-l' utf-32-little-endian
check 'icvconv -cfUTF-32-L' -cfUTF-32-LITTLE-ENDIAN
check 'icvconv -t UTF-16BE//' UTF-16BE//IGNORE
check 'icvconv -f NOSUCH'
# An unreadable --module-dir makes icvconv -l fail: nothing is offered.
check 'icvconv --module-dir /nonexistent -f '

# --restore-hex takes its choice only after "=".
check 'icvconv --restore-hex=' IL NI all
check 'icvconv --restore-hex=n' ni
check 'icvconv --restore-h=A' All
check 'icvconv --restore-hex al' 'alpha dir' alpha.utf32

# Files and directories.
check 'icvconv al' 'alpha dir' alpha.utf32
check 'icvconv -o al' 'alpha dir' alpha.utf32
check 'icvconv --output=al' 'alpha dir' alpha.utf32
check 'icvconv --module-dir ' 'alpha dir' beta 'my mods' env
check 'icvconv --module-dir=b' beta
check 'icvconv -- -' -dash
check 'icvconv --flags '

if ((failures > 0)); then
  echo "$failures completions were wrong"
  exit 1
fi
echo "completion ok"
