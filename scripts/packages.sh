# Installs the Debian packages named on the command line that are missing.
# Sourced by the run and test scripts.

ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building and running the program needs.
BUILD_PACKAGES=(g++ cmake make pkg-config libjack-jackd2-dev libgtk2.0-dev libfontconfig-dev)
RUN_PACKAGES=(jackd2 xvfb)
# What the tests need on top.
TEST_PACKAGES=(libgtest-dev libx11-dev xdotool pipewire pipewire-jack pipewire-bin
    lintian desktop-file-utils groff-base man-db appstream)
# What the screenshot script needs on top of building and running.
SCREENSHOT_PACKAGES=(imagemagick xdotool)
# The fuzzer is built with clang's libFuzzer.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The JACK1 leg of the tests makes its chroot with debootstrap (what goes
# into the chroot is listed in scripts/jack1-test).
JACK1_PACKAGES=(debootstrap util-linux)

build_program() {
    local top=$1 build=$2
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:3}" >/dev/null ||
        cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:3}"
    cmake --build "$build" -j "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
}

# What the run script installs to play through a running PipeWire: pw-jack
# and PipeWire's JACK library.
PIPEWIRE_JACK_PACKAGES=(pipewire-jack)
# The pixel checks (scripts/screenshot --check against docs/glimmerbox.png,
# and the end-to-end test of the window as drawn) see the slider's value in
# the toolkit's default font, DejaVu Sans, which fontconfig picks from
# fonts-dejavu-core.
FONT_PACKAGES=(fonts-dejavu-core)
SCREENSHOT_PACKAGES+=("${FONT_PACKAGES[@]}")
TEST_PACKAGES+=("${FONT_PACKAGES[@]}")
