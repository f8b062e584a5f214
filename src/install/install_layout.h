// InstallLayout: where everything lives in an install folder. Every path the
// program reads or writes under the install folder is spelled out here and
// nowhere else, so that a change of layout is a change of this one file.
//
// Records and metadata hold paths relative to the install folder with
// forward slashes ("game/7/bin/player.exe"); they become platform paths only
// through Path. A plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "release/bytes32.h"

namespace kvt {

class InstallLayout {
 public:
  InstallLayout() = default;
  // root: the install folder, absolute and clean.
  explicit InstallLayout(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  // The root joined with a slash-separated relative path, cleaned.
  std::string Path(std::string_view rel) const;

  // The folders every install has, created at start: config, content, logs,
  // crashes and cache.
  std::vector<std::string> StandardDirs() const;
  // The configuration files, in the order they are looked for:
  // config/launcher.json, then bootstrap.json.
  std::vector<std::string> ConfigFiles() const;
  // root.kvtm: a trust anchor kept beside the install.
  std::string AnchorFile() const;

  // launcher/state: the bootstrapper's own records and the trusted metadata
  // copies, and a file in it.
  std::string StateDir() const;
  std::string StateFile(std::string_view name) const;
  std::string CurrentFile() const;       // current.json: the installed version
  std::string LaunchRecordFile() const;  // launch.json: the last player started
  std::string DeviceIdFile() const;      // device_id
  std::string SelfUpdateFile() const;    // selfupdate.json: a staged bootstrapper
  std::string LockFile() const;          // bootstrap.lock: one writer at a time
  std::string ChannelFile() const;       // channel: the channel the channel command chose
  std::string HoldFile() const;          // hold.json: a rollback that holds its version

  // channels/<channel>: the trusted metadata copies of one channel, kept
  // apart so that each channel's rollback checks see only its own versions.
  std::string ChannelStateDir(std::string_view channel) const;

  // versions: the engine-targets files the installed versions came from,
  // and the one of a version folder ("game/7" -> versions/7.kvtm).
  std::string KeptEngineDir() const;
  std::string KeptEngineFile(std::string_view version_dir) const;

  // launcher/status.json: what a front end reads to follow a run.
  std::string StatusFile() const;
  // launcher/cancel: what a front end creates to stop a run, as Ctrl+C does.
  std::string CancelFile() const;

  std::string LogsDir() const;      // logs
  std::string LauncherLog() const;  // logs/launcher.log: every launch attempt
  std::string PlayerLog() const;    // logs/player.log: the player's default log

  // cache/downloads and the partial download of one object in it,
  // "<object hash>.part", or of one binary patch, "<patch hash>.patch.part".
  std::string DownloadsDir() const;
  std::string DownloadPart(const Bytes32& object_hash) const;
  std::string DownloadPatchPart(const Bytes32& patch_hash) const;

  // game: the version folders.
  std::string GameDir() const;

  // The relative folder of a version, "game/<version>", and the folders it
  // is assembled in before it takes that name: "<dir>.partial" for a new
  // version, "<dir>.rebuild" for the installed version built again, and
  // "<dir>.old-<stamp>" for an installed version being replaced by its
  // rebuild.
  static std::string VersionDir(uint32_t version);
  // "game/<name>": any entry of the game folder, relative.
  static std::string GameEntry(std::string_view name);
  static std::string PartialDir(std::string_view version_dir);
  static std::string RebuildDir(std::string_view version_dir);
  static std::string ReplacedDir(std::string_view version_dir, std::string_view stamp);

 private:
  std::string root_;
};

}  // namespace kvt
