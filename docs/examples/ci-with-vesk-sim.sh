#!/bin/sh
# A CI job testing a script that drives vesk, against vesk-sim: start the simulator
# seeded with the resources the script expects, point vesk at it, run the script,
# inject a fault, assert from the request log what the script sent, stop the
# simulator by its PID.
#
# Needs vesk and vesk-sim on PATH (or VESK_SIM naming vesk-sim) and curl.
# Usage: ci-with-vesk-sim.sh  (exit 0: every check passed)
set -eu

sim=${VESK_SIM:-vesk-sim}
work=$(mktemp -d)
pid=
cleanup() {
  # Only the simulator this job started, by its PID.
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. The world the script under test expects: a zone with a record, a network.
cat >"$work/seed.json" <<'JSON'
{
  "format": 1,
  "collections": {
    "zones": [
      {"body": {"id": "0b7a2c6e-0000-4000-8000-000000000001", "name": "shop.example.", "email": "ops@shop.example",
                "ttl": 3600, "serial": 1, "status": "ACTIVE", "action": "NONE", "type": "PRIMARY"}}
    ],
    "networks": [
      {"body": {"id": "0b7a2c6e-0000-4000-8000-000000000002", "name": "app", "status": "ACTIVE",
                "admin_state_up": true, "subnets": []}}
    ]
  }
}
JSON

# 2. Start it in the background; the ready file appears once it listens. The world
#    lives in memory only (--ephemeral): each job starts from the seed.
HOME=$work "$sim" --ephemeral --state-dir "$work/sim" --seed "$work/seed.json" --settle-ms 0 \
  --ready-file "$work/ready.json" >"$work/sim.log" 2>&1 &
pid=$!
i=0
while [ ! -s "$work/ready.json" ]; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/sim.log" >&2; fail "vesk-sim did not start"; }
  i=$((i + 1)); [ "$i" -lt 500 ] || fail "vesk-sim not ready after 5 s"
  sleep 0.01
done
port=$(sed -n 's/^ *"port": \([0-9]*\),*$/\1/p' "$work/ready.json")
ca="$work/sim/ca.pem"
control="https://127.0.0.1:$port/_sim"

# 3. Point vesk at it: a context named "sim" in this job's own home.
export HOME="$work"
eval "$("$sim" --print-env --port "$port" --state-dir "$work/sim")"

# 4. The script under test (here inline): add a record to the zone it finds by name.
zone=$(vesk dns zone list -o json --query "[?name=='shop.example.'].id | [0]" | tr -d '"')
[ "$zone" = "0b7a2c6e-0000-4000-8000-000000000001" ] || fail "seeded zone not found: $zone"
vesk dns record create --zone "$zone" --name www --type A --value 203.0.113.10 -o json >/dev/null ||
  fail "record create failed"

# 5. Assert what it sent, from the request log.
log=$(curl -sS --cacert "$ca" "$control/requests?method=POST&path=*/recordsets")
case "$log" in *'"name":"www'*) ;; *) fail "no record create for www in the log: $log" ;; esac

# 6. Inject a fault: the next zone list answers 503; the script must report it and fail.
curl -sS --cacert "$ca" -X POST "$control/faults" \
  -d '{"method": "GET", "path": "*/zones", "times": 1, "status": 503, "json": {"message": "maintenance"}}' >/dev/null
if vesk dns zone list -o json >/dev/null 2>"$work/err"; then fail "a 503 was not reported"; fi
grep -q 503 "$work/err" || fail "the error does not name the 503: $(cat "$work/err")"

# 7. Save the world the job built, for the next job to seed from.
curl -sS --cacert "$ca" "$control/state" >"$work/built.json"
grep -q '"www' "$work/built.json" || fail "the exported world lacks the record"

echo "ok: seeded, ran, asserted, faulted, exported"
