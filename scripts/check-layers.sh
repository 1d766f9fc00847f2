#!/usr/bin/env bash
# The layering check: every folder of the sources includes only its own folder and the folders below
# it. LAYERS below is the order, ground first; a sub-folder named there is a layer of its own (its
# files belong to it, not to the folder that holds it), and a file belongs to the longest entry that
# holds it. An include names its layer the same way ("modules/base/X.h" is modules/base,
# "modules/X.h" is modules).
#
# Reads every #include "..." of the .h/.hpp/.c/.cc/.cpp/.inc files under the source folders (every
# folder of the tree but tests/, bench/, fuzz/, scripts/, cmake/ and build folders) and prints
# "<file>:<line>: <folder> includes <layer> above it: <include>" for each include of a higher layer,
# and "<file>: <folder> is not in the layer table" for a source file outside every layer. Includes
# that name no layer (generated files, the engine's tools) are not checked. Exit status 1 when it
# printed anything, 0 otherwise.
#
# Usage: check-layers.sh [tree]   (the repository by default)
set -euo pipefail

LAYERS=(
  platform
  logging
  modules/base
  common
  config
  logging/files
  http
  engine/api
  engine/platform
  engine/transports
  engine/session
  engine/tools
  sdk
  modules
  messaging
  portal
  client
  userlib
  autodelivery
  userlib/app
  launcher
  watchdog
  installhelper
  userhost
)

tree="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$tree"

find . \( -path ./tests -o -path ./bench -o -path ./fuzz -o -path ./scripts -o -path ./cmake \
    -o -path './build*' -o -path './.*' \) -prune -o -type f \
    \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.inc' \) \
    -path './*/*' -print | sed 's|^\./||' | LC_ALL=C sort | {
  mapfile -t files
  [ "${#files[@]}" -eq 0 ] && exit 0
  awk -v layers="${LAYERS[*]}" '
    BEGIN {
      n = split(layers, order, " ")
      for (i = 1; i <= n; i++) rank[order[i]] = i
      failed = 0
    }
    # The layer of a path: its longest leading folder sequence in the table, "" when none.
    function layer_of(path,    parts, count, prefix, best, i) {
      count = split(path, parts, "/")
      prefix = ""
      best = ""
      for (i = 1; i < count; i++) {
        prefix = (i == 1) ? parts[1] : prefix "/" parts[i]
        if (prefix in rank) best = prefix
      }
      return best
    }
    FNR == 1 {
      own = layer_of(FILENAME)
      if (own == "") {
        split(FILENAME, top, "/")
        printf "%s: %s is not in the layer table\n", FILENAME, top[1]
        failed = 1
        nextfile
      }
    }
    /^[ \t]*#[ \t]*include[ \t]*"/ {
      line = $0
      sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", line)
      sub(/".*$/, "", line)
      target = layer_of(line)
      if (target != "" && rank[target] > rank[own]) {
        printf "%s:%d: %s includes %s above it: %s\n", FILENAME, FNR, own, target, line
        failed = 1
      }
    }
    END { exit failed }
  ' "${files[@]}"
}
