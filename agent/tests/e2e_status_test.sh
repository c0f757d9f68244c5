#!/usr/bin/env bash
# /status read from a live local network (backend, agent with userspace
# WireGuard and the DNS proxy, a wireguard-go client): the documented key
# order at the top level and in the wireguard and dns_proxy sections, the
# client in the dump, and data-plane counters that move with a ping across
# the tunnel.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR=${1:?usage: e2e_status_test.sh build-dir}
export LOCALNET_PREFIX=est$$ LOCALNET_STATE=$(mktemp -d) LOCALNET_MAX_WAIT_MS=2000
LN="$ROOT/scripts/localnet.sh"
DEV=$LOCALNET_PREFIX-dev CL=$LOCALNET_PREFIX-cl
trap '"$LN" down >/dev/null 2>&1; rm -rf "$LOCALNET_STATE"' EXIT
cd "$ROOT"
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
eventually() { # seconds, command...
  local n=$(( $1 * 5 )); shift
  for _ in $(seq 1 "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
dev() { ip netns exec "$DEV" "$@"; }
cl() { ip netns exec "$CL" "$@"; }
jqok() { jq -e "$@" >/dev/null; }
status() { dev curl -sf --max-time 10 http://127.0.0.1:51822/status; }

# The documented order of each object; a key may be absent (omitted when
# empty or unknown), but those present must come in this order.
TOP='["ok","version","commit","build","device_id","api_url","key_dir","stun_servers","stun_source",
  "started_at","uptime_seconds","time_synced","dns_proxy_enabled","carrier_enabled","masque_reliable_enabled",
  "masque_preferred_protocol","masque_relay_endpoints","masque_flow_buffer_bytes","masque_flow_http_connections",
  "masque_resolve_network","masque_flow_logging","masque_log_targets","masque_connect_ip_packet_egress_enabled",
  "wireguard","dns_proxy","endpoint_report","punch","network_health","masque_session","carrier","relay"]'
WG='["interface","address","listen_port","nat_out_iface","public_key","data_plane","dump"]'
DP='["last_inbound_at","inbound_packets","last_outbound_at","outbound_packets","outbound_bytes",
  "last_send_err_at","send_err_count","last_send_err","last_tun_read_at","tun_read_packets","tun_read_bytes",
  "last_non_ip_at","non_ip_packets","last_tun_write_ok_at","tun_write_ok_packets","last_tun_write_err_at",
  "tun_write_err_count"]'
DNS='["listen_address","ready","queries","responses","rejected","failures","last_success_at","last_failure_at",
  "last_failure","last_upstream","last_probe_success_at","interception_ready","interfaces"]'
# in_order FILE JQ-PATH ORDER REQUIRED: the object's keys follow ORDER and
# include every key of REQUIRED.
in_order() {
  jq -e --argjson order "$3" --argjson req "$4" "$2"' | keys_unsorted as $k
    | ($k | all(. as $x | $order | index($x) != null))
      and ([$order[] | select(. as $o | $k | index($o) != null)] == $k)
      and ($req | all(. as $r | $k | index($r) != null))' "$1" >/dev/null
}

"$LN" up >/dev/null || { echo "local network did not come up"; exit 1; }
client_pub=$(cat "$LOCALNET_STATE/client.pub")
device_has_client() { dev wg show tovek0 peers | grep -qx "$client_pub"; }
check "device applies the client peer" eventually 10 device_has_client
check "client pings the device's tunnel address" eventually 10 cl ping -c 1 -W 1 10.180.0.1

S=$LOCALNET_STATE
check "status answers JSON" bash -c "ip netns exec $DEV curl -sf -D $S/h1 -o $S/s1 http://127.0.0.1:51822/status"
check "content type is application/json" grep -qi '^content-type: application/json' "$S/h1"
check "one document and a line feed" test "$(tail -c 1 "$S/s1" | od -An -c | tr -d ' ')" = '\n'
check "top-level keys in order" in_order "$S/s1" . "$TOP" \
  '["ok","version","commit","build","device_id","api_url","key_dir","started_at","uptime_seconds",
    "dns_proxy_enabled","carrier_enabled","masque_reliable_enabled","wireguard","dns_proxy","endpoint_report","punch"]'
