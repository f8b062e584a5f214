/*
 * Gives a session its launch-token function when an authentication URL is configured. SetUpAccount
 * picks URL and account path, ReadAccount loads and checks the credentials, and a failure there
 * ends the set-up before any token function is set.
 */
#include "cli/account.h"

#include "base/format.h"
#include "base/json_read.h"
#include "launch/auth_token.h"
#include "platform/fs.h"

namespace kvt::cli {

Result<Account> ReadAccount(std::string_view path) {
  if (path.empty()) return Fail("-auth-url needs -auth-account (development)");
  TRY_ASSIGN(const std::string text, platform::ReadFile(path));
  // One message for every malformed file; it names the path but none of the contents.
  const auto missing = [&] { return Fail(Errorf("%s: missing Username/Password", path)); };
  const auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return missing();
  Account a;
  if (!ReadField(*doc, "Username", a.username) || !ReadField(*doc, "Password", a.password)) return missing();
  if (a.username.empty() || a.password.empty()) return missing();
  return a;
}

int SetUpAccount(Session& s) {
  // The flag wins over the configuration, and an empty flag counts as not given.
  const std::string url = Pick(s.options.auth_url, s.config.auth_url, "");
  if (url.empty()) return 0;
  const auto account = ReadAccount(Pick(s.options.auth_account, s.config.auth_account, ""));
  if (!account) {
    return SetUpFailed(s, "auth account: " + account.error().text());
  }
  s.launch_token = MirovexLaunchToken(url, account->username, account->password, nullptr);
  return 0;
}

}  // namespace kvt::cli
