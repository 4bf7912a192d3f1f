// media-samples DIR: writes the demo's media files into DIR: tone.mp3 (two
// seconds of 440 Hz) and tune.mid (a short tune).
#include <cstdio>
#include <filesystem>

#include "tests/support/media_samples.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: media-samples DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string why;
  if (!zarvelin::samples::WriteToneMp3(dir / "tone.mp3", &why)) {
    std::fprintf(stderr, "media-samples: tone.mp3: %s\n", why.c_str());
    return 1;
  }
  zarvelin::samples::WriteBytes(dir / "tune.mid",
                                zarvelin::samples::MidiNotes({60, 64, 67, 72, 67, 64, 60}, 240));
  std::printf("%s\n%s\n", (dir / "tone.mp3").c_str(), (dir / "tune.mid").c_str());
  return 0;
}
