// Moved to support/fake_ring_env.h; kept until every user includes that one.
#pragma once

#include "support/fake_ring_env.h"
