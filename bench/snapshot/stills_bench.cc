// Side by side on one input: Snapshot processes against the usual ways of taking the same stills
// and against the single-threaded bound. Wall time, CPU time (user + system of the children)
// and peak memory (largest max RSS of any child), over paired rounds (every column once per
// round, in turn), as medians with their range, and the first column's figures over each
// other's, round by round; the stills of every further Snapshot column and of the bound are
// compared byte for byte with the first one's.
// Usage: stills_bench [--runs N] [--tool-runs N] [--snapshot-only | --columns ss,select,bound]
//                     [--snapshot NAME=COMMAND]... [--also-input NAME=INPUT] [--inexact-ss]
//                     INPUT SECONDS spread|one|one:S|clustered
// COMMAND (split at spaces) runs one Snapshot process; default: the one beside this program.
// --also-input adds a column of the first Snapshot on another input with the same points (the
// same packets in another container). --columns picks the other tools (default all three);
// they take part in the first --tool-runs rounds only (default all: the ffmpeg CLI and the
// bound are the same for every revision measured, and 32 -ss runs take longest).
// --inexact-ss marks the -ss column where it does not give the exact frame (MPEG-TS: the next
// keyframe after T), so that the bound is the one to compare with.
// INPUT may be a URL. Run through bench/snapshot/run.sh, which makes and caches the inputs.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "os/env.h"
#include "trace/EtwLogger.h"

extern char** environ;

