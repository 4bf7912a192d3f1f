/*
 * Adapts the XviD codec wrapper to the encoder interface the capture core works with. The adapter
 * holds one codec object by value and forwards each call to it, and the factory returns it as a
 * unique_ptr to the interface, so the caller owns codec and adapter together.
 */
#include "controls/ostrela/capture_encoder.h"

namespace zarvelin {

XvidConfig OstrelaXvidConfig() {
  XvidConfig c;
  c.frame_buffer_size = 3686400;
  c.max_key_interval = 300;
  return c;
}

namespace {

class XvidCaptureEncoder final : public CaptureEncoder {
public:
  explicit XvidCaptureEncoder(XvidConfig config) : codec_(std::move(config)) {}
  bool Open(int w, int h, int rate) override { return codec_.Open(w, h, rate); }
  bool Resize(int w, int h, int rate) override { return codec_.ResizeEncoder(w, h, rate); }
  void Close() override { codec_.Close(); }
  // An open codec without an encoder entry counts as closed, so the core skips encoding and still
  // shows the preview.
  bool Opened() const override { return codec_.Opened() && codec_.EncoderEntry() != nullptr; }
  int Encode(const XvidEncodeInput &in, bool *keyFrame) override {
    return codec_.EncodeFrame(in, keyFrame);
  }
  const std::uint8_t *Output() override { return codec_.EncodedArea(); }

private:
  TZarvelinXVIDClass codec_;
};

} // namespace

std::unique_ptr<CaptureEncoder> MakeXvidCaptureEncoder(XvidConfig config) {
  return std::make_unique<XvidCaptureEncoder>(std::move(config));
}

} // namespace zarvelin
