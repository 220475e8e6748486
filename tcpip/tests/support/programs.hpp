// Runs a program of the machine for a test, with a fixed argument list and
// no shell, and hands back its exit status and everything it wrote.
#pragma once

#include <string>
#include <vector>

namespace korvane::tcpip::test {

struct ProgramRun {
    // The exit status, or -1 when the program could not start or did not
    // exit normally.
    int status = -1;
    // Standard output and standard error, interleaved.
    std::string output;
};

// Looks `argv[0]` up in PATH.
ProgramRun run_program(const std::vector<std::string>& argv);

}  // namespace korvane::tcpip::test
