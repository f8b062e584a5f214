// CurlBody: the body of one answer over libcurl, as its caller reads it from
// the transfer's buffer. Destroying it hands the transfer back to the
// transport thread to end (CurlMulti::Release): at once when the body was
// taken whole, else after a short drain that keeps the connection.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "store/counting_reader.h"
#include "store/curl_multi.h"
#include "store/curl_transfer.h"

namespace kvt {

class CurlBody final : public Reader {
 public:
  // t has been handed over to multi, which outlives this body.
  CurlBody(CurlMulti& multi, std::shared_ptr<Transfer> t) : multi_(multi), t_(std::move(t)) {}
  ~CurlBody() override { multi_.Release(t_); }
  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  // The next bytes that have arrived, waiting for some when none have;
  // 0 at the body's end.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  CurlMulti& multi_;
  std::shared_ptr<Transfer> t_;
  // The batch last taken from the transfer, read from taken_off_ on
  // without its lock.
  std::string taken_;
  size_t taken_off_ = 0;
};

}  // namespace kvt
