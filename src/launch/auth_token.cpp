#include "launch/auth_token.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/trim_space.h"
#include "store/user_agent.h"

namespace kvt {
namespace {

constexpr std::string_view kLoginPath = "v1/auth/login";
constexpr std::string_view kLaunchTokenPath = "v1/auth/launch-token";

// Reads at most kMaxAuthAnswer bytes of the answer. A read failure ends the
// reading quietly: an error answer's text is still worth showing, and a cut
// 200 answer fails as JSON anyway.
std::string ReadAnswer(HTTPResponse& resp) {
  std::string out;
  std::array<char, 8192> buf;
  while (out.size() < kMaxAuthAnswer) {
    const size_t room = std::min(buf.size(), kMaxAuthAnswer - out.size());
    const auto n = resp.Read(std::span<char>(buf.data(), room));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Posts body to base + path and returns the parsed 200 answer: an object
// (null counts as an empty one, since every key then reads as empty).
Result<JsonValue> Post(const HTTPClient& client, const Context& ctx, const std::string& base,
                       std::string_view path, const std::string& body, const std::string& session) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!session.empty()) headers.push_back("Authorization: Bearer " + session);
  TRY_ASSIGN(auto resp, client.Post(ctx, base + std::string(path), headers, body));
  const std::string answer = ReadAnswer(*resp);
  if (resp->Code() != 200) {
    return Fail(Errorf("mirovex-auth %s: HTTP %d %s", path, resp->Code(), TrimSpace(answer)));
  }
  TRY_ASSIGN(JsonValue doc, ParseJson(answer));
  if (doc.is_null()) return JsonValue::object();
  if (!doc.is_object()) {
    return Fail(Errorf("json: the %s answer is a JSON %s, not an object", path, doc.type_name()));
  }
  return doc;
}

}  // namespace

LaunchTokenFunc MirovexLaunchToken(std::string_view base_url, std::string username,
                                   std::string password, std::shared_ptr<const HTTPClient> client) {
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  base += '/';

  Result<std::shared_ptr<const HTTPClient>> made = std::move(client);
  if (!*made) {
    auto fresh =
        HTTPClient::New({.timeout = kAuthTimeout, .user_agent = UserAgent(kBootstrapAgentName)});
    if (fresh) {
      made = std::shared_ptr<const HTTPClient>(std::move(*fresh));
    } else {
      made = Fail(std::move(fresh).error());
    }
  }

  return [base = std::move(base), username = std::move(username), password = std::move(password),
          made = std::move(made)](const Context& ctx,
                                  const std::string& device_id) -> Result<std::string> {
    if (!made) return Fail(made.error());
    const HTTPClient& http = **made;

    // Keys in sorted order, as the service's other clients send them.
    JsonWriter login_body;
    login_body.BeginObject()
        .Member("device_id", device_id)
        .Member("password", password)
        .Member("username", username)
        .EndObject();
    TRY_ASSIGN(const JsonValue login, Post(http, ctx, base, kLoginPath, login_body.str(), ""));
    std::string session;
    TRY(ReadField(login, "session_token", session));
    if (session.empty()) return Fail("mirovex-auth login: no session token");

    JsonWriter token_body;
    token_body.BeginObject().Member("device_id", device_id).EndObject();
    TRY_ASSIGN(const JsonValue answer,
               Post(http, ctx, base, kLaunchTokenPath, token_body.str(), session));
    std::string token;
    TRY(ReadField(answer, "launch_token", token));
    if (token.empty()) return Fail("mirovex-auth: empty launch token");
    return token;
  };
}

}  // namespace kvt
