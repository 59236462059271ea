/*
 * Picks the storage backend from the configuration, where a non-empty database URL wins over the
 * SQLite file name, and gives the same choice as printable text with the password masked.
 */
#include "server/store/open_store.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "server/store/pg_store.hpp"
#include "server/store/sqlite_store.hpp"

namespace quorvel {

Result<std::shared_ptr<Store>> OpenStore(const std::string& db_name, const std::string& database_url,
                                         size_t pg_connections) {
  if (!database_url.empty()) {
    Result<std::shared_ptr<PgStore>> pg = PgStore::Open(database_url, pg_connections);
    // A failure to open PostgreSQL is returned; it does not fall back to the SQLite file.
    if (!pg) return pg.Err();
    return std::shared_ptr<Store>(std::move(*pg));
  }
  Result<std::shared_ptr<SqliteStore>> sqlite = SqliteStore::Open(db_name);
  if (!sqlite) return sqlite.Err();
  return std::shared_ptr<Store>(std::move(*sqlite));
}

std::string StoreAddress(const std::string& db_name, const std::string& database_url) {
  if (database_url.empty()) return db_name;
  boost::system::result<boost::urls::url> url = boost::urls::parse_uri(database_url);
  // An address that does not parse cannot be masked, so none of its text is shown.
  if (!url) return "postgresql";
  if (url->has_password()) url->set_password("****");
  // A password may also come as a parameter.
  if (url->params().contains("password")) url->params().set("password", "****");
  return std::string(url->buffer());
}

}  // namespace quorvel
