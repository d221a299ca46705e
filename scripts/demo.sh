#!/bin/bash
# The main job: builds the static updater, makes an update package with the
# package builder and applies it with the real updater to a throw-away
# appliance; then applies one to an appliance whose volume cannot take the
# new system, and shows the boot partition put back.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tova_install_deps
echo "== building (build/static)"
tova_build build/static >/dev/null

tools=build/static/tests
work=$(mktemp -d "$PWD/build/demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The appliance runs TOVA 6.2.3-25426 (demo/appliance): its second boot
# partition and its factory partition are of that build.
"$tools/make-package" --boot-partition "$work/boot2"
"$tools/make-package" --factory-partition "$work/boot1"

# One appliance per run: both boot partitions, the system partition
# "/dev/md0", the volume "/volume1" holding the package in "upd@te", and the
# kernel-module programs as stand-ins (the BIOS step unloads the flash tool's
# modules). The progress file is shown as it is written, the partitions'
# files before and after the run.
appliance() {
    "$tools/appliance-sandbox" --seed demo/appliance \
        --boot 1:"$work/boot1" --boot 2:"$work/boot2" --device md0:64:ext4 \
        --writable-usr lib --mkdir /lib/modules \
        --stand-in module-command:/sbin/insmod --stand-in module-command:/sbin/rmmod \
        --follow /tmp/update.progress \
        --partition kestboot2 --partition md2 --partition md0 \
        --show /var/log/kestupdate.log --show /tmp/update.message "$@"
}

echo
echo "######## 1. TOVA 7.0-26000 onto the appliance: /volume1/upd@te/updater"
mkdir -p "$work/volume1" "$work/volume2"
"$tools/make-package" "$work/volume1/upd@te"
status=0
appliance --volume-size 128:"$work/volume1" -- /volume1/upd@te/updater || status=$?
echo "######## exit status of the update: $status (0: staged, the new system takes over at the next boot)"

echo
echo "######## 2. the same with -x (decompress without the space test) onto a"
echo "######## volume too small for the new root file system: it fails late, in"
echo "######## the staging, and the boot partition is put back"
"$tools/make-package" --root-filler $((32 << 20)) "$work/volume2/upd@te"
status=0
appliance --volume-size 64:"$work/volume2" -- /volume1/upd@te/updater -x || status=$?
echo "######## exit status of the update: $status (26: staging on the volume failed)"
