/*
 * Builds a command's manual page as one string, section by section in reading order. Options,
 * environment settings and shells are taken from their tables, so a new table entry appears
 * without a change here, while the prose and the exit statuses are written out in place. Table
 * text goes through Roff before it is appended; the literal parts already carry their own roff
 * escapes.
 */
#include "cli/man_page.hpp"

#include <string_view>

#include "cli/completion.hpp"
#include "cli/env_settings.hpp"

namespace quorvel {

namespace {

// Text for roff: a backslash must not start an escape, and a line must not
// start with a control character.
std::string Roff(std::string_view text) {
  // Each character is escaped once, on its way into a new string, so added backslashes are not
  // escaped again: "a\b-c" becomes "a\eb\-c".
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // "\&" prints nothing but moves the dot or quote off the start of the line, so ".conf" is shown
  // instead of being run as a request.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// .TP takes the next line as the tag, so the heading has to stay on one line, with the help text
// on the line after it. A value kind added later needs a case here, or its heading shows no value
// word.
std::string OptionHeading(const OptionDef& option) {
  std::string heading = ".TP\n";
  if (!option.short_name.empty()) heading += "\\fB\\-" + Roff(option.short_name) + "\\fR, ";
  heading += "\\fB\\-\\-" + Roff(option.long_name) + "\\fR";
  switch (option.kind) {
    case ValueKind::kNone:
      break;
    case ValueKind::kUnsigned:
      heading += " \\fInumber\\fR";
      break;
    case ValueKind::kText:
      heading += " \\fItext\\fR";
      break;
  }
  return heading + "\n";
}

}  // namespace

std::string ManPage(const CommandDef& command) {
  // Escaped once for the whole page; passing it through Roff again would turn "\-" into "\e\-".
  const std::string name = Roff(command.name);
  std::string page;
  page += ".TH " + Upper(name) + " 1 \"\" \"" + Roff(command.version) + "\" \"User Commands\"\n";
  page += ".SH NAME\n" + name + " \\- " + Roff(command.description) + "\n";

  page += ".SH SYNOPSIS\n";
  // .B affects just its own line, so the arguments go on the next one in the normal font; .br
  // keeps the two forms from being filled into one line.
  page += ".B " + name + "\n[\\fIoption\\fR ...]\n.br\n";
  page += ".B " + name + " " + Roff(kCompletionWord) + "\n\\fIshell\\fR\n";

  page += ".SH DESCRIPTION\n";
  page += ".B " + name + "\n";
  page +=
      "relays end-to-end encrypted messages between the visitors of a website and the "
      "website's backend. Browsers use the public WebSocket at /ws through the built-in SDK "
      "or chat widget; the backend uses the internal WebSocket at /ws, where each message is "
      "a JSON object with the members \"content\", \"metadata\" and \"session_id\". Sessions and "
      "messages are kept in an SQLite database. The relay also serves its chat widget, SDK "
      "and reference pages, among them /docs.html.\n";
  page += ".PP\n";
  page +=
      "A value follows its option as the next argument or after an equals sign "
      "(\\fB\\-\\-port=9000\\fR); a repeated option keeps its last value; \\fB\\-\\-\\fR ends "
      "the options. Settings beyond the options come from the environment (see ENVIRONMENT).\n";

  page += ".SH OPTIONS\n";
  for (const OptionDef& option : ListedOptions(command)) {
    page += OptionHeading(option);
    page += Roff(option.help);
    if (!option.default_text.empty()) page += " (default: " + Roff(option.default_text) + ")";
    page += "\n";
  }

  page += ".SH ENVIRONMENT\n";
  page +=
      "Unset variables keep the built-in behaviour. A malformed value ends start-up with one line naming "
      "the variable, and status 1.\n";
  for (const EnvSettingDef& setting : EnvSettings()) {
    page += ".TP\n\\fB" + Roff(setting.name) + "\\fR=\\fI" + Roff(setting.value_text) + "\\fR\n";
    page += Roff(setting.description) + " (default: " + Roff(setting.default_text) + ")\n";
  }
  page += ".SH COMMANDS\n.TP\n\\fB" + Roff(kCompletionWord) + "\\fR \\fIshell\\fR\n";
  page += Roff(kCompletionHelp) + " Shells:";
  for (const std::string_view shell : kCompletionShells) page += " " + Roff(shell);
  // This full stop continues the line of shell names; at the start of a line it would be read as a
  // request.
  page += ".\n";

  page += ".SH EXIT STATUS\n";
  page += ".TP\n0\nHelp, version or a completion script shown; assets extracted.\n";
  page +=
      ".TP\n1\nThe assets could not be extracted, the error log or the custom stylesheet "
      "could not be opened, or the database or a listener could not be started.\n";
  // Status 2 is shared by the parser's kStatusUsage and by ReportFaultAndExit, so this text has to
  // change with them.
  page += ".TP\n2\nA command-line error, or an unexpected fault (reported in the error log).\n";

  page += ".SH SEE ALSO\n";
  page +=
      "The documentation page /docs.html served by the relay; the nginx sites "
      "nginx\\-quorvel.conf (the relay) and nginx\\-quorvel\\-console.conf (the operators' console) "
      "installed with the documentation of the package.\n";
  return page;
}

}  // namespace quorvel
