#pragma once
// Small queries about the machine that the client asks across its parts.
//
// Thread: any.
#include <filesystem>
#include <functional>
#include <string>

namespace zarvelin {

// Appends "Linux " and the kernel release to `text` and cuts the result to
// the 20 bytes that login and state records carry.
std::string GetWindowsVersionText(const std::string &text);

// Whether the camera capture layer can be used at all on this machine (the
// capture control is created only then). The V4L2 layer is built in, so this
// holds whenever the kernel offers the video device interface.
bool DirectX9Present(const std::filesystem::path &devDir = "/dev");

// Whether at least one video capture device exists: a /dev/video* node that
// answers the capability query as a capture device.
bool HasVideoInputDevice(const std::filesystem::path &devDir = "/dev");

// Plays a wave file without waiting; errors are ignored. The audio layer
// installs the player; until one is installed, nothing is played.
void PlaySoundFile(const std::string &fileName);
void SetSoundFilePlayer(std::function<void(const std::string &)> player);

} // namespace zarvelin
