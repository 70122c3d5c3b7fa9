#!/usr/bin/env bash
# Builds vesk and vesk-sim, starts the simulator on loopback, points a context at
# it, logs in with a seeded API key and shows what vesk does. Stops the simulator
# at the end. Nothing outside a temporary directory is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build vesk vesk-sim >/dev/null

root=$(pwd)
vesk_bin=$root/build/cli/vesk
sim_bin=$root/build/sim/vesk-sim
work=$(mktemp -d)
export HOME=$work/home
mkdir -p "$HOME"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$sim_bin" --state-dir "$work/sim" --settle-ms 500 --ready-file "$work/ready.json" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/ready.json" ] && break; sleep 0.1; done
[ -s "$work/ready.json" ] || { cat "$work/sim.log"; echo "vesk-sim did not start" >&2; exit 1; }
ready() { jp -u -f "$work/ready.json" "$1"; }

bold=""; plain=""
[ -t 1 ] && bold=$'\033[1m' && plain=$'\033[0m'
step() { printf '\n%s$ vesk %s%s\n' "$bold" "$*" "$plain"; "$vesk_bin" "$@"; }
try() { printf '\n%s$ vesk %s%s\n' "$bold" "$*" "$plain"; "$vesk_bin" "$@" && return 0; echo "(exit $?)"; }

step version
step config set-context sim --api "$(ready api_url)" --issuer "$(ready issuer_url)" \
  --factory "$(ready factory_url)" --billing "$(ready billing_url)" --cacert-file "$(ready ca_file)" -o table
step login --api-key "$(ready 'keys[2].api_key')"
step whoami -o table
step whoami -o json --query "{user: user_id, tier: tier}"
step image list -o table --max-items 5
step flavor list -o table --query "[?starts_with(name, 'm1')]"
step compute keypair create --name tour-key --query name
step compute instance create --name web-1 --flavor m1.small --image Ubuntu-24.04 --key-name tour-key --dry-run
web=$("$vesk_bin" compute instance create --name web-1 --flavor m1.small --image Ubuntu-24.04 --key-name tour-key --wait --query id -o yaml)
printf '\n(created instance %s and waited until it was ACTIVE)\n' "$web"
step compute instance list -o table
step compute instance console-log "$web" --lines 5
data=$("$vesk_bin" volume create --name data --size-gb 20 --wait --query id -o yaml)
printf '\n(created volume %s and waited until it was available)\n' "$data"
step volume snapshot create --volume "$data" --name empty --query "{id: id, status: status}"
step volume attach "$data" --server "$web" -o yaml
step volume list -o table
step compute instance delete "$web" --yes --wait -o json
try compute instance get does-not-exist -o json
try compute instance delete does-not-exist </dev/null
# Edge: a public hostname for an address the project owns, and a custom domain on it.
tour_net=$("$vesk_bin" network vpc create --name tour-net --cidr 10.30.0.0/24 --query network.id -o yaml)
shop_ip=$("$vesk_bin" compute instance create --name shop-1 --network "$tour_net" --query 'values(addresses)[0][0].addr' -o yaml)
exp=$("$vesk_bin" edge expose shop --target-ip "$shop_ip" --target-port 8443 --query id -o yaml 2>/dev/null)
step edge domain claim "$exp" shop.example.com -o yaml --query "domain_records"
step edge list -o table
step edge delete "$exp" --yes -o yaml
# Managed databases: one PostgreSQL instance, grown, its password rotated and read again.
step database create orders --engine postgres --size-gb 20 --backup -o yaml --query "{name: name, status: status}"
sleep 0.6
step database list -o table
step database rotate-credentials orders --yes -o table
step database credentials postgres/orders -o json --query "{host: host, port: port, database: database}"
try database resize postgres/orders --size-gb 10 -o json
step database resize postgres/orders --size-gb 40 -o table
# Networking: two networks with subnets routed to each other, a group that admits HTTPS
# (and the question before SSH is opened to everyone), a floating IP on an instance, NAT.
app_subnet=$("$vesk_bin" network vpc create --name app --cidr 10.10.0.0/24 --query subnet.id -o yaml)
db_subnet=$("$vesk_bin" network vpc create --name db --cidr 10.20.0.0/24 --query subnet.id -o yaml)
step network vpc list -o table
sg=$("$vesk_bin" network sg create --name web --description "HTTPS from anywhere" --query id -o yaml)
step network sg rule add "$sg" --protocol tcp --port-min 443 --port-max 443 --remote-cidr 0.0.0.0/0 -o yaml --query "{id: id, ports: [port_range_min, port_range_max]}"
try network sg rule add "$sg" --protocol tcp --remote-cidr 0.0.0.0/0 -o json </dev/null
step network sg rule list "$sg" -o table
rtr=$("$vesk_bin" router create --name app-rtr --query id -o yaml)
step router attach "$rtr" --subnet "$app_subnet" -o yaml --query "{router: id, subnet: subnet_id}"
step router attach "$rtr" --subnet "$db_subnet" -o yaml --query "{router: id, subnet: subnet_id}"
step router list -o table
try router delete "$rtr" --yes -o json
app_net=$("$vesk_bin" network vpc list --query "[?name=='app'].id | [0]" -o yaml)
api=$("$vesk_bin" compute instance create --name api-1 --flavor m1.small --image Ubuntu-24.04 --network "$app_net" --wait --query id -o yaml)
printf '\n(created instance %s on network app and waited until it was ACTIVE)\n' "$api"
fip=$("$vesk_bin" network fip allocate --query id -o yaml)
step network fip associate "$fip" --server "$api" -o table --query "{floating_ip: floating_ip_address, fixed_ip: fixed_ip_address}"
step network fip list -o table
step network fip release "$fip" --yes -o json
step nat create -o table
step nat show -o table
# Load balancers: the whole graph in one command, published on the edge, then unwound.
step network lb create --name shop --subnet "$app_subnet" --port 443 --member-port 8443 --member 10.10.0.21 \
  --internet-facing --dry-run
