// S3Server: a real S3-compatible server for end-to-end tests: a one-node
// Ceph cluster with its RADOS Gateway on 127.0.0.1 (scripts/s3-server.sh),
// which checks Signature Version 4 like a cloud bucket does. The buckets
// named at Start are made and readable without credentials, as a bucket
// served to clients is. Starting takes seconds, so a test binary starts one
// server and shares it between its tests. The server is stopped when the
// object is destroyed, and also dies with the test process if that ends
// first.
#pragma once

#include <string>
#include <vector>

namespace kvt::test {

class S3Server {
 public:
  // work: an existing, empty folder for the cluster's own files.
  explicit S3Server(std::string work);
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // Whether this machine has the server's programs; a test skips without.
  static bool Available();

  // Starts the server with these buckets and waits until it answers. On
  // failure returns false and sets *error to what went wrong.
  bool Start(const std::vector<std::string>& buckets, std::string* error);

  // "http://127.0.0.1:<port>": the S3 endpoint, also the public URL of a
  // bucket as "<endpoint>/<bucket>/".
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& AccessKey() const { return access_; }
  const std::string& SecretKey() const { return secret_; }

 private:
  void Stop();

  std::string work_;
  std::string endpoint_;
  std::string access_;
  std::string secret_;
  int pid_ = -1;
};

}  // namespace kvt::test
