// What the launcher needs of the operating system, one implementation per platform. Text is
// UTF-8 throughout; the Windows side converts at its edge.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace snaphost {

// The file name of a module beside the launcher.
extern const char kDefaultModuleName[];
extern const char kPlatformName[];  // "linux" or "windows"

// The process's arguments as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);
// Directory of the running executable, without a trailing separator; empty if unknown.
std::string ExecutableDir();
std::string JoinPath(const std::string& dir, const std::string& name);

// Loads a shared library; null with *error set on failure.
void* LoadModule(const std::string& path, std::string* error);
void* FindSymbol(void* module, const char* name);

bool ReadWholeFile(const char* path, std::string* out);
bool PathExists(const char* path);
std::string CurrentDirectory();        // empty if unknown
bool MakeDirectory(const char* path);  // true if it is a directory afterwards
void SleepMs(double ms);
double MonotonicMs();
int ThreadCount();          // threads of this process, -1 if unknown
unsigned long ProcessId();  // this process's id, as a result file names its host

}  // namespace snaphost
