#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/assets/asset_fs.hpp"
#include "server/net/http_request.hpp"
#include "server/net/response_writer.hpp"

namespace quorvel {

// The server of the built-in web assets and the widget page. Shared by every
// asset route of the public listener; it never changes after construction,
// so every I/O thread may serve from it at once.
//
// Caching: the widget page is never stored, and refers to its stylesheet and
// script by content-addressed names (content_address.hpp), which browsers
// keep for a year without asking again. Every other file, the same stylesheet
// and script at their plain addresses included, is one that other sites and
// older pages ask for by a fixed address: browsers keep it but revalidate it
// on every use, a 304 while its entity tag still matches. So an upgrade, or a
// changed custom stylesheet, reaches a returning visitor on the next page
// view, and costs nothing while nothing changed.
class Assets {
 public:
  // `assets_root`: the root URL the widget page loads its stylesheet and
  // script from (normalised to end in "/"); "/" is the relay itself, any
  // other root holds the extracted files. `custom_css`: the operator's
  // stylesheet, appended to the built-in one (empty when none); it reaches
  // only the stylesheet the relay serves. `prod`: caching as above (true),
  // or answers that forbid caching.
  Assets(quorvel::AssetFS fs, std::string_view assets_root, std::string custom_css, bool prod = true);

  // The handler of every asset route.
  void Serve(ResponseWriter& w, const HttpRequest& req) const;

  // Answers with one file of the set, or not found.
  void ServeFile(ResponseWriter& w, const HttpRequest& req, std::string_view name) const;
  // Answers with the widget page, rewritten for AssetsRoot and the
  // content-addressed names.
  void ServeWidgetHtml(ResponseWriter& w, const HttpRequest& req) const;

  const quorvel::AssetFS AssetFS;
  const std::string AssetsRoot;
  const std::string CustomCSSData;
  const bool Prod;

 private:
  // What the answer for a file needs besides its bytes, worked out once at
  // start: the bytes are built in, so the digest cannot change while the
  // process runs and hashing every request would only burn time.
  struct FileInfo {
    std::string_view data;
    std::string_view appended;  // the custom stylesheet, after the built-in one
    std::string_view content_type;
    std::string digest;  // of data and appended, as served
    std::string etag;
    bool content_addressed;  // the name carries `digest`: kept for good
  };

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  // Where the widget page finds one of kContentAddressedFiles.
  std::string WidgetReference(std::string_view name) const;

  std::unordered_map<std::string, FileInfo, NameHash, std::equal_to<>> files_;
  // The widget page rewritten for AssetsRoot; none when the set has no
  // index.html.
  std::optional<std::string> widget_html_;
};

// The assets URL with "/" appended when it is empty or does not end in "/".
std::string NormaliseAssetsUrl(std::string_view url);

// Adds the cross-origin headers; an OPTIONS request gets its status 200 at
// once (its body still follows).
void SetAssetsCORS(ResponseWriter& w, const HttpRequest& req);

// The Content-Type for a file extension (".css"), or empty when the
// extension is not in the table.
std::string_view ContentTypeForExtension(std::string_view ext);

// The current local time in RFC 3339 form with whole seconds and a numeric
// zone offset ("Z" for UTC). The text stays valid until the calling thread
// asks again.
std::string_view LocalTimeRFC3339();

}  // namespace quorvel
