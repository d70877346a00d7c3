// A file that grows for a long time and must survive a power cut once
// closed: the recorder's hourly audio and title files. Opened for appending
// (created rw-r--r-- where the platform has permission bits, readable by
// other programs while it grows), written in whole pieces and synced to the
// disk on request. One owner thread at a time; not shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace encoder::platform {

class RecordFile {
 public:
  // Opens `path` for appending, creating it if missing; nullptr and *error
  // when it cannot be opened.
  static std::unique_ptr<RecordFile> open(const std::filesystem::path& path, Error* error);
  virtual ~RecordFile() = default;
  // The file's size when it was opened.
  virtual std::uint64_t initialSize() const = 0;
  // Writes all of `data` at the end, or fails (a full disk, a removed drive).
  virtual Error write(std::string_view data) = 0;
  // Puts what was written on the disk itself (fsync, FlushFileBuffers).
  virtual Error sync() = 0;
};

}  // namespace encoder::platform
