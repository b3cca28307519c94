// headless_backend.h
//
// The headless backend for tests of the application that read what it shows (tray.json, the
// journal and control.sock in `dir`; nullopt keeps everything in memory). The application's own
// code sees fw::Backend alone and never includes a backend's header, so its tests take the
// headless one from here. Thread safety and failure: those of fw::HeadlessUi.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "shell/framework/headless.h"

namespace corvane_test {

inline std::unique_ptr<fw::Backend> headless_backend(std::optional<std::filesystem::path> dir) {
  return std::make_unique<fw::HeadlessUi>(std::move(dir));
}

}  // namespace corvane_test
