#!/usr/bin/env bash
# Checks that every include between the folders of src/ goes down the layers:
#   shell -> service -> display, printing -> tickets -> model -> data -> settings -> base
# (display and printing are siblings: neither includes the other). Prints each include
# that runs up or sideways as file:line: the include, and fails when there is one.
# Usage: check-includes.sh [source folder, default src/ of this checkout]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
src=${src%/}

# The layer of each folder; folders that are not layers are not checked.
declare -A layer=([base]=0 [settings]=1 [data]=2 [model]=3 [tickets]=4 [printing]=5 [display]=5
  [service]=6 [shell]=7)
include='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)/'

bad=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  rel=${file#"$src"/}
  from=${rel%%/*}
  [[ $text =~ $include ]] || continue
  target=${BASH_REMATCH[1]}
  [[ -n ${layer[$from]:-} && -n ${layer[$target]:-} && $from != "$target" ]] || continue
  if ((layer[$target] >= layer[$from])); then
    echo "$rel:$line: ${text#"${text%%[![:space:]]*}"}"
    bad=$((bad + 1))
  fi
done < <(grep -rnE --include='*.h' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$src" | sort -t: -k1,1 -k2,2n)

if ((bad > 0)); then
  echo "$bad include(s) against the layers (shell -> service -> display, printing -> tickets ->" \
    "model -> data -> settings -> base)" >&2
  exit 1
fi
echo "includes go down the layers"
