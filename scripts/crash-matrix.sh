#!/bin/bash
# The crash matrix, apart from the tests: every start of a program that an
# update runs (a full update, the staging of one that moves its archive, the
# failing staging and the rollback of one with -x onto a volume too small,
# the staging of the first two over an earlier update's, the staging of a
# package on another volume, a full update onto a share, the staging of a
# package that is removed or replaced before the next run) cuts the run off
# in a throw-away appliance, every process killed at once (with --power-cut:
# the power cut, so that what the devices had not been given is lost); then
# the appliance runs again with a package that succeeds and with one that
# fails, each after a reboot and, for a kill, without one. Prints a line a
# point and the counts of old images lost, incoherent ends and failed
# reruns, for all and for each family; exits non-zero unless all three are
# 0. Needs root, like the tests. Usage: crash-matrix.sh [--power-cut]
# [--points] [--family NAME]... [JOBS] (default: the processors) points run
# at a time; --family runs only the families named (full, move, failing,
# full+e, move+e, cross-move, cross-full, share, removed, replaced), --points
# lists their points.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tova_install_deps
TOVA_TARGET=crash-matrix tova_build build/static >/dev/null
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --power-cut | --points)
        args+=("$1")
        shift
        ;;
    --family)
        args+=("$1" "${2:?--family needs a name}")
        shift 2
        ;;
    *) break ;;
    esac
done
exec build/static/tests/crash-matrix "${args[@]}" "${1:-$(nproc)}"
