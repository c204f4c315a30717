// Turns a decoded event record into the one line snaptrace prints for it.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "trace/trace_record.h"

namespace snaptrace {

// "CRITICAL", "ERROR", "WARNING", "INFORMATION", "VERBOSE" for 1 to 5, else "LEVEL<n>".
std::string LevelName(std::uint8_t level);

// UTF-16LE units (unaligned) to UTF-8 for a terminal; a lone surrogate becomes U+FFFD. Control
// characters (C0, DEL, C1) are shown escaped as \n, \r, \t, \x1b or \u009b, so a text can
// neither begin a line of its own nor drive the terminal.
std::string ShownText(const std::uint8_t* units, std::size_t count);

// "YYYY-MM-DD HH:MM:SS.mmm LEVEL line\n" with the record's own local time.
std::string RecordLine(const trace::DecodedRecord& record);

}  // namespace snaptrace
