#pragma once
// The encoder the capture control uses, behind an interface so that tests
// can put in one that fails; the real one is the XviD wrapper.
//
// Thread: Open, Resize and Close on the control's thread while no capture
// runs; Encode on the capture thread.
#include <cstdint>
#include <memory>

#include "shared/media/xvid_codec.h"

namespace zarvelin {

class CaptureEncoder {
public:
  virtual ~CaptureEncoder() = default;
  virtual bool Open(int width, int height, int frameRate) = 0;
  virtual bool Resize(int width, int height, int frameRate) = 0;
  virtual void Close() = 0;
  virtual bool Opened() const = 0;
  // The bitstream length (0: nothing written), or a negative error.
  // *keyFrame tells whether the encoder made a key frame.
  virtual int Encode(const XvidEncodeInput &in, bool *keyFrame) = 0;
  virtual const std::uint8_t *Output() = 0;
};

// The capture control's codec object: a 3,686,400-byte frame buffer and a
// key frame at least every 300 frames.
XvidConfig OstrelaXvidConfig();

std::unique_ptr<CaptureEncoder> MakeXvidCaptureEncoder(XvidConfig config = OstrelaXvidConfig());

} // namespace zarvelin
