#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_env.h"
#include "task/MainEntry.h"

namespace task_test {

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.threadFails = true;  // tests drive the passes themselves unless they ask for a thread
    Enable(&logger);
    entry = std::make_unique<task::MainEntry>(&env, &logger);
  }
  void TearDown() override {
    entry.reset();
    env.CloseSignal(wake);
  }

  // One sample, driven by the test, as the monitor thread takes it.
  void Sample() { entry->SampleCpuUsage(wake); }

  task::SnapShotResult Request(task::ScriptString gcid, std::int32_t count = 2,
                               task::ScriptString url = "file:///v.mp4",
                               task::ScriptString path = "/out") {
    const double points[40] = {1.5, 2.5};
    return entry->GetSnapShot(url, gcid, path, points, count);
  }

  static std::u16string Line(const char* function, unsigned line, const std::u16string& message) {
    return Utf16("[.\\MainEntry - ") + Utf16(function) + Utf16(" - ") +
           Utf16(std::to_string(line).c_str()) + Utf16("] ") + message;
  }

  bool Logged(std::uint8_t level, const std::u16string& text) {
    for (const auto& l : env.linesWithLevels())
      if (l.level == level && l.text == text) return true;
    return false;
  }

  FakeEnv env;
  os::Handle wake = env.CreateSignal();  // never set: the samples run their whole window
  trace::EtwLogger logger{&env};
  std::unique_ptr<task::MainEntry> entry;
};

}  // namespace task_test
