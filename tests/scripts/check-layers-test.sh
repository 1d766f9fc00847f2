#!/usr/bin/env bash
# The layering check on small trees of its own: a clean tree passes; each upward include fails with its
# file and line; a source folder outside the table fails; tests/ and includes of no layer are not read.
# Usage: check-layers-test.sh <path of check-layers.sh>
set -uo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# put <tree> <file> <lines...>: writes a source file of the tree.
put() {
  local tree="$1" file="$2"
  shift 2
  mkdir -p "$work/$tree/$(dirname "$file")"
  printf '%s\n' "$@" >"$work/$tree/$file"
}

# expect <tree> <status> <expected output>: runs the check on the tree.
expect() {
  local tree="$1" status="$2" want="$3" got rc
  got="$(bash "$check" "$work/$tree" 2>&1)"
  rc=$?
  if [ "$rc" -ne "$status" ] || [ "$got" != "$want" ]; then
    printf 'tree %s: status %s (want %s), output:\n%s\nwanted:\n%s\n' "$tree" "$rc" "$status" "$got" "$want"
    failures=$((failures + 1))
  fi
}

# The ground of every tree: a layer, a sub-folder layer below its parent folder, and the folder above.
for tree in clean upward; do
  put $tree platform/Os.h '#pragma once'
  put $tree modules/base/IProcessModule.h '#pragma once' '#include "platform/Os.h"'
  put $tree common/FilePath.h '#pragma once' '#include "modules/base/IProcessModule.h"' '#include "common/Other.h"'
  put $tree modules/Session.cpp '#include "modules/Session.h"' '#include "modules/base/IProcessModule.h"' \
    '#include "common/FilePath.h"' '#include "engine/api/tecl_session.h"'
  put $tree engine/transports/tcp.cpp '#include "engine/api/tecl_session.h"' '  #  include "http/Url.h"'
  # Not sources: tests and build folders may include anything; includes of no layer are not checked.
  put $tree tests/common/FilePathTest.cpp '#include "client/Main.h"'
  put $tree build-test/generated/table.cpp '#include "client/Main.h"'
  put $tree common/Generated.cpp '#include "generated/table.h"' '#include <client/Main.h>' \
    'const char* text = "#include \"client/Main.h\"";'
done
expect clean 0 ''

put upward common/Cipher.cpp '#include "common/FilePath.h"' '#include "http/OpensslInstance.h"'
put upward modules/base/ServiceContainer.h '#pragma once' '#include "modules/Session.h"'
put upward engine/api/tecl_session.h '#pragma once' ' # include "engine/session/channel.h"'
expect upward 1 'common/Cipher.cpp:2: common includes http above it: http/OpensslInstance.h
engine/api/tecl_session.h:2: engine/api includes engine/session above it: engine/session/channel.h
modules/base/ServiceContainer.h:2: modules/base includes modules above it: modules/Session.h'

put unknown platform/Os.h '#pragma once'
put unknown gadgets/Gadget.cpp '#include "platform/Os.h"'
expect unknown 1 'gadgets/Gadget.cpp: gadgets is not in the layer table'

put empty README.md 'no sources'
expect empty 0 ''

exit $((failures > 0))
