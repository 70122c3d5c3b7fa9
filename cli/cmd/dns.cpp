// Tenant DNS: the `dns` command, which attaches the zone and record groups.
#include "cmd/dns.hpp"

#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

// Offers DNS zone ids and names for shell completion and assembles the dns command from its two
// groups. The two id hooks hand the same GET request to the App, one for an argument and one for a
// flag value, while zoneNames sends it itself, since it completes names rather than ids.
cmdtree::CompletionHook zoneArgIDs(App& app) {
  return app.argList(veskclient::Gateway("GET", kZonesPath), "zones");
}

cmdtree::CompletionHook zoneFlagIDs(App& app) {
  return app.flagList(veskclient::Gateway("GET", kZonesPath), "zones");
}

std::vector<cmdtree::Candidate> zoneNames(const veskclient::Client& c) {
  std::vector<cmdtree::Candidate> out;
  const Value zones = veskout::UnwrapList(c.Send(veskclient::Gateway("GET", kZonesPath)), "zones");
  if (!zones.isArray()) return out;
  for (const Value& z : zones.asArray()) {
    std::string name = z.getString("name");
    // One final dot is dropped, so "example.com." is offered as "example.com"; a name of just "."
    // becomes empty and is skipped below.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty()) out.push_back({name, "DNS zone " + z.getString("id")});
  }
  return out;
}

cmdtree::Command dnsCmd(App& app) {
  return cmdtree::Command("dns", "Tenant DNS — zones and records that resolve publicly")
      .noArgs()
      .add(dnsZoneCmd(app))
      .add(dnsRecordCmd(app));
}

}  // namespace veskcmd
