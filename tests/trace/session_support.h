// Shared pieces of the end-to-end tests: paths, the provider child, the session directory.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/test_process.h"
#include "support/text.h"

namespace tracetest {

using testing_support::CountOf;
using testing_support::NowMs;
using testing_support::SelfPath;
using testing_support::TestProcess;

constexpr int kTimeoutMs = 10000;

std::string SnaptracePath();
// Starts this binary as a provider and waits until it answers.
bool StartProvider(TestProcess* child);
// "state E L" as the provider reports it.
std::string ProviderState(TestProcess* provider);
// Polls the provider until it reports want, within kTimeoutMs.
bool WaitForState(TestProcess* provider, const std::string& want);
// The provider socket of pid, or "" when there is none.
std::string SocketOf(pid_t pid);

}  // namespace tracetest
