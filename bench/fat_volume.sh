#!/usr/bin/env bash
# The parallel recipe of "Naming a folder" on FAT and exFAT volumes mounted
# through FUSE, with real photos, and the kill experiment on FAT.
#
#   bench/fat_volume.sh recipe fat|exfat [PICTITLE]
#       ROUNDS (5) rounds of IMAGES (40) photos made by ImageMagick, each
#       round in a fresh folder of the volume, named by the README's command
#       with xargs -P8; a stand-in model server gives every photo the same
#       name. Per round and in total: photos renamed, photos lost (no file
#       holds their bytes), empty files, photos left under their old name,
#       other entries. LOG_OUTSIDE=1 writes the log off the volume;
#       PARALLEL (8) runs at a time; SHUFFLE=1 hands the photos over in a
#       shuffled order rather than in the order find lists them.
#   bench/fat_volume.sh kill [PICTITLE]
#       Batches of IMAGES (16) photos named with xargs -P8 on fusefat, each
#       batch stopped by one SIGTERM or SIGKILL sent to a random running
#       pictitle at a random moment within the first KILL_WINDOW_MS (100)
#       milliseconds (xargs then starts no further run), until each signal
#       has stopped KILLS (100) runs. Counts the empty files left after each
#       batch and the photos lost, per signal. DELAY_MS (100) is the longest
#       the stand-in server waits before it answers; 0 puts most of a run's
#       time into its file system calls.
#
# PICTITLE defaults to build/pictitle. Needs root (FUSE mounts, a loop
# device for exFAT), fusefat or exfat-fuse, dosfstools or exfatprogs,
# ImageMagick's convert and python3. Everything is made in a temporary
# directory and removed at the end, the volume unmounted first.
set -euo pipefail

mode=${1:-}
case "$mode" in
  recipe) fs=${2:-}; bin=${3:-build/pictitle} ;;
  kill) fs=fat; bin=${2:-build/pictitle} ;;
  *) echo "usage: $0 recipe fat|exfat [PICTITLE] | kill [PICTITLE]" >&2; exit 2 ;;
esac
case "$fs" in fat | exfat) ;; *) echo "$0: fat or exfat" >&2; exit 2 ;; esac
bin=$(realpath "$bin")
[ -x "$bin" ] || { echo "$0: no pictitle at $bin" >&2; exit 1; }
convert=/usr/bin/convert
[ -x "$convert" ] || convert=$(command -v convert)

tmp=$(mktemp -d /tmp/pictitle-fat.XXXXXX)
mnt=$tmp/volume
server=
daemon=
loop=

unmount() {
  if mountpoint -q "$mnt" 2>/dev/null; then
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      fusermount -u "$mnt" 2>/dev/null && break
      sleep 0.2
    done
    mountpoint -q "$mnt" && fusermount -u -z "$mnt"
  fi
  if [ -n "$daemon" ]; then
    wait "$daemon" 2>/dev/null || true
    daemon=
  fi
  if [ -n "$loop" ]; then
    losetup --detach "$loop"
    loop=
  fi
}

