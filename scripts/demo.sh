#!/bin/bash
# The main job: builds the static updater and starts it inside a throw-away
# appliance, then shows the status files it left.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tova_install_deps
tova_build build/static >/dev/null

sandbox=build/static/tests/appliance-sandbox
updater=$PWD/build/static/updater
file "$updater"
"$sandbox" --seed demo/appliance \
    --bind "$updater:/volume1/upd@te/updater" \
    --show /tmp/update.progress --show /tmp/update.message --show /var/log/kestupdate.log \
    -- /volume1/upd@te/updater -h
