#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/asset_fs.hpp"
#include "server/http_request.hpp"
#include "server/response_writer.hpp"

namespace quorvel {

class AssetsShared;

// The request handler of an asset server: every asset route gets one.
class AssetsHandler {
 public:
  explicit AssetsHandler(AssetsShared& assets) : assets_(&assets) {}
  void operator()(ResponseWriter& w, const HttpRequest& req) const;

 private:
  AssetsShared* assets_;
};

// The server of the built-in web assets and the widget page.
class AssetsShared {
 public:
  AssetsShared(quorvel::AssetFS fs, bool prod);

  AssetsHandler Handler() { return AssetsHandler(*this); }

  // Answers with one file of the set, or not found.
  void ServeFile(ResponseWriter& w, const HttpRequest& req, std::string_view name) const;
  // Answers with the widget page, rewritten for AssetsRoot.
  void ServeWidgetHtml(ResponseWriter& w, const HttpRequest& req);

  const quorvel::AssetFS AssetFS;
  const bool Prod;

 private:
  // What the answer for a file needs besides its bytes, worked out once at
  // start: the bytes are built in, so the digest cannot change while the
  // process runs and hashing every request would only burn time.
  struct FileInfo {
    std::string_view data;
    std::string_view content_type;  // empty: not in the table, sniffed
    std::string etag;
  };

  std::unordered_map<std::string_view, FileInfo> files_;

  // The rewritten widget page, filled by the first request for it.
  std::string WidgetHTMLCache;
  std::atomic<bool> cache_filled_{false};
  std::mutex cache_mu_;
};

// An asset server; all asset routes share its one widget page cache.
struct Assets : AssetsShared {
  using AssetsShared::AssetsShared;
};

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
