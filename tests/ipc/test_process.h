// Moved to support/test_process.h; kept until every user includes that one.
#pragma once

#include "support/test_process.h"
