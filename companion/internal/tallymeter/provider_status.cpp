#include "tallymeter/provider_status.hpp"
