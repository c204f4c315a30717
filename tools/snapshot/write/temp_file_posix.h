// Temporaries for the stills on Linux, in an output directory that other users may write to.
// The unnamed kind (O_TMPFILE) shows no name until it is whole; the named kind, where the file
// system has no unnamed files, has an unpredictable name, is never opened through a link and is
// locked while its writer lives. Thread safety: safe to call from any thread.
#pragma once

#include <string>

namespace snapshot {

// A new file in the directory dirFd for the still called name: unnamed where the file system
// allows it (*tempName left empty), else named (*tempName set) and locked. -1 on failure.
int CreateTemporary(int dirFd, const std::string& name, std::string* tempName);

// The named kind only. -1 on failure.
int CreateNamedTemporary(int dirFd, const std::string& name, std::string* tempName);

// Removes named temporaries of ours (our naming, our user, a regular file) in dirFd whose
// writer is gone: unlocked and untouched for a while.
void RemoveStaleTemporaries(int dirFd);

}  // namespace snapshot
