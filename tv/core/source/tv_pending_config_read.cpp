// PLACEHOLDER: a step of the configuration read whose owner comes later: the release of elements
// whose disks came back belongs to the element-error handling.
#include "tv_config_store_private.h"

// PLACEHOLDER: element-error handling releases the elements that carry a placeholder handle
// although their disk is present; until then they keep it.
void TV_LdResolveElementDisks(void) {}
