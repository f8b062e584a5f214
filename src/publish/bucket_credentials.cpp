/*
 * Picks the keys and the region for requests to a bucket from a list of environment entries and
 * two INI files. FindCredentials takes a profile given by the caller first, then the key
 * variables, then AWS_PROFILE or "default"; both profile routes go through FromProfile, which
 * reads the files with ReadIni and ParseIni. FindRegion walks its own order, in which the region
 * variables come before any profile, and falls back to kDefaultRegion instead of failing. No state
 * is kept between calls, so the files are read again each time they are needed.
 */
#include "publish/bucket_credentials.h"

#include <optional>

#include "base/format.h"
#include "base/trim_space.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "publish/bucket_address.h"

namespace kvt::publish {
namespace {

// A variable that is missing and one that is set to nothing both give "", so callers treat an
// empty variable as unset.
std::string Env(const std::vector<std::string>& env, std::string_view name) {
  return platform::FindEnv(env, name).value_or("");
}

// A file under ~/.aws unless variable names another.
std::string SharedFile(const std::vector<std::string>& env, std::string_view variable,
                       std::string_view name) {
  if (std::string path = Env(env, variable); !path.empty()) return path;
  const std::string home = Env(env, "HOME");
  // Without HOME there is no path to build; ReadIni takes the empty path as a file that does not
  // exist.
  if (home.empty()) return "";
  return platform::JoinPath({home, ".aws", name});
}

// The profile whose region FindRegion looks up. FindCredentials makes the same choice itself
// because it must also know whether the name was given or is the fallback.
std::string ProfileName(const std::vector<std::string>& env, std::string_view flag) {
  if (!flag.empty()) return std::string(flag);
  const std::string named = Env(env, "AWS_PROFILE");
  return named.empty() ? "default" : named;
}

// The section of profile in the config file, which names every profile
// but the default one "profile NAME".
const std::map<std::string, std::string>* ConfigSection(const IniSections& config,
                                                        const std::string& profile) {
  // For "default", a "[profile default]" section wins over "[default]". Any other profile needs
  // the prefix here: a bare "[ci]" in the config file is not found.
  auto it = config.find("profile " + profile);
  if (it == config.end() && profile == "default") it = config.find("default");
  // The pointer leads into config, so it may be used only while the caller keeps that map alive.
  return it == config.end() ? nullptr : &it->second;
}

std::string Value(const std::map<std::string, std::string>& section, const char* key) {
  const auto it = section.find(key);
  return it == section.end() ? "" : it->second;
}

// The INI file at path, or nothing when there is none; an error when it
// exists but cannot be read.
Result<std::optional<IniSections>> ReadIni(const std::string& path) {
  if (path.empty()) return std::optional<IniSections>();
  auto text = platform::ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrorKind::kNotFound)) return std::optional<IniSections>();
    return Fail(std::move(text).error());
  }
  return std::optional<IniSections>(ParseIni(*text));
}

