# Installs the Debian packages named on the command line that are missing.
# A name may list choices, "first|second": the first one this release offers
# is the one meant, so one list serves Debian 12 and
# 13 where a package was split or renamed. Sourced by the run and test
# scripts.
# The lists are for the scripts that source this.
# shellcheck shell=bash disable=SC2034

apt_updated=

# The first choice of "a|b|..." that apt offers here.
pick_package() {
    local choice choices
    IFS='|' read -ra choices <<<"$1"
    for choice in "${choices[@]}"; do
        if apt-cache policy "$choice" 2>/dev/null | grep 'Candidate: [^(]' >/dev/null; then
            echo "$choice"
            return 0
        fi
    done
    return 1
}

installed_package() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_update() {
    [ -n "$apt_updated" ] && return 0
    as_root apt-get update -q
    apt_updated=1
}

ensure_packages() {
    local missing=() pkg name
    for name in "$@"; do
        pkg=$name
        case $name in
        *'|'*)
            # Choosing needs apt's lists, which a bare machine lacks.
            pkg=$(pick_package "$name") || {
                apt_update
                pkg=$(pick_package "$name") || {
                    echo "no package of \"$name\" can be installed here" >&2
                    return 1
                }
            }
            ;;
        esac
        installed_package "$pkg" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    apt_update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building and running the program needs.
BUILD_PACKAGES=(g++ cmake make pkg-config libjack-jackd2-dev libgtk2.0-dev libfontconfig-dev liblo-dev)
# The dummy JACK server that the run script starts when no server runs (and
# that the tests start).
JACKD_PACKAGES=(jackd2)
# jackd2 1.9.22 (Debian 13) left jack_lsp and the other example clients,
# which the tests use, to jack-example-tools.
JACK_TOOLS_PACKAGES=("jack-example-tools|jackd2")
# The private display, for when there is none.
DISPLAY_PACKAGES=(xvfb)
# All that running the program may need, whichever server it plays through:
# what the test, screenshot and benchmark scripts install. The run script
# installs only what the server it picks needs.
RUN_PACKAGES=("${JACKD_PACKAGES[@]}" "${JACK_TOOLS_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}")
# What the tests need on top.
TEST_PACKAGES=(libgtest-dev libx11-dev xdotool pipewire pipewire-jack pipewire-bin
    lintian desktop-file-utils groff-base man-db appstream)
# The netjack2 leg makes its namespaces and veth pair with ip and enters
# them with nsenter.
NETJACK_PACKAGES=(iproute2 util-linux)
TEST_PACKAGES+=("${NETJACK_PACKAGES[@]}")
# The menu entry's check runs PipeWire as a desktop does: with WirePlumber,
# which needs a session bus.
TEST_PACKAGES+=(wireplumber "dbus-daemon|dbus")
# A real session manager for the tests under one: RaySession's daemon and
# its ray_control, on the releases that have it (Debian 13 on). Debian 12
# has no package of any; its leg says it is not run there.
session_manager_packages() {
    local release
    release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
    [ "$release" = bookworm ] || echo raysession
}
# What the benchmarks need on top of building and running: Google Benchmark
# for the renderer's; for the end-to-end one's, Xlib (its window look-ups),
# PipeWire's JACK (the window closed under it) and gdb (a hung program's
# stacks).
BENCH_PACKAGES=(libbenchmark-dev libx11-dev pipewire pipewire-bin pipewire-jack gdb)
# What the screenshot script needs on top of building and running.
SCREENSHOT_PACKAGES=(imagemagick xdotool)
# The fuzzer is built with clang's libFuzzer: the runtime package of the
# release's own clang (named without a version where the release has that
# name).
FUZZ_PACKAGES=(clang "libclang-rt-dev|libclang-rt-14-dev")
# The JACK1 leg of the tests makes its chroot with debootstrap (what goes
# into the chroot is listed in scripts/jack1-test), and brings up its
# network namespace's loopback with ip.
JACK1_PACKAGES=(debootstrap util-linux iproute2)

build_program() {
    local top=$1 build=$2
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:3}" >/dev/null ||
        cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:3}"
    # BUILD_TARGET: one target or several, split on spaces.
    # shellcheck disable=SC2086
    cmake --build "$build" -j "$(nproc)" ${BUILD_TARGET:+--target $BUILD_TARGET}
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
# The documents' check renders docs/*.dot with Graphviz's dot.
DOC_PACKAGES=(graphviz)
TEST_PACKAGES+=("${DOC_PACKAGES[@]}")
# The style check (scripts/style): ShellCheck on the scripts, clang-format
# on the C++ sources.
STYLE_PACKAGES=(shellcheck clang-format)
TEST_PACKAGES+=("${STYLE_PACKAGES[@]}")
# CI builds and runs the benchmarks too.
TEST_PACKAGES+=("${BENCH_PACKAGES[@]}")
# The window's icon test: the toolkit draws the installed SVG icon through
# gdk-pixbuf's SVG loader. The accessibility test: GTK 2's own accessibility
# module and the AT-SPI bridge, the accessibility bus and its launcher, and
# the AT-SPI client library for Python, on a private session bus.
TEST_PACKAGES+=(librsvg2-common libgail-common libatk-adaptor at-spi2-core python3-pyatspi)
