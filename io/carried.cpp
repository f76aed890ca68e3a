/*
 * Looks up and removes a carried directory's entries by tag number; Find returns the first match
 * or null, and Remove drops every entry with that tag.
 */
#include "io/carried.h"

#include <algorithm>

namespace quire {

const TCarriedTag* TCarriedDir::Find(std::uint16_t tag) const {
  for (const TCarriedTag& t : Tags)
    if (t.Tag == tag) return &t;
  return nullptr;
}

TCarriedTag* TCarriedDir::Find(std::uint16_t tag) {
  for (TCarriedTag& t : Tags)
    if (t.Tag == tag) return &t;
  return nullptr;
}

void TCarriedDir::Remove(std::uint16_t tag) {
  Tags.erase(std::remove_if(Tags.begin(), Tags.end(), [tag](const TCarriedTag& t) { return t.Tag == tag; }),
             Tags.end());
}

}  // namespace quire
