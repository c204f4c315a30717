// A seeded simulation of the ring's claim protocol (ipc/claims.h) on the ring's 524,288 bytes:
// up to eight hosts, each with a full table of six tasks (more blocks in flight than the ring
// holds), that send requests, start and name their snapshot processes, supervise and withdraw;
// processes that open the ring late and take their blocks; kills of hosts (with or without
// their processes) and of processes at any step; a new host opening the ring that nobody else
// holds; process ids handed out again; processes whose liveness the system will not tell; a
// party that dies holding the event (the next one sets it after its wait); laps; and a writer
// that does not tag (where the ring has room: a full one it overwrites as it likes). No clock
// is compared anywhere, so two clocks that disagree change nothing here. After every step it
// checks:
//   - a request answered 106 (started), or about to be, is taken by its own process, or
//     withdrawn once its process has ended (or, never named, its host has); it is never
//     overwritten, cleared or withdrawn while they live; a send that finds no room fails (105);
//   - no block is taken twice, nor by a process other than the one started for it;
//   - every live process whose block is still in the ring finds it;
//   - the read offset: no wanted block lies behind it, the block it stands on is never a done
//     one, and after a host's supervision pass never one whose owner is known to have ended;
//   - no byte past the thirtieth slot changes but by a clearing open.
// At the end every live process gets its turn (liveness): every started request whose process
// lives has been taken by it.
// A schedule is drawn from a Source: a seeded generator in the tests, the fuzzer's bytes in the
// ring target. A failure names the step.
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

class ClaimsSimulation {
 public:
  explicit ClaimsSimulation(const ipc::ClaimRules& rules = ipc::ClaimRules{})
      : rules_(rules), ring_(ipc::kRingSize, 0) {
    // Past the thirtieth slot: a pattern no step may change.
    for (std::size_t i = ipc::kDataEnd; i < ring_.size(); ++i)
      ring_[i] = static_cast<std::uint8_t>(0x5A ^ i);
    tail_.assign(ring_.begin() + ipc::kDataEnd, ring_.end());
  }

  // Runs up to `steps` steps, then the final turn; the first broken rule, or empty.
  template <class Source>
  std::string Run(Source* source, int steps) {
    hostCount_ = 1 + static_cast<int>(source->Below(kMaxHosts));
    // Some schedules have slow readers, so that blocks wait through laps of the ring and the
    // hosts' tables fill.
    slowReaders_ = source->Below(2) == 0;
    int step = 0;
    for (; step < steps && source->More() && failure_.empty(); ++step) {
      Step(source);
      Check();
      if (!failure_.empty()) failure_ = "step " + std::to_string(step) + ": " + failure_;
    }
    if (failure_.empty()) FinalTurn();
    return failure_;
  }

  int sends() const { return sends_; }
  int refused() const { return refused_; }
  int taken() const { return taken_; }
  int withdrawn() const { return withdrawn_; }
  int overwritten() const { return overwritten_; }
  int clears() const { return clears_; }

 private:
  static constexpr std::uint32_t kReaper = 1;  // adopts orphans (POSIX), started at 1
  static constexpr int kMaxHosts = 8;
  static constexpr int kTasks = 6;
  // Ids 2 to 61: enough for eight full tables, few enough that they come back often.
  static constexpr std::uint32_t kIds = 60;

  enum class Done { kNo, kTaken, kWithdrawn, kOverwritten };
  struct Request {
    int host;                   // index into hosts_
    ipc::ProcessName hostName;  // that host
    std::uint32_t seq;
    std::int32_t position;
    int process = -1;
    bool launchFailed = false;
    bool started = false;  // answered 106
    Done done = Done::kNo;
  };
  struct Process {
    ipc::ProcessName name;
    int host;  // its host's index
    ipc::ProcessName hostName;
    int request;
    bool unknowable;  // the system will not tell whether it runs
    bool alive = true;
    bool attached = false;  // has opened the ring
    bool tookOnce = false;
  };
  struct Host {
    ipc::ProcessName name;
    bool unknowable = false;
    bool alive = false;
    std::uint32_t seq = 0;
    int pending = -1;  // a request sent whose process is not started or not named yet
    std::vector<int> tasks;
  };

