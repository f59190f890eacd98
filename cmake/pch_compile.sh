#!/usr/bin/env bash
# pch_compile.sh <checkout> <compiler> <arguments...>
# Compiles a precompiled header, links it as "<output>.pch" (the name its users include:
# ccache tells a precompiled header among a compile's inputs by its extension), and
# writes "<output>.pch.sum" beside it: the digest ccache hashes in place of the
# precompiled file (see cmake/VqPch.cmake). The digest covers the command line and every
# file the compile read (from its dependency file), each named relative to the checkout
# and digested by its contents: the same in every clone built from the same sources with
# the same flags, different when any of them changes.
set -euo pipefail
root=$1
shift
"$@"

out=
depfile=
args=("$@")
for ((i = 0; i < ${#args[@]} - 1; i++)); do
  case ${args[i]} in
    -o) out=${args[i + 1]} ;;
    -MF) depfile=${args[i + 1]} ;;
  esac
done
if [ -z "$out" ] || [ -z "$depfile" ]; then
  echo "pch_compile.sh: the compile names no output (-o) or no dependency file (-MF)" >&2
  exit 1
fi

# The dependency file: "<output>: <file> <file> \" lines, paths as the compiler was given
# them (relative ones from the build tree, this script's working folder); no spaces.
mapfile -t deps < <(sed -e '1s/^[^:]*://' -e 's/\\$//' "$depfile" | tr -s ' \t' '\n' | sed '/^$/d')
{
  for a in "${args[@]}"; do printf '%s\n' "${a//"$root"/}"; done
  sha256sum -- "${deps[@]}" | while read -r digest path; do
    printf '%s %s\n' "$digest" "${path//"$root"/}"
  done
} | sha256sum | cut -d' ' -f1 >"$out.pch.sum.tmp"
ln -f "$out" "$out.pch"
mv "$out.pch.sum.tmp" "$out.pch.sum"
