#include "shared/deaudio/gsm_codec.h"

#if __has_include(<gsm.h>)
#include <gsm.h>
#else
#include <gsm/gsm.h>
#endif

#include <new>

namespace zarvelin {

namespace {

gsm NewWav49() {
  gsm g = gsm_create();
  if (g == nullptr) {
    throw std::bad_alloc();
  }
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  return g;
}

} // namespace

TdeCodec::TdeCodec() {
  encoder_ = NewWav49();
  try {
    decoder_ = NewWav49();
  } catch (...) {
    gsm_destroy(static_cast<gsm>(encoder_));
    throw;
  }
}

TdeCodec::~TdeCodec() {
  gsm_destroy(static_cast<gsm>(encoder_));
  gsm_destroy(static_cast<gsm>(decoder_));
}

void TdeCodec::Reset() {
  gsm e = NewWav49();
  gsm d;
  try {
    d = NewWav49();
  } catch (...) {
    gsm_destroy(e);
    throw;
  }
  gsm_destroy(static_cast<gsm>(encoder_));
  gsm_destroy(static_cast<gsm>(decoder_));
  encoder_ = e;
  decoder_ = d;
}

void TdeCodec::EncodeBlock(const std::int16_t *samples, std::uint8_t *block) {
  // libgsm takes non-const sample pointers but only reads them.
  gsm g = static_cast<gsm>(encoder_);
  auto *in = const_cast<gsm_signal *>(reinterpret_cast<const gsm_signal *>(samples));
  // WAV49: the first frame gives 32 bytes (its last half byte is carried in
  // the encoder), the second 33.
  gsm_encode(g, in, block);
  gsm_encode(g, in + 160, block + 32);
}

void TdeCodec::DecodeBlock(const std::uint8_t *block, std::int16_t *samples) {
  gsm g = static_cast<gsm>(decoder_);
  auto *in = const_cast<gsm_byte *>(block);
  auto *out = reinterpret_cast<gsm_signal *>(samples);
  // WAV49: the first frame reads 33 bytes (keeping the shared half byte), the
  // second the remaining 32.
  if (gsm_decode(g, in, out) < 0) {
    for (int i = 0; i < 160; ++i) {
      out[i] = 0;
    }
  }
  if (gsm_decode(g, in + 33, out + 160) < 0) {
    for (int i = 160; i < 320; ++i) {
      out[i] = 0;
    }
  }
}

} // namespace zarvelin