cleanup() {
  unmount
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  mountpoint -q "$mnt" 2>/dev/null || rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A fresh volume of 64 MiB on $mnt.
mount_volume() {
  unmount
  mkdir -p "$mnt"
  rm -f "$tmp/volume.img"
  truncate -s 64M "$tmp/volume.img"
  if [ "$fs" = fat ]; then
    mkfs.vfat ${MKFS_OPTS:-} "$tmp/volume.img" >"$tmp/mkfs.log"
    fusefat -f ${FUSEFAT_OPTS:-} -o rw+ "$tmp/volume.img" "$mnt" >"$tmp/daemon.log" 2>&1 &
  else
    mkfs.exfat "$tmp/volume.img" >"$tmp/mkfs.log"
    loop=$(losetup --find --show "$tmp/volume.img")
    mount.exfat-fuse -d "$loop" "$mnt" >"$tmp/daemon.log" 2>&1 &
  fi
  daemon=$!
  for _ in $(seq 100); do
    grep -q " $mnt fuse" /proc/self/mounts && return 0
    sleep 0.05
  done
  echo "$0: the volume did not mount: $(tail -5 "$tmp/daemon.log")" >&2
  exit 1
}

# The stand-in model server: every image gets the same name, after a
# random wait of up to DELAY_MS milliseconds.
cat >"$tmp/server.py" <<'EOF'
import http.server, json, os, random, sys, time

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        time.sleep(random.uniform(0, float(os.environ.get("DELAY_MS", "100")) / 1000))
        body = json.dumps({"choices": [{"message": {"role": "assistant",
                           "content": "Same Name"}}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
EOF
python3 "$tmp/server.py" "$tmp/port" >"$tmp/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
[ -s "$tmp/port" ] || { echo "$0: the stand-in server did not start" >&2; exit 1; }

export HOME=$tmp/home
mkdir -p "$HOME/.config" "$tmp/bin"
printf 'apikey: ""\nmodel: stand-in\nendpoint: http://127.0.0.1:%s/v1/chat/completions\n' \
  "$(cat "$tmp/port")" >"$HOME/.config/pictitle.yaml"
ln -s "$bin" "$tmp/bin/pictitle"
export PATH=$tmp/bin:$PATH

# IMAGES distinct photos, as a camera names them, and their checksums.
images=${IMAGES:-$([ "$mode" = recipe ] && echo 40 || echo 16)}
mkdir -p "$tmp/photos"
for i in $(seq -w 1 "$images"); do
  "$convert" -size 320x240 -seed "$((10#$i))" plasma:fractal -quality 85 "$tmp/photos/IMG_00$i.JPG"
done
(cd "$tmp/photos" && sha256sum -- * | cut -d' ' -f1 | sort) >"$tmp/photos.sums"
[ "$(sort -u "$tmp/photos.sums" | wc -l)" -eq "$images" ] || { echo "$0: photos not distinct" >&2; exit 1; }

# What a folder holds after a batch: "lost empty old other", and the count of
# photos no file holds.
inspect() {
  local dir=$1
  (cd "$dir" && find . -maxdepth 1 -type f ! -name renames.log -exec sha256sum -- {} + |
    cut -d' ' -f1 | sort) >"$tmp/after.sums"
  lost=$(comm -23 "$tmp/photos.sums" "$tmp/after.sums" | wc -l)
  empty=$(find "$dir" -maxdepth 1 -type f -size 0 | wc -l)
  old=$(find "$dir" -maxdepth 1 -type f -name 'IMG_00*.JPG' | wc -l)
  other=$(find "$dir" -mindepth 1 -maxdepth 1 ! -name renames.log ! -name '*.JPG' | wc -l)
}

echo "pictitle: $bin ($("$bin" --version | tail -1)); $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "$mode on $fs: $(dpkg-query -W -f '${Package} ${Version}' "$([ "$fs" = fat ] && echo fusefat || echo exfat-fuse)" 2>/dev/null)"

if [ "$mode" = recipe ]; then
  rounds=${ROUNDS:-5}
  mount_volume
  total_renamed=0 total_lost=0 total_empty=0 total_old=0 total_other=0
  for round in $(seq 1 "$rounds"); do
    dir=$mnt/round$round
    mkdir "$dir"
    cp "$tmp/photos"/* "$dir/"
    # The README's command, eight at a time; LOG_OUTSIDE=1 keeps the log
    # off the volume.
    log=$dir/renames.log
    [ -n "${LOG_OUTSIDE:-}" ] && log=$tmp/renames$round.log
    (
      cd "$dir"
      find "$PWD" -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' -o -iname '*.gif' \) \
        -print0 | if [ -n "${SHUFFLE:-}" ]; then shuf -z; else cat; fi |
        xargs -0 -r -n1 -P"${PARALLEL:-8}" pictitle | tee -a "$log" >"$tmp/round.out"
    ) 2>"$tmp/round.err" || true
    renamed=$(grep -c '^Successfully renamed' "$log" || true)
    inspect "$dir"
    echo "round $round: renamed $renamed of $images, lost $lost, empty $empty, left under the old name $old, other entries $other"
    # A few lines of what went wrong, if anything did.
    { sed 's/^/  stderr: /' "$tmp/round.err" | head -3; } || true
    { grep -v '^Successfully renamed' "$log" | sed 's/^/  /' | head -3; } || true
    total_renamed=$((total_renamed + renamed)) total_lost=$((total_lost + lost))
    total_empty=$((total_empty + empty)) total_old=$((total_old + old)) total_other=$((total_other + other))
  done
  echo "total: renamed $total_renamed of $((rounds * images)), lost $total_lost, empty $total_empty, left $total_old, other $total_other"
  exit 0
fi

# The kill experiment.
kills=${KILLS:-100}
declare -A stopped=([TERM]=0 [KILL]=0) empties=([TERM]=0 [KILL]=0) lost_by=([TERM]=0 [KILL]=0)
declare -A batches=([TERM]=0 [KILL]=0)
batch=0
while [ "${stopped[TERM]}" -lt "$kills" ] || [ "${stopped[KILL]}" -lt "$kills" ]; do
  if [ $((batch % 20)) -eq 0 ]; then mount_volume; fi
  batch=$((batch + 1))
  if [ "${stopped[TERM]}" -ge "$kills" ]; then sig=KILL
  elif [ "${stopped[KILL]}" -ge "$kills" ]; then sig=TERM
  else sig=$([ $((batch % 2)) -eq 0 ] && echo TERM || echo KILL); fi
  dir=$mnt/batch$batch
  mkdir "$dir"
  cp "$tmp/photos"/* "$dir/"
  (cd "$dir" && find "$PWD" -maxdepth 1 -type f -iname '*.jpg' -print0 >"$tmp/list")
  (cd "$dir" && exec xargs -0 -r -n1 -P8 pictitle <"$tmp/list" >"$tmp/batch.out" 2>"$tmp/batch.err") &
  xargs_pid=$!
  # One signal to one running pictitle, at a random moment of the batch.
  wait_ms=$((RANDOM % ${KILL_WINDOW_MS:-100}))
  sleep "$((wait_ms / 1000)).$(printf '%03d' $((wait_ms % 1000)))"
  mapfile -t runs < <(pgrep -P "$xargs_pid" || true)
  if [ "${#runs[@]}" -gt 0 ]; then
    kill -s "$sig" "${runs[RANDOM % ${#runs[@]}]}" 2>/dev/null || true
  fi
  wait "$xargs_pid" || true
  # xargs ends at once when a run is stopped by a signal; the runs still
  # going on in the folder are waited for before it is looked at.
  while :; do
    busy=0
    for proc in /proc/[0-9]*; do
      [ "$(readlink "$proc/cwd" 2>/dev/null)" = "$dir" ] && { busy=1; break; }
    done
    [ $busy -eq 0 ] && break
    sleep 0.02
  done
  # xargs names each run a signal ended.
  n=$(grep -c "terminated by signal" "$tmp/batch.err" || true)
  inspect "$dir"
  if [ "$n" -gt 0 ]; then
    stopped[$sig]=$((stopped[$sig] + n))
    empties[$sig]=$((empties[$sig] + empty))
    batches[$sig]=$((batches[$sig] + 1))
  fi
  lost_by[$sig]=$((lost_by[$sig] + lost))
  [ "$empty" -gt 0 ] && echo "batch $batch: SIG$sig stopped $n, left $empty empty: $(find "$dir" -maxdepth 1 -type f -size 0 -printf '%f ')"
done
for sig in TERM KILL; do
  echo "SIG$sig: $((stopped[$sig])) runs stopped in ${batches[$sig]} batches, ${empties[$sig]} empty files left ($(awk "BEGIN { printf \"%.2f\", ${empties[$sig]} / ${stopped[$sig]} }") per stopped run), ${lost_by[$sig]} photos lost"
done
