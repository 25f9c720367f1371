// Test helper: the hand-made ZIP archives of the ZIP library's tests, for the
// tests of the library code. Header-only; used by the tests alone.
#pragma once

#include "zip/test_zip.h"

namespace quelp::core::testing {
using namespace quelp::zip::testing;
}  // namespace quelp::core::testing
