// The stills on disk: a directory probed before decoding, each still made visible whole.
// One definition per platform. Thread safety: safe to call from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace snapshot {

// Can a file be made in dir (UTF-8)? Probed before any decoding.
bool DirectoryWritable(const std::string& dir);

// Writes dir/name (UTF-8) through write so that the name only ever shows a whole file: absent,
// or every byte write produced. False, leaving nothing behind, when write or the disk fails.
bool WriteWhole(const std::string& dir, const std::string& name,
                const std::function<bool(std::FILE*)>& write);

// Removes dir/name (UTF-8) if it is there; a link is removed, never followed.
void RemoveFile(const std::string& dir, const std::string& name);

}  // namespace snapshot
