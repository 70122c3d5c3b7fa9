// Tenant DNS: the `dns` command, which attaches the zone and record groups.
#include "cmd/dns.hpp"

#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

cmdtree::CompletionHook zoneArgIDs(App& app) {
  return app.argList(veskclient::Gateway("GET", kZonesPath), "zones");
}

cmdtree::CompletionHook zoneFlagIDs(App& app) {
  return app.flagList(veskclient::Gateway("GET", kZonesPath), "zones");
}

cmdtree::Command dnsCmd(App& app) {
  return cmdtree::Command("dns", "Tenant DNS — zones and records that resolve publicly")
      .noArgs()
      .add(dnsZoneCmd(app))
      .add(dnsRecordCmd(app));
}

}  // namespace veskcmd
