#!/bin/bash
# The crash matrix, apart from the tests: every start of a program that an
# update runs (a full update, the staging of one that moves its archive, the
# failing staging and the rollback of one with -x onto a volume too small,
# the staging of the first two over an earlier update's, the staging of a
# package on another volume, a full update onto a share, also named with a
# trailing slash, the staging of a package that is removed or replaced
# before the next run, an update whose share's or package's disk, or both,
# is unplugged for the next run and back for the one after, the staging of
# an update beside a user's disk with a forged backup) cuts the run off
# in a throw-away appliance, every process killed at once (with --power-cut:
# the power cut, so that what the devices had not been given is lost, and
# again with a volatile write cache on the devices, so that what no flush
# had reached is lost too; --write-cache: only the latter); then
# the appliance runs again with a package that succeeds and with one that
# fails, each after a reboot and, for a kill, without one. Prints a line a
# point and the counts of old images lost, incoherent ends and failed
# reruns, for all and for each family; exits non-zero unless all three are
# 0. Needs root, like the tests. Usage: crash-matrix.sh
# [--power-cut|--write-cache] [--points] [--details DIR] [--family NAME]...
# [JOBS] (default: the processors) points run at a time; --family runs only
# the families named (full, move, failing, full+e, move+e, cross-move,
# cross-full, share, removed, replaced, absent, absent-package, absent-both,
# slash, forged, forged-etc, forged-exfat), --points lists their points,
# --details writes why each end that counts was judged so into a file a cell
# in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tova_install_deps
TOVA_TARGET=crash-matrix tova_build build/static >/dev/null
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --power-cut | --write-cache | --points)
        args+=("$1")
        shift
        ;;
    --family | --details)
        args+=("$1" "${2:?$1 needs an argument}")
        shift 2
        ;;
    *) break ;;
    esac
done
exec build/static/tests/crash-matrix "${args[@]}" "${1:-$(nproc)}"
