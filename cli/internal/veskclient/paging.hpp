// A look at a page of a list before it is decoded, so that the next page can be asked
// for while this one is: how many items it holds and the id of the last.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veskclient {

struct PagePeek {
  std::size_t items = 0;  // elements of the list
  // The last element's "id" when it is a text without escapes; nothing when the
  // page is not laid out as a list can be read this way.
  std::optional<std::string> lastID;
};

// The list is the member listKey of the top-level object (the last one, when the key
// repeats), or the document itself when it is an array, as veskout::UnwrapList takes
// it. Reads the text once without building anything; never throws on malformed text
// (the peek is then empty: decoding will say what is wrong).
PagePeek PeekPage(std::string_view body, std::string_view listKey);

}  // namespace veskclient
