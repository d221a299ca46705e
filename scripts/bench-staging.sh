#!/bin/bash
# Benchmark of the staging stage: stages a root archive of 272 MiB
# (decompressed) inside the appliance sandbox and prints the stage's time
# against a bare "xz -cd" of the same archive measured in the same run, and
# their ratio. Needs root, like the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tova_install_deps
TOVA_TARGET=staging-bench tova_build build/static >/dev/null
exec build/static/tests/staging-bench
