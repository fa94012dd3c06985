# Reads icvconv's options from its option table in cli/options.cpp, for the
# tests of what documents and completes them. Sourced; $options_cpp names
# the file.

# The long options, "--name" one a line, as getopt_long is given them.
long_options() {
  sed -n '/^const struct option longs\[\] = {/,/{nullptr/p' "$options_cpp" |
    sed -n 's/^ *{"\([a-z-]*\)",.*/--\1/p'
}

# The short options, "-x" one a line: getopt_long's option string, and -?,
# which icvconv reads as --usage.
short_options() {
  sed -n 's/.*getopt_long([^"]*"\([^"]*\)".*/\1/p' "$options_cpp" |
    tr -d ':' | fold -w1 | sed 's/^/-/'
  echo '-?'
}

# Fails unless the table was found: a test over an empty list proves nothing.
check_option_table() {
  [ "$(long_options | grep -c .)" -ge 10 ] && [ "$(short_options | grep -c .)" -ge 5 ] ||
    { echo "no option table found in $options_cpp"; exit 1; }
}
