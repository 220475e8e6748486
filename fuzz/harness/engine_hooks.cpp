// Start-up hook of the fuzzing program (libFuzzer calls it before fuzzing):
// with KORVANE_FUZZ_WRITE_SEEDS set to a folder, the program writes the
// target's seeds there and exits, so scripts/fuzz.sh can hand them to the
// engine as its first corpus.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("KORVANE_FUZZ_WRITE_SEEDS")) {
        std::exit(korvane::fuzz::write_seeds(folder) ? 0 : 1);
    }
    return 0;
}
