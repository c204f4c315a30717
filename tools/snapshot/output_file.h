// The stills on disk: the request's output folder, opened once per process and path, each file
// in it made visible whole, and a lock on the gcid's name that keeps two processes from writing
// the same stills at once. One definition per platform. Thread safety: safe to call from any
// thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace snapshot {

// Can a file be made in dir (UTF-8)? Probed before any decoding; also removes what killed
// processes left there. On Linux dir is opened here once for the process, and every later call
// for the same dir works in the folder opened then: a path through a link that another user
// owns in a sticky, world-writable directory is refused (as the kernel's protected_symlinks
// refuses it).
bool DirectoryWritable(const std::string& dir);

// Writes dir/name (UTF-8) through write so that the name only ever shows a whole file: absent,
// or every byte write produced (the still, or any other file of the request). False, leaving
// nothing behind, when write or the disk fails.
bool WriteWhole(const std::string& dir, const std::string& name,
                const std::function<bool(std::FILE*)>& write);

// Waits until no other process holds the lock on gcid in dir, then holds it until this process
// ends (a killed one's the system releases). The lock is a file in dir named after the gcid, so
// gcids the file system takes for one name (Case and case on Windows) share it. False, without
// waiting, where dir cannot be opened or another user holds the name. REQUIRES: this process
// holds no lock on gcid in dir yet.
bool LockStills(const std::string& dir, const std::string& gcid);

// Removes dir/name (UTF-8) if it is there; a link is removed, never followed.
void RemoveFile(const std::string& dir, const std::string& name);

}  // namespace snapshot
