// The one place that includes toml++ for the record layer, so every user
// agrees on its settings (TOML 1.1 forms on, exceptions off: see the
// korvane::toml target).
#pragma once

#include <toml++/toml.h>
