// A seeded simulation of the ring's claim protocol: hosts that send requests, start and name
// their snapshot processes, supervise and withdraw; processes that take their blocks; kills at
// any step, host deaths (with or without their processes), process ids handed out again, laps,
// and a writer that does not tag. It runs the protocol's pure functions (Protocol) on the
// ring's 524,288 bytes and checks after every step:
//   - a request answered 106 (started) is taken by its own process, or withdrawn once nobody
//     can take it, or overwritten only after 30 later sends;
//   - no block is taken twice, nor by a process other than the one started for it;
//   - every live process whose block is still in the ring finds it;
//   - no byte past the thirtieth slot changes.
// A schedule is drawn from a Source: a seeded generator in the tests, the fuzzer's bytes in the
// ring target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/SnapShotParam.h"
#include "ipc/claims.h"
#include "ipc/ring.h"

namespace testing_support {

// What the simulation reads of a tag, whatever its layout.
struct TagSeen {
  std::uint32_t host = 0;
  std::uint32_t seq = 0;
  ipc::BlockState state = ipc::BlockState::kUnread;
};

// The protocol under test: the functions of ipc/claims.h.
struct Claims {
  static std::int32_t Send(std::uint8_t* ring, const ipc::SnapShotParam& block,
                           const ipc::ProcessName& host, std::uint32_t seq, std::uint64_t now) {
    const std::int32_t place = ipc::TagPlace(reinterpret_cast<const std::uint8_t*>(&block));
    const ipc::BlockTag tag{ipc::kTagMagic,           host.id,    seq, 0,
                            ipc::BlockState::kUnread, host.start, now};
    return ipc::PlaceBlock(ring, block, place, tag);
  }
  static void Name(std::uint8_t* ring, const ipc::ProcessName& host, const ipc::BlockRef& sent,
                   const ipc::ProcessName& process) {
    ipc::NameProcess(ring, host, sent, process);
  }
  static std::int32_t Find(const std::uint8_t* ring, const ipc::ProcessName& self,
                           const ipc::ProcessName& parent) {
    return ipc::FindOwnBlock(ring, self, parent);
  }
  static bool Take(std::uint8_t* ring, const ipc::ProcessName& self, const ipc::ProcessName& parent,
                   ipc::SnapShotParam* out) {
    return ipc::TakeOwnBlock(ring, self, parent, out);
  }
  template <class Alive>
  static void Withdraw(std::uint8_t* ring, const ipc::ProcessName& host, const ipc::BlockRef* sent,
                       int count, const Alive& alive) {
    ipc::WithdrawBlocks(ring, host, sent, count);
    ipc::WithdrawEnded(ring, alive);
  }
  static bool Tag(const std::uint8_t* ring, std::int32_t at, TagSeen* seen) {
    ipc::BlockTag tag;
    if (!ipc::ReadTag(ring + at, &tag)) return false;
    *seen = TagSeen{tag.host, tag.seq, tag.state};
    return true;
  }
};

// Random choices, from a seed.
class SeededSource {
 public:
  explicit SeededSource(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint32_t Below(std::uint32_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ % n);
  }
  bool More() const { return true; }

