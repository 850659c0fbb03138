#!/usr/bin/env bash
# mount_bench.sh - runs one file-system workload on three encrypted FUSE
# mounts in one go and prints a table that compares them:
#   1. a Quorrel disk    (qdisk create / qdisk mount / qdisk unmount)
#   2. gocryptfs         (Debian package gocryptfs, its default settings)
#   3. securefs          (Debian package securefs, its default format)
#
# Usage (as root, from anywhere):
#   bench/mount_bench.sh
#   QDISK=/path/to/qdisk BENCH_DIR=/var/tmp bench/mount_bench.sh
#
# Environment:
#   QDISK           qdisk binary (default: build/src/cli/qdisk under the repo root).
#                   The Quorrel column is skipped, with a message, when this
#                   binary has no working `mount` and `unmount` subcommand.
#   BENCH_DIR       parent of the scratch folder (default: /tmp). Every
#                   container, mount point and source file lives in one
#                   `mktemp -d` folder there, so all three mounts store their
#                   data on the same file system. The folder is removed on exit.
#   BENCH_REMOUNT=1 also unmount and mount again before every read step, so
#                   data a drive keeps cached in its own process is dropped too
#                   (the kernel caches are dropped either way). Off by default.
#   BENCH_ROUNDS    how often the whole workload runs on each mount (default
#                   3); the table shows the median, a second table every round.
#                   BENCH_ROUNDS=1 for a quick look.
#   BENCH_SEQ_MIB (256), BENCH_RAND_MIB (128), BENCH_FIO_SECONDS (5),
#   BENCH_SMALL_FILES (2000): workload sizes; the defaults are the standard run.
#
# Missing tools are installed with apt-get (gocryptfs, securefs, fio; runs
# `apt-get update` first if the package lists do not know them).
#
# The three containers are created and mounted first (none of that is timed);
# then each round runs the workload below on the Quorrel disk, gocryptfs and
# securefs in turn. A step group that fails on one mount is reported and not
# run again on that mount; the other mounts go on.
#
# Workload per mount and round, in this order:
#   a. sequential write: dd of a pre-generated random file (so neither
#      compression nor zero detection helps), bs=1M, conv=fsync: the time
#      includes the final fsync of the file on the mount.
#   b. sequential read of that file (dd bs=1M) after dropping the caches; the
#      content is then compared with the source (not timed).
#   c. random 4 KiB reads, then random 4 KiB overwrites, in a file of random
#      data (fio, ioengine=psync, direct=0, caches dropped before each). Each
#      run visits every 4 KiB block of the file once in random order (fio's
#      random map, fixed seed), stopping early after BENCH_FIO_SECONDS; as no
#      block is read twice, the page cache cannot serve repeats and the drive
#      itself is measured (kernel readahead still applies, as for any
#      program). The overwrite run ends with an fsync of the file.
#      IOPS = operations that fio reports / wall time of the whole fio run
#      (so the final fsync counts; fio's start-up adds a few ms per run).
#   d. small files: copy a folder of 4 KiB random files into the mount
#      (cp -r + sync), `ls -lR` it, read every file (cat), delete it
#      (rm -r + sync). Caches are dropped before the listing and the read.
#   e. a tarball of the host's /usr/include (made once): extract it
#      (tar -x --no-same-owner + sync), `ls -lR` it (caches dropped first),
#      remove it (rm -r + sync).
# "sync" is the global sync(1): it writes out what each drive has passed down
# to the backing file system. Mounting, creating the container and the key
# derivation are not timed. Timestamps come from bash's $EPOCHREALTIME (us).
#
# Output: machine, versions and settings, then one row per step with the three
# results and the ratio of the Quorrel disk to the faster of the two peers:
# for rates quorrel / max(peers), for times min(peers) / quorrel; a ratio of 1
# or more means the Quorrel disk is as fast or faster. Progress goes to stderr,
# the report to stdout.

set -euo pipefail
shopt -s inherit_errexit
export LC_ALL=C

