# Debian chroots for the test legs: made by debootstrap from this machine's
# own mirror, kept while their list of packages stays the same, and entered
# in private namespaces. Sourced by scripts/jack1-test and scripts/release-test.
# shellcheck shell=bash

# The codename of this machine's Debian release (bookworm, trixie), or
# nothing on another system.
host_release() {
    (
        . /etc/os-release 2>/dev/null || exit 0
        [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}"
    )
}

# The mirror this machine's apt uses for its own release: another release
# is fetched from the same place, its name swapped in.
host_mirror() {
    local release f
    release=$(host_release)
    [ -n "$release" ] || return 0
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        # deb822 stanzas: the URIs of the first "deb" stanza whose suites
        # hold the release itself.
        awk -v rel="$release" '
            function done() { if (uri != "" && has && deb) { print uri; found = 1; exit } uri = ""; has = 0; deb = 0 }
            /^[ \t]*$/ { done(); next }
            /^URIs:/ { uri = $2 }
            /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == rel) has = 1 }
            END { if (!found) done() }' "$f"
    done
    # One-line style: "deb [options] URI suite components".
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        awk -v rel="$release" '$1 == "deb" {
            line = $0; sub(/\[[^]]*\][ \t]*/, "", line); split(line, f)
            if (f[3] == rel) { print f[2]; exit } }' "$f"
    done
    return 0
}

# cannot_run: the rule for a leg this machine cannot run.
. "$(dirname "${BASH_SOURCE[0]}")/legs.sh"

# What a leg needs of this machine: root, the namespaces it enters (the
# unshare options given), a mirror and a debootstrap that knows the release.
check_leg() { # leg, release, unshare options...
    local leg=$1 release=$2 err
    shift 2
    [ "$(id -u)" -eq 0 ] || cannot_run "$leg" "debootstrap, chroot and namespaces need root"
    if ! err=$(unshare "$@" --fork true 2>&1); then
        cannot_run "$leg" "no private namespaces here (unshare $*: ${err//$'\n'/ })"
    fi
    [ -n "$(host_mirror)" ] || cannot_run "$leg" "no Debian mirror in this machine's apt sources"
    [ -e "/usr/share/debootstrap/scripts/$release" ] ||
        cannot_run "$leg" "this debootstrap cannot make Debian $release"
}

# Makes the root when it is missing or was made from another list of
# packages: a minbase system of the release, then the packages installed by
# its own apt. Made beside the old one and moved into place, so an
# interrupted run leaves no half-made root behind.
make_root() { # root, release, packages...
    local root=$1 release=$2
    shift 2
    local stamp="$release $*"
    if [ -f "$root/.tunorak-packages" ] && [ "$(cat "$root/.tunorak-packages")" = "$stamp" ]; then
        return 0
    fi
    local mirror new="$root.new"
    mirror=$(host_mirror | head -n 1)
    echo "making the Debian $release chroot in $root (a few minutes, once)"
    rm -rf "$new"
    mkdir -p "$new"
    debootstrap --variant=minbase "$release" "$new" "$mirror" >"$new.log" 2>&1 || {
        tail -n 30 "$new.log" >&2
        return 1
    }
    # apt inside the chroot, with the network of the host and no mounts of
    # its own: packages are only unpacked and configured there.
    if [ $# -gt 0 ]; then
        chroot "$new" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
            --no-install-recommends "$@" >>"$new.log" 2>&1 || {
            tail -n 30 "$new.log" >&2
            return 1
        }
    fi
    chroot "$new" apt-get clean
    echo "$stamp" >"$new/.tunorak-packages"
    rm -rf "$root"
    mv "$new" "$root"
    rm -f "$new.log"
}

# Inside a private mount namespace: what a chroot at $1 needs of the system
# (/proc, the usual devices, its own terminals, /dev/shm and /tmp), mounted there and
# undone in reverse order by undo_mounts. Nothing reaches the host's mount
# table.
root_mounts=()
mount_at() { # mount's arguments, the mount point last
    mount "$@"
    root_mounts+=("${*: -1}")
}
undo_mounts() {
    local i
    for ((i = ${#root_mounts[@]} - 1; i >= 0; i--)); do
        umount "${root_mounts[i]}" 2>/dev/null || umount -l "${root_mounts[i]}"
    done
    root_mounts=()
}
mount_system() { # root
    local root=$1 node
    mount_at -t proc proc "$root/proc"
    mount_at -t tmpfs -o mode=755 tmpfs "$root/dev"
    for node in null zero full random urandom tty; do
        touch "$root/dev/$node"
        mount_at --bind "/dev/$node" "$root/dev/$node"
    done
    # What bash's process substitution and apt's terminal log look for.
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    mkdir "$root/dev/pts"
    mount_at -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mkdir "$root/dev/shm"
    mount_at -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount_at -t tmpfs -o mode=1777 tmpfs "$root/tmp"
}
