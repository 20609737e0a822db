/*
 * Works out how an update run ended from the log text and from whether the package still exists.
 * ReadUpdate cuts the log into the helper's own lines, groups them into spans that begin at a
 * start line, and goes from the newest span back until the logged arguments match. That span is
 * then checked line by line against the order in which one run logs, and ReadZip takes the part
 * after a ZIP install line. A line out of that order gives kUnknown with a reason, not a guess.
 */
#include "VandrelOutcome.h"

#include <cstdint>
#include <optional>

namespace vandrel::outcome {
namespace {

// One of the helper's lines: its level and its message after "[Helper]".
struct Line {
  // Both members are views into the log's bytes, so a Line is valid only while the caller's log
  // is.
  std::string_view level;
  std::string_view message;
};

constexpr std::string_view kTag = "[Helper]";
// "- YYYY-MM-DD HH:MM:SS " before the level.
constexpr std::size_t kStampedLead = 22;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWith(std::string_view text, std::string_view start) {
  // substr stops at the end of a shorter text, which then compares unequal, so no length test is
  // needed here.
  return text.substr(0, start.size()) == start;
}

bool EndsWith(std::string_view text, std::string_view end) {
  // The length test must come first: the unsigned subtraction would wrap for a text shorter than
  // `end`.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// "- 2026-12-17 14:25:08 INFO: [Helper]message", its CR already taken off. Lines of other
// writers (the main application shares the log) and anything that is not such a line give none.
std::optional<Line> ParseLine(std::string_view text) {
  // One length test covers the fixed indexes below, which go up to 21.
  if (text.size() < kStampedLead || !StartsWith(text, "- ")) return std::nullopt;
  for (std::size_t i : {2, 3, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20}) {
    if (!IsDigit(text[i])) return std::nullopt;
  }
  if (text[21] != ' ') return std::nullopt;
  const std::string_view rest = text.substr(kStampedLead);
  // The first ": " ends the level, so a message may hold further ones, as "CommandLine. Parameter:
  // 1" does.
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view message = rest.substr(colon + 2);
  if (!StartsWith(message, kTag)) return std::nullopt;
  return Line{rest.substr(0, colon), message.substr(kTag.size())};
}

std::vector<Line> HelperLines(std::string_view log) {
  std::vector<Line> lines;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view text = log.substr(0, end);
    // A last line without a line feed is still read; it then leaves an empty log, which ends the
    // loop.
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    if (EndsWith(text, "\r")) text.remove_suffix(1);
    if (auto line = ParseLine(text)) lines.push_back(*line);
  }
  return lines;
}

// A decimal number that is the whole of `text`.
std::optional<int> Number(std::string_view text) {
  // At most ten characters, sign included, so the sum cannot overflow 64 bits; the test against
  // INT32_MAX below then refuses a value such as 9999999999.
  if (text.empty() || text.size() > 10) return std::nullopt;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int>(negative ? -value : value);
}

// The text between `before` and `after` when `message` is exactly before + text + after.
std::optional<std::string_view> Between(std::string_view message, std::string_view before,
                                        std::string_view after) {
  // Comparing the lengths first keeps `before` and `after` from sharing characters: "abc" is not
  // "ab" + text + "bc".
  if (message.size() < before.size() + after.size() || !StartsWith(message, before) ||
      !EndsWith(message, after)) {
    return std::nullopt;
  }
  return message.substr(before.size(), message.size() - before.size() - after.size());
}

struct Parameter {
  int number;
  std::string_view content;
};

std::optional<Parameter> ParameterOf(std::string_view message) {
  const auto rest = Between(message, "CommandLine. Parameter: ", "");
  if (!rest) return std::nullopt;
  const std::size_t dot = rest->find(". Content: ");
  if (dot == std::string_view::npos) return std::nullopt;
  const auto number = Number(rest->substr(0, dot));
  if (!number) return std::nullopt;
  // 11 is the length of ". Content: ". The first match is used, so the same words inside the
  // argument stay part of the content.
  return Parameter{*number, rest->substr(dot + 11)};
}

constexpr std::string_view kStart = "InitInstance visited.";
constexpr std::string_view kStillAlive =
    "Vandrel.exe is still alive, wait for it to terminate itself.";

// One run's lines: from its start line up to the next run's start line. Lines of runs that
// overlapped may stand in another run's span; the grammar below finds the ones that cannot be
// its own.
struct Span {
  std::size_t begin, end;  // [begin, end) in the lines, begin at the start line
};

// The run's parameters, numbered 1, 2, 3... right after its start line; none when they are not
// so (another run's parameters in between).
std::optional<std::vector<std::string_view>> ParametersOf(const std::vector<Line>& lines,
                                                          const Span& span, std::size_t& next) {
  std::vector<std::string_view> parameters;
  next = span.begin + 1;
  bool mixed = false;
  for (std::size_t i = span.begin + 1; i < span.end; ++i) {
    const auto parameter = ParameterOf(lines[i].message);
    if (!parameter) continue;
    // Each parameter line must carry the next number and stand directly after the one before it.
    // `next` ends up just past the last one: with parameters at begin + 1 to begin + 3 it is begin
    // + 4.
    if (parameter->number != static_cast<int>(parameters.size()) + 1 || i != next) mixed = true;
    parameters.push_back(parameter->content);
    next = i + 1;
  }
  if (mixed) return std::nullopt;
  return parameters;
}

bool Mentions(const std::vector<Line>& lines, const Span& span, std::string_view text) {
  for (std::size_t i = span.begin; i < span.end; ++i) {
    if (lines[i].message.find(text) != std::string_view::npos) return true;
  }
  return false;
}

RunOutcome Unknown(std::string why) {
  RunOutcome run;
  run.why = std::move(why);
  return run;
}

// Reads the worker's lines of a ZIP update, from the line after "Install ZIP package".
// `decided` is set once the extraction has ended (every entry logged, or a failure).
RunOutcome ReadZip(const std::vector<Line>& lines, std::size_t i, std::size_t end, bool& decided) {
  // The outcome stays kUnknown with an empty `why` until the extraction has ended, which is how
  // the caller tells an unfinished run from a contradictory one.
  RunOutcome run;
  int next_entry = 0;
  bool ended = false;
  for (; i < end; ++i) {
    const std::string_view message = lines[i].message;
    // A second "Open ZIP package" line no longer passes the test on run.entries and falls through
    // to the Unknown at the end of this block.
    if (!ended) {
      if (const auto n = Between(message, "Open ZIP package. Found ", " Entries.");
          n && run.entries < 0 && next_entry == 0) {
        const auto count = Number(*n);
        if (!count || *count < 0) return Unknown("an entry count that is no count");
        run.entries = *count;
        // A package without entries has no entry line to wait for, so it counts as ended here and
        // becomes kInstalledWhole.
        ended = run.entries == 0;
        continue;
      }
      if (const auto rest = Between(message, "Extract the ", "")) {
        const std::size_t dot = rest->find(" Entry. Result: ");
        if (dot == std::string_view::npos) return Unknown("an entry's line without its result");
        const auto k = Number(rest->substr(0, dot));
        const std::string_view result = rest->substr(dot + 16);
        // `k` is an optional: when the number could not be read it differs from next_entry too, so
        // it needs no test of its own.
        if (run.entries < 0 || k != next_entry || (result != "0" && result != "1")) {
          return Unknown("an entry's line out of its place: runs overlapped");
        }
        if (result == "0") run.passed_over.push_back(next_entry);
        // Entries count from 0, so with 3 entries the line for entry 2 raises next_entry to 3 and
        // ends the extraction.
        ended = ++next_entry == run.entries;
        continue;
      }
      if (const auto rest = Between(message, "CZipException. Code: ", "")) {
        const std::size_t dot = rest->find(". File: ");
        const auto code = Number(rest->substr(0, dot));
        if (!code || dot == std::string_view::npos) return Unknown("a failure line without a code");
        run.failure = Failure::kDamaged;
        run.cause = *code;
        ended = true;
        continue;
      }
      if (message == "Unknown Exception.") {
        run.failure = Failure::kOther;
        ended = true;
        continue;
      }
      return Unknown("a line that is not this update's: runs overlapped");
    }
    // After the extraction: the post-install steps, in their order.
    if (message == "Execute PostScript.bat." && !run.batch_ran && !run.repair_tool_started) {
      run.batch_ran = true;
    } else if (message == "Open RepairTool.exe." && !run.repair_tool_started) {
      // The batch file is optional before this step, but a batch line that comes after it is
      // refused, as is a repeat of either.
      run.repair_tool_started = true;
    } else {
      return Unknown("a line that is not this update's: runs overlapped");
    }
  }
  decided = ended;
  if (!ended) return run;
  if (run.failure == Failure::kNone) {
    run.outcome =
        run.passed_over.empty() ? Outcome::kInstalledWhole : Outcome::kInstalledPassedOver;
  } else {
    // next_entry is the first entry without a logged result. With 5 entries found and 0 and 1
    // logged before the failure, stopped_at is 2 and the outcome kStopped; with none logged,
    // stopped_at is 0 and the outcome kUntouched.
    if (run.entries >= 0) run.stopped_at = next_entry;
    run.outcome = next_entry == 0 ? Outcome::kUntouched : Outcome::kStopped;
  }
  return run;
}

}  // namespace

// Goes through the bytes once and replaces only the sequences that need it. ReadUpdate compares
// its result with the logged arguments for equality, so it must match the helper's own escaping
// byte for byte.
std::string EscapedAsLogged(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto is_hex = [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative and pass
    // the test for c < 0x20.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::string_view after = text.substr(i + 1);
    if (c == '\\' &&
        ((after.size() >= 3 && after[0] == 'x' && is_hex(after[1]) && is_hex(after[2])) ||
         StartsWith(after, "u{"))) {
      // Only the backslash is replaced and the characters after it follow as they are: C:\x86
      // becomes C:\x5Cx86, while C:\temp stays unchanged.
      out += "\\x5C";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls.
      const unsigned char c1 = static_cast<unsigned char>(text[++i]);
      out += "\\x";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xF];
    } else if (c == 0xE2 && StartsWith(after, "\x80\xA8")) {
      out += "\\u{2028}";
      // Skips the two other bytes of the character; the loop's own step passes the first.
      i += 2;
    } else if (c == 0xE2 && StartsWith(after, "\x80\xA9")) {
      out += "\\u{2029}";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes the newest run with these arguments and returns from inside the loop as soon as that run
// is judged, so an older run with the same arguments is not consulted.
RunOutcome ReadUpdate(std::string_view log, std::string_view package, std::string_view target,
                      bool package_present) {
  const std::vector<Line> lines = HelperLines(log);
  std::vector<Span> spans;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message != kStart) continue;
    if (!spans.empty()) spans.back().end = i;
    // The end is provisional and is cut back when the next start line is found. Lines before the
    // first start line belong to no span.
    spans.push_back({i, lines.size()});
  }
  const std::string p = EscapedAsLogged(package);
  const std::string t = EscapedAsLogged(target);

  // The last run whose parameters 2 and 3 are PACKAGE and TARGET.
  for (std::size_t s = spans.size(); s-- > 0;) {
    const Span span = spans[s];
    // With a later run in the log, this run's missing lines may stand in that run's span, so their
    // absence proves nothing.
    const bool later_run = s + 1 < spans.size();
    std::size_t i = 0;
    const auto parameters = ParametersOf(lines, span, i);
    if (!parameters) {
      // Mixed parameters matter only if both arguments occur somewhere in the span; otherwise the
      // search goes on with older runs.
      if (Mentions(lines, span, p) && Mentions(lines, span, t)) {
        return Unknown("runs began together: their arguments are mixed");
      }
      continue;
    }
    if (parameters->size() < 3 || (*parameters)[1] != p || (*parameters)[2] != t) continue;

    // The same condition under which RunStartup calls Relaunch: the word "update" and exactly two
    // arguments after it. The program's path is not logged, so its four arguments are three here.
    const bool exact = parameters->size() == 3 && (*parameters)[0] == "update";
    if (i == span.end) {
      // Such a command line starts nothing, so no further line is due and a later run does not
      // make this uncertain.
      if (!exact) {
        RunOutcome run;
        run.outcome = Outcome::kNotUnderstood;
        return run;
      }
      if (later_run) return Unknown("a later run began before this one's next line");
      RunOutcome run;
      run.outcome = Outcome::kRunningOrKilled;
      return run;
    }
    if (!exact || lines[i].message != "Relaunch was visited.") {
      return Unknown("a line that is not this update's: runs overlapped");
    }
    ++i;
    bool still_alive = false;
    if (i < span.end && lines[i].message == kStillAlive) {
      still_alive = true;
      ++i;
    }
    if (i == span.end) {
      RunOutcome run;
      // Read once the helper has ended (the lock is free): a last line "still alive" is then
      // its refusal, not its pause.
      if (still_alive) {
        run.outcome = Outcome::kRefused;
      } else if (later_run) {
        return Unknown("a later run began before this one's next line");
      } else {
        run.outcome = Outcome::kRunningOrKilled;
      }
      return run;
    }
    const std::string from_to = "From " + p + " To " + t + ".";
    if (lines[i].message == "Install single EXE file. " + from_to) {
      // The install line must be the run's last. It does not tell success from failure, so the
      // package's presence decides.
      if (i + 1 != span.end) return Unknown("a line that is not this update's: runs overlapped");
      RunOutcome run;
      run.outcome = package_present ? Outcome::kSingleKept : Outcome::kSingleReplaced;
      return run;
    }
    if (lines[i].message != "Install ZIP package. " + from_to) {
      return Unknown("a line that is not this update's: runs overlapped");
    }
    bool decided = false;
    RunOutcome run = ReadZip(lines, i + 1, span.end, decided);
    // A reason in `why` marks a contradiction, which is final. Without one, the lines merely
    // stopped early and `decided` is false.
    if (run.outcome == Outcome::kUnknown && !run.why.empty()) return run;
    if (!decided) {
      if (later_run) return Unknown("a later run began before this one's outcome was logged");
      run.outcome = Outcome::kRunningOrKilled;
    }
    return run;
  }
  return Unknown("no run of this update in the log");
}

const char* Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kInstalledWhole:
      return "installed whole";
    case Outcome::kInstalledPassedOver:
      return "installed, entries passed over";
    case Outcome::kStopped:
      return "stopped";
    case Outcome::kUntouched:
      return "untouched";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kNotUnderstood:
      return "not understood";
    case Outcome::kSingleReplaced:
      return "single program replaced";
    case Outcome::kSingleKept:
      return "single program kept";
    case Outcome::kRunningOrKilled:
      return "running or killed";
    case Outcome::kUnknown:
      return "unknown";
  }
  // Reached only for a value that is none of the enumerators.
  return "unknown";
}

}  // namespace vandrel::outcome
