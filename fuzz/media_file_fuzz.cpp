// Fuzzes the media-file player's inputs: a page hands Brannow any file.
//
// Input: the file's bytes, read through the same AVIO path as a played file
// (our own reads, nested opens refused, no protocol allowed). A source
// that opens must report a picture of 1 to 8192 pixels a side and a PCM
// format the conversion layer handles, and its readers must give whole
// sample frames. The same bytes go through the .cda stub parser and the
// cdda:// address parser, whose results must be in range.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "controls/brannow/cd_track.h"
#include "controls/brannow/media_av_file.h"
#include "controls/brannow/zv_play_file_core.h"

using namespace zarvelin;

namespace {

void CheckTrack(const CdTrackAddress &a) {
  if (a.track < 1 || a.track > 99)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  CdTrackAddress address;
  if (ParseCdaStub(data, size, address, nullptr)) {
    CheckTrack(address);
    if (!address.startSector || !address.device.empty())
      std::abort();
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (ParseCdAddress("cdda://" + text, address, nullptr)) {
    CheckTrack(address);
    if (!address.device.empty() && address.device.front() != '/')
      std::abort();
  }

  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  MediaProbe probe;
  std::string error;
  auto media = OpenAvMedia([data, size](std::string *) { return AvMemoryBytes(data, size); },
                           "input", counter, probe, &error);
  if (!media) {
    if (error.empty())
      std::abort(); // a refusal always says why
    return 0;
  }
  if (!probe.video && !probe.audio)
    std::abort();
  if (probe.video) {
    if (probe.width < 1 || probe.width > 8192 || probe.height < 1 || probe.height > 8192)
      std::abort();
    int w = 0, h = 0;
    OutputSizeFor(probe.width, probe.height, w, h);
    std::vector<std::uint8_t> out(ZVPlayFileCore::kOutputBufferSize);
    if (auto reader = media->OpenVideo()) {
      double due = 0;
      for (int i = 0; i < 30 && reader->Next(out.data(), w, h, due); ++i) {
        if (due < 0)
          std::abort();
      }
    }
  }
  if (probe.audio) {
    if (!PcmSpecSupported(probe.pcm))
      std::abort();
    if (auto reader = media->OpenSound()) {
      std::vector<std::uint8_t> block;
      for (int i = 0; i < 30 && reader->NextBlock(block); ++i) {
        if (block.empty() || block.size() % probe.pcm.FrameBytes() != 0)
          std::abort();
      }
    }
  }
  return 0;
}