# ---------------------------------------------------------------- settings --
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd "$SCRIPT_DIR/.." && pwd)
QDISK=${QDISK:-$REPO_ROOT/build/src/cli/qdisk}
BENCH_DIR=${BENCH_DIR:-/tmp}
BENCH_REMOUNT=${BENCH_REMOUNT:-0}
SEQ_MIB=${BENCH_SEQ_MIB:-256}
RAND_MIB=${BENCH_RAND_MIB:-128}
FIO_SECONDS=${BENCH_FIO_SECONDS:-5}
SMALL_FILES=${BENCH_SMALL_FILES:-2000}
ROUNDS=${BENCH_ROUNDS:-3}
SMALL_KIB=4

MOUNTS=(quorrel gocryptfs securefs)
declare -A TITLE=([quorrel]="Quorrel" [gocryptfs]="gocryptfs" [securefs]="securefs")

# step key | kind (rate|time) | label; filled in once the sizes are known.
STEPS=()

T=""            # scratch folder
DROP_OK=0       # 1 when writing /proc/sys/vm/drop_caches works

# ----------------------------------------------------------------- helpers --
log()  { printf '%s\n' "$*" >&2; }
die()  { printf 'mount_bench: error: %s\n' "$*" >&2; exit 1; }
is_uint() { [[ $1 =~ ^[0-9]+$ ]] && (( $1 > 0 )); }

# Seconds between two $EPOCHREALTIME readings.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

# timeit CMD...: runs CMD and leaves its wall time in ELAPSED (seconds).
ELAPSED=0
timeit() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" || { local rc=$?; log "failed (exit status $rc): $*"; return "$rc"; }
  t1=$EPOCHREALTIME
  ELAPSED=$(elapsed "$t0" "$t1")
}

# record MOUNT KEY VALUE: one measured value, kept in the results folder.
record() { printf '%s %s\n' "$2" "$3" >> "$T/results/$1"; }

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.6f", n / s }'; }

mnt_of() { printf '%s' "$T/$1/mnt"; }

require_mounted() {
  mountpoint -q "$(mnt_of "$1")" || { log "[$1] not mounted at $(mnt_of "$1")"; return 1; }
}

# sync, then drop the page, dentry and inode caches (and, with BENCH_REMOUNT=1,
# remount so the drive process starts with empty caches as well).
cold() {
  sync
  if [[ $BENCH_REMOUNT == 1 ]]; then
    unmount_fs "$1"
    mount_fs "$1"
  fi
  if (( DROP_OK )); then echo 3 > /proc/sys/vm/drop_caches; fi
  require_mounted "$1"
}