// The profile's keys, taken from a single section. named tells whether somebody chose the profile,
// and only affects which error is given when no file has it.
Result<BucketCredentials> FromProfile(const std::vector<std::string>& env,
                                      const std::string& profile, bool named) {
  const std::string cred_path = SharedFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  const std::string config_path = SharedFile(env, "AWS_CONFIG_FILE", "config");
  TRY_ASSIGN(const std::optional<IniSections> creds, ReadIni(cred_path));
  TRY_ASSIGN(const std::optional<IniSections> config, ReadIni(config_path));
  const std::map<std::string, std::string>* section = nullptr;
  std::string where;
  if (creds) {
    // The first file that has the profile wins outright. If its section lacks a key, the config
    // file is not asked for the rest, so keys from two places never mix.
    if (const auto it = creds->find(profile); it != creds->end()) {
      section = &it->second;
      where = cred_path;
    }
  }
  if (section == nullptr && config) {
    section = ConfigSection(*config, profile);
    where = config_path;
  }
  if (section == nullptr) {
    if (!named) {
      return Fail(Error(
          "no credentials for the bucket: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
          "give a [default] profile in ~/.aws/credentials (or name one with -profile or "
          "AWS_PROFILE)"));
    }
    return Fail(Errorf("profile %q is in neither %s nor %s", profile,
                       cred_path.empty() ? "~/.aws/credentials" : cred_path,
                       config_path.empty() ? "~/.aws/config" : config_path));
  }
  BucketCredentials c;
  c.access_key = Value(*section, "aws_access_key_id");
  c.secret_key = Value(*section, "aws_secret_access_key");
  c.session_token = Value(*section, "aws_session_token");
  c.source = Sprintf("profile %q of %s", profile, where);
  // The session token may be empty, but both keys are required. When both are missing, the message
  // names the access key id.
  if (c.access_key.empty() || c.secret_key.empty()) {
    return Fail(Errorf("%s has no %s", c.source,
                       c.access_key.empty() ? "aws_access_key_id" : "aws_secret_access_key"));
  }
  return c;
}

}  // namespace

// A section that appears twice is merged into one, and a key that appears twice in it keeps its
// last value.
IniSections ParseIni(std::string_view text) {
  IniSections out;
  // Points at the map being filled, or is null while lines belong to no section. Inserting into a
  // std::map does not move its other elements, so the pointer stays valid as sections are added.
  std::map<std::string, std::string>* section = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    // On a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
    // Must be taken from the raw line, as trimming removes the evidence. It is applied only after
    // the header check, so an indented "[name]" still opens a section.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A header without "]" clears the section, so the lines below it are dropped instead of
      // landing in the section before. For "[ b ]" close is 4, and the three characters from 1
      // trim to "b".
      const size_t close = line.find(']');
      section = close == std::string_view::npos
                    ? nullptr
                    : &out[std::string(TrimSpace(line.substr(1, close - 1)))];
      continue;
    }
    if (indented || section == nullptr) continue;
    // Splits at the first "=", so "k = v = w" gives the value "v = w".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    (*section)[std::string(TrimSpace(line.substr(0, eq)))] =
        std::string(TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

Result<BucketCredentials> FindCredentials(const std::vector<std::string>& env,
                                          std::string_view profile) {
  // A profile passed in skips the environment's keys altogether, even when both are set.
  if (!profile.empty()) return FromProfile(env, std::string(profile), true);
  const std::string id = Env(env, "AWS_ACCESS_KEY_ID");
  const std::string secret = Env(env, "AWS_SECRET_ACCESS_KEY");
  // One key without the other is an error rather than a reason to go on to a profile, which could
  // silently sign with another account.
  if (!id.empty() || !secret.empty()) {
    if (id.empty() || secret.empty()) {
      return Fail(Errorf("%s is set but %s is not",
                         id.empty() ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID",
                         id.empty() ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY"));
    }
    return BucketCredentials{id, secret, Env(env, "AWS_SESSION_TOKEN"), "the environment"};
  }
  const std::string named = Env(env, "AWS_PROFILE");
  return FromProfile(env, named.empty() ? "default" : named, !named.empty());
}

std::string FindRegion(const std::vector<std::string>& env, std::string_view flag,
                       std::string_view profile) {
  if (!flag.empty()) return std::string(flag);
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string r = Env(env, name); !r.empty()) return r;
  }
  // An unreadable config file only means no region from it.
  auto config = ReadIni(SharedFile(env, "AWS_CONFIG_FILE", "config"));
  // The first test rules out a read error, the second a file that does not exist.
  if (config && *config) {
    if (const auto* section = ConfigSection(**config, ProfileName(env, profile))) {
      // A section with no region, or an empty one, falls through to the default.
      if (std::string r = Value(*section, "region"); !r.empty()) return r;
    }
  }
  return std::string(kDefaultRegion);
}

}  // namespace kvt::publish
