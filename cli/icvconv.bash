# bash completion for icvconv: its options; encoding names as `icvconv -l`
# lists them (so the module directories are the ones a run would search,
# --module-dir on the line included); the --restore-hex choices; files, and
# directories for --module-dir. Needs nothing but bash itself.

# The long options, and the short ones (less -?, which compgen would take
# for a pattern).
_icvconv_long="--from-code --to-code --discard --silent --replace --hex-escape
--restore-hex --flags --list --module-dir --output --progress --check --help
--usage --version"
_icvconv_short="-f -t -c -s -o -l -h -V"

# Prints the long option that $1 (without "=...") names, itself or as the
# only option it is an abbreviation of; nothing when none or several fit.
_icvconv_long_option() {
  local o fit=''
  for o in $_icvconv_long; do
    [[ $o == "$1" ]] && { echo "$o"; return; }
    if [[ $o == "$1"* ]]; then
      [[ -n $fit ]] && return
      fit=$o
    fi
  done
  [[ -n $fit ]] && echo "$fit"
}

# The option whose argument is the next word when $1 is a whole word: a long
# option that takes one, or short options ending with one (-f, -cf).
_icvconv_takes_next() {
  if [[ $1 =~ ^-[cslhV]*([fto])$ ]]; then
    echo "-${BASH_REMATCH[1]}"
  elif [[ $1 == --?* ]]; then
    case $(_icvconv_long_option "$1") in
    --from-code | --to-code | --output | --module-dir | --flags)
      _icvconv_long_option "$1"
      ;;
    esac
  fi
}

