/*
 * Renders log records as single text entries and hands them to a Writer. Logger asks Enabled first
 * and then calls Handle, which does not check the level again; Handle builds the entry from the
 * handler's time format, LevelColumn and the AppendTo of each attribute. WithAttrs and WithGroup
 * copy the handler and extend the copy, so the original stays unchanged and both share the same
 * Writer and Leveler.
 */
#include "log/pretty_log_handler.hpp"

#include <ctime>
#include <string_view>
#include <utility>

namespace quorvel {

namespace {

// Writes exactly two digits, so v must lie in 0 to 99: 7 gives "07".
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// DEBUG, INFO, WARN or ERROR, cut to four characters. Levels between the
// named ones would carry an offset ("INFO+2") that the cut removes anyway.
std::string_view LevelColumn(int64_t level) {
  if (level < kLevelInfo) return "DEBU";
  if (level < kLevelWarn) return "INFO";
  if (level < kLevelError) return "WARN";
  return "ERRO";
}

}  // namespace

void AppendMillisTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms_since_epoch = floor<milliseconds>(t).time_since_epoch().count();
  const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  // Both values are rounded down, not towards zero, so the rest stays within 0 to 999 even before
  // 1970: -1 ms gives second -1 and 999 ms.
  const int millis = static_cast<int>(ms_since_epoch - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const int year = tm.tm_year + 1900;
  out += static_cast<char>('0' + year / 1000 % 10);
  out += static_cast<char>('0' + year / 100 % 10);
  Append2(out, year % 100);
  out += '-';
  Append2(out, tm.tm_mon + 1);
  out += '-';
  Append2(out, tm.tm_mday);
  out += 'T';
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  Append2(out, millis % 100);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so the divisions below need a positive offset: -12600 seconds
  // becomes "-03:30".
  if (offset < 0) offset = -offset;
  Append2(out, static_cast<int>(offset / 3600));
  out += ':';
  Append2(out, static_cast<int>(offset / 60 % 60));
}

PrettyLogHandler::PrettyLogHandler(Writer* w, std::shared_ptr<const Leveler> level, bool addSource,
                                   TimeFormat timeFormat)
    : w(w), level(std::move(level)), addSource(addSource), timeFormat(timeFormat) {}

bool PrettyLogHandler::Enabled(int64_t lvl) const { return lvl >= level->Level(); }

Status PrettyLogHandler::Handle(const LogRecord& record) const {
  std::string buf;
  buf.reserve(64 + record.message.size());
  timeFormat(buf, record.time);
  buf += ' ';
  buf += LevelColumn(record.level);
  buf += ' ';
  buf += record.message;
  for (const auto* list : {&attrs, &record.attrs}) {
    for (const LogAttr& attr : *list) {
      buf += ' ';
      buf += attr.key;
      buf += '=';
      attr.value.AppendTo(buf);
    }
  }
  buf += '\n';
  // The whole entry goes out in one Write, line break included, and the writer's status becomes
  // the result.
  return w->Write(buf);
}

std::shared_ptr<const LogHandler> PrettyLogHandler::WithAttrs(std::vector<LogAttr> more) const {
  auto h = std::make_shared<PrettyLogHandler>(*this);
  h->attrs.insert(h->attrs.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
  return h;
}

std::shared_ptr<const LogHandler> PrettyLogHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<PrettyLogHandler>(*this);
  h->groups.push_back(std::move(name));
  return h;
}

// Nothing but the handler and its copies keeps the LevelVar, so the minimum level stays as given
// here.
Logger NewConsoleLogger(int64_t min_level) {
  return Logger(std::make_shared<PrettyLogHandler>(&Stdout(), std::make_shared<LevelVar>(min_level),
                                                   false, &AppendMillisTimestamp));
}

}  // namespace quorvel
