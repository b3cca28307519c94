#!/bin/bash
# What the idle desktop application costs: `corvane` with both real companions, signed in, with
# nothing happening (the frontmost application never changes and the web service cannot be
# reached), is left alone for a while; its CPU time (utime + stime of /proc/<pid>/stat) and its
# wakeups (voluntary and involuntary context switches, summed over /proc/<pid>/task/*/status)
# are read before and after. Goals: under 2 s of CPU an hour and at most 2 wakeups a second.
#
# Usage: bench/idle_cost.sh [BIN_DIR] [SECONDS]
#   BIN_DIR  where corvane, corvane-monitor and corvane-sync are (default build/release/bin)
#   SECONDS  how long to measure after a 15 s settling time (default 60)
# Exit status: 0 when both goals hold, 1 when one does not, 2 on a set-up failure.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${1:-$here/build/release/bin}
seconds=${2:-60}
settle=15

for program in corvane corvane-monitor corvane-sync; do
  [ -x "$bin_dir/$program" ] || { echo "no $bin_dir/$program (build the release preset)" >&2; exit 2; }
done

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    sleep 1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.corvane" "$work/run" "$work/ui" "$work/app" "$work/tools"
chmod 700 "$work/run" "$work/home/.corvane"
# Copies side by side: the application finds its companions beside its own file.
cp "$bin_dir/corvane" "$bin_dir/corvane-monitor" "$bin_dir/corvane-sync" "$work/app/"
cat > "$work/tools/osascript" <<'EOF'
#!/bin/sh
case "$2" in
  *'-- corvane:frontmost'*) printf 'com.example.editor|Editor\n' ;;
esac
EOF
cat > "$work/tools/ioreg" <<'EOF'
#!/bin/sh
printf '    | |   "HIDIdleTime" = 500000000\n'
EOF
printf '#!/bin/sh\nexit 0\n' > "$work/tools/xdg-open"
chmod 755 "$work/tools/"*
# Port 9 on loopback: nobody answers, so the sync companion only backs off.
printf '{"server_url": "http://127.0.0.1:9", "api_key": "idle-key", "device_id": "idle-device", "user_id": "idle-user"}' \
  > "$work/home/.corvane/config.json"

env -i HOME="$work/home" PATH="$work/tools:/usr/bin:/bin" XDG_RUNTIME_DIR="$work/run" \
  CORVANE_UI_DIR="$work/ui" CORVANE_LOG=info "$work/app/corvane" 2> "$work/corvane.log" &
pid=$!

# Ticks of CPU (utime + stime) of the whole process; the fields after the command name, which
# may hold spaces, are counted from its closing parenthesis.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$pid/stat") || return 1
  set -- ${stat##*) }
  echo $(( ${12} + ${13} ))
}
# Nanoseconds on the CPU of every live thread (schedstat's first field): finer than ticks.
cpu_ns() {
  local total=0 task run
  for task in /proc/"$pid"/task/*; do
    read -r run _ < "$task/schedstat" 2>/dev/null || continue
    total=$(( total + run ))
  done
  echo "$total"
}
# Context switches of every live thread, and one line per thread for the breakdown.
switches() {
  local total=0 task v n
  : > "$work/threads.$1"
  for task in /proc/"$pid"/task/*; do
    v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
    n=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
    [ -n "$v" ] && [ -n "$n" ] || continue
    total=$(( total + v + n ))
    echo "${task##*/} $(( v + n )) $(cat "$task/comm" 2>/dev/null)" >> "$work/threads.$1"
  done
  echo "$total"
}

sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "corvane ended early:" >&2; cat "$work/corvane.log" >&2; exit 2; }
grep -q "Monitor started" "$work/corvane.log" && grep -q "Sync manager started" "$work/corvane.log" \
  || { echo "the companions did not start:" >&2; cat "$work/corvane.log" >&2; exit 2; }

hz=$(getconf CLK_TCK)
tray0=$(grep -c '"event":"tray"' "$work/ui/events.jsonl")
cpu0=$(cpu_ticks); ns0=$(cpu_ns); sw0=$(switches before); t0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(cpu_ticks); ns1=$(cpu_ns); sw1=$(switches after); t1=$(date +%s.%N)
tray1=$(grep -c '"event":"tray"' "$work/ui/events.jsonl")
kill -0 "$pid" 2>/dev/null || { echo "corvane ended during the measurement" >&2; exit 2; }

report=$(awk -v c0="$cpu0" -v c1="$cpu1" -v s0="$sw0" -v s1="$sw1" -v t0="$t0" -v t1="$t1" \
             -v hz="$hz" -v n0="$ns0" -v n1="$ns1" 'BEGIN {
  span = t1 - t0; ticks = (c1 - c0) / hz; fine = (n1 - n0) / 1e9;
  cpu = ticks > fine ? ticks : fine; per_hour = cpu * 3600 / span; wake = (s1 - s0) / span;
  printf "measured %.1f s of idle corvane, with both companions running\n", span;
  printf "cpu: %.2f s by utime+stime, %.4f s by schedstat; %.3f s an hour (goal < 2)\n",
         ticks, fine, per_hour;
  printf "wakeups: %d, %.2f a second (goal <= 2)\n", s1 - s0, wake;
  exit !(per_hour < 2 && wake <= 2) }')
status=$?
echo "$report"
echo "wakeups by thread over the measurement (tid count name):"
awk 'NR == FNR { before[$1] = $2; next } { $2 = $2 - before[$1]; if ($2 > 0) print "  " $0 }' \
  "$work/threads.before" "$work/threads.after"
echo "status item calls journalled during the measurement: $(( tray1 - tray0 ))"
[ "$status" -eq 0 ] && echo "goals met" || echo "goals NOT met"
exit "$status"
