/*
 * Turns the root folder and fixed relative names into path strings; nothing here touches the disk.
 * The member functions return full platform paths, built by Path or, for the state folder, by
 * StateFile on top of StateDir. The static functions instead return relative names with forward
 * slashes, the form that records hold, so their results must go through Path before a file is
 * opened with them.
 */
#include "install/install_layout.h"

#include "base/hex.h"
#include "platform/path.h"

namespace kvt {

// FromSlash runs before the join, so callers can write "config/launcher.json" on every platform.
std::string InstallLayout::Path(std::string_view rel) const {
  return platform::JoinPath({root_, platform::FromSlash(rel)});
}

std::vector<std::string> InstallLayout::StandardDirs() const {
  std::vector<std::string> out;
  for (const char* rel : {"config", "content", "logs", "crashes", "cache"}) out.push_back(Path(rel));
  return out;
}

std::vector<std::string> InstallLayout::ConfigFiles() const {
  return {Path("config/launcher.json"), Path("bootstrap.json")};
}

std::string InstallLayout::AnchorFile() const { return Path("root.kvtm"); }

std::string InstallLayout::StateDir() const { return Path("launcher/state"); }
// Unlike Path, this joins name as it stands, without FromSlash, so it expects a single file name
// rather than a slash-separated path.
std::string InstallLayout::StateFile(std::string_view name) const {
  return platform::JoinPath({StateDir(), name});
}
std::string InstallLayout::CurrentFile() const { return StateFile("current.json"); }
std::string InstallLayout::LaunchRecordFile() const { return StateFile("launch.json"); }
std::string InstallLayout::DeviceIdFile() const { return StateFile("device_id"); }
std::string InstallLayout::SelfUpdateFile() const { return StateFile("selfupdate.json"); }
std::string InstallLayout::LockFile() const { return StateFile("bootstrap.lock"); }
std::string InstallLayout::ChannelFile() const { return StateFile("channel"); }
std::string InstallLayout::HoldFile() const { return StateFile("hold.json"); }

std::string InstallLayout::ChannelStateDir(std::string_view channel) const {
  return platform::JoinPath({StateDir(), "channels", channel});
}

std::string InstallLayout::KeptEngineDir() const { return StateFile("versions"); }
std::string InstallLayout::KeptEngineFile(std::string_view version_dir) const {
  // Takes the part after the last slash: for "game/7" rfind gives 4, and substr(5) leaves "7",
  // hence 7.kvtm. Without a slash rfind gives npos, which wraps to 0 when 1 is added, so the whole
  // string is the name.
  const std::string_view name = version_dir.substr(version_dir.rfind('/') + 1);
  return platform::JoinPath({KeptEngineDir(), std::string(name) + ".kvtm"});
}

std::string InstallLayout::StatusFile() const { return Path("launcher/status.json"); }
std::string InstallLayout::CancelFile() const { return Path("launcher/cancel"); }

std::string InstallLayout::LogsDir() const { return Path("logs"); }
std::string InstallLayout::LauncherLog() const { return Path("logs/launcher.log"); }
std::string InstallLayout::PlayerLog() const { return Path("logs/player.log"); }

std::string InstallLayout::DownloadsDir() const { return Path("cache/downloads"); }
// The name depends only on the hash, so a later run looks for the same object's partial download
// at the same path.
std::string InstallLayout::DownloadPart(const Bytes32& object_hash) const {
  return Path("cache/downloads/" + Hex(object_hash) + ".part");
}
std::string InstallLayout::DownloadPatchPart(const Bytes32& patch_hash) const {
  return Path("cache/downloads/" + Hex(patch_hash) + ".patch.part");
}

std::string InstallLayout::GameDir() const { return Path("game"); }

std::string InstallLayout::VersionDir(uint32_t version) { return GameEntry(std::to_string(version)); }
std::string InstallLayout::GameEntry(std::string_view name) { return "game/" + std::string(name); }
// The suffix extends the folder's own name, so "game/7" becomes "game/7.partial", a sibling inside
// game/ rather than a folder within the version.
std::string InstallLayout::PartialDir(std::string_view version_dir) {
  return std::string(version_dir) + ".partial";
}
std::string InstallLayout::RebuildDir(std::string_view version_dir) {
  return std::string(version_dir) + ".rebuild";
}
std::string InstallLayout::ReplacedDir(std::string_view version_dir, std::string_view stamp) {
  return std::string(version_dir) + ".old-" + std::string(stamp);
}

}  // namespace kvt
