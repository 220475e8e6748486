// Runs a program of the machine for a test: the shared helper of
// platform/tests/support, under this folder's test namespace.
#pragma once

#include "../../../platform/tests/support/programs.hpp"

namespace korvane::tcpip::test {

using test_support::ProgramRun;
using test_support::run_program;

}  // namespace korvane::tcpip::test
