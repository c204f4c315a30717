/*
 * Turns a StillsOutcome into "key=value" text and stores it under the gcid's name. FormatResult
 * builds the whole text in memory and passes each value through Line, and so through Escaped,
 * which keeps it on one line whatever it holds. WriteResultFile hands that text to the folder in
 * one piece, and RemoveResultFile clears the same name. Exit codes and statuses have fixed
 * wordings, but a point's own reason, where it has one, replaces that of its status.
 */
#include "outcome/result_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exit_codes.h"
#include "process/request.h"

namespace snapshot {
namespace {

const char* MeaningOf(int exitCode) {
  switch (exitCode) {
    case kExitOk:
      return "every still written";
    case kExitBadInput:
      return "the input cannot be opened or decoded";
    case kExitBadOutput:
      return "the output path cannot be written";
    case kExitStillsMissing:
      return "some stills written, others not";
    case kExitOutOfTime:
      return "ran out of time";
    default:
      return "no stills taken";
  }
}

// A status as its token and, for a point without a still, in words.
struct StatusText {
  const char* token;
  const char* reason;
};

StatusText TextOf(PointStatus status) {
  switch (status) {
    case PointStatus::kWritten:
      return {"written", ""};
    case PointStatus::kNotANumber:
      return {"not_a_number", "not a number"};
    case PointStatus::kPastData:
      return {"past_data", "past the data of a damaged (cut off) file"};
    case PointStatus::kDamagedFrame:
      return {"damaged_frame", "the frame there is damaged"};
    // A point still pending when the text is made reads as not_decoded: both leave the switch for
    // the return at the end.
    case PointStatus::kPending:
    case PointStatus::kNotDecoded:
      break;
    case PointStatus::kNotWritten:
      return {"not_written", "the still could not be written"};
    case PointStatus::kNotEncoded:
      return {"not_encoded", "the frame could not be encoded as a JPEG"};
    case PointStatus::kOutOfTime:
      return {"out_of_time", "the process ran out of time before it was done"};
    case PointStatus::kLockWait:
      return {"lock_wait",
              "the process ran out of time waiting for an earlier one writing this gcid's stills"};
  }
  return {"not_decoded", "the input could not be opened or decoded up to there"};
}

// The shortest text that reads back as the same double, in plain decimals while the integer
// part fits in 17 digits (100, not 1e+02).
std::string Number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  // Starts at the number of integer digits, because %g switches to an exponent when the precision
  // is smaller: 100 starts at 3 and gives "100", where 1 would give "1e+02" and already read back
  // equal. 1.5 starts at 1, gives "2", fails the comparison and stops at 2 with "1.5". Zero and
  // fractions start at 1 too, which keeps log10 away from 0. At 17 digits every double reads back
  // exactly, so the loop ends with a faithful text.
  int digits = magnitude >= 1 && magnitude < 1e17 ? static_cast<int>(std::log10(magnitude)) + 1 : 1;
  char text[32];
  for (; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// A frame's time to the microsecond, without trailing zeros.
std::string Seconds(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6f", value);
  std::string s = text;
  // The point stops the erasing, so zeros of the integer part stay: "1.520000" becomes "1.52" and
  // "10.000000" becomes "10.", which then loses its point. A tiny negative time rounds to
  // "-0.000000" and ends as "-0", hence the last check.
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// What a value's text escapes: a backslash, and whatever ends a line for some reader.
struct Escape {
  const char* text;  // UTF-8
  const char* escaped;
};
// The backslash has to be here as well: without it a value holding a backslash and an "n" would
// read the same as one holding a line feed. No entry is the beginning of another, so at most one
// matches at a given position.
constexpr Escape kEscapes[] = {{"\\", "\\\\"},
                               {"\n", "\\n"},
                               {"\r", "\\r"},
                               {"\xC2\x85", "\\u0085"},
                               {"\xE2\x80\xA8", "\\u2028"},
                               {"\xE2\x80\xA9", "\\u2029"}};

std::string Escaped(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    const Escape* match = nullptr;
    // compare takes only the bytes that are left, so a multi-byte sequence cut off at the end of
    // the value matches nothing and is copied byte by byte.
    for (const Escape& e : kEscapes)
      if (value.compare(i, std::strlen(e.text), e.text) == 0) match = &e;
    if (match) {
      out += match->escaped;
      i += std::strlen(match->text);
    } else {
      out += value[i++];
    }
  }
  return out;
}

// Only the value is escaped; the keys are built in this file from fixed text and point numbers.
void Line(std::string* out, const std::string& key, const std::string& value) {
  *out += key + "=" + Escaped(value) + "\n";
}

}  // namespace

std::string ResultFileName(const std::string& gcid) { return gcid + ".result"; }

std::string ReasonOf(const PointOutcome& point) {
  if (point.status == PointStatus::kWritten) return {};
  // The specific cause comes first; the status's general wording fills in when none was given.
  return point.reason.empty() ? TextOf(point.status).reason : point.reason;
}

std::string FormatResult(const StillsOutcome& outcome, const std::string& gcid,
                         const RequestIdentity& identity) {
  std::string out;
  Line(&out, "exit", std::to_string(outcome.exitCode));
  Line(&out, "exit.meaning", MeaningOf(outcome.exitCode));
  if (outcome.exitCode != kExitOk && !outcome.reason.empty())
    Line(&out, "exit.reason", outcome.reason);
  // Zero counts as a known duration and is written; only a negative one leaves the line out.
  if (outcome.durationMs >= 0) Line(&out, "duration_ms", std::to_string(outcome.durationMs));
  if (outcome.width > 0 && outcome.height > 0) {
    Line(&out, "width", std::to_string(outcome.width));
    Line(&out, "height", std::to_string(outcome.height));
    Line(&out, "pixel_aspect",
         std::to_string(outcome.aspectNum) + ":" + std::to_string(outcome.aspectDen));
  }
  if (outcome.frames > 0) Line(&out, "frames", std::to_string(outcome.frames));
  Line(&out, "points", std::to_string(outcome.points.size()));
  for (std::size_t i = 0; i < outcome.points.size(); ++i) {
    const PointOutcome& point = outcome.points[i];
    const std::string key = "point." + std::to_string(i) + ".";
    Line(&out, key + "requested", Number(point.requested));
    const StatusText text = TextOf(point.status);
    Line(&out, key + "status", text.token);
    if (point.status == PointStatus::kWritten) {
      // The still's name comes from the point's index, so points must keep the request's order or
      // the line would name another point's still.
      Line(&out, key + "still", StillName(gcid, i));
      Line(&out, key + "frame", Seconds(point.frameSeconds));
    } else {
      Line(&out, key + "reason", ReasonOf(point));
    }
  }
  // host alone decides for all four lines, so a nonzero process id with host 0 is not written.
  if (identity.host != 0) {
    Line(&out, "request.host", std::to_string(identity.host));
    Line(&out, "request.host_start", std::to_string(identity.hostStart));
    Line(&out, "request.seq", std::to_string(identity.seq));
    Line(&out, "request.process", std::to_string(identity.process));
  }
  return out;
}

bool WriteResultFile(const OutputFolder& folder, const std::string& gcid,
                     const StillsOutcome& outcome, const RequestIdentity& identity,
                     Existing existing) {
  const std::string text = FormatResult(outcome, gcid, identity);
  return folder.WriteWhole(
      ResultFileName(gcid),
      [&text](std::FILE* file) {
        // A short write returns false, which tells the folder that the file is not whole.
        return std::fwrite(text.data(), 1, text.size(), file) == text.size();
      },
      existing);
}

bool RemoveResultFile(const OutputFolder& folder, const std::string& gcid, std::string* reason) {
  return folder.Remove(ResultFileName(gcid), reason);
}

}  // namespace snapshot
