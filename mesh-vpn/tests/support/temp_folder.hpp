// Test helper: the private temporary folder of the platform layer's tests.
#pragma once

#include "../../../platform/tests/support/temp_folder.hpp"
