# Sourced by the scripts: installs the Debian packages the project needs and
# the machine lacks.
TOVA_PACKAGES=(
    cmake g++ make pkgconf file
    libgtest-dev libjson-c-dev libicu-dev libjsoncpp-dev
    icu-devtools binutils
    clang libclang-rt-14-dev
    util-linux mount procps coreutils xz-utils e2fsprogs btrfs-progs dosfstools
    libfuse3-dev fuse3 exfatprogs exfat-fuse nettle-dev
)

tova_install_deps() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "run as root: the appliance sandbox needs namespaces, mounts and loop devices" >&2
        return 1
    fi
    local missing=()
    local p
    for p in "${TOVA_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing: ${missing[*]}"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

tova_build() {  # [TOVA_TARGET=target] tova_build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j"$(nproc)" ${TOVA_TARGET:+--target "$TOVA_TARGET"}
}
