/*
 * Tells whether a text is a listed collection name, by expanding the header's list into an array
 * and searching it.
 */
#include "sim/collections.hpp"

#include <algorithm>
#include <array>

namespace vesksim::coll {

bool Known(std::string_view name) {
#define VESK_SIM_COLLECTION_NAME(constant, text) std::string_view(text),
  static constexpr std::array kNames{VESK_SIM_COLLECTIONS(VESK_SIM_COLLECTION_NAME)};
#undef VESK_SIM_COLLECTION_NAME
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace vesksim::coll
