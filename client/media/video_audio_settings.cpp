/*
 * Keeps the chosen devices and the capture format as integers in one INI file under the given
 * directory. The device accessors go through Read and Write, which build a fresh IniFile for each
 * call, so nothing is cached between calls. The capture format uses a single IniFile for all its
 * keys. A missing key yields the default passed with it, and each write returns what UpdateFile
 * reports.
 */
#include "client/media/video_audio_settings.h"

#include "shared/base/ini_file.h"

namespace zarvelin {

namespace {

// Serves as the section name for the capture format's keys.
constexpr const char *kFormat = "BITMAPINFOHEADER";

std::filesystem::path File(const std::filesystem::path &appDir) {
  return appDir / kVideoAudioIniFile;
}

std::int32_t Read(const std::filesystem::path &appDir, const char *section, const char *key,
                  std::int32_t def) {
  return IniFile(File(appDir)).ReadInteger(section, key, def);
}

bool Write(const std::filesystem::path &appDir, const char *section, const char *key,
           std::int32_t value) {
  IniFile ini(File(appDir));
  ini.WriteInteger(section, key, value);
  return ini.UpdateFile();
}

} // namespace

std::int32_t ReadWaveInDriver(const std::filesystem::path &d) {
  // A missing key gives device index 0, not -1 for none; a stored -1 comes back unchanged.
  return Read(d, "audio", "WavInDriver", 0);
}
bool WriteWaveInDriver(const std::filesystem::path &d, std::int32_t i) {
  return Write(d, "audio", "WavInDriver", i);
}
std::int32_t ReadWaveOutDriver(const std::filesystem::path &d) {
  return Read(d, "audio", "WavOutDriver", 0);
}
bool WriteWaveOutDriver(const std::filesystem::path &d, std::int32_t i) {
  return Write(d, "audio", "WavOutDriver", i);
}
std::int32_t ReadCamDriver(const std::filesystem::path &d) {
  // The camera has its own section, apart from the two audio indexes.
  return Read(d, "Video", "CamDriver", 0);
}
bool WriteCamDriver(const std::filesystem::path &d, std::int32_t i) {
  return Write(d, "Video", "CamDriver", i);
}

TBitmapInfoHeader ReadCaptureFormat(const std::filesystem::path &appDir) {
  IniFile ini(File(appDir));
  TBitmapInfoHeader h;
  // Each key falls back on its own, so a partly filled section mixes stored values with defaults.
  h.biSize = static_cast<std::uint32_t>(ini.ReadInteger(kFormat, "biSize", 40));
  h.biWidth = ini.ReadInteger(kFormat, "biWidth", 320);
  h.biHeight = ini.ReadInteger(kFormat, "biHeight", 240);
  h.biPlanes = static_cast<std::uint16_t>(ini.ReadInteger(kFormat, "biPlanes", 1));
  h.biBitCount = static_cast<std::uint16_t>(ini.ReadInteger(kFormat, "biBitCount", 24));
  h.biCompression = static_cast<std::uint32_t>(ini.ReadInteger(kFormat, "biCompression", 0));
  // The default is 320 x 240 x 3 bytes. It is not worked out from the size read above: a file
  // holding only biWidth=640 still gives 230400.
  h.biSizeImage = static_cast<std::uint32_t>(ini.ReadInteger(kFormat, "biSizeImage", 230400));
  h.biXPelsPerMeter = ini.ReadInteger(kFormat, "biXPelsPerMeter", 0);
  h.biYPelsPerMeter = ini.ReadInteger(kFormat, "biYPelsPerMeter", 0);
  h.biClrUsed = static_cast<std::uint32_t>(ini.ReadInteger(kFormat, "biClrUsed", 0));
  h.biClrImportant = static_cast<std::uint32_t>(ini.ReadInteger(kFormat, "biClrImportant", 0));
  return h;
}

bool WriteCaptureFormat(const std::filesystem::path &appDir, const TBitmapInfoHeader &h) {
  IniFile ini(File(appDir));
  auto w = [&](const char *key, std::int64_t v) {
    // Unsigned fields above 2147483647 are stored as negative numbers, and the cast in
    // ReadCaptureFormat restores them: 4294967295 is written as -1 and read back as 4294967295.
    ini.WriteInteger(kFormat, key, static_cast<std::int32_t>(v));
  };
  w("biSize", h.biSize);
  w("biWidth", h.biWidth);
  w("biHeight", h.biHeight);
  w("biPlanes", h.biPlanes);
  w("biBitCount", h.biBitCount);
  w("biCompression", h.biCompression);
  w("biSizeImage", h.biSizeImage);
  w("biXPelsPerMeter", h.biXPelsPerMeter);
  w("biYPelsPerMeter", h.biYPelsPerMeter);
  w("biClrUsed", h.biClrUsed);
  w("biClrImportant", h.biClrImportant);
  // One update covers all the keys, so the caller gets a single result for the whole format.
  return ini.UpdateFile();
}

} // namespace zarvelin
