/*
 * Gives bounds-checked reading of the collected notifications; the returned item is a copy, but
 * its pointer shares the stored notification.
 */
#include "client/EventCollection.h"

#include <stdexcept>

namespace client {

NotificationItem EventCollection::at(std::size_t i) const {
  if (i >= items_.size()) throw std::out_of_range("invalid vector subscript");
  return items_[i];
}

}  // namespace client
