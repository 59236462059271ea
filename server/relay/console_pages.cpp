/*
 * Builds the console's HTML pages as strings. They all end in Document, which writes the head and
 * wraps the body; the setup and sign-in pages pass through Page first for their card, while the
 * signed-in page brings its own main element in kConsolePanes. Document escapes the title but
 * appends the class and the body as they stand, so whoever builds a body must put names, messages
 * and tokens through AppendEscaped beforehand.
 */
#include "server/relay/console_pages.hpp"

namespace quorvel {

namespace {

// Appends to `out` and reads each input character once, so the ampersands it writes are not
// escaped again: "a & b" grows from 5 characters to 9. Give it raw text, since text escaped before
// would be escaped twice.
void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Both kinds of quote are replaced, so the result fits inside an attribute value as well as
      // between tags.
      case '\'': out += "&#39;"; break;
      // Bytes beyond ASCII fall through here unchanged, which keeps multi-byte UTF-8 characters
      // whole.
      default: out += c;
    }
  }
}

// A whole document; `body_class` names the layout (none: the card).
std::string Document(std::string_view title, std::string_view body_class, std::string_view body) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  AppendEscaped(out, title);
  out += " - Quorvel console</title>\n<link rel=\"stylesheet\" href=\"/console/console.css\">\n</head>\n<body";
  // An empty class leaves the whole attribute out.
  if (!body_class.empty()) {
    out += " class=\"";
    out += body_class;
    out += '"';
  }
  out += ">\n";
  out += body;
  out += "</body>\n</html>\n";
  return out;
}

// A page of one card: the setup and sign-in pages.
std::string Page(std::string_view title, std::string_view body) {
  std::string card = "<main>\n";
  card += body;
  card += "</main>\n";
  return Document(title, "", card);
}

// The signed-in console's panes, empty: its script fills them from the
// live channel. On a narrow screen main's data-pane says which one shows.
constexpr std::string_view kConsolePanes =
    "<main id=\"panes\" class=\"panes\" data-pane=\"list\">\n"
    "<p class=\"alert refusal\" id=\"refusal\" role=\"alert\"></p>\n"
    "<nav class=\"pane list-pane\" aria-labelledby=\"list-title\">\n"
    "<h2 id=\"list-title\">Conversations</h2>\n"
    "<p class=\"quiet\" id=\"list-empty\">No conversations yet.</p>\n"
    "<ul class=\"conversations\" id=\"conversations\" aria-label=\"Conversations\"></ul>\n"
    "</nav>\n"
    "<section class=\"pane thread-pane\" aria-labelledby=\"thread-title\">\n"
    "<p class=\"quiet\" id=\"thread-empty\">Choose a conversation from the list.</p>\n"
    "<div class=\"thread\" id=\"thread-open\" hidden>\n"
    "<div class=\"thread-head\">\n"
    "<a class=\"back\" href=\"#\">Back to conversations</a>\n"
    "<h2 id=\"thread-title\" tabindex=\"-1\">Visitor</h2>\n"
    "<p class=\"quiet\" id=\"thread-meta\"></p>\n"
    "<button type=\"button\" class=\"secondary\" id=\"thread-hold\" hidden>Take over</button>\n"
    "</div>\n"
    "<button type=\"button\" class=\"secondary older\" id=\"older\" hidden>Older messages</button>\n"
    "<div class=\"messages\" id=\"messages\" role=\"log\" aria-label=\"Messages\" tabindex=\"0\"></div>\n"
    "<p class=\"typing\" id=\"typing\" role=\"status\"></p>\n"
    "<form class=\"reply\" id=\"reply-form\">\n"
    "<label for=\"reply\">Reply</label>\n"
    "<div class=\"reply-row\">\n"
    "<textarea id=\"reply\" rows=\"2\" aria-describedby=\"reply-keys\"></textarea>\n"
    "<button type=\"submit\">Send</button>\n"
    "</div>\n"
    "<p class=\"quiet keys\" id=\"reply-keys\">Enter sends, Shift+Enter starts a new line.</p>\n"
    "</form>\n"
    "</div>\n"
    "</section>\n"
    "</main>\n"
    "<script type=\"module\" src=\"/console/console.js\"></script>\n";

}  // namespace

// Fixed text with nothing from a request in it, hence no escaping.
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
  // Refers to the id of the alert paragraph above, so it must hang on the same condition: without
  // a message that id is not on the page. The leading space separates it from the attribute before
  // it.
  const std::string_view described = message.empty() ? "" : " aria-describedby=\"sign-in-error\"";
  body += "<form method=\"post\" action=\"/console/signin\">\n<label for=\"name\">Name</label>\n"
          "<input id=\"name\" name=\"name\" autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" "
          "required";
  // The input tag is still open here, and stays so until the literal after the name's value closes
  // it; attributes can only be added in between.
  body += described;
  if (!name.empty()) {
    body += " value=\"";
    AppendEscaped(body, name);
    body += '"';
  }
  // The password field gets no value, so after a failed attempt only the name is filled in again.
  body += ">\n<label for=\"password\">Password</label>\n"
          "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required";
  body += described;
  body += ">\n<button type=\"submit\">Sign in</button>\n</form>\n";
  return Page("Sign in", body);
}

// The token goes into a hidden field of the sign-out form, so the browser sends it in the body of
// the post, apart from any cookie.
std::string ConsoleSignedInPage(std::string_view name, std::string_view csrf) {
  std::string body = "<header class=\"bar\">\n<h1>Console</h1>\n<p class=\"who\">Signed in as <strong>";
  AppendEscaped(body, name);
  body += "</strong>.</p>\n<p class=\"link-state quiet\" id=\"link-state\" data-state=\"connecting\">Connecting…</p>\n"
          "<form method=\"post\" action=\"/console/signout\">\n"
          "<input type=\"hidden\" name=\"csrf\" value=\"";
  AppendEscaped(body, csrf);
  body += "\">\n<button type=\"submit\">Sign out</button>\n</form>\n</header>\n";
  // The panes end with a module script, which browsers run after parsing the document, so the
  // elements it looks up by id, those of the header included, are there by then.
  body += kConsolePanes;
  // Calls Document directly, since Page would put a second main element around the one in the
  // panes.
  return Document("Console", "app", body);
}

}  // namespace quorvel
