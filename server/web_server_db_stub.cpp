// Stand-in until the database code provides WebServer::ConnectDB.
#include "server/web_server.hpp"

namespace quorvel {

Status WebServer::ConnectDB() { return std::nullopt; }

}  // namespace quorvel
