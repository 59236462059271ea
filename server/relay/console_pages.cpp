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

constexpr std::string_view kStylesheet = R"(:root {
  color-scheme: light dark;
  --fg: #1b1f24;
  --bg: #f6f7f9;
  --card: #ffffff;
  --line: #8a929c;
  --accent: #0b5cad;
  --alert: #a4161a;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
  line-height: 1.5;
}
@media (prefers-color-scheme: dark) {
  :root { --fg: #e8eaed; --bg: #15181c; --card: #1f2329; --line: #9aa3ad; --accent: #8ab8ff; --alert: #ff8a8a; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg); }
main {
  max-width: 26rem;
  margin: 4rem auto;
  padding: 1.5rem;
  background: var(--card);
  border: 1px solid var(--line);
  border-radius: 0.5rem;
}
@media (max-width: 30rem) { main { margin: 0; min-height: 100vh; border: 0; border-radius: 0; } }
h1 { font-size: 1.4rem; margin: 0 0 1rem; }
label { display: block; font-weight: 600; margin: 1rem 0 0.25rem; }
input {
  width: 100%;
  padding: 0.6rem;
  font: inherit;
  color: inherit;
  background: var(--bg);
  border: 1px solid var(--line);
  border-radius: 0.25rem;
}
button {
  margin-top: 1.25rem;
  padding: 0.6rem 1.2rem;
  font: inherit;
  font-weight: 600;
  color: var(--card);
  background: var(--accent);
  border: 0;
  border-radius: 0.25rem;
  cursor: pointer;
}
input:focus-visible, button:focus-visible { outline: 3px solid var(--accent); outline-offset: 2px; }
.alert { color: var(--alert); font-weight: 600; margin: 0 0 1rem; }
code { font-size: 0.95em; }
)";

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

std::string_view ConsoleStylesheet() { return kStylesheet; }

}  // namespace quorvel
