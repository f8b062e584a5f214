#include "release/engine.h"

#include <algorithm>

#include "base/format.h"
#include "release/body_reader.h"
#include "release/body_writer.h"
#include "release/folded_paths.h"
#include "release/installable_paths.h"
#include "release/safe_path.h"

namespace kvt {

const EngineFile* Component::Find(std::string_view path) const {
  for (const EngineFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

const Component* Engine::FindComponent(std::string_view name) const {
  for (const Component& c : components) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Result<Engine> ParseEngine(std::string_view body) {
  BodyReader r(body);
  Engine engine;
  static_cast<Header&>(engine) = r.ReadHeader(Role::kEngineTargets);
  engine.build_id = r.Str();
  engine.channel = r.Str();
  const unsigned component_count = r.U16();

  for (unsigned c = 0; c < component_count && r.ok(); ++c) {
    Component comp;
    comp.name = r.Str();
    comp.entry = r.Str();
    const uint32_t file_count = r.U32();
    // Refused before any file is read. The count never sizes anything: the
    // file loop below stops at the end of the body whatever the count says.
    if (file_count > kMaxComponentFiles) {
      return Fail(SecErr(Failure::kBadFormat, "too many files"));
    }
    // Room for as many entries as the rest of the body can hold at the
    // smallest entry size, never more, so a lying count reserves nothing.
    constexpr size_t kMinEntryBytes = 2 + 8 + 32 + 1 + 8 + 32 + 1;
    const size_t expected = std::min<size_t>(file_count, r.Remaining() / kMinEntryBytes);
    comp.files.reserve(expected);
    // Every path folded once, for the duplicate test here and the clash
    // tests of UninstallablePaths.
    FoldedPaths folded;
    folded.Reserve(expected, r.Remaining());
    FoldedSet seen(folded, expected);
    for (uint32_t i = 0; i < file_count && r.ok(); ++i) {
      EngineFile f;
      f.path = r.Str();
      f.size = r.U64();
      f.hash = r.H32();
      f.codec = r.U8();
      f.object_size = r.U64();
      f.object_hash = r.H32();
      f.exec = (r.U8() & 1) != 0;
      if (!r.ok()) break;
      folded.Add(f.path);
      const size_t at = folded.size() - 1;
      if (!SafeRelPath(f.path) || seen.Insert(at, folded[at].size()) ||
          f.codec > kCodecDeflate) {
        return Fail(SecErr(Failure::kBadFormat, "invalid file entry %q", f.path));
      }
      comp.files.push_back(std::move(f));
    }
    if (r.ok()) {
      const bool entry_ok = comp.entry.empty() || comp.Find(comp.entry) != nullptr;
      if (!SafeName(comp.name) || !entry_ok) {
        return Fail(SecErr(Failure::kBadFormat, "invalid component %q", comp.name));
      }
      // Refused here rather than after every file has been downloaded: no
      // run could ever put such a component in place.
      std::vector<std::string_view> paths;
      paths.reserve(comp.files.size());
      for (const EngineFile& f : comp.files) paths.emplace_back(f.path);
      if (const auto problem = UninstallablePaths(paths, folded)) {
        return Fail(SecErr(Failure::kBadFormat, "component %q cannot be installed: %s", comp.name, *problem));
      }
    }
    engine.components.push_back(std::move(comp));
  }
  TRY(r.End());
  return engine;
}

Result<std::string> Engine::Bytes() const {
  BodyWriter w;
  w.WriteHeader(Role::kEngineTargets, *this);
  w.Str(build_id);
  w.Str(channel);
  w.Count(components.size(), 2, 0xffff, "components");
  for (const Component& comp : components) {
    w.Str(comp.name);
    w.Str(comp.entry);
    w.Count(comp.files.size(), 4, kMaxComponentFiles, "files of a component");
    for (const EngineFile& f : comp.files) {
      w.Str(f.path);
      w.U64(f.size);
      w.H32(f.hash);
      w.U8(f.codec);
      w.U64(f.object_size);
      w.H32(f.object_hash);
      w.U8(f.exec ? 1 : 0);
    }
  }
  return std::move(w).Finish();
}

}  // namespace kvt
