#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: prints nothing and touches nothing when everything is present.
set -eu

packages="cmake ninja-build g++ make pkg-config media-types
libpcre2-dev libssl-dev libexpat1-dev libcrypt-dev
libgdbm-dev libgdbm-compat-dev libdb5.3-dev
libgtest-dev libgmock-dev libbenchmark-dev
python3 python3-pytest python3-gdbm curl openssl util-linux procps
python3-prometheus-client chromium chromium-driver
groff-base man-db systemd
nginx-light wrk"

case "${1:-}" in
    --bench) packages="$packages lighttpd libyaml-0-2 strace linux-perf valgrind testssl.sh nghttp2-client" ;;
    --fuzz) packages="$packages clang libclang-rt-14-dev" ;;
    "") ;;
    *) echo "usage: $0 [--bench | --fuzz]" >&2; exit 2 ;;
esac

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

# The benchmarks run h2o from its Debian package unpacked on its own: the
# package depends on a password-file tool the benchmarks have no use for.
h2o_root=/opt/vk-bench/h2o
need_h2o=""
[ "${1:-}" = --bench ] && [ ! -x "$h2o_root/usr/bin/h2o" ] && need_h2o=1

[ -z "$missing" ] && [ -z "$need_h2o" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
else
    echo "install-deps: missing packages:$missing${need_h2o:+ h2o} (run as root or install sudo)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ]; then
    echo "install-deps: installing$missing"
    $sudo apt-get update -q >/dev/null
    # shellcheck disable=SC2086
    $sudo apt-get install -y -q --no-install-recommends $missing >/dev/null
fi

if [ -n "$need_h2o" ]; then
    echo "install-deps: unpacking h2o into $h2o_root"
    dl=$(mktemp -d)
    chmod 777 "$dl"
    if (cd "$dl" && $sudo apt-get download -q h2o >/dev/null 2>&1) || {
        $sudo apt-get update -q >/dev/null && (cd "$dl" && $sudo apt-get download -q h2o >/dev/null 2>&1)
    }; then
        $sudo mkdir -p "$h2o_root"
        $sudo dpkg-deb -x "$dl"/h2o_*.deb "$h2o_root"
    else
        echo "install-deps: Debian has no h2o package here; the benchmarks leave h2o out" >&2
    fi
    rm -rf "$dl"
fi
