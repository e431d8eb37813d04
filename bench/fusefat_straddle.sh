#!/usr/bin/env bash
# One folder entry removed on a FAT volume mounted through fusefat, with the
# shell's own tools, one call at a time: does the removal of an entry whose
# slots run across the end of the folder's first cluster leave the file
# stored after that cluster intact?
#
#   bench/fusefat_straddle.sh [rm|mv-away|mv-onto]
#
# The folder holds a file of 8 KiB written right after it on the volume,
# then fillers of long names that take the slots up to the end of its first
# cluster (2 KiB, 64 slots of 32 bytes, as mkfs.vfat makes them on a 64 MiB
# volume), then an empty file whose name takes three slots, two in the first
# cluster and one in the second. That entry is then removed by rm, renamed
# away, or replaced by renaming another file onto it. Prints whether the
# 8 KiB file still holds its bytes, and the entries left besides the
# fillers. Needs root, fusefat and dosfstools.
set -euo pipefail

op=${1:-rm}
case "$op" in rm | mv-away | mv-onto) ;; *) echo "usage: $0 [rm|mv-away|mv-onto]" >&2; exit 2 ;; esac
tmp=$(mktemp -d /tmp/pictitle-straddle.XXXXXX)
mnt=$tmp/volume
daemon=
cleanup() {
  cd /
  if mountpoint -q "$mnt" 2>/dev/null; then
    fusermount -u "$mnt" || fusermount -u -z "$mnt"
  fi
  [ -n "$daemon" ] && wait "$daemon" 2>/dev/null || true
  mountpoint -q "$mnt" 2>/dev/null || rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT
mkdir "$mnt"
truncate -s 64M "$tmp/volume.img"
mkfs.vfat "$tmp/volume.img" >/dev/null
fusefat -f -o rw+ "$tmp/volume.img" "$mnt" >"$tmp/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do grep -q " $mnt fuse" /proc/self/mounts && break; sleep 0.05; done
grep -q " $mnt fuse" /proc/self/mounts || { echo "$0: the volume did not mount" >&2; exit 1; }

echo "fusefat $(dpkg-query -W -f '${Version}' fusefat 2>/dev/null)"
mkdir "$mnt/folder"
cd "$mnt/folder"
# Slots 0-1 are . and ..; each name below needs long-name slots whatever
# the driver: 2 slots for up to 13 characters, 3 for 14 to 26.
head -c 8192 /dev/urandom >"$tmp/data"
cp "$tmp/data" "Data file"                                  # slots 2-3
: >"Small one"; : >"Small two"                              # slots 4-7
for i in $(seq -w 1 18); do : >"Filler name $i"; done       # slots 8-61
: >"Across the end.txt"                                     # slots 62-64
: >"Another name"
case "$op" in
  rm) rm "Across the end.txt" ;;
  mv-away) mv "Across the end.txt" "Moved away" ;;
  mv-onto)
    # Debian 13's fusefat refuses to rename onto an existing entry.
    mv "Another name" "Across the end.txt" 2>/dev/null ||
      echo "$op: the rename onto an existing entry was refused" ;;
esac
cd /
if cmp -s "$mnt/folder/Data file" "$tmp/data"; then
  echo "$op: the file stored after the folder is intact"
else
  echo "$op: the file stored after the folder was overwritten"
fi
echo "entries left: $(ls "$mnt/folder" | grep -v -e '^Filler name' -e '^Small' | tr '\n' ' ')"
