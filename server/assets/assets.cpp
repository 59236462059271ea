/*
 * Serves the embedded files and the widget page from an index built once in the constructor.
 * Construction first records type, digest and entity tag for each readable file, then adds the
 * content-addressed names, and last rewrites the page; that order matters because WidgetReference
 * looks digests up in the finished index. Requests enter through Serve, which sends the index page
 * to ServeWidgetHtml and other names to ServeFile. Both only read the prepared members, so they
 * need no lock.
 */
#include "server/assets/assets.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "server/assets/content_address.hpp"
#include "server/assets/content_sniff.hpp"

namespace quorvel {

namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<TypeEntry, 16> kContentTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

std::string_view LookupType(std::string_view ext) {
  for (const TypeEntry& e : kContentTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

std::string WeakETag(std::string_view digest) { return "W/\"" + std::string(digest) + "\""; }

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// These two must match the tags in index.html byte for byte; a tag written differently is left as
// it is and keeps its plain address.
constexpr std::string_view kStyleLink = R"(<link href="/css/style.css" rel="stylesheet">)";
constexpr std::string_view kScriptTag = R"(<script src="/js/application.js" type="module"></script>)";
constexpr std::string_view kStylesheet = "css/style.css";
constexpr std::string_view kScript = "js/application.js";

constexpr std::string_view kKeptForGood = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidated = "no-cache";

}  // namespace

std::string_view ContentTypeForExtension(std::string_view ext) {
  if (ext.empty()) return {};
  // The exact spelling is tried first, which spares the copy in the usual case. Only then are
  // ASCII capitals lowered, so ".CSS" finds ".css".
  if (std::string_view type = LookupType(ext); !type.empty()) return type;
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return LookupType(lower);
}

std::string_view LocalTimeRFC3339() {
  // Formatting takes the time-zone lock of the C library; once a second per
  // thread is enough.
  thread_local std::time_t cached_second = -1;
  // Long enough for the 19 characters of date and time plus a six-character offset such as
  // "+01:00". The length is kept apart because the 'Z' branch writes no terminator.
  thread_local std::array<char, 40> cached{};
  thread_local size_t cached_len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char* buf = cached.data();
    size_t n = std::strftime(buf, cached.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    const long offset = tm.tm_gmtoff;
    if (offset == 0) {
      buf[n++] = 'Z';
    } else {
      const long abs = offset < 0 ? -offset : offset;
      n += static_cast<size_t>(std::snprintf(buf + n, cached.size() - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                                             abs / 3600, abs / 60 % 60));
    }
    cached_len = n;
    cached_second = now;
  }
  return {cached.data(), cached_len};
}

void SetAssetsCORS(ResponseWriter& w, const HttpRequest& req) {
  w.Set("Access-Control-Allow-Origin", "*");
  w.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  w.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  if (req.message.method_string() == "OPTIONS") w.WriteHeader(200);
}

// An empty URL becomes "/", which WidgetReference takes to mean the relay itself; "/x" becomes
// "/x/", so a file name can be appended directly.
std::string NormaliseAssetsUrl(std::string_view url) {
  std::string root(url);
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}

Assets::Assets(quorvel::AssetFS fs, std::string_view assets_root, std::string custom_css, bool prod)
    : AssetFS(std::move(fs)), AssetsRoot(NormaliseAssetsUrl(assets_root)), CustomCSSData(std::move(custom_css)),
      Prod(prod) {
  for (const EmbeddedEntry& entry : AssetFS.Entries()) {
    if (entry.is_dir) continue;
    Result<std::string_view> data = AssetFS.ReadFile(entry.path);
    if (!data) continue;
    // A type the extension does not give is sniffed from the first bytes.
    std::string_view type = ContentTypeForExtension(FileExtension(entry.path));
    // Sniffing sees at most 512 bytes. An empty file with an unknown extension keeps an empty
    // type, and ServeFile then sets no Content-Type for it.
    if (type.empty() && !data->empty()) type = SniffContentType(data->substr(0, 512));
    // The view points into the CustomCSSData member, not into the moved-from parameter, so it
    // stays valid as long as this object does.
    const std::string_view appended = entry.path == kStylesheet ? std::string_view(CustomCSSData) : "";
    // The digest covers the operator's rules too, so changing them changes both the entity tag and
    // the content-addressed name.
    std::string digest = ContentDigest({*data, appended});
    const bool addressed = CarriesDigest(entry.path, digest);
    std::string etag = WeakETag(digest);
    files_.emplace(entry.path, FileInfo{*data, appended, type, std::move(digest), std::move(etag), addressed});
  }
  // The page's own names for what the relay serves. The set already holds
  // them unless the custom stylesheet changed the stylesheet (or the set was
  // embedded without the copies).
  for (std::string_view name : kContentAddressedFiles) {
    const auto it = files_.find(name);
    if (it == files_.end()) continue;
    // Works on a copy so that the entry under the plain name keeps its own flag and is still
    // revalidated.
    FileInfo addressed = it->second;
    addressed.content_addressed = true;
    // try_emplace leaves an entry already present under that name untouched. The std::move is only
    // a cast, so the digest is still there when the name is built.
    files_.try_emplace(ContentAddressedName(name, addressed.digest), std::move(addressed));
  }
  // Without an index.html widget_html_ stays unset, and ServeWidgetHtml answers not found.
  if (Result<std::string_view> page = AssetFS.ReadFile("index.html")) {
    std::string html(*page);
    ReplaceAll(html, kStyleLink, R"(<link href=")" + WidgetReference(kStylesheet) + R"(" rel="stylesheet">)");
    ReplaceAll(html, kScriptTag, R"(<script src=")" + WidgetReference(kScript) + R"(" type="module"></script>)");
    widget_html_ = std::move(html);
  }
}

std::string Assets::WidgetReference(std::string_view name) const {
  const auto it = files_.find(name);
  // A file that is not in the set has no digest, so the page refers to it by its plain name under
  // the root.
  if (it == files_.end()) return AssetsRoot + std::string(name);
  // Another root serves the extracted files, whose names carry the digest of
  // the built-in bytes alone: the custom stylesheet never reaches it.
  const std::string digest = AssetsRoot == "/" ? it->second.digest : ContentDigest({it->second.data});
  return AssetsRoot + ContentAddressedName(name, digest);
}

void Assets::Serve(ResponseWriter& w, const HttpRequest& req) const {
  std::string_view name = req.path;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  // The index holds the raw index.html as well; the page has to go through ServeWidgetHtml to be
  // sent with its rewritten references.
  if (name == "index.html") {
    ServeWidgetHtml(w, req);
  } else {
    ServeFile(w, req, name);
  }
}

void Assets::ServeFile(ResponseWriter& w, const HttpRequest& req, std::string_view name) const {
  // The index holds exactly the names that AssetFS reads as files.
  const auto it = files_.find(name);
  if (it == files_.end()) {
    WriteNotFound(w);
    return;
  }
  const FileInfo& file = it->second;
  if (!file.content_type.empty()) w.Set("Content-Type", file.content_type);
  if (Prod) {
    w.Set("ETag", file.etag);
    w.Set("Cache-Control", file.content_addressed ? kKeptForGood : kRevalidated);
    const auto match = req.message[boost::beast::http::field::if_none_match];
    // Looks for the tag anywhere in the header, so a list of several tags matches too. ETag and
    // Cache-Control are set before this point, so the 304 carries them as well.
    if (!match.empty() && match.find(file.etag) != std::string_view::npos) {
      w.WriteHeader(304);
      return;
    }
  } else {
    w.Set("Cache-Control", "no-store");
    w.Set("X-Dev-Served-At", LocalTimeRFC3339());
  }
  w.WriteHeader(200);
  w.WriteStatic(file.data);
  // The operator's rules come last so that they win over the built-in ones.
  w.WriteStatic(file.appended);
}

void Assets::ServeWidgetHtml(ResponseWriter& w, const HttpRequest& req) const {
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.Set("Cache-Control", "no-store");
  w.Set("X-Dev-Served-At", LocalTimeRFC3339());
  if (!widget_html_) {
    WriteNotFound(w);
    return;
  }
  // Comes after the check for a missing page because an OPTIONS request gets its status 200 here,
  // which must not precede a not-found answer. The other headers are set earlier for the same
  // reason: they have to be in place before the status is written.
  SetAssetsCORS(w, req);
  w.WriteStatic(*widget_html_);
}

}  // namespace quorvel