 private:
  std::uint64_t state_;
};

// Choices from bytes (the fuzzer's): the schedule ends with them.
class ByteSource {
 public:
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t Below(std::uint32_t n) { return at_ < size_ ? data_[at_++] % n : 0; }
  bool More() const { return at_ < size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

template <class Protocol = Claims>
class ClaimsSimulation {
 public:
  ClaimsSimulation() : ring_(ipc::kRingSize, 0) {
    // Past the thirtieth slot: a pattern no step may change.
    for (std::size_t i = ipc::kDataEnd; i < ring_.size(); ++i)
      ring_[i] = static_cast<std::uint8_t>(0x5A ^ i);
    tail_.assign(ring_.begin() + ipc::kDataEnd, ring_.end());
  }

  // Runs up to `steps` steps; the first broken rule, or empty.
  template <class Source>
  std::string Run(Source* source, int steps) {
    // Some schedules have slow readers, so that blocks wait through laps of the ring.
    slowReaders_ = source->Below(2) == 0;
    for (int step = 0; step < steps && source->More() && failure_.empty(); ++step) {
      Step(source);
      Check();
      if (!failure_.empty()) failure_ = "step " + std::to_string(step) + ": " + failure_;
    }
    return failure_;
  }

  int sends() const { return sends_; }
  int taken() const { return taken_; }
  int withdrawn() const { return withdrawn_; }
  int overwritten() const { return overwritten_; }

 private:
  static constexpr std::uint32_t kReaper = 1;  // adopts orphans (POSIX), started at 1
  static constexpr int kHosts = 3;
  static constexpr int kTasks = 6;
  static constexpr std::uint32_t kIds = 10;  // ids 2 to 11: few, so that they come back often

  enum class Done { kNo, kTaken, kWithdrawn, kOverwritten };
  struct Request {
    int host;                   // index into hosts_
    ipc::ProcessName hostName;  // that host
    std::uint32_t seq;
    std::int32_t position;
    int sendIndex;  // sends_ when it was sent
    int process = -1;
    bool started = false;  // answered 106
    Done done = Done::kNo;
  };
  struct Process {
    ipc::ProcessName name;
    int host;  // its host's index
    ipc::ProcessName hostName;
    int request;
    bool alive = true;
    bool tookOnce = false;
  };
  struct Host {
    ipc::ProcessName name;
    bool alive = false;
    std::uint32_t seq = 0;
    int pending = -1;  // a request sent whose process is not started or not named yet
    std::vector<int> tasks;
  };

  ipc::ProcessName NewProcessName() {
    // The lowest free id, as a system that hands ids out again soon would; never a live one.
    for (std::uint32_t id = 2; id < 2 + kIds; ++id) {
      if (Alive(id)) continue;
      return ipc::ProcessName{id, ++clock_};
    }
    return ipc::ProcessName{};
  }
  bool Alive(std::uint32_t id) const {
    for (const Host& h : hosts_)
      if (h.alive && h.name.id == id) return true;
    for (const Process& p : processes_)
      if (p.alive && p.name.id == id) return true;
    return false;
  }
  // Whether that very process (id and start) runs.
  bool Alive(const ipc::ProcessName& name) const {
    if (name.id == kReaper) return name.start == 1;
    for (const Host& h : hosts_)
      if (h.alive && h.name.id == name.id && h.name.start == name.start) return true;
    for (const Process& p : processes_)
      if (p.alive && p.name.id == name.id && p.name.start == name.start) return true;
    return false;
  }
  // The parent a process sees now: its host, or the reaper once the host has ended.
  ipc::ProcessName ParentOf(const Process& p) const {
    return hosts_[p.host].alive && hosts_[p.host].name.start == p.hostName.start
               ? p.hostName
               : ipc::ProcessName{kReaper, 1};
  }

  ipc::SnapShotParam BlockFor(char kind, int id) const {
    ipc::SnapShotParam block;
    std::memset(&block, 0, sizeof block);
    const std::string text = kind + std::to_string(id);
    for (std::size_t i = 0; i < text.size(); ++i) block.url[i] = static_cast<char16_t>(text[i]);
    block.gcid[0] = u'g';
    block.count = 1;
    return block;
  }

  template <class Source>
  void Step(Source* source) {
    const int h = static_cast<int>(source->Below(kHosts));
    Host& host = hosts_[h];
    switch (source->Below(10)) {
      case 0:  // a host starts, or dies (with its processes, or leaving them running)
        if (!host.alive) {
          host = Host{};
          host.name = NewProcessName();
          host.alive = host.name.id != 0;
        } else {
          host.alive = false;
          const bool group = source->Below(2) == 0;
          for (Process& p : processes_)
            if (p.host == h && p.hostName.start == host.name.start && group) p.alive = false;
        }
        break;
      case 1:
      case 2:  // the host's request goes on: sent, its process started, named
        if (host.alive) Advance(h, source);
        break;
      case 3:
      case 4: {  // a process takes its block
        const int p = PickProcess(source);
        if (p >= 0 && (!slowReaders_ || source->Below(8) == 0)) Take(p);
        break;
      }
      case 5: {  // a process is killed, or ends having done its work
        const int p = PickProcess(source);
        if (p >= 0) processes_[p].alive = false;
        break;
      }
      case 6:  // the host's supervision pass
        if (host.alive) Supervise(h);
        break;
      case 7: {  // a writer that does not tag
        const ipc::SnapShotParam block = BlockFor('u', sends_);
        PlainSend(block);
        break;
      }
      default:
        if (host.alive) Advance(h, source);
        break;
    }
  }

  template <class Source>
  int PickProcess(Source* source) const {
    std::vector<int> live;
    for (std::size_t i = 0; i < processes_.size(); ++i)
      if (processes_[i].alive) live.push_back(static_cast<int>(i));
    return live.empty() ? -1 : live[source->Below(static_cast<std::uint32_t>(live.size()))];
  }

  // The fixed layout's writer: the wrap rules, no tag, the read offset left alone.
  void PlainSend(const ipc::SnapShotParam& block) {
    ipc::RingHeader hd;
    std::memcpy(&hd, ring_.data(), sizeof hd);
    if (hd.writeOffset <= 0) hd.writeOffset = ipc::kHeaderSize;
    if (hd.readOffset <= 0) hd.readOffset = ipc::kHeaderSize;
    const std::int32_t at = ipc::BlockPosition(hd.writeOffset);
    std::memcpy(ring_.data() + at, &block, ipc::kBlockSize);
    hd.writeOffset = ipc::NextPosition(at);
    std::memcpy(ring_.data(), &hd, sizeof hd);
    ++sends_;
  }

  template <class Source>
  void Advance(int h, Source* source) {
    Host& host = hosts_[h];
    if (host.pending < 0) {
      if (host.tasks.size() >= kTasks) return;
      Request r{h, host.name, ++host.seq, -1, sends_};
      const int id = static_cast<int>(requests_.size());
      r.position = Protocol::Send(ring_.data(), BlockFor('r', id), host.name, r.seq, ++clock_);
      ++sends_;
      requests_.push_back(r);
      host.pending = id;
      return;
    }
    Request& r = requests_[host.pending];
    if (r.process < 0) {
      const ipc::ProcessName name = NewProcessName();
      if (name.id == 0 || source->Below(8) == 0) {  // the launch fails: withdrawn at once
        const ipc::BlockRef ref{r.position, r.seq};
        Withdraw(h, &ref, 1);
        host.pending = -1;
        return;
      }
      r.process = static_cast<int>(processes_.size());
      processes_.push_back(Process{name, h, host.name, host.pending});
      host.tasks.push_back(host.pending);
      return;
    }
    const ipc::BlockRef ref{r.position, r.seq};
    Protocol::Name(ring_.data(), host.name, ref, processes_[r.process].name);
    r.started = true;
    host.pending = -1;
  }

  void Withdraw(int h, const ipc::BlockRef* refs, int count) {
    Protocol::Withdraw(ring_.data(), hosts_[h].name, refs, count,
                       [this](const ipc::ProcessName& n) { return Alive(n); });
  }

  // The monitor's pass: the tasks whose processes have ended are removed and their blocks
  // withdrawn.
  void Supervise(int h) {
    Host& host = hosts_[h];
    std::vector<ipc::BlockRef> ended;
    for (auto it = host.tasks.begin(); it != host.tasks.end();) {
      const Request& r = requests_[*it];
      if (processes_[r.process].alive) {
        ++it;
        continue;
      }
      ended.push_back(ipc::BlockRef{r.position, r.seq});
      it = host.tasks.erase(it);
    }
    Withdraw(h, ended.data(), static_cast<int>(ended.size()));
  }

  void Take(int p) {
    Process& proc = processes_[p];
    if (proc.tookOnce) return;  // at work: a process takes once
    ipc::SnapShotParam got;
    if (!Protocol::Take(ring_.data(), proc.name, ParentOf(proc), &got)) return;
    proc.tookOnce = true;
    char kind = static_cast<char>(got.url[0]);
    int id = 0;
    for (int i = 1; got.url[i] >= u'0' && got.url[i] <= u'9'; ++i)
      id = id * 10 + (got.url[i] - u'0');
    if (kind == 'u') {
      // Another writer's: only a process whose own block is gone may take one.
      const Request& own = requests_[proc.request];
      if (own.done == Done::kNo && Present(own) && (own.started || Alive(own.hostName)))
        Fail("a process took an untagged block while its own was in the ring");
      return;
    }
    if (kind != 'r' || id >= static_cast<int>(requests_.size())) {
      Fail("a process took something that no host sent");
      return;
    }
    Request& r = requests_[id];
    if (r.done == Done::kTaken) Fail("request " + std::to_string(id) + " taken twice");
    if (r.process != p)
      Fail("request " + std::to_string(id) + " of host " + std::to_string(r.hostName.id) + "/" +
           std::to_string(r.hostName.start) + " taken by process " + std::to_string(proc.name.id) +
           " of host " + std::to_string(proc.hostName.id) + "/" +
           std::to_string(proc.hostName.start));
    r.done = Done::kTaken;
    ++taken_;
  }

  // The request's block is still in the ring, unread.
  bool Present(const Request& r) const {
    TagSeen seen;
    return Protocol::Tag(ring_.data(), r.position, &seen) && seen.host == r.hostName.id &&
           seen.seq == r.seq && seen.state == ipc::BlockState::kUnread;
  }

  void Check() {
    if (std::memcmp(ring_.data() + ipc::kDataEnd, tail_.data(), tail_.size()) != 0)
      Fail("a byte past the thirtieth slot changed");
    for (std::size_t i = 0; i < requests_.size() && failure_.empty(); ++i) {
      Request& r = requests_[i];
      if (r.done != Done::kNo) continue;
      const std::string what = "request " + std::to_string(i);
      TagSeen seen;
      const bool tagged = Protocol::Tag(ring_.data(), r.position, &seen) &&
                          seen.host == r.hostName.id && seen.seq == r.seq;
      if (tagged && seen.state == ipc::BlockState::kWithdrawn) {
        r.done = Done::kWithdrawn;
        ++withdrawn_;
        if (r.process >= 0 && processes_[r.process].alive && (r.started || Alive(r.hostName)))
          Fail(what + " withdrawn while its process " +
               std::to_string(processes_[r.process].name.id) + "/" +
               std::to_string(processes_[r.process].name.start) +
               (r.started ? " (named)" : " (unnamed)") + " could still take it");
        continue;
      }
      if (tagged && seen.state == ipc::BlockState::kTaken) {
        Fail(what + " marked taken, but not by its process");
        continue;
      }
      if (!tagged) {
        r.done = Done::kOverwritten;
        ++overwritten_;
        if (r.started && sends_ - r.sendIndex <= ipc::kSlotCount)
          Fail(what + " (started) overwritten after only " +
               std::to_string(sends_ - r.sendIndex - 1) + " later sends");
        continue;
      }
      if (r.process < 0 || !processes_[r.process].alive) continue;
      const Process& proc = processes_[r.process];
      // Not yet named and its host ended: nobody can say the block is this process's.
      if (!r.started && !Alive(r.hostName)) continue;
      const std::int32_t found = Protocol::Find(ring_.data(), proc.name, ParentOf(proc));
      if (found != r.position)
        Fail(what + " at " + std::to_string(r.position) + " not found by its live process " +
             std::to_string(proc.name.id) + " (finds " + std::to_string(found) + ")");
    }
  }

  void Fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  std::vector<std::uint8_t> ring_;
  std::vector<std::uint8_t> tail_;
  Host hosts_[kHosts];
  std::vector<Process> processes_;
  std::vector<Request> requests_;
  std::uint64_t clock_ = 1;
  bool slowReaders_ = false;
  int sends_ = 0;
  int taken_ = 0;
  int withdrawn_ = 0;
  int overwritten_ = 0;
  std::string failure_;
};

}  // namespace testing_support