namespace {

struct Cost {
  double wall = 0;
  double cpu = 0;
  long maxRssKb = 0;
  int failures = 0;
};

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Runs one program to its end and adds its costs.
void Run(const std::vector<std::string>& args, Cost* cost) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Their own messages would drown the table; a failure shows in the exit status.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double begin = Now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ++cost->failures;
    std::fprintf(stderr, "%s: cannot start\n", argv[0]);
    return;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  cost->wall += Now() - begin;
  cost->cpu += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  cost->maxRssKb = std::max(cost->maxRssKb, usage.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ++cost->failures;
    std::fprintf(stderr, "%s: exit status %d\n", argv[0], status);
  }
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

std::string SelfDir() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

std::string FileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The block goes through the real ring, then the process runs, as the component launches it.
void RunSnapshot(const std::vector<std::string>& command, const std::string& input,
                 const std::string& out, const std::vector<double>& seconds, Cost* cost) {
  os::Env* env = os::Env::Default();
  trace::EtwLogger logger(env);
  ipc::IPCParamWrite channel(env, &logger);
  if (!channel.Open()) {
    std::fprintf(stderr, "no ring\n");
    ++cost->failures;
    return;
  }
  auto block = std::make_unique<ipc::SnapShotParam>();
  const std::u16string url(input.begin(), input.end()), path(out.begin(), out.end());
  std::memcpy(block->url, url.data(), 2 * url.size());
  std::memcpy(block->path, path.data(), 2 * path.size());
  std::memcpy(block->gcid, u"bench", sizeof u"bench");
  for (std::size_t i = 0; i < seconds.size(); ++i) block->timePoints[i] = seconds[i];
  block->count = static_cast<std::int32_t>(seconds.size());
  channel.SendParam(*block);
  Run(command, cost);
  channel.Close();
}

// One way of taking the stills. Snapshot columns write theirs into their own directory.
struct Column {
  Column(std::string n, std::function<void(Cost*)> r, std::string s = "")
      : name(std::move(n)), run(std::move(r)), stills(std::move(s)) {}
  std::string name;
  std::function<void(Cost*)> run;
  std::string stills;  // directory of a Snapshot column's stills, else empty
  std::vector<Cost> rounds;
  int maxRounds = 100;  // the rounds it takes part in, from the first
};

// The points of a layout; empty if there is no such layout.
std::vector<double> Points(const std::string& layout, double duration) {
  std::vector<double> seconds;
  if (layout == "one") {
    seconds.push_back(0.43 * duration);
  } else if (layout.rfind("one:", 0) == 0) {
    char* end = nullptr;
    const double at = std::strtod(layout.c_str() + 4, &end);
    if (*end == '\0' && at >= 0 && at <= duration) seconds.push_back(at);
  } else if (layout == "clustered") {
    // 32 points in 8 s: a GOP or two of the benchmark's inputs.
    for (int i = 0; i < 32; ++i) seconds.push_back(0.4 * duration + i * 0.25);
  } else if (layout == "spread") {
    for (int i = 0; i < 32; ++i) seconds.push_back((i + 0.5) / 32 * duration);
  }
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (min-max)" of one figure over the rounds.
std::string Spread(const std::vector<double>& v, const char* format) {
  char median[32], low[32], high[32], text[128];
  std::snprintf(median, sizeof median, format, Median(v));
  std::snprintf(low, sizeof low, format, *std::min_element(v.begin(), v.end()));
  std::snprintf(high, sizeof high, format, *std::max_element(v.begin(), v.end()));
  std::snprintf(text, sizeof text, "%s (%s-%s)", median, low, high);
  return text;
}

std::vector<double> Figure(const Column& c, double Cost::*field) {
  std::vector<double> v;
  for (const Cost& r : c.rounds) v.push_back(r.*field);
  return v;
}

// Round by round, a's figure over b's.
std::vector<double> Ratio(const Column& a, const Column& b, double Cost::*field) {
  std::vector<double> v;
  for (std::size_t i = 0; i < std::min(a.rounds.size(), b.rounds.size()); ++i)
    v.push_back(a.rounds[i].*field / b.rounds[i].*field);
  return v;
}

std::vector<double> PeakRatio(const Column& a, const Column& b) {
  std::vector<double> v;
  for (std::size_t i = 0; i < std::min(a.rounds.size(), b.rounds.size()); ++i)
    v.push_back(static_cast<double>(a.rounds[i].maxRssKb) / b.rounds[i].maxRssKb);
  return v;
}

void PrintRatio(const std::string& what, const std::vector<double>& v) {
  std::printf("    %-40s %s\n", what.c_str(), Spread(v, "%.3f").c_str());
}

void PrintColumn(const Column& c) {
  std::vector<double> peak;
  int failures = 0;
  for (const Cost& r : c.rounds) {
    peak.push_back(r.maxRssKb / 1024.0);
    failures += r.failures;
  }
  std::printf("  %-42s %-20s %-20s %-16s%s\n", c.name.c_str(),
              Spread(Figure(c, &Cost::wall), "%.2f").c_str(),
              Spread(Figure(c, &Cost::cpu), "%.2f").c_str(), Spread(peak, "%.0f").c_str(),
              failures ? "  FAILURES" : "");
}

// How many of the first column's stills the other column wrote byte for byte the same.
int SameStills(const Column& first, const Column& other, std::size_t count) {
  int same = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "/bench_" + std::to_string(i) + ".jpg";
    const std::string ours = FileBytes(first.stills + name);
    same += !ours.empty() && ours == FileBytes(other.stills + name);
  }
  return same;
}

}  // namespace

// "NAME=VALUE" split at the first '='; false if there is no name.
bool NameValue(const std::string& text, std::pair<std::string, std::string>* out) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

