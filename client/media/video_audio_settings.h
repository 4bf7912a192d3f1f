#pragma once
// The device settings file Videoandaudio.ini in AppDir: the chosen
// microphone, speaker and camera (device indexes, -1 for none) and the
// camera's capture format. Each accessor opens the file, reads or writes
// its key (the format: all eleven keys) and closes it.
//
// Thread: any; the INI layer locks the file.
#include <cstdint>
#include <filesystem>

#include "shared/media/bitmap_info_header.h"

namespace zarvelin {

inline constexpr const char *kVideoAudioIniFile = "Videoandaudio.ini";

std::int32_t ReadWaveInDriver(const std::filesystem::path &appDir);
bool WriteWaveInDriver(const std::filesystem::path &appDir, std::int32_t index);
std::int32_t ReadWaveOutDriver(const std::filesystem::path &appDir);
bool WriteWaveOutDriver(const std::filesystem::path &appDir, std::int32_t index);
std::int32_t ReadCamDriver(const std::filesystem::path &appDir);
bool WriteCamDriver(const std::filesystem::path &appDir, std::int32_t index);
// Defaults: 40, 320, 240, 1, 24, 0, 230400, 0, 0, 0, 0.
TBitmapInfoHeader ReadCaptureFormat(const std::filesystem::path &appDir);
bool WriteCaptureFormat(const std::filesystem::path &appDir, const TBitmapInfoHeader &format);

} // namespace zarvelin
