// The certificate authorities libcurl trusts: the system's trust store, to
// which HTTPClientOptions::ca_file adds a private store's own authority (and
// ca_dir a folder of them). CheckCAFile, CheckCADir and HonoursCAEnvironment
// (http_client.h) are defined here for the libcurl build.
#pragma once

#include <string>

namespace kvt {

// The hashed certificate folder of the system's trust store: libcurl's
// built-in one, else the folder of its built-in bundle (Debian's
// /etc/ssl/certs holds both the bundle and the hashed links). Empty when
// libcurl names neither. CURLOPT_CAINFO alone would replace the system's
// bundle; this folder beside it keeps those authorities trusted too.
std::string SystemCAPath();

}  // namespace kvt
