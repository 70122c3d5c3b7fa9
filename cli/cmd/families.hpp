// One builder per top-level command, in the order the root attaches them.
#pragma once

#include "cmdtree/command.hpp"

namespace veskcmd {

class App;

cmdtree::Command loginCmd(App& app);
cmdtree::Command configCmd(App& app);
cmdtree::Command envCmd(App& app);
cmdtree::Command computeCmd(App& app);
cmdtree::Command volumeCmd(App& app);
cmdtree::Command networkCmd(App& app);
cmdtree::Command routerCmd(App& app);
cmdtree::Command imageCmd(App& app);
cmdtree::Command flavorCmd(App& app);
cmdtree::Command clusterCmd(App& app);
cmdtree::Command asgCmd(App& app);
cmdtree::Command edgeCmd(App& app);
cmdtree::Command databaseCmd(App& app);
cmdtree::Command bucketCmd(App& app);
cmdtree::Command secretCmd(App& app);
cmdtree::Command usageCmd(App& app);
cmdtree::Command auditCmd(App& app);
cmdtree::Command budgetCmd(App& app);
cmdtree::Command webhookCmd(App& app);
cmdtree::Command dnsCmd(App& app);
cmdtree::Command quotaCmd(App& app);
cmdtree::Command projectsCmd(App& app);
cmdtree::Command tierCmd(App& app);
cmdtree::Command tenantCmd(App& app);
cmdtree::Command credentialCmd(App& app);
cmdtree::Command orgCmd(App& app);
cmdtree::Command whoamiCmd(App& app);
cmdtree::Command mcpCmd(App& app);
cmdtree::Command agentCmd(App& app);
cmdtree::Command natCmd(App& app);
cmdtree::Command irsaCmd(App& app);
cmdtree::Command versionCmd(App& app);
cmdtree::Command waitCmd(App& app);
cmdtree::Command metricsCmd(App& app);

// Groups that live in a family file of their own (named after the command path) but
// hang under another command.
cmdtree::Command computeKeypairCmd(App& app);  // compute_keypair.cpp
cmdtree::Command volumeSnapshotCmd(App& app);  // volume_snapshot.cpp
cmdtree::Command volumeBackupCmd(App& app);    // volume_backup.cpp
cmdtree::Command edgeDomainCmd(App& app);      // edge_domain.cpp
cmdtree::Command networkVpcCmd(App& app);      // network_vpc.cpp
cmdtree::Command networkFipCmd(App& app);      // network_fip.cpp
cmdtree::Command networkSgCmd(App& app);       // network_sg.cpp
cmdtree::Command networkSgRuleCmd(App& app);   // network_sg_rule.cpp, under network sg
cmdtree::Command lbCmd(App& app);              // network_lb.cpp, under network
cmdtree::Command dnsZoneCmd(App& app);         // dns_zone.cpp
cmdtree::Command dnsRecordCmd(App& app);       // dns_record.cpp
cmdtree::Command orgUserCmd(App& app);         // org_user.cpp
cmdtree::Command orgOuCmd(App& app);           // org_ou.cpp
cmdtree::Command orgPolicyCmd(App& app);       // org_policy.cpp

}  // namespace veskcmd