int main(int argc, char** argv) {
  int runs = 3;
  int toolRuns = 100;
  bool snapshotOnly = false;
  std::string tools = "ss,select,bound";
  bool inexactSs = false;
  std::vector<std::pair<std::string, std::string>> snapshots;  // name, command
  std::vector<std::pair<std::string, std::string>> others;     // name, input
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    const std::string option = argv[arg];
    std::pair<std::string, std::string> named;
    if (option == "--runs" && arg + 1 < argc) {
      runs = std::clamp(std::atoi(argv[++arg]), 1, 100);
    } else if (option == "--tool-runs" && arg + 1 < argc) {
      toolRuns = std::clamp(std::atoi(argv[++arg]), 1, 100);
    } else if (option == "--snapshot-only") {
      snapshotOnly = true;
    } else if (option == "--inexact-ss") {
      inexactSs = true;
    } else if (option == "--columns" && arg + 1 < argc) {
      tools = argv[++arg];
    } else if ((option == "--snapshot" || option == "--also-input") && arg + 1 < argc) {
      if (!NameValue(argv[++arg], &named)) {
        std::fprintf(stderr, "%s wants NAME=VALUE, not %s\n", option.c_str(), argv[arg]);
        return 2;
      }
      (option == "--snapshot" ? snapshots : others).push_back(named);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (argc - arg != 3) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--tool-runs N] [--snapshot-only | --columns "
                 "ss,select,bound] [--snapshot "
                 "NAME=COMMAND]... [--also-input NAME=INPUT] [--inexact-ss] INPUT SECONDS "
                 "spread|one|one:S|clustered\n",
                 argv[0]);
    return 2;
  }
  const std::string input = argv[arg], layout = argv[arg + 2];
  const double duration = std::atof(argv[arg + 1]);
  const std::vector<double> seconds =
      duration > 0 ? Points(layout, duration) : std::vector<double>{};
  if (seconds.empty()) {
    std::fprintf(stderr,
                 "SECONDS must be positive; layout spread, one, one:S (0 <= S <= SECONDS) or "
                 "clustered\n");
    return 2;
  }
  const auto wanted = [&](const std::string& tool) {
    return !snapshotOnly && ("," + tools + ",").find("," + tool + ",") != std::string::npos;
  };
  const std::string bin = SelfDir();
  if (snapshots.empty()) snapshots.emplace_back("Snapshot", bin + "/Snapshot");
  char outTemplate[] = "/tmp/stills-bench-XXXXXX";
  const std::string out = mkdtemp(outTemplate);
  const int points = static_cast<int>(seconds.size());
  const auto stillsDir = [&](std::size_t column) {
    const std::string dir = out + "/" + std::to_string(column);
    mkdir(dir.c_str(), 0755);
    return dir;
  };

  std::vector<Column> columns;
  for (const auto& [name, command] : snapshots) {
    const std::string dir = stillsDir(columns.size());
    const std::vector<std::string> words = Words(command);
    columns.emplace_back(
        name, [=](Cost* c) { RunSnapshot(words, input, dir, seconds, c); }, dir);
  }
  for (const auto& [name, other] : others) {
    const std::string dir = stillsDir(columns.size());
    const std::vector<std::string> words = Words(snapshots.front().second);
    columns.emplace_back(
        snapshots.front().first + " on " + name,
        [=](Cost* c) { RunSnapshot(words, other, dir, seconds, c); }, dir);
  }
  const std::size_t compared = columns.size();  // Snapshot columns, whose stills are compared
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  const Column* sequential = nullptr;
  const Column* select = nullptr;
  const Column* bound = nullptr;
  columns.reserve(compared + 3);  // the pointers above stay valid
  if (wanted("ss")) {
    const std::string name = std::to_string(points) + " x ffmpeg -ss T -frames:v 1";
    columns.emplace_back(inexactSs ? name + ", inexact" : name, [&](Cost* c) {
      for (int i = 0; i < points; ++i)
        Run({ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-ss", std::to_string(seconds[i]),
             "-i", input, "-frames:v", "1", out + "/seq_" + std::to_string(i) + ".jpg"},
            c);
    });
    sequential = &columns.back();
  }
  if (wanted("select")) {
    // The same frames by number: the first at or after each time, 25 fps from the start.
    std::string filter = "select='";
    for (int i = 0; i < points; ++i)
      filter += (i ? "+" : "") + std::string("eq(n\\,") +
                std::to_string(static_cast<long>(std::ceil(seconds[i] * 25 - 1e-9))) + ")";
    filter += "'";
    columns.emplace_back("one ffmpeg, select filter", [=](Cost* c) {
      Run({ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-i", input, "-vf", filter, "-vsync",
           "0", out + "/sel_%02d.jpg"},
          c);
    });
    select = &columns.back();
  }
  if (wanted("bound")) {
    const std::string dir = stillsDir(columns.size());
    std::vector<std::string> boundArgs = {bin + "/bound_decoder", input, dir};
    for (double s : seconds) boundArgs.push_back(std::to_string(s));
    columns.emplace_back(
        "bound: one thread, needed frames, JPEGs", [=](Cost* c) { Run(boundArgs, c); }, dir);
    bound = &columns.back();
  }

  for (std::size_t i = compared; i < columns.size(); ++i) columns[i].maxRounds = toolRuns;
  // Every other round backwards, so that no column always follows the same one.
  for (int round = 0; round < runs; ++round) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Column& c = columns[round % 2 ? columns.size() - 1 - i : i];
      if (round >= c.maxRounds) continue;
      c.rounds.emplace_back();
      c.run(&c.rounds.back());
    }
  }

  std::printf("%s, %d %s point%s, %d round%s%s: median (min-max)\n", input.c_str(), points,
              layout.c_str(), points > 1 ? "s" : "", runs, runs > 1 ? "s" : "",
              toolRuns < runs && compared < columns.size()
                  ? (", the tools in the first " + std::to_string(toolRuns)).c_str()
                  : "");
  std::printf("  %-42s %-20s %-20s %-16s\n", "", "wall s", "CPU s", "peak MiB");
  for (const Column& c : columns) PrintColumn(c);
  const Column& ours = columns.front();
  bool same = true;
  std::vector<const Column*> checked;
  for (std::size_t i = 1; i < compared; ++i) checked.push_back(&columns[i]);
  if (bound) checked.push_back(bound);
  for (const Column* c : checked) {
    const int n = SameStills(ours, *c, seconds.size());
    same = same && n == points;
    std::printf("  stills byte-identical to %s: %d of %d\n", c->name.c_str(), n, points);
  }
  std::printf("  %s over the others, round by round:\n", ours.name.c_str());
  if (select) {
    PrintRatio("wall / one select run", Ratio(ours, *select, &Cost::wall));
    PrintRatio("peak / select's peak", PeakRatio(ours, *select));
  }
  if (sequential)
    PrintRatio(
        (points > 1 ? "wall / " + std::to_string(points) + " -ss runs" : "wall / one -ss run") +
            (inexactSs ? " (not the exact frame)" : ""),
        Ratio(ours, *sequential, &Cost::wall));
  if (bound) {
    PrintRatio("wall / bound", Ratio(ours, *bound, &Cost::wall));
    PrintRatio("CPU / bound", Ratio(ours, *bound, &Cost::cpu));
    // The bound's one core of work spread over every core this run may use: the wall time no
    // plan can beat without doing less work.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    std::vector<double> spread;
    for (std::size_t i = 0; i < std::min(ours.rounds.size(), bound->rounds.size()); ++i)
      spread.push_back(ours.rounds[i].wall * cores / bound->rounds[i].cpu);
    PrintRatio("wall / bound spread over " + std::to_string(cores) + " cores", spread);
  }
  for (std::size_t i = 1; i < compared; ++i) {
    PrintRatio("wall / " + columns[i].name, Ratio(ours, columns[i], &Cost::wall));
    PrintRatio("CPU / " + columns[i].name, Ratio(ours, columns[i], &Cost::cpu));
    PrintRatio("peak / " + columns[i].name, PeakRatio(ours, columns[i]));
  }
  bool failed = false;
  for (const Column& c : columns)
    for (const Cost& r : c.rounds) failed = failed || r.failures;
  if (snapshotOnly) {
    std::printf("  stills in %s\n", out.c_str());
  } else {
    const std::string rm = "rm -rf '" + out + "'";
    failed = std::system(rm.c_str()) != 0 || failed;
  }
  return failed || !same ? 1 : 0;
}
