// The page and the CSV export over HTTP: GET / (with ?serial=… a search) and
// GET /export.csv?from=…&to=….
#pragma once

namespace httplib {
class Server;
}

namespace vx::server {

class Store;

// Adds the routes; the store must outlive the server's serving.
void AddPageRoutes(httplib::Server& http, Store& store);

}  // namespace vx::server
