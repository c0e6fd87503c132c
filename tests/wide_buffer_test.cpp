#include "support/wide_buffer.h"
#include "tests/recording_platform.h"
