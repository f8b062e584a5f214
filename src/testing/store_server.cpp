/*
 * Answers requests from the files under root_, after offering each one to the fault callback.
 * Answer counts requests per target in seen_, and RequestsFor filters the server's own record of
 * them.
 */
#include "testing/store_server.h"

#include "testing/files.h"

namespace kvt::test {
namespace {

Reply Answered(const std::string& status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

StoreServer::StoreServer(std::filesystem::path root, Fault fault)
    : root_(std::move(root)),
      fault_(std::move(fault)),
      server_([this](const Request& r) { return Answer(r); }) {}

std::vector<Request> StoreServer::RequestsFor(const std::string& rel) const {
  std::vector<Request> out;
  for (const Request& r : server_.Requests()) {
    if (r.target == "/" + rel) out.push_back(r);
  }
  return out;
}

Reply StoreServer::Answer(const Request& req) {
  const int nth = seen_[req.target]++;
  const std::filesystem::path file = root_ / req.target.substr(1);
  const bool found = std::filesystem::is_regular_file(file);
  const std::string content = found ? ReadAll(file) : "";
  // Comes before the 404 so a fault can answer for a missing file; nullopt falls through to the
  // normal reply.
  if (fault_) {
    if (auto reply = fault_(req, nth, content)) return *reply;
  }
  if (!found) return Answered("404 Not Found", "");
  const std::string range = req.Header("range");
  // Only open-ended ranges count; "bytes=0-3" gets the whole file. For 10 bytes, "bytes=4-" sends
  // 6 with "bytes 4-9/10", and "bytes=10-" gets 416.
  if (range.starts_with("bytes=") && range.ends_with("-")) {
    const size_t from = std::stoull(range.substr(6));
    if (from >= content.size()) return Answered("416 Range Not Satisfiable", "");
    Reply partial = Answered("206 Partial Content", content.substr(from));
    partial.headers = {"Content-Range: bytes " + std::to_string(from) + "-" +
                       std::to_string(content.size() - 1) + "/" + std::to_string(content.size())};
    return partial;
  }
  return Answered("200 OK", content);
}

}  // namespace kvt::test