# Prints $1 with the shell's quoting removed (backslashes, '...' and "..."),
# and a leading unquoted ~ or ~/ read as the home directory. Nothing is
# expanded or run.
_icvconv_dequote() {
  local in=$1 out='' c q='' i
  for ((i = 0; i < ${#in}; i++)); do
    c=${in:i:1}
    if [[ -n $q && $c == "$q" ]]; then
      q=''
    elif [[ $q == "'" ]]; then
      out+=$c
    elif [[ $c == "\\" && (-z $q || ${in:i+1:1} == [\$\`\"\\]) ]]; then
      i=$((i + 1))
      out+=${in:i:1}
    elif [[ -z $q && ($c == "'" || $c == '"') ]]; then
      q=$c
    else
      out+=$c
    fi
  done
  [[ $in == \~ || $in == \~/* ]] && out=$HOME${out:1}
  printf '%s' "$out"
}

# Prints the encoding names of one side ("from" or "to") that icvconv -l
# lists: those of the conversions and the aliases of such names. $1 is the
# command, $2 the side, $3 a --module-dir value or empty.
_icvconv_names() {
  local cmd=$1 side=$2 a b c d rest
  local -a args=(-l)
  [[ -n $3 ]] && args+=("--module-dir=$3")
  local -A names=() aliases=()
  while read -r a b c d rest; do
    if [[ $b == "->" ]]; then
      [[ $side == from ]] && names[$a]=1 || names[$c]=1
    elif [[ $a == alias && $c == "=" && -z $rest ]]; then
      aliases[$b]=$d
    fi
  done < <("$cmd" "${args[@]}" 2>/dev/null)
  for a in "${!aliases[@]}"; do
    for b in "${!names[@]}"; do
      if [[ ${aliases[$a],,} == "${b,,}" ]]; then
        names[$a]=1
        break
      fi
    done
  done
  printf '%s\n' "${!names[@]}"
}

# The words of the line up to the cursor, with the splits bash makes at "="
# and ":" undone, in the array named by $1.
_icvconv_words() {
  local -n out=$1
  local line=${COMP_LINE:0:COMP_POINT} rest trimmed w i pos=0
  out=()
  for ((i = 0; i <= COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    rest=${line:pos}
    trimmed=${rest#"${rest%%[![:space:]]*}"}
    pos=$((pos + ${#rest} - ${#trimmed}))
    if ((pos + ${#w} > ${#line})); then
      w=${w:0:${#line}-pos}
    fi
    if ((i > 0 && ${#rest} == ${#trimmed})) &&
      [[ $w == [=:]* || ${out[-1]} == *[=:] ]]; then
      out[-1]+=$w
    else
      out+=("$w")
    fi
    pos=$((pos + ${#w}))
  done
}

_icvconv() {
  local -a words
  _icvconv_words words
  local cword=$((${#words[@]} - 1))
  local cur=${words[cword]} cmd i w opt='' val='' vprefix='' module_dir=''
  cmd=$(_icvconv_dequote "$1")
  COMPREPLY=()

  # What is already on the line: the end of the options, and --module-dir.
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    [[ $w == -- ]] && {
      _icvconv_files "$cur"
      return
    }
    opt=$(_icvconv_takes_next "$w")
    if [[ -n $opt ]]; then
      i=$((i + 1))
      [[ $opt == --module-dir ]] && module_dir=${words[i]}
    elif [[ $w == --?*=* &&
      $(_icvconv_long_option "${w%%=*}") == --module-dir ]]; then
      module_dir=${w#*=}
    fi
  done
  [[ -n $module_dir ]] && module_dir=$(_icvconv_dequote "$module_dir")

  opt=$( ((cword > 1)) && _icvconv_takes_next "${words[cword - 1]}")
  if [[ -n $opt ]]; then
    val=$cur
  elif [[ $cur == --?*=* ]]; then
    opt=$(_icvconv_long_option "${cur%%=*}")
    vprefix=${cur%%=*}=
    val=${cur#*=}
  elif [[ $cur =~ ^(-[cslhV]*([fto]))(.+)$ ]]; then
    # A short option with its argument in the same word (-fUTF, -cfUTF).
    vprefix=${BASH_REMATCH[1]}
    opt=-${BASH_REMATCH[2]}
    val=${BASH_REMATCH[3]}
  elif [[ $cur == -* ]]; then
    _icvconv_reply "$cur" "$(compgen -W "$_icvconv_long $_icvconv_short" -- "$cur")"
    return
  else
    _icvconv_files "$cur"
    return
  fi

  local -a candidates=()
  local c
  case $opt in
  -f | --from-code | -t | --to-code)
    local side=from
    [[ $opt == -t || $opt == --to-code ]] && side=to
    if [[ $side == to && $val == *//* ]]; then
      candidates=("${val%%//*}//IGNORE")
    else
      mapfile -t candidates < <(_icvconv_names "$cmd" $side "$module_dir")
    fi
    ;;
  --restore-hex) candidates=(IL NI all) ;;
  -o | --output)
    _icvconv_files "$val" "$vprefix"
    return
    ;;
  --module-dir)
    _icvconv_files "$val" "$vprefix" -d
    return
    ;;
  *) return ;;
  esac
  # Names and choices match without regard to case, and bash extends only
  # what was typed: a match keeps the typed part as it is, and the rest is
  # in lower case after a lower-case start.
  local -a matches=()
  for c in "${candidates[@]}"; do
    if [[ $c == "$val"* ]]; then
      matches+=("$vprefix$c")
    elif [[ ${c,,} == "${val,,}"* ]]; then
      c=${c:${#val}}
      [[ $val == "${val,,}" ]] && c=${c,,}
      matches+=("$vprefix$val$c")
    fi
  done
  _icvconv_reply "$cur" "$(printf '%s\n' "${matches[@]}")"
}

# Sets COMPREPLY to the lines of $2, whole words that complete $1, less the
# part of $1 before the last character at which bash splits words: that part
# stays on the line as it is.
_icvconv_reply() {
  local cur=$1 line=${COMP_LINE:0:COMP_POINT} text keep='' m
  text=${line##*["$COMP_WORDBREAKS"]}
  [[ $cur == *"$text" ]] && keep=${cur:0:${#cur}-${#text}}
  COMPREPLY=()
  while IFS= read -r m; do
    [[ -n $m && $m == "$keep"* ]] && COMPREPLY+=("${m#"$keep"}")
  done <<<"$2"
}

# File names (directory names with -d as $3) that complete the word $1,
# each after the text $2 that stands before it in the same word.
_icvconv_files() {
  local val prefix=${2-} kind=${3:--f} m
  val=$(_icvconv_dequote "$1")
  compopt -o filenames 2>/dev/null
  local -a found=()
  while IFS= read -r m; do
    [[ -n $m ]] && found+=("$prefix$m")
  done < <(compgen "$kind" -- "$val")
  if [[ -n $prefix ]]; then
    _icvconv_reply "$prefix$1" "$(printf '%s\n' "${found[@]}")"
  else
    COMPREPLY=("${found[@]}")
  fi
}

complete -F _icvconv icvconv
