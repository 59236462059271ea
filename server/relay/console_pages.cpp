#include "server/relay/console_pages.hpp"

namespace quorvel {

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string Page(std::string_view title, std::string_view body) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  AppendEscaped(out, title);
  out += " - Quorvel console</title>\n<link rel=\"stylesheet\" href=\"/console/console.css\">\n</head>\n<body>\n"
         "<main>\n";
  out += body;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace

std::string ConsoleSetupPage() {
  return Page("Set up",
              "<h1>Console: no operators yet</h1>\n"
              "<p>The console signs in the operators listed in a file of their own. To make one:</p>\n"
              "<ol>\n"
              "<li>Set <code>QUORVEL_OPERATORS_FILE</code> in the relay's environment to the file's path, "
              "for example <code>/etc/quorvel/operators</code>.</li>\n"
              "<li>Run <code>quorvel-operator NAME</code> with the same variable set, and type the "
              "operator's password when it asks.</li>\n"
              "<li>Restart the relay if the variable was not set when it started, then reload this page.</li>\n"
              "</ol>\n");
}

std::string ConsoleSignInPage(std::string_view message, std::string_view name) {
  std::string body = "<h1>Sign in to the console</h1>\n";
  if (!message.empty()) {
    body += "<p class=\"alert\" id=\"sign-in-error\" role=\"alert\">";
    AppendEscaped(body, message);
    body += "</p>\n";
  }
  const std::string_view described = message.empty() ? "" : " aria-describedby=\"sign-in-error\"";
  body += "<form method=\"post\" action=\"/console/signin\">\n<label for=\"name\">Name</label>\n"
          "<input id=\"name\" name=\"name\" autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" "
          "required";
  body += described;
  if (!name.empty()) {
    body += " value=\"";
    AppendEscaped(body, name);
    body += '"';
  }
  body += ">\n<label for=\"password\">Password</label>\n"
          "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required";
  body += described;
  body += ">\n<button type=\"submit\">Sign in</button>\n</form>\n";
  return Page("Sign in", body);
}

std::string ConsoleSignedInPage(std::string_view name, std::string_view csrf) {
  std::string body = "<h1>Console</h1>\n<p>Signed in as <strong>";
  AppendEscaped(body, name);
  body += "</strong>.</p>\n<form method=\"post\" action=\"/console/signout\">\n"
          "<input type=\"hidden\" name=\"csrf\" value=\"";
  AppendEscaped(body, csrf);
  body += "\">\n<button type=\"submit\">Sign out</button>\n</form>\n";
  return Page("Console", body);
}

}  // namespace quorvel
