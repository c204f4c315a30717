// The stills on disk: the request's output folder, opened once by the process and handed to
// everything that writes there, each file in it made visible whole, and a lock on the gcid
// that keeps two processes from writing the same stills at once. One definition per platform.
// Thread safety: a folder's methods may be called from any thread; a lock belongs to one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace snapshot {

// What a whole file's write does to a file of the same name already there.
enum class Existing { kReplace, kKeep };

class OutputFolder {
 public:
  // Opens dir (UTF-8). On Linux it is opened here once, one component at a time: a path through
  // a link that another user owns in a sticky, world-writable directory is refused (as the
  // kernel's protected_symlinks refuses it), and every file is made in the folder opened then,
  // though the path may change. Null, with *reason, where it is no folder that can be opened.
  static std::unique_ptr<OutputFolder> Open(const std::string& dir, std::string* reason);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Can a file be made here? A probe that leaves nothing behind. False, with *reason, if not.
  bool Writable(std::string* reason) const;

  // Removes the temporaries that killed processes left here.
  void SweepTemporaries() const;

  // Writes name (UTF-8) through write so that the name only ever shows a whole file: absent,
  // or every byte write produced (the still, or any other file of the request). False, leaving
  // nothing behind, when write or the disk fails, or (with kKeep) when the name is taken.
  bool WriteWhole(const std::string& name, const std::function<bool(std::FILE*)>& write,
                  Existing existing = Existing::kReplace) const;

  // Removes name if it is there (a link is removed, never followed). False, with *reason,
  // where something that cannot be removed holds the name (a directory, another user's file).
  bool Remove(const std::string& name, std::string* reason) const;

  friend std::unique_ptr<class StillsLock> LockStills(const OutputFolder&, const std::string&,
                                                      std::chrono::steady_clock::time_point,
                                                      std::string*);

 private:
  OutputFolder(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  const std::intptr_t handle_;  // a descriptor on Linux, -1 on Windows
  const std::string path_;      // as the request gave it
};

// A lock on one gcid's stills in one folder, held until it is destroyed or its process ends,
// however that comes. Linux: flock on a file named after the folder and the gcid (ASCII case
// folded, so gcids a folder may take for one name share it) in a folder of the user's own (the
// runtime directory, else /dev/shm/quorvane-<uid>, made private and checked:
// os/posix/runtime_dir.h), so nothing is ever left in the folder and no other user can plant or
// hold it; its name is removed as it is let go (a killed holder's stays there, empty and free).
// Windows: a hidden file beside the stills, shared with nobody and deleted on close.
class StillsLock {
 public:
  ~StillsLock();
  StillsLock(const StillsLock&) = delete;
  StillsLock& operator=(const StillsLock&) = delete;

 private:
  friend std::unique_ptr<StillsLock> LockStills(const OutputFolder&, const std::string&,
                                                std::chrono::steady_clock::time_point,
                                                std::string*);
  StillsLock(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  const std::intptr_t handle_;
  const std::string path_;  // Linux: the lock's file; empty on Windows
};

// Why LockStills gave up at its deadline.
inline constexpr char kLockWaitPassed[] =
    "another process writing this gcid's stills into the folder held their lock past the time "
    "this one could wait";

// Waits until no other process holds the lock on gcid in folder, or until deadline, and takes
// it. Null, with *reason, where the wait passed the deadline or the lock cannot be had (on
// Windows, something that is no file holds the lock's name).
std::unique_ptr<StillsLock> LockStills(const OutputFolder& folder, const std::string& gcid,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string* reason);

}  // namespace snapshot
