#pragma once
// The XviD encoder and decoder pair of one media session.
//
// One object holds one encoder and one decoder instance of the same picture
// size and a frame buffer: users encode into its first half and decode into
// its second half, so one object can encode and decode at the same time.
// The library is bound at run time (xvid_library.h).
//
// Picture sizes are checked before anything is opened, and decoding data
// from a peer goes through DecodeFrame, which learns the stream's picture
// size from the library before any picture is written and refuses a stream
// whose picture would not fit the output area.
//
// Thread: Open, ResizeEncoder and Close run on the owner's thread (the UI
// thread in the client); other threads may encode and decode meanwhile (a
// desktop-sharing thread encodes while the owner may close at any time). The
// encoder and the decoder each have a lock: a call holds its half's lock for
// its whole length, and Open, ResizeEncoder and Close take both, so a close
// waits for a running call and a call after it fails cleanly (XVID_ERR_FAIL,
// XvidDecodeStatus::NotOpen). Encoding and decoding do not wait for each
// other. The encoded and decoded areas are the callers' to share: a picture
// read from them after the call returned may be overwritten by the next call.
#include <xvid.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/media/xvid_library.h"

namespace zarvelin {

// What differs between the programs that build the codec object.
struct XvidConfig {
  std::string library_file = kXvidLibraryFile;
  // The client's and Quillet's buffer; the capture control uses 3,686,400
  // and the frame display control 230,400 bytes.
  size_t frame_buffer_size = 15040512;
  // 3000 in the client, 10000 in Quillet, 300 in the controls.
  int max_key_interval = 3000;
  // Decoded pictures go to the second half of the buffer, except in the
  // frame display control, which only decodes and uses the whole buffer.
  bool decode_at_start = false;
  // A folder searched before AppDir (empty: none): the web visitor's
  // control's lib/ folder, where its codec is put.
  std::string first_folder{};
};

// The web visitor's control's codec settings: its buffer, its key frame
// interval and its lib/ folder first.
XvidConfig QuilletXvidConfig(const std::string &libFolder);

enum class XvidOpenError { None, BadSize, LibraryMissing, EncoderFailed, DecoderFailed, NotOpen };

enum class XvidDecodeStatus {
  Decoded,        // a picture was written to the decoded area
  NothingDecoded, // the data held headers only, or the decoder is buffering
  NotOpen,        // no decoder
  BadInput,       // null or empty data, or bad output description
  NoPictureSize,  // a picture came before any stream header: decoded, not written
  TooLarge,       // the stream's picture does not fit the decoded area
  Failed,         // the library reported an error
};

struct XvidDecodeResult {
  XvidDecodeStatus status = XvidDecodeStatus::NothingDecoded;
  int width = 0; // the stream's picture size, when known
  int height = 0;
  int frame_type = 0; // XVID_TYPE_IVOP, XVID_TYPE_PVOP, ... when Decoded
};

// One picture to encode: colour space (XVID_CSP_*, optionally | XVID_CSP_VFLIP),
// its first byte, its stride and its total length in bytes. The frame
// values are those the capture control uses, unless the caller sets others.
struct XvidEncodeInput {
  int csp = XVID_CSP_BGR | XVID_CSP_VFLIP;
  const void *picture = nullptr;
  int stride = 0;
  size_t length = 0;
  int vol_flags = XVID_VOL_QUARTERPEL;                                           // 4
  int vop_flags = XVID_VOP_HALFPEL | XVID_VOP_TRELLISQUANT | XVID_VOP_CHROMAOPT; // 0x1A
  int motion = XVID_ME_CHROMA_BVOP | XVID_ME_QUARTERPELREFINE16;                 // 0x2080
  int quant = 6;
  int type = XVID_TYPE_AUTO; // XVID_TYPE_IVOP forces a key frame
};

class TZarvelinXVIDClass {
public:
  // XviD 1.0.0 in the library's packing; goes into every parameter record.
  static constexpr int kVersion = 0x00010000;
  // Encoder profile: Advanced Real Time Simple, level 1.
  static constexpr int kProfile = 0x91;
  // The largest picture the wrapper opens or decodes, whatever the buffer.
  static constexpr int kMaxPictureWidth = 2048;
  static constexpr int kMaxPictureHeight = 2048;

