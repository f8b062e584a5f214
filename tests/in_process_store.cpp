/*
 * Makes signed stores for tests in two steps: the first function writes a root listing each role's
 * public key, the second returns options with the signing keys, so the TestKey numbers must agree
 * in both.
 */
#include "in_process_store.h"

#include "testing/metadata_fixtures.h"

namespace kvt::test {
namespace {

constexpr int64_t kFarAhead = 4'000'000'000;  // seconds since 1970: the year 2096

}  // namespace

Status InitInProcessStore(const std::string& store) {
  publish::InitOptions init;
  init.store = store;
  // The same key the root lists below for its own role.
  init.signers = {TestKey(1)};
  init.expires = kFarAhead;
  for (const auto& [role, n] : {std::pair{Role::kRoot, 1},
                                {Role::kTimestamp, 2},
                                {Role::kSnapshot, 3},
                                {Role::kEngineTargets, 4}}) {
    init.roles[role] = publish::KeySet{{TestKey(static_cast<uint8_t>(n)).public_key}, 1};
  }
  // A failure returns to the caller here.
  TRY(publish::InitStore(init));
  return {};
}

publish::PublishOptions InProcessPublishOptions(const std::string& store) {
  publish::PublishOptions opt;
  opt.store = store;
  opt.targets_keys = {TestKey(4)};
  opt.snapshot_keys = {TestKey(3)};
  opt.timestamp_keys = {TestKey(2)};
  // Both expiry fields get one date, so the timestamp lapses no sooner than the rest.
  opt.expires = opt.timestamp_expires = kFarAhead;
  return opt;
}

}  // namespace kvt::test
