// Moved to support/log_capture.h; kept until every user includes that one.
#pragma once

#include "support/log_capture.h"
