#!/usr/bin/env bash
# s3-server.sh DIR [BUCKET ...]: a one-node Ceph cluster (one monitor, one OSD that keeps
# its data in memory) with a RADOS Gateway on 127.0.0.1, for the tests of the
# push to a bucket: a real S3 implementation that checks Signature Version 4.
# Each BUCKET is made and opened for anonymous reads (GetObject, and
# ListBucket so that a missing key answers 404 rather than 403), as a bucket
# served to clients is. Everything lives in DIR. When the gateway answers, the script writes
# DIR/ready ("endpoint=URL access=KEY secret=SECRET", one per line) and then
# stays in the foreground until it is killed; the daemons die with it
# (setpriv --pdeathsig), so the cluster never outlives whoever started it.
set -euo pipefail
dir=${1:?usage: s3-server.sh DIR [BUCKET ...]}
shift
mkdir -p "$dir"/{run,log,mon,osd0}
dir=$(cd "$dir" && pwd)

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
mon_port=$(free_port)
rgw_port=$(free_port)
fsid=$(cat /proc/sys/kernel/random/uuid)
conf="$dir/ceph.conf"
# No cephx and plain crc framing: the cluster is reachable only on loopback
# and lives for one test run; S3 requests are still signed and checked.
cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
ms client mode = crc
ms service mode = crc
ms cluster mode = crc
ms mon service mode = crc
ms mon cluster mode = crc
ms bind ipv6 = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
mon allow pool size one = true
mon max pg per osd = 1000
mon data avail warn = 1
mon data avail crit = 0
osd objectstore = memstore
memstore device bytes = 4294967296
run dir = $dir/run
log file = $dir/log/\$name.log
admin socket = $dir/run/\$name.asok
keyring = $dir/keyring
[mon.a]
mon data = $dir/mon
public addr = 127.0.0.1:$mon_port
[osd.0]
osd data = $dir/osd0
[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
CONF

pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 143' TERM INT

daemon() { setpriv --pdeathsig KILL "$@" -f >>"$dir/log/daemons.out" 2>&1 & pids+=($!); }

ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
monmaptool --create --add a "v2:127.0.0.1:$mon_port" --fsid "$fsid" "$dir/monmap" >/dev/null
ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/keyring"
daemon ceph-mon -c "$conf" -i a
ceph -c "$conf" osd create >/dev/null
ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$(cat /proc/sys/kernel/random/uuid)" >/dev/null 2>&1
daemon ceph-osd -c "$conf" -i 0
daemon radosgw -c "$conf" -n client.rgw

access=TESTACCESSKEY$RANDOM
secret=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
for _ in $(seq 1 600); do
  if curl -s -o /dev/null "http://127.0.0.1:$rgw_port/" 2>/dev/null; then break; fi
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || { echo "s3-server: a daemon ended; see $dir/log" >&2; exit 1; }; done
  sleep 0.1
done
radosgw-admin -c "$conf" user create --uid=test --display-name=test \
  --access-key="$access" --secret="$secret" >/dev/null
endpoint="http://127.0.0.1:$rgw_port"
# x-amz-content-sha256 is signed too; curl signs the query as given, so it
# is written in its canonical form ("policy=").
s3() {  # s3 METHOD PATH BODY
  local sum
  sum=$(printf '%s' "$3" | sha256sum | cut -d' ' -f1)
  curl -sS -f -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" -u "$access:$secret" \
    -X "$1" -H "x-amz-content-sha256: $sum" --data-binary "$3" "$endpoint$2"
}
for bucket in "$@"; do
  s3 PUT "/$bucket" ""
  s3 PUT "/$bucket?policy=" '{"Version":"2012-10-17","Statement":[
    {"Effect":"Allow","Principal":"*","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::'"$bucket"'/*"]},
    {"Effect":"Allow","Principal":"*","Action":["s3:ListBucket"],"Resource":["arn:aws:s3:::'"$bucket"'"]}]}'
done
printf 'endpoint=http://127.0.0.1:%s\naccess=%s\nsecret=%s\n' "$rgw_port" "$access" "$secret" >"$dir/ready.tmp"
mv "$dir/ready.tmp" "$dir/ready"
wait
