#!/bin/sh
printf '%s\n%s\n' "$1" "$2" > "$(dirname "$0")/args.tmp"
mv "$(dirname "$0")/args.tmp" "$(dirname "$0")/args.txt"
