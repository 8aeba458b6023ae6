#!/bin/sh
# Runs korvane on a copy of the sample data, so the checkout is never changed.
#   usage: examples/demo.sh path/to/korvane [work folder]
set -eu
korvane=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=${2:-$(dirname "$korvane")/sample}

rm -rf "$work"
mkdir -p "$work"
cp -R "$here/quotes" "$here/history" "$here/index-history" "$work/"
cd "$work"

show() {
  printf '\n==== %s ====\n' "$1"
  tr -d '\r' < "$1"
}

echo "Sample data copied to $work"
show history/SP-H3.PRN
show history/KW-H3.PRN

run() {
  printf '\n$ korvane'
  printf " '%s'" "$@"
  printf '\n'
  status=0
  "$korvane" "$@" </dev/null || status=$?
  echo "(exit status $status)"
}

# Two days of space-form quotes: appended on the first, cleaned on the last.
run 'quotes/DATA*.PRT' history/
# One day of comma-form quotes, with price repair and related-contract creation.
run 'quotes/F*.PRN' history/ -c -a
# Index quotes go to an index history folder of their own.
run 'quotes/INDX*.PRN' index-history/ -a

show history/SP-H3.PRN
show history/KW-H3.PRN
show history/Symbols.Lst
show index-history/Symbols.Lst
