#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages when it is
# missing; does nothing when all are present.
set -euo pipefail

packages=(cmake ninja-build g++ clang pkg-config libmnl-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev libsodium-dev libcap-ng-dev iproute2 nftables graphviz procps iputils-ping python3
          libclang-rt-14-dev dpkg-dev lintian logrotate bash-completion binutils mininet bridge-utils
          nlohmann-json3-dev babeld strace heaptrack libjemalloc-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
