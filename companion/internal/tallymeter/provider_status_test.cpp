#include "tallymeter/provider_status.hpp"

#include <gtest/gtest.h>
