/*
 * Turns an index outside a registry list into an ERegistryException whose text gives the index and
 * count.
 */
#include "dicom/data/detail/RegistryIndex.h"

#include <string>

#include "dicom/data/TransferSyntax.h"

namespace registry::detail {

void RaiseIndexError(std::size_t index, std::size_t count) {
  throw ERegistryException("List index out of bounds (" + std::to_string(index) + "), count " +
                           std::to_string(count));
}

}  // namespace registry::detail
