// Internet-facing load balancers: publishing the VIP through a floating IP and an edge
// exposure, the PUBLIC facet of list and get, and the unpublishing that runs before a
// delete, exposures first and the floating IP after them.
#include <stdexcept>

#include "cmd/core/paths.hpp"
#include "cmd/edge.hpp"
#include "cmd/network_lb.hpp"
#include "text/text.hpp"
#include "veskclient/veskclient.hpp"

namespace veskcmd {

namespace {

// An exposure as the PUBLIC cell shows it: hostname (status).
std::string statusOf(const Value& exposure) {
  // A status that is missing or empty reads as "pending". The publish note, the public_status
  // field and the PUBLIC cell all go through here, so they agree on it.
  const std::string status = exposure.getString("status");
  return status.empty() ? "pending" : status;
}

// The same account the delete gives when it cannot tell what publishes the load balancer.
std::string undiscovered(const std::string& subject, const std::string& cause) {
  // Used when lbUnpublish cannot tell whether anything publishes the load balancer. It gives the
  // manual steps in the same order the code would take them, exposures before the floating IP.
  return subject + " (" + cause +
         ") — nothing was released: if it was internet-facing, its edge exposure(s) and floating IP REMAIN (the "
         "floating IP is billed). Check `vesk edge list` and `vesk network fip list`; delete every exposure targeting "
         "the floating address with `vesk edge delete <id> --yes` BEFORE `vesk network fip release <id> --yes`";
}

}  // namespace

// Makes a DNS label from the load balancer name by lower-casing it, replacing other characters
// with dashes and trimming the ends: "My_Shop.v2" becomes "my-shop-v2". The result may be empty,
// and validateCreate refuses that when publishing is asked for.
std::string lbExposureName(std::string_view name) {
  // The name has passed the build's name pattern, so it is ASCII here.
  std::string out;
  out.reserve(name.size());
  for (char ch : vesktext::Lower(name)) {
    // Replaces character by character and does not merge runs, so "a..b" becomes "a--b".
    out += (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ? ch : '-';
  }
  // Dashes at either end are not allowed in a DNS label, so "_web_" ends up as "web".
  out = std::string(vesktext::Trim(out, "-"));
  // Trims a second time because the cut can leave a dash at the end. With 29 letters, a dot and
  // one more letter, the first 30 characters end in the dash, and the label becomes the 29
  // letters.
  if (out.size() > 30) out = std::string(vesktext::Trim(std::string_view(out).substr(0, 30), "-"));
  return out;
}

// Allocates the floating IP on the VIP port and then creates the exposure that targets its
// address; the second request cannot be built without the first answer. A failure at either stage
// removes nothing. Its message says what exists by then and gives the commands that finish the job
// by hand.
LBPublished lbPublish(const veskclient::Client& c, const std::string& lbID, const Value& lb,
                      const std::string& exposureName, int64_t port, const std::string& externalNetworkID) {
  const std::string lbAndVIP = "load balancer " + lbID + " (VIP " + lb.getString("vip_address") + ")";
  const std::string vipPort = lb.getString("vip_port_id");
  const std::string p = std::to_string(port);
  // Opens a backquoted command that the messages below complete with the address, the port and the
  // closing backquote.
  const std::string expose = "`vesk edge expose " + exposureName + " --target-ip ";
  // Checked before the first write, so this failure leaves no floating IP behind.
  if (vipPort.empty()) {
    throw failure(lbAndVIP +
                  " was created and works east-west, but Octavia reported no vip_port_id, so there is no port to put "
                  "the floating IP on — nothing was removed; it is NOT internet-facing. Read the port with `vesk "
                  "network lb get " +
                  lbID + "`, then `vesk network fip allocate`, `vesk network fip associate <fip-id> --port <vip_port_id>` and " +
                  expose + "<floating-ip> --target-port " + p + "`");
  }

  const std::string allocating = "allocating the floating IP";
  Value answer;
  try {
    // Sending port_id along with the network binds the floating IP to the VIP in the same call, so
    // no separate associate request follows.
    answer = c.Send(veskclient::OpenStack(
        "POST", kFloatingIPsPath,
        Object{{"floatingip", Object{{"floating_network_id", externalNetworkID}, {"port_id", vipPort}}}}));
  } catch (const std::exception& e) {
    throw lbPublishFailed(allocating, e,
                          lbAndVIP +
                              " was created and works east-west; no floating IP and no hostname exist, so it is NOT "
                              "internet-facing — nothing was removed. Finish by hand: `vesk network fip allocate`, "
                              "`vesk network fip associate <fip-id> --port " +
                              vipPort + "`, then " + expose + "<floating-ip> --target-port " + p + "`");
  }
  Value fip = lbUnwrap(answer, "floatingip");
  const std::string address = fip.getString("floating_ip_address");
  // The exposure targets this address, so there is nothing to publish without it. The request
  // itself was accepted, which is why the message says a floating IP may exist.
  if (address.empty()) {
    throw lbPublishFailed(allocating, std::runtime_error("Neutron returned no floating_ip_address"),
                          lbAndVIP + " was created and works east-west; a floating IP may have been allocated on port " +
                              vipPort +
                              " (`vesk network fip list`) but no hostname exists, so it is NOT internet-facing — "
                              "nothing was removed. Finish by hand: " +
                              expose + "<floating-ip> --target-port " + p + "`");
  }
  const std::string fipRef = address + " (" + fip.getString("id") + ")";

  const std::string publishing = "publishing the hostname on the edge";
  Value exposure;
  try {
    // The edge forwards to the listener's port on the floating address, not to the port the
    // members listen on.
    exposure = c.Send(exposureCreateRequest(exposureName, address, port));
  } catch (const std::exception& e) {
    throw lbPublishFailed(publishing, e,
                          lbAndVIP + " was created and works east-west, and floating IP " + fipRef +
                              " sits on its VIP port — but that FIP is on the legacy site-only pool, so without the "
                              "exposure it is NOT internet-facing yet; nothing was removed. Finish by hand: " +
                              expose + address + " --target-port " + p +
                              "` (or release the floating IP: `vesk network fip release " + fip.getString("id") +
                              " --yes`)");
  }
  // The hostname is the result the user asked for, and lbPublishedNote builds its URL from it, so
  // an answer without one is treated as a failure even though the exposure may exist.
  if (exposure.getString("hostname").empty()) {
    throw lbPublishFailed(publishing, std::runtime_error("the API returned no hostname"),
                          lbAndVIP + " and floating IP " + fipRef + " exist; check `vesk edge list` for an exposure named " +
                              exposureName + " targeting " + address +
                              " before retrying `vesk edge expose` — nothing was removed");
  }
  return {std::move(fip), std::move(exposure)};
}

// Adds to the security group error that publishing was skipped, while the exit code, error code
// and status stay those of the original failure.
CliError lbNotPublished(const CliError& e) {
  return CliError(e.exit(),
                  {e.payload().code,
                   e.payload().message +
                       " --internet-facing was NOT attempted: no floating IP and no hostname exist, because publishing "
                       "a VIP that refuses traffic would only hide this behind a name that answers nothing.",
                   e.payload().status});
}

// Reads both halves of the publish result, so it has to be called before they are moved into the
// output. The port shown is the listener port, the one the edge forwards to.
std::string lbPublishedNote(const std::string& name, const std::string& lbID, const Value& lb,
                            const LBPublished& published, int64_t port, const std::string& protocol) {
  return name + " is INTERNET-FACING at https://" + published.exposure.getString("hostname") + " — status '" +
         statusOf(published.exposure) +
         "': a new hostname is 'pending' until the edge syncs its config and 'active' after (`vesk network lb get " +
         lbID +
         "` shows which). The edge terminates TLS with the lab's internal-CA wildcard certificate today (clients "
         "trust the lab CA, as they already do for the portal; public certificates arrive as a config swap once the "
         "DNS zone is delegated) and forwards HTTPS to floating IP " +
         published.floatingip.getString("floating_ip_address") + ":" + std::to_string(port) + ", bound to the VIP " +
         lb.getString("vip_address") + ". Inside this project the VIP still answers directly, on " + protocol + ".";
}

std::string lbEastWestNote(const Value& lb, const std::string& protocol) {
  return lb.getString("vip_address") + " answers EAST-WEST only, on " + protocol +
         " from inside this project's networks — to publish it: --internet-facing (a hostname on the platform edge, "
         "zero IPv4), or a floating IP from the public-network pool for direct L4. Traffic is passed through at L4: "
         "TLS, if any, terminates on the members.";
}

// Builds two lookups, from port to floating IP and from address to exposures. An empty portID
// lists the floating IPs of all ports; otherwise the query narrows them to one. There are three
// outcomes: no index with an error when the floating IPs cannot be read, an index with an error
// when just the exposures cannot, and an index alone on success.
LBIndexRead<LBPublicIndex> lbLoadPublicIndex(const veskclient::Client& c, const std::string& portID) {
  Request fips = veskclient::OpenStack("GET", kFloatingIPsPath);
  if (!portID.empty()) fips.query = veskclient::FormEncode({{"port_id", portID}});
  Value answer;
  try {
    answer = c.Send(fips);
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("listing floating IPs: ") + e.what()};
  }
  LBPublicIndex index;
  // An answer without a floatingips array counts as an empty list, not as an error.
  if (const Value* list = answer.get("floatingips"); list && list->isArray()) {
    for (const Value& fip : list->asArray()) {
      // A floating IP that sits on no port is left out, so an empty port id can never match an
      // entry.
      if (std::string port = fip.getString("port_id"); !port.empty()) index.fipByPort[port] = fip;
    }
  }
  // Exposures are matched through a floating address, so with no floating IP on a port the second
  // request would add nothing and is skipped.
  if (index.fipByPort.empty()) return {std::move(index), std::nullopt};
  Value exposures;
  try {
    exposures = c.Send(exposureListRequest());
  } catch (const std::exception& e) {
    const std::string unread = std::string("listing edge exposures: ") + e.what();
    // Recorded in the index as well as returned, so that lbAnnotatePublic, which gets just the
    // index, can tell an unread list from an empty one.
    index.exposuresUnread = unread;
    return {std::move(index), unread};
  }
  if (const Value* list = exposures.get("exposures"); list && list->isArray()) {
    for (const Value& x : list->asArray()) {
      // One address may carry several exposures, so they are collected in a list in the order the
      // service returned them.
      if (std::string target = x.getString("target_ip"); !target.empty()) index.exposuresByIP[target].push_back(x);
    }
  }
  return {std::move(index), std::nullopt};
}

// Adds the public facet to the load balancer object in place; a value that is not an object is
// left untouched. It separates "unknown" from "internal only", so a failed read is not shown as
// proof that the load balancer is private.
void lbAnnotatePublic(Value& lb, const std::optional<LBPublicIndex>& index) {
  if (!lb.isObject()) return;
  Object& o = lb.asObject();
  if (!index) {
    o.set("public", "unknown");
    return;
  }
  // A load balancer without a vip_port_id finds nothing here and shows as "internal only", because
  // the index holds no empty keys.
  auto fip = index->fipByPort.find(lb.getString("vip_port_id"));
  if (fip == index->fipByPort.end()) {
    o.set("public", "internal only");
    return;
  }
  const std::string address = fip->second.getString("floating_ip_address");
  // Set before the exposures are looked at, so the address is shown even when their list could not
  // be read or holds none for it.
  o.set("floating_ip_address", address);
  if (index->exposuresUnread) {
    o.set("public", "unknown (floating IP " + address + " on the VIP; the edge exposure list could not be read)");
    return;
  }
  auto exposures = index->exposuresByIP.find(address);
  if (exposures == index->exposuresByIP.end() || exposures->second.empty()) {
    o.set("public", "internal only (floating IP " + address + " on the VIP, no edge exposure)");
    return;
  }
  // The single-valued fields take the first exposure, while the public field lists them all, as in
  // "one (active), two (pending)". The list is not empty here, so front() is valid.
  const std::vector<Value>& list = exposures->second;
  o.set("public_hostname", list.front().getString("hostname"));
  o.set("public_status", statusOf(list.front()));
  std::string shown;
  for (const Value& x : list) {
    if (!shown.empty()) shown += ", ";
    shown += x.getString("hostname") + " (" + statusOf(x) + ")";
  }
  o.set("public", shown);
}

// Takes down what publishes the load balancer and returns one line of text per outcome. Failed
// requests become lines instead of exceptions, so the caller gets the whole account. An empty
// result means nothing was found to release. It must run while the load balancer can still be
// read, because the VIP port that leads to the floating IP comes from there.
std::vector<std::string> lbUnpublish(const veskclient::Client& c, const std::string& lbID) {
  Value answer;
  try {
    answer = c.Send(lbGetRequest(lbID));
  } catch (const std::exception& e) {
    if (lbNotFound(e)) return {};
    return {undiscovered("could not read load balancer " + lbID + " before deleting it", e.what())};
  }
  const std::string vipPort = lbUnwrap(answer, "loadbalancer").getString("vip_port_id");
  // Without a VIP port there is no key by which to look up a floating IP.
  if (vipPort.empty()) return {};
  LBIndexRead<LBPublicIndex> read = lbLoadPublicIndex(c, vipPort);
  // Points into the index held by read, so that index must stay in place while the pointer is in
  // use.
  const Value* fip = nullptr;
  if (read.index) {
    if (auto it = read.index->fipByPort.find(vipPort); it != read.index->fipByPort.end()) fip = &it->second;
  }
  if (read.error) {
    // An error without a floating IP in hand means nothing is known about the publishing, so the
    // general account is returned. With one in hand, just the exposures are unknown, and the
    // message below can name the address and id to clean up.
    if (!fip) return {undiscovered("could not discover what publishes load balancer " + lbID, *read.error)};
    const std::string address = fip->getString("floating_ip_address");
    const std::string id = fip->getString("id");
    return {"the edge exposure list could not be read (" + *read.error + "), so floating IP " + address + " (" + id +
            ") on the VIP port is KEPT rather than released under a hostname that may still target it (billed until "
            "released) — once `vesk edge list` answers, delete every exposure whose target is " +
            address + " with `vesk edge delete <id> --yes`, then release the floating IP with `vesk network fip release " +
            id + " --yes`"};
  }
  if (!fip) return {};

  const std::string address = fip->getString("floating_ip_address");
  const std::string fipID = fip->getString("id");
  std::vector<std::string> lines;
  std::vector<std::string> remaining;
  std::size_t total = 0;
  // Having no exposures is fine: the total stays 0 and the floating IP is released straight away.
  if (auto it = read.index->exposuresByIP.find(address); it != read.index->exposuresByIP.end()) {
    total = it->second.size();
    for (const Value& x : it->second) {
      const std::string id = x.getString("id");
      const std::string hostname = x.getString("hostname");
      try {
        // Each delete has its own try, so one failure does not stop the others from being
        // attempted.
        c.Send(exposureDeleteRequest(id));
        lines.push_back("deleted edge exposure " + id + " — " + hostname + " stops being served at the edge's next sync");
      } catch (const std::exception& e) {
        // An exposure that has already gone does not count as remaining, so it does not hold back
        // the release of the floating IP.
        if (lbNotFound(e)) {
          lines.push_back("edge exposure " + id + " (" + hostname + ") was already gone");
        } else {
          lines.push_back("edge exposure " + id + " (" + hostname + ") could not be deleted (" + e.what() + ")");
          remaining.push_back(id);
        }
      }
    }
  }
  const std::string fipRef = address + " (" + fipID + ")";
  if (!remaining.empty()) {
    // A floating IP released under a live hostname could be handed to someone else
    // while the edge still forwards to it.
    std::string commands;
    for (const std::string& id : remaining) {
      if (!commands.empty()) commands += ", ";
      commands += "`vesk edge delete " + id + " --yes`";
    }
    // Names the ids that are left, so with one failure among three exposures the line reads "1 of
    // 3" and gives a single delete command.
    lines.push_back("floating IP " + fipRef + " on the VIP port is KEPT rather than released under a live hostname: " +
                    std::to_string(remaining.size()) + " of " + std::to_string(total) +
                    " exposure(s) targeting it remain — delete them with " + commands +
                    ", then release the floating IP with `vesk network fip release " + fipID + " --yes` (billed until then)");
    // Returns before the release below, which is what keeps the floating IP allocated while an
    // exposure still targets it.
    return lines;
  }
  try {
    c.Send(veskclient::OpenStack("DELETE", memberPath(kFloatingIPsPath, fipID)));
    lines.push_back("released floating IP " + fipRef + " that sat on the VIP port");
  } catch (const std::exception& e) {
    // As with the exposures, a floating IP that no longer exists is the wanted outcome and is not
    // reported as a failure.
    if (lbNotFound(e)) {
      lines.push_back("floating IP " + fipRef + " on the VIP port was already gone");
    } else {
      lines.push_back("floating IP " + fipRef + " on the VIP port could not be released (" + e.what() +
                      ") — it stays allocated and billed; release it with `vesk network fip release " + fipID + " --yes`");
    }
  }
  return lines;
}

}  // namespace veskcmd