  explicit TZarvelinXVIDClass(XvidConfig config = {});
  ~TZarvelinXVIDClass();
  TZarvelinXVIDClass(const TZarvelinXVIDClass &) = delete;
  TZarvelinXVIDClass &operator=(const TZarvelinXVIDClass &) = delete;

  // Binds the library if needed and creates both instances for
  // width x height; true when both exist. Closes an open object first.
  // frameRate does not reach the codec (variable frame rate).
  bool Open(int width, int height, int frameRate);
  // Replaces the encoder by one for the new size; the decoder is untouched.
  // False on an object that is not open. Any failure closes the object.
  bool ResizeEncoder(int width, int height, int frameRate);
  // Destroys both instances. Safe at any time, also twice.
  void Close();

  // Positive, even, at most kMaxPictureWidth x kMaxPictureHeight, and a
  // 24-bit picture of that size fits the decoded area.
  bool PictureSizeAllowed(int width, int height) const;

  int Version() const { return kVersion; }
  // A snapshot: another thread's Close may follow at once, after which
  // calls fail cleanly.
  bool Opened() const { return opened_.load(); }
  XvidEntry EncoderEntry() const;
  XvidEntry DecoderEntry() const;
  void *EncoderHandle() const;
  void *DecoderHandle() const;
  int EncoderWidth() const;
  int EncoderHeight() const;
  XvidOpenError LastError() const;
  const XvidConfig &Config() const { return config_; }

  uint8_t *FrameBuffer() { return frame_buffer_.get(); }
  size_t FrameBufferSize() const { return config_.frame_buffer_size; }
  // The first half: where encoded bitstreams go.
  uint8_t *EncodedArea() { return frame_buffer_.get(); }
  size_t EncodedCapacity() const { return decoded_offset_; }
  // The second half: where decoded pictures go.
  uint8_t *DecodedArea() { return frame_buffer_.get() + decoded_offset_; }
  size_t DecodedCapacity() const { return config_.frame_buffer_size - decoded_offset_; }

  // Encodes one picture of the encoder's size into EncodedArea(). Returns
  // the bitstream length (0: nothing to write), or a negative XVID_ERR_*
  // value: XVID_ERR_FAIL when not open, XVID_ERR_FORMAT when the picture
  // description does not cover a whole picture of the encoder's size.
  int EncodeFrame(const XvidEncodeInput &in, bool *keyFrame = nullptr);

  // Decodes `length` bytes of a peer's stream into DecodedArea() with the
  // given output colour space and stride. csp 0 decodes without output
  // (keeps the decoder's reference pictures current). Stream headers inside
  // the data are read first; a picture size that does not fit the decoded
  // area is refused before any picture is written, and pictures stay
  // refused until a stream header with a fitting size arrives.
  XvidDecodeResult DecodeFrame(const void *data, size_t length, int csp, int stride,
                               int general = 0);

  // Bytes a picture of width x height occupies in colour space csp with the
  // given stride; 0 when the description is not one DecodeFrame writes
  // (unknown colour space, stride too small for the width).
  static size_t OutputBytes(int csp, int width, int height, int stride);

private:
  // Both locks held.
  bool CreateInstances(int width, int height);
  bool CreateEncoder(int width, int height);
  void CloseLocked();

  XvidConfig config_;
  size_t decoded_offset_;
  std::unique_ptr<uint8_t[]> frame_buffer_;

  // Held by EncodeFrame (and the encoder fields' readers), DecodeFrame (and
  // the decoder fields' readers); Open, ResizeEncoder and Close take both,
  // encoder first.
  mutable std::mutex encoder_mutex_;
  mutable std::mutex decoder_mutex_;

  XvidEntry encore_ = nullptr;
  XvidEntry decore_ = nullptr;
  std::atomic<bool> opened_{false};
  void *encoder_handle_ = nullptr;
  void *decoder_handle_ = nullptr;
  int encoder_width_ = 0;
  int encoder_height_ = 0;
  // Kept in the object: the library writes the new handle into it.
  xvid_enc_create_t enc_create_;
  xvid_dec_create_t dec_create_;
  XvidOpenError last_error_ = XvidOpenError::None;

  // The peer stream's picture size, once a header with a fitting size came.
  bool stream_size_known_ = false;
  int stream_width_ = 0;
  int stream_height_ = 0;
};

} // namespace zarvelin