lb=$("$vesk_bin" network lb create --name shop --subnet "$app_subnet" --port 443 --member-port 8443 \
  --member 10.10.0.21 --internet-facing --query loadbalancer.id -o yaml)
step network lb list -o table
step network lb delete "$lb" --yes -o yaml
# Teardown: a network still in use is refused in the networking service's own words; once
# freed it goes with its subnets.
try network vpc delete "$app_net" --yes -o json
step compute instance delete "$api" --yes --wait -o json
step router detach "$rtr" --subnet "$app_subnet" -o yaml --query "{router: id, subnet: subnet_id}"
step network vpc get "$app_net" -o yaml --query "{name: name, subnets: subnets}"
step network vpc delete "$app_net" --yes -o json
# DNS: a zone, one record by hand, the rest from a zone file (preview, then commit), and where it points.
zone=$("$vesk_bin" dns zone create example.com --query id -o yaml)
step dns record create --zone "$zone" --name www --value 192.0.2.10 -o yaml --query "{name: name, records: records}"
printf '$ORIGIN example.com.\n$TTL 1h\n@ MX 10 mail\nmail A 192.0.2.20\ntxt TXT "v=spf1 -all"\nwww A 192.0.2.11\nbad A 999.1.1.1\n' >"$work/example.zone"
step dns zone import "$zone" --file "$work/example.zone" -o yaml --query "{summary: summary, errors: errors}"
sed -i '/^bad /d' "$work/example.zone"
step dns zone import "$zone" --file "$work/example.zone" --commit --yes -o yaml --query summary
step dns record list --zone "$zone" -o table
step dns zone delegation "$zone" -o yaml --query "{status: status, detail: detail}"
# Object storage: a bucket, versioning on, one page of keys and a short-lived download link.
step bucket create tour-backups -o yaml
step bucket versioning set tour-backups enabled -o yaml
curl -sf --cacert "$(ready ca_file)" "$(ready control_url)/buckets/tour-backups/objects" \
  -d '{"count": 3, "prefix": "2026/"}' >/dev/null
