/*
 * Encodes form fields and HTTP Basic credentials as text; the Base64 step is written out here, the
 * form step is left to EncodeQuery.
 */
#include "veskapi/http.hpp"
#include "veskclient/http.hpp"

namespace veskclient {

std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields) {
  return veskapi::EncodeQuery(std::move(fields));
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = std::string(user) + ":" + std::string(password);
  std::string out = "Basic ";
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts stop bytes above 0x7f from sign-extending into their neighbours' bits.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left are padded to four characters: "a:" leaves two, giving indices 24, 19
  // and 40, hence "YTo=".
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace veskclient
