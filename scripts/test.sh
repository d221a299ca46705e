#!/bin/bash
# The test command: installs what is missing, builds the static appliance
# build, the sanitizer build and the fuzz targets, and runs every test.
# Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tova_install_deps || exit 1

jobs=$(nproc)
failed=()
run_config() {  # run_config NAME DIR [cmake options...]
    local name=$1 dir=$2
    shift 2
    echo "== $name: build"
    if ! tova_build "$dir" "$@"; then
        failed+=("$name (build)")
        return
    fi
    echo "== $name: tests"
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600 || failed+=("$name")
}

run_config static build/static
run_config sanitizers build/asan -DTOVA_SANITIZE=ON
CC=clang CXX=clang++ run_config fuzz build/fuzz -DTOVA_FUZZ=ON

if [ ${#failed[@]} -gt 0 ]; then
    echo "== FAILED: ${failed[*]}"
    exit 1
fi
echo "== all tests passed"
