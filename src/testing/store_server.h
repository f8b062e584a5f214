// StoreServer: a store folder served over HTTP as a plain static file server
// would serve it, with faults on request: 200 with the whole file, 206 from
// the offset of "Range: bytes=N-", 404 for a path the folder lacks. A fault
// may answer instead, even for a path the folder lacks; it is told how many
// requests for the same path came before and the file's content (empty
// when there is none). Built on HTTPTestServer: on 127.0.0.1, stopped when
// destroyed.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/http_test_server.h"

namespace kvt::test {

class StoreServer {
 public:
  using Fault =
      std::function<std::optional<Reply>(const Request&, int nth, const std::string& content)>;

  StoreServer(std::filesystem::path root, Fault fault);

  // The base URL of the store: "http://127.0.0.1:<port>/".
  std::string URL() const { return server_.URL("/"); }
  // The requests for one store path, in order.
  std::vector<Request> RequestsFor(const std::string& rel) const;

 private:
  // Runs on the server's threads, one request at a time.
  Reply Answer(const Request& req);

  std::filesystem::path root_;
  Fault fault_;
  std::map<std::string, int> seen_;
  HTTPTestServer server_;  // last: it calls Answer as soon as it runs
};

}  // namespace kvt::test
