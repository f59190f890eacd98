# shellcheck shell=bash
# shellcheck disable=SC2154  # LAB_KEY_*, LAB_PORT_* and LAB_PID_* are set by mesh_lab.sh with eval
# The internet exit's lab, on top of mesh_lab.sh (source that first): side a uses side b
# as its internet exit, and a third namespace ${LAB_PREFIX}i stands for the internet
# behind b, on a veth of its own with test addresses of the documentation ranges.
#
#   a (consumer) 10.<octet>.0.1 --veth-- 10.<octet>.0.2 b (exit) 198.51.100.1 --veth--
#       198.51.100.2 i (internet: a web server on port 80, dnsmasq on port 53)
#
# a's default route points at b, whose forwarding is off (a fresh namespace's default),
# so a reaches the internet only through b's NAT once VPN use is on.

EXIT_INET4=198.51.100.2
EXIT_INET6=2001:db8:100::2
EXIT_B_INET4=198.51.100.1
EXIT_B_INET6=2001:db8:100::1

exit_ns() { echo "${LAB_PREFIX}i"; }
exit_in() { ip netns exec "$(exit_ns)" "$@"; }

exit_lab_up() {  # second octet of the a-b subnet
  lab_up "$1" && exit_inet_up
}

# The internet namespace behind b and a's default route via b, on a lab that is up
# already (lab_up or lab_up_hub).
exit_inet_up() {
  local i b
  i=$(exit_ns)
  b=$(lab_ns b)
  lab_netns_add "$i" || return 1
  ip link add "${LAB_PREFIX}bi" netns "$b" type veth peer name "${LAB_PREFIX}ib" netns "$i" ||
    return 1
  ip -n "$b" addr add "$EXIT_B_INET4/24" dev "${LAB_PREFIX}bi"
  ip -n "$b" addr add "$EXIT_B_INET6/64" dev "${LAB_PREFIX}bi" nodad
  ip -n "$b" link set "${LAB_PREFIX}bi" up
  ip -n "$i" addr add "$EXIT_INET4/24" dev "${LAB_PREFIX}ib"
  ip -n "$i" addr add "$EXIT_INET6/64" dev "${LAB_PREFIX}ib" nodad
  ip -n "$i" link set "${LAB_PREFIX}ib" up
  ip -n "$b" route add default via "$EXIT_INET4"
  ip -n "$b" -6 route add default via "$EXIT_INET6"
  ip -n "$(lab_ns a)" route add default via "$LAB_ADDR_B"
}

# The internet's web server: GET serves the files of $LAB_TMP/web, PUT and POST answer
# the sha256 of the body.
EXIT_WEB_PY='
import hashlib,http.server,os,socket,sys
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self,*a): pass
    def do_PUT(self):
        n=int(self.headers.get("Content-Length","0")); h=hashlib.sha256()
        while n>0:
            b=self.rfile.read(min(n,1<<20))
            if not b: break
            h.update(b); n-=len(b)
        body=(h.hexdigest()+"\n").encode()
        self.send_response(200); self.send_header("Content-Length",str(len(body)))
        self.end_headers(); self.wfile.write(body)
    do_POST=do_PUT
class S(http.server.ThreadingHTTPServer):
    address_family=socket.AF_INET6
    request_queue_size=4096
    daemon_threads=True
os.chdir(sys.argv[1])
S(("::",80),H).serve_forever()
'
exit_web_start() {
  mkdir -p "$LAB_TMP/web"
  lab_spawn_in "$(exit_ns)" "$LAB_TMP/web.log" python3 -c "$EXIT_WEB_PY" "$LAB_TMP/web"
  lab_wait 10 exit_in sh -c "ss -Htln | grep -q ':80 '"
}

# dnsmasq on the internet side, answering example.com itself (no upstream).
exit_dns_start() {
  lab_spawn_in "$(exit_ns)" "$LAB_TMP/dnsmasq.log" dnsmasq --keep-in-foreground \
    --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$EXIT_INET4" --port=53 --address=/example.com/"$EXIT_INET4" \
    --pid-file="$LAB_TMP/dnsmasq.pid" --user=root
  lab_wait 10 exit_in sh -c "ss -Hlun | grep -q '$EXIT_INET4:53 '"
}

# Both daemons with tunnels and each other as peers; a's exit probe asks the internet's
# dnsmasq and its DNS settings go to a resolv.conf of the lab's own.
exit_lab_daemons() {  # vid a, vid b
  printf 'nameserver 192.0.2.53\n# lab resolver of a\n' >"$LAB_TMP/resolv.conf"
  cp "$LAB_TMP/resolv.conf" "$LAB_TMP/resolv.conf.orig"
  lab_daemon_start a CORVANE_EXIT_PROBE_TARGET="$EXIT_INET4" \
    CORVANE_RESOLV_CONF="$LAB_TMP/resolv.conf" || return 1
  lab_daemon_start b || return 1
  lab_start_tunnel a "$1" && lab_start_tunnel b "$2" || return 1
  lab_set_peers a "$(lab_peer "$2" "$LAB_KEY_b" "$LAB_ADDR_B:$LAB_PORT_b")" &&
    lab_set_peers b "$(lab_peer "$1" "$LAB_KEY_a" "$LAB_ADDR_A:$LAB_PORT_a")" &&
    lab_ping_new a "$(ov4 "$2")"
}

exit_gateway() {  # true|false on b
  lab_ctl b "{\"cmd\":\"set_exit_gateway\",\"enabled\":$1}"
}
vpn_consume() {  # vid or null, on a
  lab_ctl a "{\"cmd\":\"set_vpn_consume\",\"exit_virtual_id\":$1}"
}
# The name of b's NAT namespace (its daemon's pid).
exit_nat_ns() { echo "vqnat-$LAB_PID_b"; }
# Removes that namespace, which a daemon that was stopped or killed leaves behind.
exit_nat_ns_del() {
  [ -n "${LAB_PID_b:-}" ] && ip netns del "$(exit_nat_ns)" 2>/dev/null
  return 0
}
# Whether that namespace is there. The daemon binds it in its own mount namespace (that of
# "ip netns exec"), so it is looked for there.
exit_nat_ns_up() { nsenter -t "$LAB_PID_b" -m -- ip netns exec "$(exit_nat_ns)" true 2>/dev/null; }
