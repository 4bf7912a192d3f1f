/*
 * Drives an XviD encoder and decoder through the library's two entry points, with one buffer split
 * at decoded_offset_ for their output. Open binds the entry points, creates both instances and
 * only then sets opened_, which EncodeFrame and DecodeFrame check under their own lock. Failures
 * after binding and failed resizes of an open object end in CloseLocked, so no half-built pair
 * stays behind. DecodeFrame carries the stream's picture size from one call to the next and gives
 * the library an output area only once that size has been checked.
 */
#include "shared/media/xvid_codec.h"

#include <cstring>

namespace zarvelin {

namespace {

bool EvenPositive(int v) {
  return v > 0 && v % 2 == 0;
}

// Adds the lowest bit: 5 becomes 6, 6 stays 6.
int RoundUpEven(int v) {
  return v + (v & 1);
}

} // namespace

TZarvelinXVIDClass::TZarvelinXVIDClass(XvidConfig config)
    : config_(std::move(config)),
      decoded_offset_(config_.decode_at_start ? 0 : config_.frame_buffer_size / 2),
      frame_buffer_(std::make_unique<uint8_t[]>(config_.frame_buffer_size)) {
  std::memset(&enc_create_, 0, sizeof enc_create_);
  std::memset(&dec_create_, 0, sizeof dec_create_);
}

TZarvelinXVIDClass::~TZarvelinXVIDClass() {
  Close();
}

XvidEntry TZarvelinXVIDClass::EncoderEntry() const {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return encore_;
}

XvidEntry TZarvelinXVIDClass::DecoderEntry() const {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return decore_;
}

void *TZarvelinXVIDClass::EncoderHandle() const {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return encoder_handle_;
}

void *TZarvelinXVIDClass::DecoderHandle() const {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return decoder_handle_;
}

int TZarvelinXVIDClass::EncoderWidth() const {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return encoder_width_;
}

int TZarvelinXVIDClass::EncoderHeight() const {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return encoder_height_;
}

XvidOpenError TZarvelinXVIDClass::LastError() const {
  // Written only with both locks held, so either one suffices to read it.
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return last_error_;
}

bool TZarvelinXVIDClass::PictureSizeAllowed(int width, int height) const {
  if (!EvenPositive(width) || !EvenPositive(height) || width > kMaxPictureWidth ||
      height > kMaxPictureHeight) {
    return false;
  }
  // Default settings pass 1920 x 1080 (6220800 bytes) but refuse 2048 x 2048 (12582912 bytes),
  // although both are within the side limits. No lock is needed, since the capacity does not
  // change after construction.
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 <= DecodedCapacity();
}

bool TZarvelinXVIDClass::Open(int width, int height, int /*frameRate*/) {
  std::scoped_lock lock(encoder_mutex_, decoder_mutex_);
  // Runs before the size check, so Open with a refused size still ends the previous session.
  if (opened_ || encoder_handle_ != nullptr || decoder_handle_ != nullptr) {
    CloseLocked();
  }
  if (!PictureSizeAllowed(width, height)) {
    last_error_ = XvidOpenError::BadSize;
    return false;
  }
  const XvidBinding *lib = BindXvidLibrary(config_.library_file, kVersion, config_.first_folder);
  if (lib == nullptr) {
    last_error_ = XvidOpenError::LibraryMissing;
    return false;
  }
  // CreateInstances calls through these pointers, and CloseLocked needs them to destroy an encoder
  // whose decoder could not be created.
  encore_ = lib->encore;
  decore_ = lib->decore;
  if (!CreateInstances(width, height)) {
    CloseLocked();
    return false;
  }
  opened_ = true;
  last_error_ = XvidOpenError::None;
  return true;
}

// Both locks must be held. Does not set last_error_; the callers do, and the old encoder must
// already be destroyed because its handle is overwritten here.
bool TZarvelinXVIDClass::CreateEncoder(int width, int height) {
  std::memset(&enc_create_, 0, sizeof enc_create_);
  enc_create_.version = kVersion;
  enc_create_.profile = kProfile;
  enc_create_.width = width;
  enc_create_.height = height;
  // Zones, plugins, threads, B-frames, global flags, frame rate (variable),
  // frame dropping and quantizer limits stay 0: the library's defaults.
  enc_create_.max_key_interval = config_.max_key_interval;
  if (encore_(nullptr, XVID_ENC_CREATE, &enc_create_, nullptr) != 0) {
    encoder_handle_ = nullptr;
    return false;
  }
  encoder_handle_ = enc_create_.handle;
  // EncodeFrame measures every picture against this size, not against one given by the caller.
  encoder_width_ = width;
  encoder_height_ = height;
  return true;
}

bool TZarvelinXVIDClass::CreateInstances(int width, int height) {
  if (!CreateEncoder(width, height)) {
    last_error_ = XvidOpenError::EncoderFailed;
    return false;
  }
  std::memset(&dec_create_, 0, sizeof dec_create_);
  dec_create_.version = kVersion;
  // Width and height 0: the decoder takes the size from the stream.
  if (decore_(nullptr, XVID_DEC_CREATE, &dec_create_, nullptr) != 0) {
    decoder_handle_ = nullptr;
    last_error_ = XvidOpenError::DecoderFailed;
    return false;
  }
  decoder_handle_ = dec_create_.handle;
  // A new decoder has seen no stream header, so a size learned from an earlier stream must not
  // open the output area.
  stream_size_known_ = false;
  return true;
}

bool TZarvelinXVIDClass::ResizeEncoder(int width, int height, int /*frameRate*/) {
  std::scoped_lock lock(encoder_mutex_, decoder_mutex_);
  if (!opened_) {
    last_error_ = XvidOpenError::NotOpen;
    return false;
  }
  // A failed resize closes the whole object, so users that check Opened()
  // never find it open without an encoder.
  if (!PictureSizeAllowed(width, height)) {
    // Setting the error before closing is fine, because CloseLocked leaves last_error_ alone.
    last_error_ = XvidOpenError::BadSize;
    CloseLocked();
    return false;
  }
  if (encoder_handle_ != nullptr) {
    encore_(encoder_handle_, XVID_ENC_DESTROY, nullptr, nullptr);
    // Cleared at once, so that CloseLocked does not destroy the same encoder again if the new one
    // cannot be created.
    encoder_handle_ = nullptr;
  }
  if (!CreateEncoder(width, height)) {
    last_error_ = XvidOpenError::EncoderFailed;
    CloseLocked();
    return false;
  }
  return true;
}

void TZarvelinXVIDClass::Close() {
  // Waits for a running encode or decode to finish.
  std::scoped_lock lock(encoder_mutex_, decoder_mutex_);
  CloseLocked();
}

// Expects both locks held and must not take them, as std::mutex is not recursive; that is why Open
// and ResizeEncoder call this and not Close. Each instance is destroyed before its entry pointer
// is cleared, and the null checks make it work on a half-created pair or a second call.
void TZarvelinXVIDClass::CloseLocked() {
  opened_ = false;
  if (encore_ != nullptr && encoder_handle_ != nullptr) {
    encore_(encoder_handle_, XVID_ENC_DESTROY, nullptr, nullptr);
  }
  encoder_handle_ = nullptr;
  encore_ = nullptr;
  if (decore_ != nullptr && decoder_handle_ != nullptr) {
    decore_(decoder_handle_, XVID_DEC_DESTROY, nullptr, nullptr);
  }
  decoder_handle_ = nullptr;
  decore_ = nullptr;
  encoder_width_ = 0;
  encoder_height_ = 0;
  stream_size_known_ = false;
  stream_width_ = 0;
  stream_height_ = 0;
}

size_t TZarvelinXVIDClass::OutputBytes(int csp, int width, int height, int stride) {
  if (width <= 0 || height <= 0 || stride <= 0) {
    return 0;
  }
  // The library's colour conversions work on pairs of pixels and rows.
  const size_t w = static_cast<size_t>(RoundUpEven(width));
  const size_t h = static_cast<size_t>(RoundUpEven(height));
  const size_t s = static_cast<size_t>(stride);
  size_t bytes_per_pixel = 0;
  // The flip flag changes the order of the rows, not their size, so it is masked out.
  switch (csp & ~XVID_CSP_VFLIP) {
  case XVID_CSP_I420:
  case XVID_CSP_YV12:
    // The chroma stride is half the luma stride, so an odd stride has no valid layout. A 320 x 240
    // picture with stride 320 needs 76800 + 2 * 160 * 120 = 115200 bytes.
    if (s < w || s % 2 != 0) {
      return 0;
    }
    // Luma plane, then two chroma planes of half stride and half height.
    return s * h + 2 * (s / 2) * (h / 2);
  case XVID_CSP_YUY2:
  case XVID_CSP_UYVY:
  case XVID_CSP_YVYU:
  case XVID_CSP_RGB555:
  case XVID_CSP_RGB565:
    bytes_per_pixel = 2;
    break;
  case XVID_CSP_BGR:
  case XVID_CSP_RGB:
    bytes_per_pixel = 3;
    break;
  case XVID_CSP_BGRA:
  case XVID_CSP_ABGR:
  case XVID_CSP_RGBA:
  case XVID_CSP_ARGB:
    bytes_per_pixel = 4;
    break;
  default:
    return 0;
  }
  // Uses the rounded width: a BGR picture of 5 x 3 counts as 6 x 4, so stride 15 is refused, while
  // stride 18 gives 72 bytes.
  if (s < w * bytes_per_pixel) {
    return 0;
  }
  return s * h;
}

int TZarvelinXVIDClass::EncodeFrame(const XvidEncodeInput &in, bool *keyFrame) {
  // Cleared before any check, so every refusal reports no key frame.
  if (keyFrame != nullptr) {
    *keyFrame = false;
  }
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  if (!opened_ || encore_ == nullptr || encoder_handle_ == nullptr) {
    return XVID_ERR_FAIL;
  }
  const size_t need = OutputBytes(in.csp, encoder_width_, encoder_height_, in.stride);
  // The library gets only a pointer and a stride, not the buffer's length, so this is the one
  // place where a short picture is caught.
  if (in.picture == nullptr || need == 0 || in.length < need) {
    return XVID_ERR_FORMAT;
  }
  xvid_enc_frame_t frame;
  std::memset(&frame, 0, sizeof frame);
  frame.version = kVersion;
  frame.vol_flags = in.vol_flags;
  frame.vop_flags = in.vop_flags;
  frame.motion = in.motion;
  frame.quant = in.quant;
  frame.type = in.type;
  frame.input.csp = in.csp;
  // The record's plane pointers are not const, hence the cast.
  frame.input.plane[0] = const_cast<void *>(in.picture);
  frame.input.stride[0] = in.stride;
  frame.bitstream = EncodedArea();
  frame.length = static_cast<int>(EncodedCapacity());
  const int result = encore_(encoder_handle_, XVID_ENC_ENCODE, &frame, nullptr);
  // The output flags are read only when a bitstream was produced; zero and error results leave
  // keyFrame false.
  if (keyFrame != nullptr && result > 0) {
    *keyFrame = (frame.out_flags & XVID_KEYFRAME) != 0;
  }
  return result;
}

XvidDecodeResult TZarvelinXVIDClass::DecodeFrame(const void *data, size_t length, int csp,
                                                 int stride, int general) {
  XvidDecodeResult result;
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  if (!opened_ || decore_ == nullptr || decoder_handle_ == nullptr) {
    result.status = XvidDecodeStatus::NotOpen;
    return result;
  }
  const bool no_output = csp == 0 || csp == XVID_CSP_NULL;
  // The length must fit the record's int field. The stream's size may still be unknown, so the
  // output description is tried on the smallest picture, 2 x 2: BGR needs a stride of at least 6.
  // The real size is checked in the loop.
  if (data == nullptr || length == 0 || length > static_cast<size_t>(INT32_MAX) ||
      (!no_output && OutputBytes(csp, 2, 2, stride) == 0)) {
    result.status = XvidDecodeStatus::BadInput;
    return result;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  size_t pos = 0;
  // Each pass consumes one piece of the data. With a 40-byte header followed by a picture, the
  // first pass runs without output, learns the size and moves pos to 40; the second pass decodes
  // the picture into DecodedArea().
  while (pos < length) {
    if (stream_size_known_ && !no_output) {
      // Repeated for a size already accepted, because colour space and stride belong to the call
      // and may differ from those the header was checked with.
      const size_t need = OutputBytes(csp, stream_width_, stream_height_, stride);
      if (need == 0 || need > DecodedCapacity()) {
        // Known size, but this call's output description does not hold it.
        result.status = XvidDecodeStatus::TooLarge;
        result.width = stream_width_;
        result.height = stream_height_;
        return result;
      }
    }
    xvid_dec_frame_t frame;
    std::memset(&frame, 0, sizeof frame);
    frame.version = kVersion;
    frame.general = general;
    frame.bitstream = const_cast<uint8_t *>(bytes + pos);
    frame.length = static_cast<int>(length - pos);
    if (stream_size_known_ && !no_output) {
      frame.output.csp = csp;
      frame.output.plane[0] = DecodedArea();
      frame.output.stride[0] = stride;
    } else {
      // Until the stream's size is known and checked, nothing is written.
      frame.output.csp = XVID_CSP_NULL;
    }
    xvid_dec_stats_t stats;
    std::memset(&stats, 0, sizeof stats);
    stats.version = kVersion;
    // With a stats record the library returns right after a stream header,
    // before decoding the picture that follows it.
    const int used = decore_(decoder_handle_, XVID_DEC_DECODE, &frame, &stats);
    if (used < 0) {
      result.status = XvidDecodeStatus::Failed;
      return result;
    }
    if (stats.type == XVID_TYPE_VOL) {
      const int w = stats.data.vol.width;
      const int h = stats.data.vol.height;
      result.width = w;
      result.height = h;
      const size_t need = no_output ? 0 : OutputBytes(csp, w, h, stride);
      if (w <= 0 || h <= 0 || w > kMaxPictureWidth || h > kMaxPictureHeight ||
          (!no_output && (need == 0 || need > DecodedCapacity()))) {
        // Forgetting the size makes later passes and calls decode without output, so their
        // pictures come back as NoPictureSize until a fitting header arrives.
        stream_size_known_ = false;
        result.status = XvidDecodeStatus::TooLarge;
        return result;
      }
      stream_size_known_ = true;
      stream_width_ = w;
      stream_height_ = h;
    } else if (stats.type > 0) {
      result.frame_type = stats.type;
      result.width = stream_width_;
      result.height = stream_height_;
      result.status =
          stream_size_known_ ? XvidDecodeStatus::Decoded : XvidDecodeStatus::NoPictureSize;
      return result;
    }
    // Without progress the loop would pass the same bytes forever.
    if (used == 0) {
      break;
    }
    pos += static_cast<size_t>(used);
  }
  result.status = XvidDecodeStatus::NothingDecoded;
  if (stream_size_known_) {
    result.width = stream_width_;
    result.height = stream_height_;
  }
  return result;
}

// The file name and decode_at_start keep their defaults, so this buffer is split into two halves
// as well.
XvidConfig QuilletXvidConfig(const std::string &libFolder) {
  XvidConfig c;
  c.frame_buffer_size = 15040512;
  c.max_key_interval = 10000;
  c.first_folder = libFolder;
  return c;
}

} // namespace zarvelin