  ipc::ProcessName NewProcessName() {
    // The lowest free id, as a system that hands ids out again soon would; never a live one.
    for (std::uint32_t id = 2; id < 2 + kIds; ++id) {
      if (IdInUse(id)) continue;
      return ipc::ProcessName{id, ++clock_};
    }
    return ipc::ProcessName{};
  }
  bool IdInUse(std::uint32_t id) const {
    for (int h = 0; h < kMaxHosts; ++h)
      if (hosts_[h].alive && hosts_[h].name.id == id) return true;
    for (const Process& p : processes_)
      if (p.alive && p.name.id == id) return true;
    return false;
  }
  // Whether that very process (id and start) runs: the truth.
  bool Alive(const ipc::ProcessName& name) const {
    if (name.id == kReaper) return name.start == 1;
    for (int h = 0; h < kMaxHosts; ++h)
      if (hosts_[h].alive && hosts_[h].name.id == name.id && hosts_[h].name.start == name.start)
        return true;
    for (const Process& p : processes_)
      if (p.alive && p.name.id == name.id && p.name.start == name.start) return true;
    return false;
  }
  // What the system tells of it.
  ipc::Liveness Ask(const ipc::ProcessName& name) const {
    bool unknowable = false;
    for (const Host& h : hostsEver_)
      if (h.name.id == name.id && h.unknowable && Alive(h.name)) unknowable = true;
    for (const Process& p : processes_)
      if (p.name.id == name.id && p.unknowable && p.alive) unknowable = true;
    if (unknowable) return ipc::Liveness::kUnknown;
    return Alive(name) ? ipc::Liveness::kAlive : ipc::Liveness::kEnded;
  }
  // The parent a process sees now: its host, or the reaper once the host has ended.
  ipc::ProcessName ParentOf(const Process& p) const {
    return Alive(p.hostName) ? p.hostName : ipc::ProcessName{kReaper, 1};
  }
  bool RingHeld() const {
    for (int h = 0; h < kMaxHosts; ++h)
      if (hosts_[h].alive) return true;
    for (const Process& p : processes_)
      if (p.alive && p.attached) return true;
    return false;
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
    const int h = static_cast<int>(source->Below(static_cast<std::uint32_t>(hostCount_)));
    Host& host = hosts_[h];
    const std::uint32_t kind = source->Below(14);

    switch (kind) {
      case 0:
        if (!host.alive)
          StartHost(h, source);
        else
          KillHost(h, source->Below(2) == 0);
        break;
      case 3:
      case 4: {  // a process opens the ring (late, with slow readers) and takes its block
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
      case 7:  // a writer that does not tag
        if (source->Below(3) == 0) PlainSend(BlockFor('u', sends_));
        break;
      case 10:  // a party dies holding the event
        eventHeld_ = true;
        break;
      default:  // the host's request goes on: sent, its process started, named
        if (host.alive) Advance(h, source);
        break;
    }
  }

  template <class Source>
  void StartHost(int h, Source* source) {
    Host& host = hosts_[h];
    const ipc::ProcessName name = NewProcessName();
    if (name.id == 0) return;
    const bool held = RingHeld();
    host = Host{};
    host.name = name;
    host.unknowable = source->Below(8) == 0;
    host.alive = true;
    hostsEver_.push_back(host);
    // Its open: a ring nobody else holds is the opener's to judge.
    if (!held) {
      TakeEvent();
      if (ipc::ClearUnusedRing(
              ring_.data(), [this](const ipc::ProcessName& n) { return Ask(n); }, rules_)) {
        ++clears_;
        tail_.assign(ring_.begin() + ipc::kDataEnd, ring_.end());
      }
    }
  }

  void KillHost(int h, bool group) {
    Host& host = hosts_[h];
    host.alive = false;
    for (Process& p : processes_)
      if (group && p.host == h && p.hostName.start == host.name.start) p.alive = false;
  }

  template <class Source>
  int PickProcess(Source* source) const {
    std::vector<int> live;
    for (std::size_t i = 0; i < processes_.size(); ++i)
      if (processes_[i].alive) live.push_back(static_cast<int>(i));
    return live.empty() ? -1 : live[source->Below(static_cast<std::uint32_t>(live.size()))];
  }

  // Every party but a send sets an event a dead holder left taken, after its wait, and goes on.
  void TakeEvent() { eventHeld_ = false; }

  // The fixed layout's writer: the wrap rules, no tag, the read offset left alone. It knows
  // nothing of tags and overwrites whatever lies ahead once the ring is full; what it then
  // destroys is beyond any rule of ours, so here it writes only where there is room.
  void PlainSend(const ipc::SnapShotParam& block) {
    ipc::RingHeader hd;
    std::memcpy(&hd, ring_.data(), sizeof hd);
    if (hd.writeOffset <= 0) hd.writeOffset = ipc::kHeaderSize;
    if (hd.readOffset <= 0) hd.readOffset = ipc::kHeaderSize;
    const std::int32_t at = ipc::BlockPosition(hd.writeOffset);
    const bool empty = ipc::RingEmpty(hd.readOffset, hd.writeOffset);
    ipc::BlockTag old;
    if (ipc::UnreadTag(ring_.data(), at, &old) ||
        (!empty &&
         (ipc::BlockPosition(hd.readOffset) == at || ipc::NextPosition(at) == hd.readOffset)))
      return;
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
      if (eventHeld_) {  // the send's wait fails (105); it sets the event afterwards
        eventHeld_ = false;
        ++refused_;
        return;
      }
      const int id = static_cast<int>(requests_.size());
      const ipc::SnapShotParam block = BlockFor('r', id);
      const ipc::BlockTag tag{ipc::kTagMagic,
                              host.name.id,
                              host.seq + 1,
                              0,
                              ipc::BlockState::kUnread,
                              host.name.start,
                              0};
      const std::int32_t at = ipc::PlaceBlock(
          ring_.data(), block, ipc::TagPlace(reinterpret_cast<const std::uint8_t*>(&block)), tag,
          [this](const ipc::ProcessName& n) { return Ask(n); }, rules_);
      ++sends_;
      if (at < 0) {  // no room: 105, nothing lost
        ++refused_;
        return;
      }
      ++host.seq;
      requests_.push_back(Request{h, host.name, host.seq, at});
      host.pending = id;
      return;
    }
    Request& r = requests_[host.pending];
    const ipc::BlockRef ref{r.position, r.seq};
    if (r.process < 0) {
      const ipc::ProcessName name = NewProcessName();
      if (name.id == 0 || source->Below(8) == 0) {  // the launch fails (103): withdrawn at once
        r.launchFailed = true;
        Withdraw(h, &ref, 1);
        host.pending = -1;
        return;
      }
      r.process = static_cast<int>(processes_.size());
      processes_.push_back(Process{name, h, host.name, host.pending, source->Below(8) == 0});
      host.tasks.push_back(host.pending);
      return;
    }
    TakeEvent();
    ipc::NameProcess(ring_.data(), host.name, ref, processes_[r.process].name);
    r.started = true;
    host.pending = -1;
  }

