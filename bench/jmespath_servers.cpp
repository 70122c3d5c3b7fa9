#include "jmespath_servers.hpp"

#include <cstdint>
#include <cstdio>

namespace benchdata {

namespace {

using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t s_;
};

std::string hex(Rng& r, int digits) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  while (digits-- > 0) s += kHex[r.below(16)];
  return s;
}

// The generators below draw one number per statement: the order in which the
// operands of + or a call's arguments are evaluated is unspecified.
std::string uuid(Rng& r) {
  std::string s = hex(r, 8);
  for (int digits : {4, 4, 4, 12}) {
    s += '-';
    s += hex(r, digits);
  }
  return s;
}

std::string timestamp(Rng& r) {
  std::size_t f[6];
  const std::size_t range[6] = {3, 12, 28, 24, 60, 60};
  for (int k = 0; k < 6; ++k) f[k] = r.below(range[k]);
  char buf[32];
  std::snprintf(buf, sizeof buf, "202%zu-%02zu-%02zuT%02zu:%02zu:%02zuZ", 2 + f[0], 1 + f[1], 1 + f[2], f[3], f[4],
                f[5]);
  return buf;
}

std::string ipv4(Rng& r, const char* prefix) {
  std::string s = prefix + std::to_string(r.below(256));
  return s + "." + std::to_string(1 + r.below(254));
}

std::string mac(Rng& r) {
  std::string s = "fa:16:3e";
  for (int k = 0; k < 3; ++k) {
    s += ':';
    s += hex(r, 2);
  }
  return s;
}

Value port(Rng& r, const std::string& addr, int version, const char* type) {
  return Object{{"addr", addr},
                {"version", version},
                {"OS-EXT-IPS:type", type},
                {"OS-EXT-IPS-MAC:mac_addr", mac(r)}};
}

Value link(const std::string& href, const char* rel) { return Object{{"href", href}, {"rel", rel}}; }

Value server(Rng& r, std::size_t i) {
  static const char* kStatus[] = {"ACTIVE", "ACTIVE", "ACTIVE", "ACTIVE", "ACTIVE", "ACTIVE", "ACTIVE",
                                  "ACTIVE", "ACTIVE", "ACTIVE", "ACTIVE", "ACTIVE", "ACTIVE", "ACTIVE",
                                  "SHUTOFF", "SHUTOFF", "BUILD", "ERROR", "PAUSED", "SUSPENDED"};
  static const char* kRole[] = {"web", "api", "db", "cache", "worker", "batch", "gateway", "monitor"};
  static const char* kFlavor[] = {"m1.small", "m1.medium", "m1.large", "m1.xlarge", "c1.large", "r1.large"};
  static const char* kEnv[] = {"prod", "staging", "dev"};
  static const char* kZone[] = {"az-1", "az-2", "az-3"};
  static const char* kNet[] = {"private", "backend", "storage"};

  const std::string id = uuid(r);
  const char* status = r.pick(kStatus);
  const char* role = r.pick(kRole);
  char name[64];
  std::snprintf(name, sizeof name, "%s-%05zu", role, (i * 7919) % 100000);

  Object addresses;
  const std::size_t nets = 1 + r.below(2);
  for (std::size_t n = 0; n < nets; ++n) {
    Array ports{port(r, ipv4(r, n == 0 ? "10.0." : "172.16."), 4, "fixed")};
    if (n == 0 && r.below(3) == 0) ports.push_back(port(r, ipv4(r, "203.0."), 4, "floating"));
    addresses.set(kNet[n], std::move(ports));
  }

  Object metadata{{"role", role}, {"env", r.pick(kEnv)}, {"owner", "team-" + std::to_string(r.below(40))}};
  if (r.below(4) == 0) metadata.set("backup", "daily");

  const std::string self = "https://compute.vesk.example/v2.1/servers/" + id;
  const bool active = std::string_view(status) == "ACTIVE";
  return Object{
      {"id", id},
      {"name", name},
      {"status", status},
      {"tenant_id", hex(r, 32)},
      {"user_id", hex(r, 32)},
      {"hostId", hex(r, 56)},
      {"key_name", r.below(5) == 0 ? Value() : Value("deploy-key")},
      {"flavor", Object{{"id", r.pick(kFlavor)}}},
      {"image", Object{{"id", uuid(r)}}},
      {"addresses", std::move(addresses)},
      {"metadata", std::move(metadata)},
      {"created", timestamp(r)},
      {"updated", timestamp(r)},
      {"accessIPv4", ""},
      {"accessIPv6", ""},
      {"progress", active ? 0 : static_cast<int>(r.below(100))},
      {"config_drive", ""},
      {"locked", r.below(20) == 0},
      {"tags", Array{Value(role), Value("fleet-" + std::to_string(r.below(10)))}},
      {"OS-DCF:diskConfig", "MANUAL"},
      {"OS-EXT-AZ:availability_zone", r.pick(kZone)},
      {"OS-EXT-STS:power_state", active ? 1 : 4},
      {"OS-EXT-STS:task_state", Value()},
      {"OS-EXT-STS:vm_state", active ? "active" : "stopped"},
      {"OS-SRV-USG:launched_at", timestamp(r)},
      {"OS-SRV-USG:terminated_at", Value()},
      {"security_groups", Array{Object{{"name", "default"}}, Object{{"name", std::string(role) + "-sg"}}}},
      {"os-extended-volumes:volumes_attached", Array{Object{{"id", uuid(r)}}}},
      {"links", Array{link(self, "self"), link(self, "bookmark")}},
  };
}

}  // namespace

veskjson::Value Servers(std::size_t count) {
  Rng r(20240601);
  Array out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(server(r, i));
  return Value(std::move(out));
}

}  // namespace benchdata
