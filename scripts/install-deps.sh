#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: prints nothing and touches nothing when everything is present.
set -eu

packages="cmake ninja-build g++ make pkg-config
libpcre2-dev libssl-dev libexpat1-dev libcrypt-dev
libgdbm-dev libgdbm-compat-dev libdb5.3-dev
libgtest-dev libgmock-dev libbenchmark-dev
python3 python3-pytest python3-gdbm curl openssl util-linux procps
python3-prometheus-client chromium chromium-driver
groff-base man-db systemd
nginx-light wrk"

case "${1:-}" in
    --bench) ;;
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

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
else
    echo "install-deps: missing packages:$missing (run as root or install sudo)" >&2
    exit 1
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing >/dev/null
