// What the network command families share with each other.
#pragma once

#include <string>

namespace veskclient {
class Client;
}

namespace veskcmd {

// The external (router:external) network floating IPs are allocated from: the one named
// preferredName, else the first listed; empty when the project sees none. A failed read
// throws the request's error.
std::string externalNetworkID(const veskclient::Client& c, const std::string& preferredName);

}  // namespace veskcmd