printf '\n(the simulator put three objects into tour-backups)\n'
step bucket list -o table
step bucket objects tour-backups --prefix 2026/ --limit 2 -o json
step bucket presign tour-backups 2026/00001 --expires-in 60 -o yaml --query "{expires_in: expires_in, expires_at: expires_at}"
try bucket delete tour-backups --yes -o json
# Account: projects, quota, spend and the write trail.
step projects list -o table
step quota show -o yaml --query "domains.compute"
step tier list -o table --query "[].{name: name, compute: compute, projects: quota.projects}"
step budget create --amount-eur 250 -o yaml --query "{id: budget_id, cents: amount_cents}"
step usage -o table --query "lines[?amount_eur > \`0\`]"
step audit list -o table --limit 5
# Kubernetes: a cluster from the factory, handed to the autoscaler, and its admin kubeconfig.
step cluster create demo --workers 2 -o table
step wait cluster demo --for ready -o yaml --query "{name: name, phase: phase, endpoint: endpoint}"
step cluster autoscaling demo --min 1 --max 4 -o yaml --query autoscaling
try cluster scale demo --workers 3 -o json
step cluster get demo -o table
(umask 077; "$vesk_bin" cluster kubeconfig demo >"$work/demo.kubeconfig")
printf '\n(the admin kubeconfig went to a 0600 file: %s lines)\n' "$(wc -l <"$work/demo.kubeconfig")"
# Credentials: a read-only key minted (its secret shown once), used, and refused once revoked.
minted=$("$vesk_bin" credential create --label tour-agent --tier 0 -o json 2>/dev/null)
cred_id=$(printf '%s' "$minted" | jp -u id)
tour_key=$(printf '%s' "$minted" | jp -u "join(':', [client_id, client_secret])")
printf '\n(minted credential %s)\n' "$cred_id"
step credential list -o table
VESK_API_KEY=$tour_key step whoami -o table
step credential revoke "$cred_id" --yes -o yaml
VESK_API_KEY=$tour_key try whoami -o json
# Organisation: an OU, a deny-only policy on it, and what the guardrails do here.
step org ou create prod --name Production -o yaml
step org policy create --target prod --name no-deletes --deny-method DELETE -o yaml --query "{id: id, target: target}"
step org effective -o table
# Tenant administration, as the platform's administrator.
VESK_API_KEY=$(ready 'platform_key.api_key') step tenant list -o table
step irsa create demo -o table
step irsa show -o table
# Autoscaling groups: a fleet kept between min and max, moved by hand, drained on delete.
step asg create web --flavor m1.small --image Ubuntu-24.04 --min 1 --max 5 --desired 2 \
  --health-check tcp --health-check-port 80 -o yaml --query "{name: name, status: status, desired: desired}"
sleep 0.6
step asg update web --desired 3 -o yaml --query "{desired: desired, cooldown_until: cooldown_until}"
try asg update web --min 4 -o json
step asg list -o table
step asg delete web --yes -o yaml --query "{status: status, members: members[].drain}"
# Secrets: a payload piped in, metadata by default, the payload only on --reveal.
sid=$(printf 'tour-password' | "$vesk_bin" secret create --name db-password --query id -o yaml)
printf '\n(stored secret %s from standard input)\n' "$sid"
step secret list -o table
step secret get "$sid" -o yaml --query "{name: name, status: status, type: secret_type}"
step secret get "$sid" --reveal
step secret delete "$sid" --yes -o json
# Webhooks: the signing secret once (kept out of the tour's output), a test delivery and its log.
hook=$("$vesk_bin" webhook create --url https://hooks.example.com/vesk --topic billing.budget.breached \
  --query id -o yaml 2>/dev/null)
printf '\n(created webhook %s; its signing secret was printed once, on standard output)\n' "$hook"
try webhook create --url https://10.0.0.5/hook --topic billing.budget.breached -o json
step webhook list -o table
step webhook test "$hook" -o yaml
step webhook deliveries "$hook" -o table
step webhook delete "$hook" --yes -o json
# Agent integration: the credential for other clients, the MCP client configuration and
# the agent documents in a project (kept, unless --force, on a second run).
step env --shell
step env --file "$work/vesk.env"
printf '(%s is mode %s)\n' "$work/vesk.env" "$(stat -c %a "$work/vesk.env")"
step mcp config -o json --query vesk.token_endpoint
step agent init --dir "$work/project" -o yaml
try agent init --dir "$work/project" -o json
echo
echo "Tour done. To keep a simulator running and use vesk by hand:"
echo "  build/sim/vesk-sim --state-dir ~/.vesk-sim        # prints the URLs, the CA and seeded API keys"
echo "  eval \"\$(build/sim/vesk-sim --port PORT --print-env)\"   # in another shell: point vesk at it"
