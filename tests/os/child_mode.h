// The child side of the process tests: the test binary re-run with a mode, given either as
// --child=MODE on the command line or, since a launch passes no arguments, in the
// environment variable named by kChildModeVariable.
//   exit:N                  exit with N (decimal or 0x hex)
//   hang                    sleep; gives up and exits after a minute so nothing lingers
//   sleep:MS                sleep MS milliseconds, then exit 0
//   crash                   die of an access violation (POSIX: SIGSEGV)
//   status-invalid-handle   exit with 0xC0000008 (POSIX keeps its low 8 bits: 8)
//   args                    exit 0 if started without arguments, else 1
//   parent:N                exit 0 if the id of the process that made it is N, else 1
//   self                    exit with its own process id (POSIX: its low 8 bits)
//   fds                     POSIX: exit with the number of descriptors beyond 0, 1, 2, or 200
//                           if those are not all /dev/null
//   signals                 POSIX: exit 0 if no signal is blocked or ignored, else 1
#pragma once

namespace ostest {

constexpr const char* kChildModeVariable = "QUORVANE_OS_TEST_CHILD";

// Runs the child mode if one is given and does not return; returns otherwise.
void RunChildModeIfAny(int argc, char** argv);

}  // namespace ostest
