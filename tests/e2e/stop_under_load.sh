#!/usr/bin/env bash
# Stopping a tunnel under load: two daemons in their own namespaces, an iperf3 TCP stream
# from A to B through the tunnel. Each round, while the stream runs: stop_tunnel on A
# answers, no data-plane thread of A is left by then and A's thread count is back to its
# idle value; start_tunnel on the same port succeeds at once (no wait for the port); the
# peers are set again. Every round has a stream of its own (the one cut by the stop is
# let go). Over all rounds A's threads and open files do not grow. Rounds:
# VQ_STOP_ROUNDS, default 5 (100 with VQ_LONG_TESTS=1).
set -uo pipefail

E2E_NAME=stop_under_load
LAB_PREFIX=vql$(( $$ % 100000 ))
. "$(dirname "$0")/lib/common.sh"
ROUNDS=${VQ_STOP_ROUNDS:-$([ "${VQ_LONG_TESTS:-0}" = 1 ] && echo 100 || echo 5)}
e2e_on_failure() { dump_log a 30; tail -5 "$LAB_TMP/iperf-client.log" 2>/dev/null; }

need_tools iperf3 python3 turnserver
need_daemon

VA=21; VB=22
threads_of() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
fds_of() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# Names of A's data-plane threads ("wg-...", "burst-...", "punch-...").
data_plane_threads() {
  cat "/proc/$LAB_PID_a"/task/*/comm 2>/dev/null | grep -E '^(wg-|burst-|punch-)' || true
}
# Bytes B's adapter has taken in (what came through the tunnel), without the cost of a
# command and a JSON parser while the stream loads the machine. printf, not print: awk
# writes sums past 2^31 in exponent form, which shell arithmetic cannot read.
# shellcheck disable=SC2016  # awk's own fields
rx_bytes_b() { lab_in b awk '/utun/ { sub(/.*:/, ""); n += $1 } END { printf "%.0f\n", n }' /proc/net/dev; }
flowing() {
  local before
  before=$(rx_bytes_b)
  sleep 0.2
  [ "$(rx_bytes_b)" -gt $((before + 100000)) ]
}
listening() { lab_in b sh -c "ss -Htln | grep -q ':$1 '"; }
# iperf3 answers TERM by reporting to its peer, over a stream the stop has cut.
kill_now() { lab_forget_pid "$1"; kill -9 "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

check "namespaces and veth" lab_up 97 || finish
# A STUN server that answers, so each start's query of the public address is quick.
lab_spawn b /dev/null turnserver -n --stun-only --no-cli --no-tls --no-dtls --no-rfc5780 \
  --listening-ip "$LAB_ADDR_B" -p 3478 --log-file "$LAB_TMP/turn.log" --simple-log \
  --pidfile "$LAB_TMP/turn.pid"
LAB_STUN_SERVERS="$LAB_ADDR_B:3478,$LAB_ADDR_B:3478"
check "STUN server listens" wait_for 10 lab_in b sh -c "ss -Hlun | grep -q ':3478 '"
check "daemon A starts" lab_daemon_start a
check "daemon B starts" lab_daemon_start b
[ "$FAIL" -eq 0 ] || finish
# Idle: the daemon before any tunnel (main thread, log writer; a connection thread ends
# right after its answer).
wait_for 10 test "$(threads_of "$LAB_PID_a")" -le 2
IDLE_THREADS=$(threads_of "$LAB_PID_a")
echo "# idle threads of A: $IDLE_THREADS"

check "tunnel A starts" lab_start_tunnel a $VA
check "tunnel B starts" lab_start_tunnel b $VB
PEER_A=$(lab_peer $VA "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")
PEER_B=$(lab_peer $VB "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")
check "set_peers on A" lab_set_peers a "$PEER_B"
check "set_peers on B" lab_set_peers b "$PEER_A"
check "A reaches B" lab_ping_new a "$(ov4 $VB)"
[ "$FAIL" -eq 0 ] || finish

first_threads="" first_fds=""
stopped_clean=0 idle_after=0 started_at_once=0 flowed=0
for round in $(seq "$ROUNDS"); do
  port=$((5300 + round))
  lab_spawn b "$LAB_TMP/iperf-server.log" iperf3 -s -1 -p "$port" -B "$(ov4 $VB)"
  server=$LAB_LAST_PID
  wait_for 5 listening "$port"
  lab_spawn a "$LAB_TMP/iperf-client.log" iperf3 -c "$(ov4 $VB)" -p "$port" -t 60 -i 0
  client=$LAB_LAST_PID
  if ! wait_for 30 flowing; then
    notok "round $round: traffic flows before the stop"
    break
  fi
  flowed=$((flowed + 1))
  # Measured at the same point of every round: tunnel up, stream running.
  threads=$(threads_of "$LAB_PID_a"); fds=$(fds_of "$LAB_PID_a")
  [ -n "$first_threads" ] || { first_threads=$threads; first_fds=$fds; }
  last_threads=$threads; last_fds=$fds

  out=$(lab_ctl a '{"cmd":"stop_tunnel"}')
  left=$(data_plane_threads)
  if grep -q '"ok":true' <<<"$out" && [ -z "$left" ]; then
    stopped_clean=$((stopped_clean + 1))
  else
    echo "# round $round: stop answered $out; threads left: $(echo "$left" | tr '\n' ' ')"
  fi
  if wait_for 5 test "$(threads_of "$LAB_PID_a")" -le "$IDLE_THREADS"; then
    idle_after=$((idle_after + 1))
  else
    echo "# round $round: $(threads_of "$LAB_PID_a") threads after stop, idle is $IDLE_THREADS"
  fi

  recovered=$(grep -c "UDP port recovered" "$(lab_log a)")
  if lab_start_tunnel a $VA && [ "$(grep -c "UDP port recovered" "$(lab_log a)")" = "$recovered" ]; then
    started_at_once=$((started_at_once + 1))
  else
    echo "# round $round: start_tunnel did not succeed at once"
  fi
  lab_set_peers a "$PEER_B" || echo "# round $round: set_peers failed"
  kill_now "$client"
  kill_now "$server"
done

check "traffic flowed before each of $ROUNDS stops" test "$flowed" = "$ROUNDS"
check "each stop answered with every data-plane thread ended" test "$stopped_clean" = "$ROUNDS"
check "each stop brought the thread count back to idle ($IDLE_THREADS)" \
  test "$idle_after" = "$ROUNDS"
check "each start on the same port succeeded at once" test "$started_at_once" = "$ROUNDS"
echo "# threads under load: first round $first_threads, last round $last_threads"
echo "# open files under load: first round $first_fds, last round $last_fds"
check "threads do not grow over $ROUNDS rounds" test "${last_threads:-x}" = "${first_threads:-y}"
check "open files do not grow over $ROUNDS rounds" test "${last_fds:-x}" = "${first_fds:-y}"
check "no thread failed to end" test -z "$(grep "did not end" "$(lab_log a)")"
finish