# Reads a file or folder once so that reading the *source* of a copy costs the
# same (memory speed) for every mount.
warm() { if [[ -d $1 ]]; then cat "$1"/* > /dev/null; else cat "$1" > /dev/null; fi; }

# ------------------------------------------------------------ installation --
ensure_pkg() {  # ensure_pkg COMMAND PACKAGE
  command -v "$1" > /dev/null 2>&1 && return 0
  [[ $EUID -eq 0 ]] || die "'$1' is missing; install the Debian package '$2' (needs root)"
  command -v apt-get > /dev/null || die "'$1' is missing and apt-get is not available to install '$2'"
  local cand
  cand=$(apt-cache policy "$2" 2>/dev/null | awk '/Candidate:/ { print $2 }')
  if [[ -z $cand || $cand == "(none)" ]]; then
    log "apt-get update (package '$2' not in the package lists)"
    apt-get update -qq > "$T/logs/apt-update.log" 2>&1 \
      || { tail -n 20 "$T/logs/apt-update.log" >&2; die "apt-get update failed"; }
  fi
  log "installing $2 ..."
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2" \
      > "$T/logs/apt-$2.log" 2>&1 \
    || { tail -n 20 "$T/logs/apt-$2.log" >&2; die "apt-get install $2 failed"; }
  command -v "$1" > /dev/null 2>&1 || die "package '$2' installed but '$1' is still not found"
}

pkg_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }

# ----------------------------------------------- the three kinds of mounts --
QUORREL_SKIP=""   # reason why the Quorrel column is skipped, empty if it runs

# `qdisk SUB --help` must exit 0 AND show that subcommand's own usage line:
# a binary without the subcommand prints the general help (and also exits 0).
qdisk_has() {
  local out
  out=$("$QDISK" "$1" --help 2>&1) || return 1
  grep -Eq "^Usage:.*[[:space:]]$1([[:space:]]|\$)" <<< "$out"
}

check_quorrel() {
  if [[ ! -x $QDISK ]]; then
    QUORREL_SKIP="qdisk binary not found at $QDISK (build it or set QDISK=...)"
  elif ! qdisk_has mount; then
    QUORREL_SKIP="$QDISK has no 'mount' subcommand yet ('qdisk mount --help' does not show its usage)"
  elif ! qdisk_has unmount; then
    QUORREL_SKIP="$QDISK has no 'unmount' subcommand yet ('qdisk unmount --help' does not show its usage)"
  fi
}

# Unmounts a FUSE mount point by the generic tools (fallback and peers).
fuse_unmount() {
  local m=$1
  fusermount3 -u "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || umount "$m" 2>/dev/null || return 1
}

wait_mounted() {  # wait_mounted NAME: up to 30 s for the mount to appear
  local m i
  m=$(mnt_of "$1")
  for (( i = 0; i < 300; i++ )); do
    mountpoint -q "$m" && return 0
    sleep 0.1
  done
  log "[$1] the drive did not appear at $m within 30 s; its log:"
  tail -n 20 "$T/logs/$1.log" >&2 || true
  return 1
}

wait_unmounted() {
  local m=$1 i
  for (( i = 0; i < 300; i++ )); do
    mountpoint -q "$m" || return 0
    sleep 0.1
  done
  return 1
}

create_fs() {  # create_fs NAME: a new, empty container
  local name=$1 lg="$T/logs/$1.log"
  mkdir -p "$T/$name/mnt"
  case $name in
    quorrel)
      "$QDISK" create "$T/quorrel/bench.dsk" --password-file "$T/pw" --drive-name Bench \
        < /dev/null >> "$lg" 2>&1 ;;
    gocryptfs)
      mkdir -p "$T/gocryptfs/cipher"
      # -init prints the new master key on stdout: it is not kept anywhere.
      gocryptfs -init -q -passfile "$T/pw" "$T/gocryptfs/cipher" < /dev/null > /dev/null 2>> "$lg" ;;
    securefs)
      mkdir -p "$T/securefs/data"
      # The password is read from standard input (entered twice), never argv.
      { cat "$T/pw"; cat "$T/pw"; } | securefs create "$T/securefs/data" >> "$lg" 2>&1 ;;
  esac || { log "[$name] creating the container failed; its log:"; tail -n 20 "$lg" >&2; return 1; }
}

mount_fs() {  # mount_fs NAME
  local name=$1 m lg="$T/logs/$1.log"
  m=$(mnt_of "$name")
  mountpoint -q "$m" && { log "[$name] $m is already a mount point"; return 1; }
  case $name in
    quorrel)
      timeout 120 "$QDISK" mount "$T/quorrel/bench.dsk" "$m" --password-file "$T/pw" \
        < /dev/null >> "$lg" 2>&1 ;;
    gocryptfs)
      timeout 120 gocryptfs -q -passfile "$T/pw" "$T/gocryptfs/cipher" "$m" \
        < /dev/null >> "$lg" 2>&1 ;;
    securefs)
      timeout 120 securefs mount -b "$T/securefs/data" "$m" < "$T/pw" >> "$lg" 2>&1 ;;
  esac || { log "[$name] mount failed; its log:"; tail -n 20 "$lg" >&2; return 1; }
  wait_mounted "$name"
}

unmount_fs() {  # unmount_fs NAME
  local name=$1 m lg="$T/logs/$1.log"
  m=$(mnt_of "$name")
  mountpoint -q "$m" || return 0
  if [[ $name == quorrel ]]; then
    if ! timeout 120 "$QDISK" unmount "$m" < /dev/null >> "$lg" 2>&1; then
      log "[quorrel] 'qdisk unmount' failed; its log:"
      tail -n 20 "$lg" >&2
      return 1
    fi
    # qdisk unmount returns when the drive is gone.
    mountpoint -q "$m" && { log "[quorrel] 'qdisk unmount' returned but $m is still mounted"; return 1; }
    return 0
  fi
  fuse_unmount "$m" || { log "[$name] unmounting $m failed"; return 1; }
  wait_unmounted "$m" || { log "[$name] $m is still mounted 30 s after unmounting"; return 1; }
}

# ------------------------------------------------------------- the steps --
# Each group runs in its own subshell (see run_group): a failing step ends
# only its group, and later groups of the same mount still run.

group_seq() {
  local name=$1 m bytes
  m=$(mnt_of "$name")
  bytes=$(( SEQ_MIB * 1048576 ))
  warm "$T/src/seq.bin"
  log "[$name] sequential write ${SEQ_MIB} MiB"
  timeit dd if="$T/src/seq.bin" of="$m/seq.bin" bs=1M conv=fsync status=none
  record "$name" seq_write "$(rate "$SEQ_MIB" "$ELAPSED")"
  [[ $(stat -c %s "$m/seq.bin") == "$bytes" ]] || { log "[$name] written file has the wrong size"; return 1; }

  cold "$name"
  log "[$name] sequential read ${SEQ_MIB} MiB"
  timeit dd if="$m/seq.bin" of=/dev/null bs=1M status=none
  record "$name" seq_read "$(rate "$SEQ_MIB" "$ELAPSED")"
  cmp -s "$T/src/seq.bin" "$m/seq.bin" || { log "[$name] file read back differs from what was written"; return 1; }
  rm -f "$m/seq.bin"
  sync
}

# run_fio NAME RW: fio on the random-access file; records IOPS.
run_fio() {
  local name=$1 rw=$2 m out ios kib t0 t1 secs err rkib wkib
  local -a extra=() f=()
  m=$(mnt_of "$name")
  [[ $rw == randwrite ]] && extra=(--end_fsync=1)
  t0=$EPOCHREALTIME
  out=$(fio --name=bench --filename="$m/rand.bin" --size="${RAND_MIB}m" --bs=4k \
            --rw="$rw" --ioengine=psync --direct=0 --invalidate=1 --fallocate=none \
            --randrepeat=1 --runtime="$FIO_SECONDS" \
            "${extra[@]}" --output-format=terse --terse-version=3 2> "$T/logs/fio-$name-$rw.err") \
    || { log "[$name] fio $rw failed:"; cat "$T/logs/fio-$name-$rw.err" >&2; return 1; }
  t1=$EPOCHREALTIME
  secs=$(elapsed "$t0" "$t1")
  # Terse v3: field 5 = error, 6 = read KiB, 47 = write KiB.
  IFS=';' read -r -a f <<< "$(tail -n 1 <<< "$out")"
  err=${f[4]:-x}; rkib=${f[5]:-}; wkib=${f[46]:-}
  [[ $err == 0 && $rkib =~ ^[0-9]+$ && $wkib =~ ^[0-9]+$ ]] \
    || { log "[$name] unexpected fio output: $out"; return 1; }
  if [[ $rw == randread ]]; then kib=$rkib; else kib=$wkib; fi
  ios=$(( kib / 4 ))
  (( ios > 0 )) || { log "[$name] fio $rw did no I/O"; return 1; }
  rate "$ios" "$secs"
}

group_rand() {
  local name=$1 m iops
  m=$(mnt_of "$name")
  log "[$name] random 4 KiB I/O in a ${RAND_MIB} MiB file (at most ${FIO_SECONDS} s each)"
  dd if="$T/src/seq.bin" of="$m/rand.bin" bs=1M count="$RAND_MIB" conv=fsync status=none
  cold "$name"
  iops=$(run_fio "$name" randread)
  record "$name" rand_read "$iops"
  cold "$name"
  iops=$(run_fio "$name" randwrite)
  record "$name" rand_write "$iops"
  [[ $(stat -c %s "$m/rand.bin") == $(( RAND_MIB * 1048576 )) ]] \
    || { log "[$name] random-access file changed its size"; return 1; }
  rm -f "$m/rand.bin"
  sync
}

copy_small()   { cp -r "$T/src/small" "$1/small" && sync; }
read_small()   { cat "$1"/small/* > /dev/null; }
remove_tree()  { rm -r "$1" && sync; }
extract_tar()  { tar -C "$1" -xf "$T/src/include.tar" --no-same-owner && sync; }

group_small() {
  local name=$1 m n=$SMALL_FILES
  m=$(mnt_of "$name")
  warm "$T/src/small"
  log "[$name] $n files of ${SMALL_KIB} KiB: create, ls -lR, read, delete"
  timeit copy_small "$m"
  record "$name" small_create "$(rate "$n" "$ELAPSED")"
  cold "$name"
  timeit ls -lR "$m/small" > /dev/null
  record "$name" small_ls "$ELAPSED"
  cold "$name"
  timeit read_small "$m"
  record "$name" small_read "$(rate "$n" "$ELAPSED")"
  diff -rq "$T/src/small" "$m/small" > /dev/null \
    || { log "[$name] the small files read back differ from the originals"; return 1; }
  timeit remove_tree "$m/small"
  record "$name" small_delete "$(rate "$n" "$ELAPSED")"
  [[ ! -e $m/small ]] || { log "[$name] folder still there after rm -r"; return 1; }
}

group_tar() {
  local name=$1 m count
  m=$(mnt_of "$name")
  warm "$T/src/include.tar"
  log "[$name] usr/include tarball: extract, ls -lR, rm -r"
  timeit extract_tar "$m"
  record "$name" tar_extract "$ELAPSED"
  count=$(find "$m/usr/include" | wc -l)
  [[ $count == "$TAR_ENTRIES" ]] \
    || { log "[$name] extracted $count entries, the tarball has $TAR_ENTRIES"; return 1; }
  cold "$name"
  timeit ls -lR "$m/usr" > /dev/null
  record "$name" tar_ls "$ELAPSED"
  timeit remove_tree "$m/usr"
  record "$name" tar_rm "$ELAPSED"
  [[ ! -e $m/usr ]] || { log "[$name] usr still there after rm -r"; return 1; }
}

# run_group NAME FUNC: runs one group with errexit in a subshell. Its messages
# are cut after 30 lines, as a failing tar or cp reports every single file.
run_group() {
  local name=$1 fn=$2 rc
  set +e
  (
    set -eEuo pipefail
    trap '[[ $BASH_COMMAND == return* ]] || log "failed: $BASH_COMMAND"' ERR
    require_mounted "$name"
    "$fn" "$name"
  ) 2>&1 | awk 'NR <= 30 { print; fflush() }
                END { if (NR > 30) print "    ... " NR - 30 " more lines" }' >&2
  rc=${PIPESTATUS[0]}
  set -e
  if (( rc != 0 )); then
    log "[$name] $fn stopped; the rest of this group is skipped, in later rounds too"
    echo "$fn failed" >> "$T/results/$name.failed"
  fi
  return 0
}

group_failed() { [[ -f $T/results/$1.failed ]] && grep -qx "$2 failed" "$T/results/$1.failed"; }

# All containers are created and mounted first; then every round runs the
# whole workload on each mount in turn, so that slow drifts of the machine
# (other load, the backing disk) spread over all three alike.
run_all() {
  local name g round
  local -a active=()
  for name in "${MOUNTS[@]}"; do
    [[ $name == quorrel && -n $QUORREL_SKIP ]] && continue
    : > "$T/results/$name"
    if create_fs "$name" && mount_fs "$name"; then
      active+=("$name")
    else
      echo "could not create or mount the container" >> "$T/results/$name.failed"
    fi
  done
  for (( round = 1; round <= ROUNDS; round++ )); do
    for name in "${active[@]}"; do
      log "== round $round/$ROUNDS: ${TITLE[$name]}"
      for g in group_seq group_rand group_small group_tar; do
        group_failed "$name" "$g" || run_group "$name" "$g"
      done
    done
  done
  for name in "${active[@]}"; do
    unmount_fs "$name" || echo "unmount failed" >> "$T/results/$name.failed"
  done
}

# ------------------------------------------------------------------ report --
values_of() {  # values_of NAME KEY -> the values of all rounds, one a line
  [[ -f $T/results/$1 ]] || return 0
  awk -v k="$2" '$1 == k { print $2 }' "$T/results/$1"
}

value_of() {  # value_of NAME KEY -> median over the rounds, or empty
  values_of "$1" "$2" | sort -g | awk '{ v[NR] = $1 }
    END { if (NR) printf "%.6f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

fmt_value() {  # fmt_value KIND VALUE
  [[ -z $2 ]] && return 0
  case $1 in
    time)  awk -v v="$2" 'BEGIN { printf "%.3f", v }' ;;
    rate)  awk -v v="$2" 'BEGIN { if (v >= 100) printf "%.0f", v; else printf "%.1f", v }' ;;
  esac
}

print_report() {
  local status name
  echo
  echo "== results"
  for name in "${MOUNTS[@]}"; do
    if [[ $name == quorrel && -n $QUORREL_SKIP ]]; then
      status="skipped: $QUORREL_SKIP"
    elif [[ -f $T/results/$name.failed ]]; then
      status="FAILED: $(paste -sd ';' "$T/results/$name.failed" | sed 's/;/; /g') (see messages above)"
    else
      status="ok"
    fi
    printf '%-10s %s\n' "${TITLE[$name]}:" "$status"
  done
  echo "values: median of $ROUNDS round(s); ratio = Quorrel / faster peer (rates: q/max, times: min/q);"
  echo "a ratio >= 1 means the Quorrel disk is as fast or faster"
  echo
  local w=40
  printf "%-${w}s %10s %10s %10s %8s\n" "step" "Quorrel" "gocryptfs" "securefs" "ratio"
  printf '%s\n' "$(printf '%*s' $(( w + 42 )) '' | tr ' ' '-')"
  local row key kind label q g s cells ratio
  for row in "${STEPS[@]}"; do
    IFS='|' read -r key kind label <<< "$row"
    q=$(value_of quorrel "$key"); g=$(value_of gocryptfs "$key"); s=$(value_of securefs "$key")
    ratio=$(awk -v kind="$kind" -v q="$q" -v g="$g" -v s="$s" 'BEGIN {
      if (q == "" || (g == "" && s == "")) { print "-"; exit }
      if (kind == "rate") {
        best = (g == "") ? s : (s == "") ? g : (g + 0 > s + 0 ? g : s)
        printf "%.2f", q / best
      } else {
        best = (g == "") ? s : (s == "") ? g : (g + 0 < s + 0 ? g : s)
        printf "%.2f", best / q
      }
    }')
    cells=()
    for name in quorrel gocryptfs securefs; do
      local v
      v=$(value_of "$name" "$key")
      if [[ -n $v ]]; then cells+=("$(fmt_value "$kind" "$v")")
      elif [[ $name == quorrel && -n $QUORREL_SKIP ]]; then cells+=("skipped")
      else cells+=("FAIL"); fi
    done
    printf "%-${w}s %10s %10s %10s %8s\n" "$label" "${cells[0]}" "${cells[1]}" "${cells[2]}" "$ratio"
  done
  (( ROUNDS > 1 )) || return 0
  echo
  echo "== every round (Quorrel | gocryptfs | securefs)"
  for row in "${STEPS[@]}"; do
    IFS='|' read -r key kind label <<< "$row"
    local line="" list
    for name in quorrel gocryptfs securefs; do
      list=$(values_of "$name" "$key" | while read -r v; do fmt_value "$kind" "$v"; echo; done | paste -sd ' ')
      line+="${line:+ | }${list:--}"
    done
    printf "%-${w}s %s\n" "$label" "$line"
  done
}

# ----------------------------------------------------------------- cleanup --
cleanup() {
  local rc=$? name m busy=0
  trap - EXIT INT TERM
  if [[ -n $T && -d $T ]]; then
    for name in "${MOUNTS[@]}"; do
      m="$T/$name/mnt"
      mountpoint -q "$m" 2>/dev/null || continue
      log "cleanup: unmounting $m"
      unmount_fs "$name" 2>/dev/null || fuse_unmount "$m" || umount -l "$m" 2>/dev/null || true
      wait_unmounted "$m" || { log "cleanup: $m is still mounted"; busy=1; }
    done
    if (( busy )); then
      log "cleanup: left $T in place because a mount under it is still active"
    else
      rm -rf "$T"
    fi
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# -------------------------------------------------------------------- main --
for v in SEQ_MIB RAND_MIB FIO_SECONDS SMALL_FILES ROUNDS; do
  is_uint "${!v}" || die "BENCH_$v must be a positive whole number (is '${!v}')"
done
(( RAND_MIB <= SEQ_MIB )) || die "BENCH_RAND_MIB ($RAND_MIB) may not exceed BENCH_SEQ_MIB ($SEQ_MIB)"
(( SMALL_FILES * SMALL_KIB <= SEQ_MIB * 1024 )) || die "BENCH_SMALL_FILES too large for BENCH_SEQ_MIB"
[[ -d $BENCH_DIR ]] || die "BENCH_DIR '$BENCH_DIR' is not a folder"
# fio reads ':' in a file name as a separator between several files.
[[ $BENCH_DIR != *:* ]] || die "BENCH_DIR may not contain ':' (fio cannot use such paths)"
[[ -e /dev/fuse ]] || die "/dev/fuse is missing: FUSE is not available on this machine"
(( BASH_VERSINFO[0] >= 5 )) || die "bash 5 or newer is needed (for \$EPOCHREALTIME)"

T=$(mktemp -d "$BENCH_DIR/qd-mount-bench.XXXXXX")
mkdir -p "$T/src" "$T/results" "$T/logs"

for tool in mountpoint dd cmp tar awk timeout; do
  command -v "$tool" > /dev/null || die "'$tool' is needed but not installed"
done
ensure_pkg gocryptfs gocryptfs
ensure_pkg securefs securefs
ensure_pkg fio fio
command -v fusermount3 > /dev/null || command -v fusermount > /dev/null \
  || ensure_pkg fusermount3 fuse3

check_quorrel
if [[ -n $QUORREL_SKIP ]]; then
  log "NOTE: Quorrel disk skipped: $QUORREL_SKIP"
fi

if (sync; echo 3 > /proc/sys/vm/drop_caches) 2> /dev/null; then
  DROP_OK=1
else
  log "NOTE: cannot drop caches (writing /proc/sys/vm/drop_caches is not permitted)"
fi

# Password for all three containers: random, only in a mode-600 file.
( umask 077; head -c 32 /dev/urandom | base64 | tr -d '/+=\n' | cut -c1-24 > "$T/pw"; echo >> "$T/pw" )  # 24 characters: every drive takes that

log "preparing source data in $T ..."
head -c $(( SEQ_MIB * 1048576 )) /dev/urandom > "$T/src/seq.bin"
mkdir "$T/src/small"
head -c $(( SMALL_FILES * SMALL_KIB * 1024 )) "$T/src/seq.bin" \
  | split -b $(( SMALL_KIB * 1024 )) -a 6 -d - "$T/src/small/f"
[[ $(find "$T/src/small" -type f | wc -l) == "$SMALL_FILES" ]] || die "could not prepare the small files"
# Symbolic links are left out (a Quorrel drive holds files and folders only),
# and so are names that differ from an earlier one only in letter case (its
# names are case-insensitive). All three drives get the same archive.
(cd / && find usr/include ! -type l | sort | awk '!seen[tolower($0)]++') \
  | tar -C / --no-recursion -T - -cf "$T/src/include.tar" 2> "$T/logs/tar.log" \
  || { rc=$?; (( rc == 1 )) || { cat "$T/logs/tar.log" >&2; die "could not archive /usr/include"; }; }
TAR_ENTRIES=$(tar -tf "$T/src/include.tar" | wc -l)
TAR_FILES=$(tar -tvf "$T/src/include.tar" | grep -c '^-' || true)
TAR_MIB=$(du -m "$T/src/include.tar" | cut -f1)

STEPS=(
  "seq_write|rate|seq write ${SEQ_MIB} MiB + fsync (MiB/s)"
  "seq_read|rate|seq read ${SEQ_MIB} MiB, cold (MiB/s)"
  "rand_read|rate|rand read 4K, ${RAND_MIB} MiB file, cold (IOPS)"
  "rand_write|rate|rand overwrite 4K + fsync (IOPS)"
  "small_create|rate|${SMALL_FILES} x 4K create + sync (files/s)"
  "small_ls|time|${SMALL_FILES} files ls -lR, cold (s)"
  "small_read|rate|${SMALL_FILES} files read all, cold (files/s)"
  "small_delete|rate|${SMALL_FILES} files delete + sync (files/s)"
  "tar_extract|time|usr/include extract + sync (s)"
  "tar_ls|time|usr/include ls -lR, cold (s)"
  "tar_rm|time|usr/include rm -r + sync (s)"
)

# ---- header
echo "== machine"
echo "cpu:      $(nproc) x $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
echo "memory:   $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
echo "kernel:   $(uname -sr)"
echo "storage:  $(df -PT "$T" | awk 'NR == 2 { print $2 " on " $1 " (" $7 ")" }'), scratch folder $T"
echo "== versions"
if [[ -n $QUORREL_SKIP ]]; then
  echo "qdisk:     $QDISK (not used, see the results)"
else
  echo "qdisk:     $QDISK (built $(date -r "$QDISK" '+%F %T'), repo $(git -C "$REPO_ROOT" describe --always --dirty 2>/dev/null || echo '?'))"
fi
echo "gocryptfs: $(gocryptfs -version 2>/dev/null | head -n 1) [deb $(pkg_version gocryptfs)]"
echo "securefs:  deb $(pkg_version securefs) ($(securefs version 2>/dev/null | grep -E '^(Crypto|libfuse)' | paste -sd ',' | sed 's/,/, /g'))"
echo "fio:       $(fio --version)"
echo "fuse:      $( (fusermount3 -V || fusermount -V) 2>/dev/null | head -n 1)"
echo "== settings"
echo "sequential ${SEQ_MIB} MiB random data; random I/O: each block of ${RAND_MIB} MiB once, at most ${FIO_SECONDS} s per run;"
echo "${SMALL_FILES} files of ${SMALL_KIB} KiB in one folder; ${ROUNDS} round(s), the table shows medians"
echo "usr/include tarball: ${TAR_ENTRIES} entries (${TAR_FILES} files), ${TAR_MIB} MiB"
if (( DROP_OK )); then
  echo "cold steps: sync + drop page/dentry/inode caches$([[ $BENCH_REMOUNT == 1 ]] && echo ' + remount')"
else
  echo "cold steps: NOT cold - dropping caches is not permitted here$([[ $BENCH_REMOUNT == 1 ]] && echo ' (remount only)')"
fi

# ---- runs
run_all

if [[ -f $T/securefs/data/.securefs.json ]]; then
  echo "securefs format: $(awk -F': *' '/"version"/ { gsub(/[^0-9]/, "", $2); print $2 }' "$T/securefs/data/.securefs.json") (default), block size $(awk -F': *' '/"block_size"/ { gsub(/[^0-9]/, "", $2); print $2 }' "$T/securefs/data/.securefs.json")"
fi
print_report
