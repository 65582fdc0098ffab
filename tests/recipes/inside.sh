#!/usr/bin/env bash
# Runs one recipe in a fresh root, as pid 1 of the namespaces that run_recipes.py makes with
# `unshare --mount --pid --net --fork`: mounts /proc and a small /dev inside the root (in this
# mount namespace only), brings the loopback up, then runs each block file in the root with
# bash -e -o pipefail, from root's home folder and with a root login's environment. Prints
# "recipe done" after the last block and then waits until its standard input ends, while the
# checks run through the servers; when it ends, every process of the namespace ends with it.
#
# Usage: inside.sh ROOT BLOCK-FILE...
set -euo pipefail
root=$1
shift

mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755,size=1m dev "$root/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$node"
  mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
for fd in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${fd%%:*}" "$root/dev/${fd#*:}"; done
ip link set lo up
# run_recipes.py says "go" once slirp4netns has given the namespace its way out.
read -r _

number=0
for block; do
  number=$((number + 1))
  echo "== block $number"
  if ! chroot "$root" /usr/bin/env -i -C /root HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
    /bin/bash -e -o pipefail -c "$(cat "$block")" </dev/null; then
    echo "recipe failed in block $number"
    exit 1
  fi
done
echo "recipe done"
cat >/dev/null
