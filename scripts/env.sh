# Sourced by the build scripts: shared compiler-cache settings.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$repo_root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The build's and ctest's job count: TESSARIN_JOBS when set (a shared machine), else one per processor.
if [ -n "${TESSARIN_JOBS:-}" ]; then
  if ! [[ "$TESSARIN_JOBS" =~ ^[1-9][0-9]*$ ]]; then
    echo "TESSARIN_JOBS must be a positive whole number, not '$TESSARIN_JOBS'" >&2
    return 2 2>/dev/null || exit 2
  fi
  jobs=$TESSARIN_JOBS
else
  jobs=$(nproc)
fi
