# Reads icvconv's options from its option table in cli/options.cpp, for the
# tests of what documents and completes them. Sourced; each function takes
# the path of that file.

# The long options, "--name" one a line, as getopt_long is given them.
long_options() {
  sed -n '/^const struct option longs\[\] = {/,/{nullptr/p' "$1" |
    sed -n 's/^ *{"\([a-z-]*\)",.*/--\1/p'
}

# The short options, "-x" one a line: getopt_long's option string, and -?,
# which icvconv reads as --usage.
short_options() {
  sed -n 's/.*getopt_long([^"]*"\([^"]*\)".*/\1/p' "$1" |
    tr -d ':' | fold -w1 | sed 's/^/-/'
  echo '-?'
}

# Fails unless the table was found: a test over an empty list proves nothing.
check_option_table() {
  if [ "$(long_options "$1" | grep -c .)" -lt 10 ] ||
    [ "$(short_options "$1" | grep -c .)" -lt 5 ]; then
    echo "no option table found in $1"
    exit 1
  fi
}