check "wireguard keys in order" in_order "$S/s1" .wireguard "$WG" "$WG"
check "data_plane keys in order" in_order "$S/s1" .wireguard.data_plane "$DP" \
  '["inbound_packets","outbound_packets","outbound_bytes","send_err_count","tun_read_packets","tun_read_bytes",
    "non_ip_packets","tun_write_ok_packets","tun_write_err_count"]'
check "dns_proxy keys in order" in_order "$S/s1" .dns_proxy "$DNS" \
  '["listen_address","ready","queries","responses","rejected","failures","interception_ready"]'
check "dump interface keys" jqok '.wireguard.dump.interface | keys_unsorted ==
  ["name","private_key_set","public_key","listen_port","fwmark"]' "$S/s1"
check "values from the configuration" jqok '.ok == true and .device_id == "dev-local" and
  .wireguard.interface == "tovek0" and .wireguard.address == "10.180.0.1/24" and .wireguard.listen_port == 51820
  and .wireguard.nat_out_iface == "dv-up" and .dns_proxy.listen_address == "10.180.0.1:53"
  and .dns_proxy_enabled == true and (.started_at | endswith("Z"))' "$S/s1"
check "the client is in the dump" jqok --arg k "$client_pub" \
  '[.wireguard.dump.peers[] | select(.public_key == $k and .allowed_ips == ["10.180.0.2/32"])] | length == 1' "$S/s1"
check "the handshake brought traffic" jqok '.wireguard.data_plane | .inbound_packets > 0 and
  .tun_write_ok_packets > 0 and .outbound_packets > 0 and (.last_inbound_at | type) == "string"' "$S/s1"

cl ping -c 5 -i 0.2 -W 2 10.180.0.1 >/dev/null
# The reverse direction reads from the TUN device: the device pings the client.
dev ping -c 3 -i 0.2 -W 2 10.180.0.2 >/dev/null
status >"$S/s2"
grew() { jq -e --slurpfile a "$S/s1" --arg f "$1" --argjson n "$2" \
  '.wireguard.data_plane[$f] - $a[0].wireguard.data_plane[$f] >= $n' "$S/s2" >/dev/null; }
check "inbound packets grew by the pings" grew inbound_packets 8
check "TUN writes grew by the pings" grew tun_write_ok_packets 8
check "outbound packets grew by the replies" grew outbound_packets 8
check "outbound bytes grew" grew outbound_bytes 500
check "TUN reads grew" grew tun_read_packets 8
check "no send or TUN write errors" jqok '.wireguard.data_plane | .send_err_count == 0 and .tun_write_err_count == 0' "$S/s2"
check "uptime moves" eventually 3 bash -c "ip netns exec $DEV curl -sf http://127.0.0.1:51822/status | jq -e '.uptime_seconds >= 1'"
# The client's DNS query through the proxy shows in its counters.
cl dig +short +time=2 +tries=1 @10.180.0.1 probe.tovek.test >/dev/null
status >"$S/s3"
check "dns proxy counts the query" jqok --slurpfile a "$S/s2" '.dns_proxy.queries > $a[0].dns_proxy.queries' "$S/s3"
check "the status is reachable from the LAN too" bash -c "ip netns exec $CL curl -sf http://10.97.0.1:51822/status | jq -e .ok >/dev/null"

if [ "$fails" -ne 0 ]; then
  echo "--- first status"; cat "$S/s1" 2>/dev/null
  echo "--- agent log (tail)"; tail -n 40 "$LOCALNET_STATE/agent.log"
  echo "$fails check(s) failed"; exit 1
fi
echo "all checks passed"
