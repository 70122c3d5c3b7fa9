// Compute: servers under the OpenStack proxy. They build, then move between their
// states through the server actions on the settle timer; the compute API's own
// error bodies answer an action the server's state does not allow.
#include <cmath>
#include <map>
#include <set>

#include "sim/network_kit.hpp"

namespace vesksim {

namespace {

// Registers HTTP handlers that act on server records held in the simulated world. Create checks
// the whole request first, resolves the networks to subnets, then stores the servers one at a time
// and lets each settle. An action passes through a table of permitted starting states, then sets
// some members at once and queues others for later. Resize also keeps a side record under the
// server's id, written by the resize action and used up by confirm or revert. A handler that meets
// bad input sends the fault and returns at once, so validation comes before the first change to a
// record.
const std::string kPath = "compute/v2.1/servers";
// More servers than this in one create is refused as over quota.
constexpr int kMaxPerRequest = 100;

// Sends the answer but cannot stop its caller, so handlers write it as a return statement.
void invalidField(Call& c, const std::string& field, const std::string& why) {
  ComputeFault(c, 400, "Invalid input for field/attribute " + field + ". " + why);
}

// A seeded server's stand-in address per network, stable for its sequence number: a seed
// is made without a request's view of the networks, so its body gives real ones.
Object addressesFor(const Value* networks, std::size_t seq) {
  Object out;
  if (!networks || !networks->isArray()) return out;
  // Counts only the entries that have a uuid, so a skipped entry leaves no gap in the second
  // octet.
  int n = 0;
  for (const Value& net : networks->asArray()) {
    const std::string uuid = net.getString("uuid");
    if (uuid.empty()) continue;
    const std::string addr = "10." + std::to_string(n++) + "." + std::to_string(seq / 250 % 250) + "." +
                             std::to_string(seq % 250 + 4);
    out.set(uuid, Array{Object{{"addr", addr}, {"version", 4}, {"OS-EXT-IPS:type", "fixed"}}});
  }
  return out;
}

// A null call means a seeded server: its addresses are worked out here and its user is "seed".
// With a call, the addresses stay empty for createServers to fill in. The body carries no id
// member, because the id is used here only for the self link; createServers adds it.
Object makeServer(const Call* c, const std::string& id, const Object& req, std::size_t seq, Wall at) {
  const std::string now = RFC3339(at);
  // Metadata that is not an object becomes an empty one, and a key_name that is not a string
  // becomes null, instead of failing the request.
  Value metadata = req.find("metadata") && req.find("metadata")->isObject() ? *req.find("metadata") : Value(Object{});
  Value key = req.find("key_name") && req.find("key_name")->isString() ? *req.find("key_name") : Value();
  return Object{
      {"name", TextOr(req, "name", Numbered("sim-server-", seq))},
      {"flavor", Object{{"id", TextOr(req, "flavorRef", "m1.small")}}},
      {"image", Object{{"id", TextOr(req, "imageRef", "")}}},
      {"addresses", c ? Object{} : addressesFor(req.find("networks"), seq)},
      {"metadata", std::move(metadata)},
      {"key_name", std::move(key)},
      {"user_id", c ? Value(c->caller.userID) : Value("seed")},
      {"OS-EXT-STS:task_state", Value()},
      {"created", now},
      {"updated", now},
      {"links", Array{Object{{"rel", "self"}, {"href", "/v1/openstack/compute/v2.1/servers/" + id}}}},
  };
}

// ---- create ----

// Whether the text reads as a uuid, with or without its dashes, as the compute API
// accepts network ids.
bool uuidLike(const std::string& s) {
  std::string hex;
  for (char ch : s) {
    if (ch != '-') hex += ch;
  }
  // With 32 digits left after the dashes are dropped, a 36-character text has exactly four dashes,
  // so testing the four positions also rules out a dash anywhere else. A text with only some of
  // its dashes, 34 characters for example, fails both lengths.
  return hex.size() == 32 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
         (s.size() == 32 || (s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-'));
}

// The IPv4 subnet each requested network gives its addresses from, in the request's
// order; otherwise answers 400 as the compute API does and gives nullopt.
std::optional<std::vector<const Resource*>> requestedSubnets(Call& c, const Object& req) {
  std::vector<const Resource*> out;
  const Value* networks = req.find("networks");
  // An absent or non-array member gives an empty list, not nullopt. The caller reads nullopt as
  // "already answered", while an empty list leads to a server without addresses.
  if (!networks || !networks->isArray()) return out;
  for (const Value& net : networks->asArray()) {
    const Value* uuid = net.isObject() ? net.get("uuid") : nullptr;
    // An entry without a uuid is passed over, so the result can be shorter than the request's
    // list.
    if (!uuid) continue;
    // A uuid that is not a string is formatted only so that the refusal below can quote it.
    const std::string id = uuid->isString() ? uuid->asString() : veskjson::FormatDefault(*uuid);
    if (!uuid->isString() || !uuidLike(id)) {
      ComputeFault(c, 400, "Bad networks format: network uuid is not in proper format (" + id + ")");
      return std::nullopt;
    }
    const Resource* network = FindInScope(c, coll::kNetworks, id, true);
    if (!network) {
      ComputeFault(c, 400, "Network " + id + " could not be found.");
      return std::nullopt;
    }
    const Resource* subnet = FirstSubnet(c, *network);
    if (!subnet) {
      ComputeFault(c, 400, "Network " + id + " requires a subnet in order to boot instances on.");
      return std::nullopt;
    }
    out.push_back(subnet);
  }
  return out;
}

// The server's addresses, one per requested network from its subnet's range; nullopt
// when a subnet has none left.
std::optional<Object> allocateAddresses(Call& c, const std::vector<const Resource*>& subnets) {
  Object out;
  std::vector<std::string> given;  // a network named twice gets two addresses
  for (const Resource* subnet : subnets) {
    const std::string network = TextOr(subnet->body, "network_id", "");
    // The addresses picked so far are not in any stored server yet, so they are passed along to
    // keep this call from handing one out twice. If a later subnet is full, the whole result is
    // dropped, including what earlier subnets gave.
    auto free = FreeAddress(c, *subnet, given);
    if (!free) return std::nullopt;
    given.push_back(*free);
    // Addresses are grouped by network: a request for A, B, A ends with two entries under A and
    // one under B. The second find is needed to get at the array held inside the object, so that
    // the push lands there.
    Value* list = out.find(network);
    if (!list) {
      out.set(network, Array{});
      list = out.find(network);
    }
    list->asArray().push_back(Object{{"addr", *free}, {"version", 4}, {"OS-EXT-IPS:type", "fixed"}});
  }
  return out;
}

void createServers(Call& c) {
  const ResourceKind& k = *c.router.kind(coll::kServers);
  auto body = c.bodyObject();
  if (!body) return;
  const Value* inner = body->find("server");
  // From here to the subnet lookup nothing is stored, so a request refused with 400 or 403 leaves
  // no servers behind, even when it asked for several.
  if (!inner || !inner->isObject()) return invalidField(c, "server", "'server' is a required property");
  const Object& req = inner->asObject();
  const Value* name = req.find("name");
  if (!name) return invalidField(c, "name", "Value: None. 'name' is a required property");
  if (!name->isString() || name->asString().empty() || name->asString().size() > 255) {
    return invalidField(c, "name", "Value: " + veskjson::FormatDefault(*name) + ". Invalid input: 1 to 255 characters");
  }
  // The user data is only tested for being decodable; makeServer does not copy it into the record.
  if (const Value* ud = req.find("user_data")) {
    if (!ud->isString() || !Base64Decode(ud->asString())) return ComputeFault(c, 400, "User data needs to be valid base 64.");
  }
  std::size_t count = 1;
  if (const Value* mc = req.find("min_count")) {
    // The comparison with the floor rejects fractions: 2.5 has floor 2 and is answered 400. The
    // upper limit is tested before the cast to an integer, so the cast sees only whole numbers
    // from 1 to 100; 101 is answered 403.
    if (!mc->isNumber() || mc->asNumber() < 1 || mc->asNumber() != std::floor(mc->asNumber())) {
      return invalidField(c, "min_count", "Value: " + veskjson::FormatDefault(*mc) + ". 'min_count' must be an integer of at least 1");
    }
    if (mc->asNumber() > kMaxPerRequest) {
      return ComputeFault(c, 403, "Quota exceeded for instances: Requested " + veskjson::FormatDefault(*mc) +
                                      ", but the limit is " + std::to_string(kMaxPerRequest));
    }
    count = static_cast<std::size_t>(mc->asNumber());
  }
  // Resolved once for the whole request, so an unknown network refuses all the servers together
  // instead of failing partway through the loop.
  const auto subnets = requestedSubnets(c, req);
  if (!subnets) return;
  Collection& col = c.world.collection(k.collection);
  Value first;
  for (std::size_t i = 1; i <= count; ++i) {
    // Each round works on its own copy, so the suffix goes on the original name each time: a count
    // of 3 with "web" gives web-1, web-2 and web-3.
    Object one = req;
    // Several servers from one request are told apart by a counter after the name.
    if (count > 1) one.set("name", name->asString() + "-" + std::to_string(i));
    const std::string id = NewUUID();
    Object made = makeServer(&c, id, one, col.size() + 1, c.wall);
    made.set("id", id);
    // This belongs inside the loop: the previous server, with its addresses, has been stored
    // before the next one asks for its own. They are set before CreateSettling, which takes the
    // body over.
    const auto addresses = allocateAddresses(c, *subnets);
    if (addresses) made.set("addresses", *addresses);
    Resource& res = CreateSettling(c.world, k, c.caller.projectID, std::move(made));
    // A full subnet does not refuse the request. The server is stored without addresses and the
    // answer is still 202; the client sees the failure when it polls the server later.
    if (!addresses) {
      // The compute service learns that a subnet is full only while it builds the server.
      res.pending.clear();
      // What was pending has been dropped first, so ERROR with its fault is the one outcome left
      // to settle. The empty first set of members leaves the current body as it is until then.
      SettleLater(c.world, res, {},
                  Object{{"status", "ERROR"},
                         {"fault", Object{{"code", 500},
                                          {"message", "Build of instance " + id +
                                                          " aborted: Failed to allocate the network(s), not "
                                                          "rescheduling."}}}});
    }
    // Only the first server is returned, whatever the count, and its body is copied before the
    // next round adds to the collection.
    if (i == 1) first = res.body;
  }
  c.json(202, Object{{"server", std::move(first)}});
}

// ---- actions ----

struct Step {
  Object now;    // members set when the action is accepted
  Object later;  // members set once the settle time has passed
};

void apply(Call& c, Resource& r, Step step) {
  // The time stamp goes with the immediate members, so "updated" shows when the action was
  // accepted and does not move again when the later members arrive.
  step.now.set("updated", c.stamp());
  SettleLater(c.world, r, step.now, std::move(step.later));
}

// The settled states an action may start from.
const std::map<std::string, std::set<std::string>, std::less<>> kAllowedFrom = {
    {"os-start", {"SHUTOFF"}},
    {"os-stop", {"ACTIVE", "ERROR"}},
    {"reboot", {"ACTIVE", "SHUTOFF", "ERROR"}},  // soft ones only from ACTIVE, checked below
    {"resize", {"ACTIVE", "SHUTOFF"}},
    {"confirmResize", {"VERIFY_RESIZE"}},
    {"revertResize", {"VERIFY_RESIZE"}},
    {"shelve", {"ACTIVE", "SHUTOFF", "PAUSED", "SUSPENDED"}},
    {"unshelve", {"SHELVED", "SHELVED_OFFLOADED"}},
    {"createImage", {"ACTIVE", "SHUTOFF", "PAUSED", "SUSPENDED"}},
    {"os-getConsoleOutput", {"ACTIVE", "SHUTOFF", "ERROR", "PAUSED", "SUSPENDED", "VERIFY_RESIZE", "REBOOT",
                             "HARD_REBOOT", "RESIZE", "REVERT_RESIZE"}},
};

// The compute service's vm_state behind a status, as its refusals name it.
std::string vmState(const std::string& status) {
  static const std::map<std::string, std::string, std::less<>> states = {
      {"BUILD", "building"},     {"SHUTOFF", "stopped"},   {"VERIFY_RESIZE", "resized"},
      {"DELETED", "deleted"},    {"ERROR", "error"},       {"SHELVED_OFFLOADED", "shelved_offloaded"},
      {"SHELVED", "shelved"},    {"PAUSED", "paused"},     {"SUSPENDED", "suspended"}};
  // ACTIVE itself is not in the table and reaches "active" through the fallback, as does a status
  // the table does not know.
  auto it = states.find(status);
  if (it != states.end()) return it->second;
  return "active";  // REBOOT, RESIZE and the like are an active server with a task under way
}

// 409 in the compute API's words, naming what keeps the server from the action.
void refuse(Call& c, const std::string& action, const Resource& r) {
  // A running task is named in preference to the state. A server being stopped is refused with
  // "task_state powering-off"; one still in BUILD has a null task, so it is refused with "vm_state
  // building".
  const Value* task = r.body.find("OS-EXT-STS:task_state");
  const std::string state = task && task->isString() && !task->asString().empty()
                                ? "task_state " + task->asString()
                                : "vm_state " + vmState(TextOr(r.body, "status", ""));
  ComputeFault(c, 409, "Cannot '" + action + "' instance " + r.id + " while it is in " + state);
}

// What a resize remembers until it is confirmed or reverted.
Collection& resizes(World& w) { return w.collection(coll::kServerResizes); }

// A serial console as a small cloud image writes it while booting.
std::string consoleLog(const Resource& r, Wall at) {
  const std::string name = TextOr(r.body, "name", r.id);
  // Uses the first address of the first network in the object's order, and keeps the default above
  // when the server has none, as after a failed allocation.
  const Value* addrs = r.body.find("addresses");
  std::string ip = "10.0.0.4";
  if (addrs && addrs->isObject() && !addrs->asObject().empty()) {
    const Value& list = addrs->asObject().begin()->second;
    if (list.isArray() && !list.asArray().empty()) ip = list.asArray().front().getString("addr");
  }
  // The log is built anew on each request and nothing of it is stored; the name, address and time
  // are filled in from the arguments.
  std::vector<std::string> lines = {
      "[    0.000000] Linux version 6.8.0-45-generic (buildd@lcy02-amd64-115) (gcc 13.2.0) #45-Ubuntu SMP",
      "[    0.000000] Command line: BOOT_IMAGE=/vmlinuz-6.8.0-45-generic root=LABEL=cloudimg-rootfs ro console=tty1 console=ttyS0",
      "[    0.000000] BIOS-provided physical RAM map:",
      "[    0.004211] DMI: OpenStack Foundation OpenStack Nova, BIOS 1.16.3-debian-1.16.3-2 04/01/2014",
      "[    0.118034] smpboot: Allowing 2 CPUs, 0 hotplug CPUs",
      "[    0.512377] virtio_blk virtio2: [vda] 41943040 512-byte logical blocks (21.5 GB/20.0 GiB)",
      "[    0.530918]  vda: vda1 vda14 vda15",
      "[    1.204455] EXT4-fs (vda1): mounted filesystem with ordered data mode. Quota mode: none.",
      "[    1.873120] systemd[1]: Hostname set to <" + name + ">.",
      "[  OK  ] Started systemd-journald.service - Journal Service.",
      "[  OK  ] Reached target network-pre.target - Preparation for Network.",
      "[  OK  ] Finished systemd-networkd-wait-online.service - Wait for Network to be Configured.",
      "[    4.902311] cloud-init[612]: Cloud-init v. 24.1.3 running 'init' at " + RFC3339(at) + ". Up 4.88 seconds.",
      "[    4.910452] cloud-init[612]: ci-info: ++++++++++++++++++++Net device info+++++++++++++++++++++",
      "[    4.911003] cloud-init[612]: ci-info: | ens3 | True | " + ip + " | 255.255.255.0 | global |",
      "[    5.233871] cloud-init[612]: Generating public/private ed25519 key pair.",
      "[    6.004129] cloud-init[741]: Cloud-init v. 24.1.3 running 'modules:config' at " + RFC3339(at) + ".",
      "[    7.415662] cloud-init[790]: Cloud-init v. 24.1.3 finished. Datasource DataSourceOpenStackLocal [net,ver=2].",
      "[  OK  ] Reached target cloud-init.target - Cloud-init target.",
      "",
      "Ubuntu 24.04.1 LTS " + name + " ttyS0",
      "",
  };
  // The prompt waits for a user name: a running server's log ends without a newline.
  lines.push_back(name + " login: ");
  // These lines follow the login prompt. The empty last entry makes the joined text end in a
  // newline, the case that tail allows for.
  if (TextOr(r.body, "status", "") == "SHUTOFF") {
    lines.push_back("[  OK  ] Stopped target cloud-init.target - Cloud-init target.");
    lines.push_back("[  OK  ] Reached target poweroff.target - System Power Off.");
    lines.push_back("[   61.112304] reboot: Power down");
    lines.push_back("");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The last `length` lines of a log (every line for a negative length).
std::string tail(const std::string& log, long long length) {
  if (length < 0) return log;
  if (length == 0) return "";
  // A final newline ends the last line rather than starting another.
  std::size_t pos = !log.empty() && log.back() == '\n' ? log.size() - 1 : log.size();
  // Each round steps back over one line by finding the newline before it. For "a\nb\nc\n" and
  // length 2, pos goes from 5 to 3 to 1, and the text from index 2 on is "b\nc\n". Running out of
  // newlines means fewer lines than asked for, so the whole log is returned.
  for (long long n = 0; n < length; ++n) {
    // At zero, pos - 1 would wrap round to the largest value and the search would start again from
    // the end of the log.
    if (pos == 0) return log;
    const std::size_t nl = log.rfind('\n', pos - 1);
    if (nl == std::string::npos) return log;
    pos = nl;
  }
  return log.substr(pos + 1);
}

// A Glance image from the server's root disk: in the image collection, whichever
// family serves it, or a plain record when none is registered.
std::string snapshotImage(Call& c, const Resource& server, const std::string& name) {
  const std::string now = c.stamp();
  Object body{{"name", name},
              {"status", "active"},
              {"visibility", "private"},
              {"owner", c.caller.projectID},
              {"container_format", "bare"},
              {"disk_format", "qcow2"},
              {"image_type", "snapshot"},
              {"instance_uuid", server.id},
              {"min_disk", 20},
              {"min_ram", 0},
              {"size", 1610612736},
              {"tags", Array{}},
              {"created_at", now},
              {"updated_at", now}};
  // With a registered image kind, its own maker supplies the base body and the members above are
  // laid over it. The state member is left out because CreateSettling drives it, and the id member
  // is erased so that the id comes from there too.
  if (const ResourceKind* images = c.router.kind(coll::kImages)) {
    Collection& col = c.world.collection(images->collection);
    Object made = images->make ? images->make(&c, "", Object{{"name", name}}, col.size() + 1, c.wall) : Object{};
    for (auto& [k, v] : body) {
      if (k != images->stateField) made.set(k, v);
    }
    made.erase(images->idField);
    return CreateSettling(c.world, *images, c.caller.projectID, std::move(made)).id;
  }
  // Without a registered kind there is no life cycle to run, so the image is "active" from the
  // start. The id must go into the body before the body is moved into the record.
  Resource r;
  r.id = NewUUID();
  r.project = c.caller.projectID;
  body.set("id", r.id);
  r.body = std::move(body);
  return c.world.collection(coll::kImages).insert(std::move(r)).id;
}

void serverAction(Call& c) {
  const ResourceKind& k = *c.router.kind(coll::kServers);
  Resource* r = FindOwned(c, k, c.param("id"));
  if (!r) return;
  auto body = c.bodyObject();
  if (!body) return;
  // The action's name is the key of the body's single member, as in {"reboot": {"type": "SOFT"}}.
  // This check is also what makes reading the first member below valid.
  if (body->size() != 1) {
    return ComputeFault(c, 400, "Exactly one action is expected in the body, got " + std::to_string(body->size()));
  }
  const std::string action = body->begin()->first;
  const Value& arg = body->begin()->second;
  auto allowed = kAllowedFrom.find(action);
  if (allowed == kAllowedFrom.end()) return ComputeFault(c, 400, "There is no such action: " + action);

  const std::string status = TextOr(r->body, "status", "");
  // A server still on its way somewhere (a build, another action, a delete) takes no new
  // action; its console can be read all the same.
  const bool busy = !r->pending.empty() && action != "os-getConsoleOutput";
  // The pending check matters because some actions leave the status alone until they settle. A
  // server being stopped still reads ACTIVE, and the table alone would let a reboot in.
  if (busy || !allowed->second.count(status)) return refuse(c, action, *r);

  if (action == "os-start") {
    apply(c, *r, {{{"OS-EXT-STS:task_state", "powering-on"}}, {{"status", "ACTIVE"}, {"OS-EXT-STS:task_state", Value()}}});
  } else if (action == "os-stop") {
    apply(c, *r, {{{"OS-EXT-STS:task_state", "powering-off"}}, {{"status", "SHUTOFF"}, {"OS-EXT-STS:task_state", Value()}}});
  } else if (action == "reboot") {
    const std::string type = arg.getString("type");
    // The type is checked before the state, so a bad type is answered 400, while a soft reboot of
    // a stopped server gets the 409 below.
    if (type != "SOFT" && type != "HARD") {
      return invalidField(c, "type", "Value: " + type + ". 'type' must be one of 'SOFT', 'HARD'");
    }
    if (type == "SOFT" && status != "ACTIVE") return refuse(c, action, *r);
    const bool hard = type == "HARD";
    apply(c, *r, {{{"status", hard ? "HARD_REBOOT" : "REBOOT"}, {"OS-EXT-STS:task_state", hard ? "rebooting_hard" : "rebooting"}},
                  {{"status", "ACTIVE"}, {"OS-EXT-STS:task_state", Value()}}});
  } else if (action == "resize") {
    const std::string flavor = arg.getString("flavorRef");
    if (flavor.empty()) return invalidField(c, "flavorRef", "Value: None. 'flavorRef' is a required property");
    const Value* current = r->body.find("flavor");
    // Refused before the side record is touched, so asking for the current flavor leaves no trace.
    if (current && current->getString("id") == flavor) {
      return ComputeFault(c, 400, "When resizing, instances must change flavor!");
    }
    // Any record left under this server's id is removed first, so that the insert stores the state
    // from just before this resize.
    resizes(c.world).erase(r->id);
    // Flavor and status must be copied before apply changes the server: confirm and revert both
    // need the old status, and revert needs the old flavor as well.
    resizes(c.world).insert(
        {r->id, r->project, Object{{"flavor", current ? *current : Value()}, {"status", status}}, {}});
    apply(c, *r, {{{"status", "RESIZE"}, {"OS-EXT-STS:task_state", "resize_prep"}},
                  {{"status", "VERIFY_RESIZE"}, {"OS-EXT-STS:task_state", Value()}, {"flavor", Object{{"id", flavor}}}}});
  } else if (action == "confirmResize" || action == "revertResize") {
    // There may be no record, for instance for a server that did not reach VERIFY_RESIZE through
    // the resize action. The status then falls back to ACTIVE, and a revert leaves the flavor
    // alone.
    Resource* before = resizes(c.world).get(r->id, c.now);
    const std::string back = before ? TextOr(before->body, "status", "ACTIVE") : "ACTIVE";
    if (action == "confirmResize") {
      // The new flavor is already in place, so only the status changes, and at once. A SHUTOFF
      // server resized from m1.small to m1.large is SHUTOFF on m1.large after confirming; a revert
      // takes it through REVERT_RESIZE back to SHUTOFF on m1.small.
      apply(c, *r, {{{"status", back}}, {}});
    } else {
      Object later{{"status", back}, {"OS-EXT-STS:task_state", Value()}};
      if (before && before->body.find("flavor")) later.set("flavor", *before->body.find("flavor"));
      apply(c, *r, {{{"status", "REVERT_RESIZE"}, {"OS-EXT-STS:task_state", "resize_reverting"}}, std::move(later)});
    }
    // Erased last, because the branches above still read from the record through the pointer.
    resizes(c.world).erase(r->id);
  } else if (action == "shelve") {
    // Shelving settles straight to SHELVED_OFFLOADED; it does not pass through SHELVED, which
    // unshelve accepts as well.
    apply(c, *r, {{{"OS-EXT-STS:task_state", "shelving"}},
                  {{"status", "SHELVED_OFFLOADED"}, {"OS-EXT-STS:task_state", Value()}}});
  } else if (action == "unshelve") {
    apply(c, *r, {{{"OS-EXT-STS:task_state", "unshelving"}}, {{"status", "ACTIVE"}, {"OS-EXT-STS:task_state", Value()}}});
  } else if (action == "createImage") {
    const std::string name = arg.getString("name");
    // Checked before snapshotImage, which stores an image straight away; a refused request must
    // not leave one behind.
    if (name.empty()) return invalidField(c, "name", "Value: None. 'name' is a required property");
    const std::string image = snapshotImage(c, *r, name);
    // Only the task state changes, so the server keeps its status throughout but refuses other
    // actions until the snapshot settles.
    apply(c, *r, {{{"OS-EXT-STS:task_state", "image_snapshot"}}, {{"OS-EXT-STS:task_state", Value()}}});
    return c.json(202, Object{{"image_id", image}});
  } else if (action == "os-getConsoleOutput") {
    // A missing or null length keeps -1, which tail takes as the whole log.
    long long length = -1;
    if (const Value* len = arg.get("length"); len && !len->isNull()) {
      if (!len->isNumber() || len->asNumber() < -1 ||
          len->asNumber() != static_cast<double>(static_cast<long long>(len->asNumber()))) {
        return invalidField(c, "length", "Value: " + veskjson::FormatDefault(*len) + ". 'length' must be an integer of at least -1");
      }
      length = static_cast<long long>(len->asNumber());
    }
    return c.json(200, Object{{"output", tail(consoleLog(*r, c.wall), length)}});
  }
  // Shared by the actions that have no answer body; createImage and os-getConsoleOutput have
  // returned by now with their own.
  c.res.empty(202);
}

void renameServer(Call& c) {
  const ResourceKind& k = *c.router.kind(coll::kServers);
  Resource* r = FindOwned(c, k, c.param("id"));
  if (!r) return;
  auto body = c.bodyObject();
  if (!body) return;
  const Value* inner = body->find("server");
  if (!inner || !inner->isObject()) return invalidField(c, "server", "'server' is a required property");
  // The name is the only member taken from the request. Without one, the call still refreshes
  // "updated" and answers 200. Unlike the actions, a rename does not look at the status or at
  // pending changes, so it also works during a build.
  if (const Value* name = inner->get("name")) {
    if (!name->isString() || name->asString().empty() || name->asString().size() > 255) {
      return invalidField(c, "name", "Value: " + veskjson::FormatDefault(*name) + ". Invalid input: 1 to 255 characters");
    }
    r->body.set("name", *name);
  }
  r->body.set("updated", c.stamp());
  c.json(200, Object{{"server", r->body}});
}

}  // namespace

void RegisterCompute(Router& r) {
  const ResourceKind servers{.singular = "server",
                             .plural = "servers",
                             .buildState = "BUILD",
                             .readyState = "ACTIVE",
                             .deletingState = "DELETED",
                             .brief = {"id", "name", "links"},
                             .make = makeServer};
  // The handlers below dereference the servers kind from the router without testing it, so the
  // kind has to be registered along with them. The image kind is optional, which is why
  // snapshotImage tests for it.
  RegisterOpenStackKind(r, kPath, servers, {.detail = true, .remove = true});
  r.openstack("POST", kPath, createServers);
  r.openstack("POST", kPath + "/{id}/action", serverAction);
  r.openstack("PUT", kPath + "/{id}", renameServer);
}

}  // namespace vesksim