  void Withdraw(int h, const ipc::BlockRef* refs, int count) {
    TakeEvent();
    ipc::WithdrawBlocks(ring_.data(), hosts_[h].name, refs, count, rules_);
    ipc::WithdrawEnded(
        ring_.data(), [this](const ipc::ProcessName& n) { return Ask(n); }, rules_);
  }

  // The monitor's pass: the tasks whose processes have ended are removed and their blocks
  // withdrawn, and so is every block whose owner has ended.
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
    CheckFrontAfterPass();
  }

  void Take(int p) {
    Process& proc = processes_[p];
    proc.attached = true;
    if (proc.tookOnce) return;  // at work: a process takes once
    TakeEvent();
    ipc::SnapShotParam got;
    if (!ipc::TakeOwnBlock(ring_.data(), proc.name, ParentOf(proc), &got, rules_)) return;
    proc.tookOnce = true;
    const char kind = static_cast<char>(got.url[0]);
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
      Fail("request " + std::to_string(id) + " of host " + Name(r.hostName) + " taken by process " +
           Name(proc.name) + " of host " + Name(proc.hostName));
    r.done = Done::kTaken;
    ++taken_;
  }

  static std::string Name(const ipc::ProcessName& n) {
    return std::to_string(n.id) + "/" + std::to_string(n.start);
  }

  // The request's own tag (host id, host start and sequence) at its position, into *tag.
  bool OwnTag(const Request& r, ipc::BlockTag* tag) const {
    return ipc::ReadTag(ring_.data() + r.position, tag) && tag->host == r.hostName.id &&
           tag->hostStart == r.hostName.start && tag->seq == r.seq;
  }
  bool Present(const Request& r) const {
    ipc::BlockTag tag;
    return OwnTag(r, &tag) && tag.state == ipc::BlockState::kUnread;
  }
  // Someone still waits for the request: its live process (named, or its host alive), or its
  // live host about to start one.
  bool Wanted(const Request& r) const {
    if (r.process < 0) return !r.launchFailed && Alive(r.hostName);
    return processes_[r.process].alive && (r.started || Alive(r.hostName));
  }

  void Check() {
    if (std::memcmp(ring_.data() + ipc::kDataEnd, tail_.data(), tail_.size()) != 0)
      Fail("a byte past the thirtieth slot changed");
    ipc::RingHeader hd;
    std::memcpy(&hd, ring_.data(), sizeof hd);
    std::int32_t span[ipc::kSlotCount];
    const int spanCount = ipc::UnreadPositions(hd.readOffset, hd.writeOffset, span);
    if (spanCount > 0) {
      ipc::BlockTag front;
      if (ipc::ReadTag(ring_.data() + span[0], &front) && front.state != ipc::BlockState::kUnread)
        Fail("the read offset stands on a done block at " + std::to_string(span[0]));
    }
    for (std::size_t i = 0; i < requests_.size() && failure_.empty(); ++i) {
      Request& r = requests_[i];
      if (r.done != Done::kNo) continue;
      const std::string what = "request " + std::to_string(i);
      ipc::BlockTag tag;
      const bool tagged = OwnTag(r, &tag);
      if (tagged && tag.state == ipc::BlockState::kWithdrawn) {
        r.done = Done::kWithdrawn;
        ++withdrawn_;
        if (Wanted(r) && !r.launchFailed)
          Fail(what + (r.started ? " (started)" : "") + " withdrawn while it was wanted");
        continue;
      }
      if (tagged && tag.state == ipc::BlockState::kTaken) {
        Fail(what + " marked taken, but not by its process");
        continue;
      }
      if (!tagged) {
        r.done = Done::kOverwritten;
        ++overwritten_;
        if (Wanted(r))
          Fail(what + (r.started ? " (started)" : "") + " of host " + Name(r.hostName) +
               " overwritten or cleared while it was wanted");
        continue;
      }
      if (!Wanted(r)) continue;
      bool inSpan = false;
      for (int k = 0; k < spanCount; ++k) inSpan = inSpan || span[k] == r.position;
      if (!inSpan)
        Fail(what + " at " + std::to_string(r.position) + " wanted, but behind the read offset " +
             std::to_string(hd.readOffset) + " (write offset " + std::to_string(hd.writeOffset) +
             ")");
      if (r.process < 0) continue;
      const Process& proc = processes_[r.process];
      const std::int32_t found = ipc::FindOwnBlock(ring_.data(), proc.name, ParentOf(proc));
      if (found != r.position)
        Fail(what + " at " + std::to_string(r.position) + " not found by its live process " +
             Name(proc.name) + " (finds " + std::to_string(found) + ")");
    }
  }

  // After a pass no block of an owner known to have ended is left for the read offset to stop at.
  void CheckFrontAfterPass() {
    ipc::RingHeader hd;
    std::memcpy(&hd, ring_.data(), sizeof hd);
    std::int32_t span[ipc::kSlotCount];
    if (ipc::UnreadPositions(hd.readOffset, hd.writeOffset, span) == 0) return;
    ipc::BlockTag front;
    if (ipc::UnreadTag(ring_.data(), span[0], &front) &&
        Ask(ipc::OwnerOf(front)) == ipc::Liveness::kEnded)
      Fail("after a pass the read offset stands on a block of an ended owner, " +
           Name(ipc::OwnerOf(front)));
  }

  // Every live process gets its turn, its host naming it first if the host still can.
  void FinalTurn() {
    for (int h = 0; h < kMaxHosts; ++h) {
      Host& host = hosts_[h];
      if (host.alive && host.pending >= 0 && requests_[host.pending].process >= 0) {
        const Request& r = requests_[host.pending];
        ipc::NameProcess(ring_.data(), host.name, ipc::BlockRef{r.position, r.seq},
                         processes_[r.process].name);
        requests_[host.pending].started = true;
        host.pending = -1;
      }
    }
    for (std::size_t p = 0; p < processes_.size(); ++p)
      if (processes_[p].alive) Take(static_cast<int>(p));
    Check();
    for (std::size_t i = 0; i < requests_.size() && failure_.empty(); ++i) {
      const Request& r = requests_[i];
      if (r.started && r.done != Done::kTaken && processes_[r.process].alive)
        Fail("at the end, started request " + std::to_string(i) + " of host " + Name(r.hostName) +
             " not taken by its live process " + Name(processes_[r.process].name));
    }
    if (!failure_.empty()) failure_ = "final turn: " + failure_;
  }

  void Fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }

  const ipc::ClaimRules rules_;
  std::vector<std::uint8_t> ring_;
  std::vector<std::uint8_t> tail_;
  int hostCount_ = 1;
  Host hosts_[kMaxHosts];
  std::vector<Host> hostsEver_;
  std::vector<Process> processes_;
  std::vector<Request> requests_;
  std::uint64_t clock_ = 1;
  bool slowReaders_ = false;
  bool eventHeld_ = false;
  int sends_ = 0;
  int refused_ = 0;
  int taken_ = 0;
  int withdrawn_ = 0;
  int overwritten_ = 0;
  int clears_ = 0;
  std::string failure_;
};

}  // namespace testing_support
