// BucketCredentials: the keys that sign requests to a bucket, and the
// region they are signed for, found where the provider's own command-line
// tools find them, so a machine already set up for those needs nothing
// more: the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN; AWS_REGION, AWS_DEFAULT_REGION) or a named profile of
// the shared credentials and config files (~/.aws/credentials and
// ~/.aws/config, or AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE;
// AWS_PROFILE names the profile). The files are read as the small part of
// INI those tools write: "[name]" sections of "key = value" lines.
//
// The secret key and the session token are never part of a message: every
// error here names the variable, file and profile, never a value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kvt::publish {

struct BucketCredentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty but for temporary credentials
  // Where they came from, for messages: "the environment" or
  // "profile \"ci\" of /home/me/.aws/credentials".
  std::string source;
};

// The sections of an INI text: name -> key -> value, names and keys as
// written, keys and values with the blanks around them removed. Lines
// starting with "#" or ";" are comments; indented lines (the nested
// settings of the config file) and lines outside any section are skipped.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
IniSections ParseIni(std::string_view text);

// The credentials, from env ("NAME=VALUE" entries):
//   - with profile not empty (-profile), that profile's aws_access_key_id
//     and aws_secret_access_key (and aws_session_token) from the shared
//     credentials file or, when that has no such profile, from the config
//     file ("[profile NAME]", or "[default]");
//   - else from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, with
//     AWS_SESSION_TOKEN when set;
//   - else from the profile AWS_PROFILE names, or "default", the same way.
// Fails when none of these gives both keys, naming what was looked at.
Result<BucketCredentials> FindCredentials(const std::vector<std::string>& env,
                                          std::string_view profile);

// The region: flag when not empty, else AWS_REGION, AWS_DEFAULT_REGION, the
// region of the profile (as FindCredentials picks it) in the config file,
// else kDefaultRegion.
std::string FindRegion(const std::vector<std::string>& env, std::string_view flag,
                       std::string_view profile);

}  // namespace kvt::publish
