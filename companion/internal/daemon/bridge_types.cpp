// The bridge's records come from its own library; nothing to define here.
#include "daemon/bridge_types.hpp"
