/*
 * Decodes a media file's picture and sound with FFmpeg, feeding it bytes from an AvByteSource
 * instead of letting libavformat open anything. OpenAvMedia demuxes once to choose streams and
 * decode a first frame of each, then keeps the stream numbers, codecs and PCM format in an
 * AvMedia. AvMedia gives each reader a fresh AvDemuxer and decoder, so readers share only the byte
 * factory and the atomic count of bytes read. Inside a reader, FramePump turns packets into
 * frames, which are scaled to BGR24 pictures or cut into PCM blocks.
 */
#include "controls/brannow/media_av_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <QDebug>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvelin {

namespace {

constexpr int kAvioBufferBytes = 64 * 1024;
// Text rather than numbers, because av_dict_set takes option values as strings.
constexpr const char *kProbeBytes = "5000000";
constexpr const char *kAnalyzeMicros = "5000000";
// Bytes read past the stream probe while looking for each stream's first
// frame.
constexpr std::uint64_t kFirstFrameBytes = 5000000;
// Limit in pixels for each side of a decoded frame. Both the probe and the video reader test it,
// since the frame size can change in the middle of a stream.
constexpr int kMaxSide = 8192;

// Owns the descriptor and closes it, so copying is disabled: a copy would close the same
// descriptor twice. Size() repeats the length given at construction and does not follow later
// changes to the file.
class FileBytes final : public AvByteSource {
public:
  FileBytes(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~FileBytes() override { ::close(fd_); }
  FileBytes(const FileBytes &) = delete;
  FileBytes &operator=(const FileBytes &) = delete;
  std::int64_t Size() const override { return size_; }
  // pread leaves the descriptor's own offset alone, so the position is kept by the caller. The
  // result may be shorter than asked for.
  int ReadAt(std::int64_t pos, std::uint8_t *buf, int size) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, static_cast<std::size_t>(size), pos);
      // A signal came before any byte was read: try again instead of reporting a read error.
      if (n < 0 && errno == EINTR)
        continue;
      return static_cast<int>(n);
    }
  }

private:
  int fd_;
  std::int64_t size_;
};

class MemoryBytes final : public AvByteSource {
public:
  MemoryBytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(size_); }
  int ReadAt(std::int64_t pos, std::uint8_t *buf, int size) override {
    // A position outside the data counts as the end, which also keeps the subtraction below from
    // wrapping. With 100 bytes held, a read of 64 at position 80 gives min(64, 20) = 20.
    if (pos < 0 || static_cast<std::uint64_t>(pos) >= size_)
      return 0;
    const std::size_t n =
        std::min(static_cast<std::size_t>(size), size_ - static_cast<std::size_t>(pos));
    std::memcpy(buf, data_ + pos, n);
    return static_cast<int>(n);
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
};

void AvLogLine(void *avcl, int level, const char *fmt, va_list vl) {
  // Less severe messages have higher numbers. The level is tested here because FFmpeg applies
  // av_log_set_level in its default callback, which this one replaces.
  if (level > AV_LOG_WARNING)
    return;
  char line[1024];
  // Set afresh on each call, so every message gets its context prefix and logging threads share no
  // state.
  int prefix = 1;
  va_list copy;
  // Formatting uses up a va_list, so it works on a copy and leaves the caller's untouched.
  va_copy(copy, vl);
  av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &prefix);
  va_end(copy);
  std::size_t n = std::strlen(line);
  // qDebug ends the line itself; a newline kept from FFmpeg would leave blank lines in the log.
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
    line[--n] = '\0';
  qDebug().noquote() << "ffmpeg:" << line;
}

// A nested open (HLS segments, a playlist's entries): always refused.
int RefuseNestedOpen(AVFormatContext *, AVIOContext **, const char *url, int, AVDictionary **) {
  qDebug().noquote() << "brannow: refused to open" << QString::fromUtf8(url ? url : "")
                     << "named inside a file";
  return AVERROR(EPERM);
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Returns false so that a bool function can fail in one statement; functions that return pointers
// ignore the result.
bool AvFail(std::string *error, std::string why) {
  if (error != nullptr)
    *error = std::move(why);
  return false;
}

// One demuxer over its own bytes.
class AvDemuxer {
public:
  // The format context goes first because it uses io_. With custom I/O, avformat_close_input
  // leaves io_ for us to free. The buffer is taken from io_ and not remembered from Open, since
  // libavformat may have replaced it. src_ is a member, so it is destroyed after this body and
  // outlives both.
  ~AvDemuxer() {
    avformat_close_input(&fmt_);
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  // Each step needs the one before it: bytes, I/O context, format context, probe. A failure part
  // way leaves what was made in the members, and the destructor frees it. `this` is registered
  // with the callbacks, so the object must not move afterwards.
  bool Open(const AvByteSourceFactory &bytes, const std::string &hint,
            std::shared_ptr<std::atomic<std::uint64_t>> counter, std::string *error) {
    RouteAvLogToDebug();
    counter_ = std::move(counter);
    src_ = bytes(error);
    if (!src_)
      return false;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kAvioBufferBytes));
    if (buffer == nullptr)
      return AvFail(error, "out of memory");
    io_ = avio_alloc_context(buffer, kAvioBufferBytes, 0, this, &AvDemuxer::Read, nullptr,
                             &AvDemuxer::Seek);
    // Until this call succeeds the buffer belongs to nobody else and has to be freed here;
    // afterwards it goes with io_.
    if (io_ == nullptr) {
      av_free(buffer);
      return AvFail(error, "out of memory");
    }
    fmt_ = avformat_alloc_context();
    if (fmt_ == nullptr)
      return AvFail(error, "out of memory");
    fmt_->pb = io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt_->io_open = &RefuseNestedOpen;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "probesize", kProbeBytes, 0);
    av_dict_set(&options, "analyzeduration", kAnalyzeMicros, 0);
    av_dict_set(&options, "protocol_whitelist", "", 0);
    // On failure this frees the format context and sets fmt_ to null, but leaves the custom io_ to
    // the destructor.
    int r = avformat_open_input(&fmt_, hint.c_str(), nullptr, &options);
    // Options that nothing consumed remain in the dictionary, so it is freed before the result is
    // looked at, on both paths.
    av_dict_free(&options);
    if (r < 0)
      return AvFail(error, "not a media file (" + AvError(r) + ")");
    r = avformat_find_stream_info(fmt_, nullptr);
    if (r < 0)
      return AvFail(error, "no stream information (" + AvError(r) + ")");
    return true;
  }

  AVFormatContext *Format() const { return fmt_; }

  // Only `keep` streams are read.
  void Keep(int a, int b) {
    // Stream numbers start at 0, so -1 matches none: Keep(2, -1) leaves stream 2 alone, and every
    // other stream is discarded.
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      const int s = static_cast<int>(i);
      fmt_->streams[i]->discard = (s == a || s == b) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
  }

private:
  // Translates the source's results for libavformat, which expects AVERROR_EOF and not 0 at the
  // end. Read and Seek share pos_, as the source itself has no position. The counter includes
  // bytes that are read again after a seek.
  static int Read(void *opaque, std::uint8_t *buf, int size) {
    auto *self = static_cast<AvDemuxer *>(opaque);
    const int n = self->src_->ReadAt(self->pos_, buf, size);
    if (n < 0)
      return AVERROR(EIO);
    if (n == 0)
      return AVERROR_EOF;
    self->pos_ += n;
    *self->counter_ += static_cast<std::uint64_t>(n);
    return n;
  }

  // AVSEEK_SIZE asks for the length and moves nothing; AVSEEK_FORCE is a flag that may be mixed
  // into `whence`, so it is masked off. With a size of 1000, SEEK_END and -100 set pos_ to 900. A
  // position past the end is accepted, and the next read there reports the end.
  static std::int64_t Seek(void *opaque, std::int64_t offset, int whence) {
    auto *self = static_cast<AvDemuxer *>(opaque);
    const std::int64_t size = self->src_->Size();
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += self->pos_;
      break;
    case SEEK_END:
      offset += size;
      break;
    default:
      return AVERROR(EINVAL);
    }
    if (offset < 0)
      return AVERROR(EINVAL);
    self->pos_ = offset;
    return offset;
  }

  std::unique_ptr<AvByteSource> src_;
  std::int64_t pos_ = 0;
  AVIOContext *io_ = nullptr;
  AVFormatContext *fmt_ = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// FFmpeg's free functions take the address of a pointer in order to null it. In these deleters
// that is the parameter, a local copy.
struct CodecContextDeleter {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Null when the codec has no decoder or when setting it up fails; the callers treat these cases
// alike.
CodecPtr OpenDecoder(const AVStream *stream) {
  const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr)
    return nullptr;
  CodecPtr c(avcodec_alloc_context3(codec));
  if (!c || avcodec_parameters_to_context(c.get(), stream->codecpar) < 0)
    return nullptr;
  // Packet timestamps are in the stream's units, which the decoder cannot know by itself.
  c->pkt_timebase = stream->time_base;
  // Has to be set before avcodec_open2, which starts the threads.
  c->thread_count = kMediaDecoderThreads;
  if (avcodec_open2(c.get(), codec, nullptr) < 0)
    return nullptr;
  return c;
}

// The streams played: the largest video stream that is not an attached
// picture, and libavformat's best sound stream.
void PickStreams(AVFormatContext *fmt, int &video, int &audio) {
  video = -1;
  // Starting below zero lets a stream of unknown size, area 0, still be chosen. The strict
  // comparison keeps the first of equals: 1920x1080 (2073600) beats 640x360 (230400) in either
  // order.
  std::int64_t best = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream *s = fmt->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
        (s->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0)
      continue;
    const std::int64_t area = static_cast<std::int64_t>(s->codecpar->width) * s->codecpar->height;
    if (area > best) {
      best = area;
      video = static_cast<int>(i);
    }
  }
  // Failure is a negative error code; it is folded into -1, the mark for "no stream".
  audio = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audio < 0)
    audio = -1;
}

bool SideOk(int v) {
  return v >= 1 && v <= kMaxSide;
}

int FrameChannels(const AVFrame *f) {
  return f->ch_layout.nb_channels;
}

// The PCM handed out for a decoded sound format: 8- and 16-bit PCM with
// one or two channels keep their format; anything else becomes 16-bit at
// the same rate with at most two channels.
PcmSpec PcmFor(const AVFrame *f) {
  // Six float channels at 48000 Hz become 48000 Hz, 2 channels, 16 bits; mono U8 at 8000 Hz stays
  // as it is. 8-bit sound with more than two channels becomes 16-bit stereo.
  const int ch = FrameChannels(f);
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool eight = (fmt == AV_SAMPLE_FMT_U8 || fmt == AV_SAMPLE_FMT_U8P) && ch <= 2;
  return PcmSpec{static_cast<std::uint32_t>(f->sample_rate),
                 static_cast<std::uint16_t>(std::clamp(ch, 1, 2)),
                 static_cast<std::uint16_t>(eight ? 8 : 16)};
}

// Reads packets of stream `index` into `dec` until it gives a frame. False
// at the end (the decoder drained).
class FramePump {
public:
  // Borrows the demuxer's context and the decoder; both must outlive the pump.
  FramePump(AVFormatContext *fmt, AVCodecContext *dec, int index)
      : fmt_(fmt), dec_(dec), index_(index), packet_(av_packet_alloc()) {}

  // Asks the decoder first and feeds it only when it has nothing ready, because one packet may
  // give several frames or none.
  bool Next(AVFrame *frame) {
    if (!packet_)
      return false;
    for (;;) {
      const int r = avcodec_receive_frame(dec_, frame);
      if (r == 0)
        return true;
      // While draining there is nothing left to feed, so any error ends the stream; going on would
      // loop forever.
      if (r == AVERROR_EOF || draining_)
        return false;
      // EAGAIN, or a frame that failed: feed on.
      const int rr = av_read_frame(fmt_, packet_.get());
      // The end of the file and a read error are handled alike. The null packet makes the decoder
      // release the frames it still holds back.
      if (rr < 0) {
        draining_ = true;
        avcodec_send_packet(dec_, nullptr);
        continue;
      }
      if (packet_->stream_index == index_)
        avcodec_send_packet(dec_, packet_.get());
      // Each successful av_read_frame hands over a reference, for packets of other streams too, so
      // it is released whether or not the packet was used.
      av_packet_unref(packet_.get());
    }
  }

private:
  AVFormatContext *fmt_;
  AVCodecContext *dec_;
  int index_;
  PacketPtr packet_;
  bool draining_ = false;
};

// What the probe settles for later readers; -1 marks a stream that is not played. The codec is
// kept so that a reader can tell whether the index still names the same kind of stream.
struct AvStreamChoice {
  int video = -1;
  AVCodecID videoCodec = AV_CODEC_ID_NONE;
  int audio = -1;
  AVCodecID audioCodec = AV_CODEC_ID_NONE;
};

// A reader's own demuxer and decoder for stream `index`.
bool OpenStreamAgain(AvDemuxer &demux, CodecPtr &dec, const AvByteSourceFactory &bytes,
                     const std::string &hint,
                     const std::shared_ptr<std::atomic<std::uint64_t>> &counter, int index,
                     AVCodecID codec) {
  // The reason goes to the debug log only, as the callers learn just success or failure.
  std::string why;
  if (!demux.Open(bytes, hint, counter, &why)) {
    qDebug().noquote() << "brannow: cannot open" << QString::fromStdString(hint)
                       << "again:" << QString::fromStdString(why);
    return false;
  }
  AVFormatContext *fmt = demux.Format();
  // The bytes were probed afresh and may differ from the first time, so the index is checked
  // against the new stream count before it is used.
  if (index < 0 || static_cast<unsigned>(index) >= fmt->nb_streams ||
      fmt->streams[index]->codecpar->codec_id != codec) {
    qDebug().noquote() << "brannow:" << QString::fromStdString(hint)
                       << "changed since it was opened";
    return false;
  }
  demux.Keep(index, -1);
  dec = OpenDecoder(fmt->streams[index]);
  return static_cast<bool>(dec);
}

// Scales each decoded picture to the size the caller asks for and gives it a due time counted from
// the stream's first timestamp.
class AvVideoReader final : public MediaVideoReader {
public:
  bool Open(const AvByteSourceFactory &bytes, const std::string &hint,
            const std::shared_ptr<std::atomic<std::uint64_t>> &counter, int index,
            AVCodecID codec) {
    if (!OpenStreamAgain(demux_, dec_, bytes, hint, counter, index, codec))
      return false;
    const AVStream *s = demux_.Format()->streams[index];
    timeBase_ = av_q2d(s->time_base);
    // An unknown average rate has a zero numerator, and r_frame_rate then takes its place. 25
    // frames a second give 1e6 / 25 = 40000 microseconds, which is also the fallback when neither
    // is known.
    const AVRational rate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
    frameMicros_ = rate.num > 0 && rate.den > 0 ? 1e6 / av_q2d(rate) : 40000.0;
    pump_ = std::make_unique<FramePump>(demux_.Format(), dec_.get(), index);
    // frame_ was allocated at construction; testing it here lets Next use it unchecked.
    return static_cast<bool>(frame_);
  }

  ~AvVideoReader() override { sws_freeContext(sws_); }

  // `out` must hold ow * oh * 3 bytes, as rows are written without padding. False means that the
  // stream has ended.
  bool Next(std::uint8_t *out, int ow, int oh, double &dueMicros) override {
    while (pump_->Next(frame_.get())) {
      const int w = frame_->width;
      const int h = frame_->height;
      if (!SideOk(w) || !SideOk(h) || frame_->format < 0) {
        av_frame_unref(frame_.get());
        continue; // a picture of no size: dropped
      }
      // Gives back the same scaler while sizes and format stay the same; otherwise it frees the
      // old one and makes a new one, so a change in mid-stream is followed.
      sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), ow, oh,
                                  AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
      if (sws_ == nullptr) {
        av_frame_unref(frame_.get());
        continue;
      }
      // Bottom-up: the first row written is the buffer's last.
      const int row = ow * 3;
      // The negative stride walks backwards through the buffer. For a 4x3 picture a row is 12
      // bytes, and rows start at bytes 24, 12 and 0.
      std::uint8_t *dst[4] = {out + static_cast<std::ptrdiff_t>(oh - 1) * row, nullptr, nullptr,
                              nullptr};
      const int dstStride[4] = {-row, 0, 0, 0};
      sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dstStride);
      const std::int64_t ts = frame_->best_effort_timestamp;
      // With a time base of 1/90000, a first timestamp of 9000 and 12600 now, the frame is due at
      // 3600 / 90000 s = 40000 microseconds. A timestamp before the first is held at 0.
      if (ts != AV_NOPTS_VALUE) {
        if (firstTs_ == AV_NOPTS_VALUE)
          firstTs_ = ts;
        due_ = std::max(0.0, static_cast<double>(ts - firstTs_) * timeBase_ * 1e6);
      } else if (frames_ > 0) {
        // Without a timestamp the frame follows the previous one by one frame's duration; a first
        // frame keeps 0.
        due_ += frameMicros_;
      }
      ++frames_;
      dueMicros = due_;
      av_frame_unref(frame_.get());
      return true;
    }
    return false;
  }

private:
  // Members are destroyed in reverse order, so the pump and the decoder go before the demuxer they
  // were made from.
  AvDemuxer demux_;
  CodecPtr dec_;
  FramePtr frame_{av_frame_alloc()};
  std::unique_ptr<FramePump> pump_;
  SwsContext *sws_ = nullptr;
  double timeBase_ = 0;
  double frameMicros_ = 40000;
  std::int64_t firstTs_ = AV_NOPTS_VALUE;
  double due_ = 0;
  std::uint64_t frames_ = 0;
};

// Brings decoded sound to the one PCM format settled by the probe, even if the stream's own format
// changes on the way, and hands it out through blocks_.
class AvSoundReader final : public MediaSoundReader {
public:
  bool Open(const AvByteSourceFactory &bytes, const std::string &hint,
            const std::shared_ptr<std::atomic<std::uint64_t>> &counter, int index, AVCodecID codec,
            const PcmSpec &spec) {
    if (!OpenStreamAgain(demux_, dec_, bytes, hint, counter, index, codec))
      return false;
    spec_ = spec;
    blocks_.SetSpec(spec);
    av_channel_layout_default(&outLayout_, spec.channels);
    outFormat_ = spec.bits == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    pump_ = std::make_unique<FramePump>(demux_.Format(), dec_.get(), index);
    return static_cast<bool>(frame_);
  }

  ~AvSoundReader() override {
    swr_free(&swr_);
    av_channel_layout_uninit(&outLayout_);
    av_channel_layout_uninit(&inLayout_);
  }

  // Decodes until blocks_ can give a block. In that case `out` is already filled, so the last line
  // must not take again. At the end, the resampler's remainder is added once, and later calls only
  // empty blocks_.
  bool NextBlock(std::vector<std::uint8_t> &out) override {
    while (!ended_ && !blocks_.Take(out, false)) {
      if (!pump_->Next(frame_.get())) {
        ended_ = true;
        Flush();
        break;
      }
      Append(frame_.get());
      av_frame_unref(frame_.get());
    }
    return ended_ ? blocks_.Take(out, true) : true;
  }

private:
  void Append(const AVFrame *f) {
    if (f->nb_samples <= 0 || FrameChannels(f) <= 0 || f->sample_rate <= 0)
      return;
    // outFormat_ is a packed format, so planar sound such as S16P never matches it and goes
    // through the resampler.
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    // The file's own format, packed, at the file's rate: copied as it is.
    if (fmt == outFormat_ && FrameChannels(f) == spec_.channels &&
        static_cast<std::uint32_t>(f->sample_rate) == spec_.rate && swr_ == nullptr) {
      // Reached only while there is no resampler: one may hold samples back, and a direct copy
      // would overtake them.
      blocks_.Append(f->data[0], static_cast<std::size_t>(f->nb_samples) * spec_.FrameBytes());
      return;
    }
    // The resampler is kept while the input format stays the same and rebuilt when it changes; if
    // that fails, the frame is dropped.
    if (!SwrFits(f) && !SwrFor(f))
      return;
    // An upper bound in samples per channel, counting those held from earlier frames. swr_convert
    // returns how many it really wrote, and only those are appended.
    const int room = swr_get_out_samples(swr_, f->nb_samples);
    if (room <= 0)
      return;
    scratch_.resize(static_cast<std::size_t>(room) * spec_.FrameBytes());
    std::uint8_t *dst[1] = {scratch_.data()};
    const int n = swr_convert(swr_, dst, room, const_cast<const std::uint8_t **>(f->extended_data),
                              f->nb_samples);
    if (n > 0)
      blocks_.Append(scratch_.data(), static_cast<std::size_t>(n) * spec_.FrameBytes());
  }

  void Flush() {
    if (swr_ == nullptr)
      return;
    const int room = swr_get_out_samples(swr_, 0);
    if (room <= 0)
      return;
    scratch_.resize(static_cast<std::size_t>(room) * spec_.FrameBytes());
    std::uint8_t *dst[1] = {scratch_.data()};
    // Null input asks for the samples still held inside. Without this the end of a resampled
    // stream would be cut off.
    const int n = swr_convert(swr_, dst, room, nullptr, 0);
    if (n > 0)
      blocks_.Append(scratch_.data(), static_cast<std::size_t>(n) * spec_.FrameBytes());
  }

  bool SwrFits(const AVFrame *f) const {
    return swr_ != nullptr && f->format == inFormat_ && f->sample_rate == inRate_ &&
           av_channel_layout_compare(&f->ch_layout, &inLayout_) == 0;
  }

  bool SwrFor(const AVFrame *f) {
    swr_free(&swr_);
    av_channel_layout_uninit(&inLayout_);
    // Some streams give only a channel count and no order; the resampler then gets the default
    // layout for that count.
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&inLayout_, f->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&inLayout_, &f->ch_layout) < 0)
      return false;
    inFormat_ = f->format;
    inRate_ = f->sample_rate;
    if (swr_alloc_set_opts2(&swr_, &outLayout_, outFormat_, static_cast<int>(spec_.rate),
                            &inLayout_, static_cast<AVSampleFormat>(f->format), f->sample_rate, 0,
                            nullptr) < 0 ||
        swr_init(swr_) < 0) {
      // Leaves swr_ null, so that SwrFits says no and a later frame can try again.
      swr_free(&swr_);
      return false;
    }
    // Compared against the frame's own layout from here on.
    av_channel_layout_uninit(&inLayout_);
    // The resampler may have been given a default layout. Keeping the frame's own one lets the
    // next frame compare equal, where a substituted layout would force a rebuild for each frame.
    return av_channel_layout_copy(&inLayout_, &f->ch_layout) >= 0;
  }

  AvDemuxer demux_;
  CodecPtr dec_;
  FramePtr frame_{av_frame_alloc()};
  std::unique_ptr<FramePump> pump_;
  PcmSpec spec_{};
  PcmBlocker blocks_;
  AVChannelLayout outLayout_{};
  AVSampleFormat outFormat_ = AV_SAMPLE_FMT_S16;
  SwrContext *swr_ = nullptr;
  AVChannelLayout inLayout_{};
  int inFormat_ = -1;
  int inRate_ = 0;
  std::vector<std::uint8_t> scratch_;
  bool ended_ = false;
};

// Holds no open demuxer, just what is needed to open the bytes again. Each call makes an
// independent reader that starts at the beginning, or returns null if the stream is not played or
// cannot be reopened.
class AvMedia final : public MediaSourceImpl {
public:
  AvMedia(AvByteSourceFactory bytes, std::string hint,
          std::shared_ptr<std::atomic<std::uint64_t>> counter, AvStreamChoice choice, PcmSpec pcm)
      : bytes_(std::move(bytes)), hint_(std::move(hint)), counter_(std::move(counter)),
        choice_(choice), pcm_(pcm) {}

  std::unique_ptr<MediaVideoReader> OpenVideo() override {
    if (choice_.video < 0)
      return nullptr;
    auto r = std::make_unique<AvVideoReader>();
    if (!r->Open(bytes_, hint_, counter_, choice_.video, choice_.videoCodec))
      return nullptr;
    return r;
  }

  std::unique_ptr<MediaSoundReader> OpenSound() override {
    if (choice_.audio < 0)
      return nullptr;
    auto r = std::make_unique<AvSoundReader>();
    if (!r->Open(bytes_, hint_, counter_, choice_.audio, choice_.audioCodec, pcm_))
      return nullptr;
    return r;
  }

private:
  AvByteSourceFactory bytes_;
  std::string hint_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  AvStreamChoice choice_;
  PcmSpec pcm_;
};

} // namespace

// The callback is global to the process, while every AvDemuxer::Open calls this, possibly on
// several threads at once.
void RouteAvLogToDebug() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(&AvLogLine);
  });
}

std::unique_ptr<AvByteSource> OpenAvFileBytes(const std::string &path, std::string *error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    AvFail(error, std::string("cannot open the file: ") + std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer concerns the very file that will be
  // read. Directories, pipes and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    AvFail(error, "not a regular file");
    return nullptr;
  }
  return std::make_unique<FileBytes>(fd, static_cast<std::int64_t>(st.st_size));
}

std::unique_ptr<AvByteSource> AvMemoryBytes(const std::uint8_t *data, std::size_t size) {
  return std::make_unique<MemoryBytes>(data, size);
}

// `counter` must not be null: the demuxer adds to it and the loop below measures its budget with
// it. `probe` is complete only when a source is returned.
std::unique_ptr<MediaSourceImpl> OpenAvMedia(AvByteSourceFactory bytes, const std::string &hint,
                                             std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                             MediaProbe &probe, std::string *error) {
  // Serves this probe alone and is closed on return; the readers open their own.
  AvDemuxer demux;
  if (!demux.Open(bytes, hint, counter, error))
    return nullptr;
  AVFormatContext *fmt = demux.Format();
  AvStreamChoice choice;
  PickStreams(fmt, choice.video, choice.audio);
  demux.Keep(choice.video, choice.audio);
  // A stream whose decoder cannot be opened is passed over; one working decoder is enough to go
  // on.
  CodecPtr video = choice.video >= 0 ? OpenDecoder(fmt->streams[choice.video]) : nullptr;
  CodecPtr audio = choice.audio >= 0 ? OpenDecoder(fmt->streams[choice.audio]) : nullptr;
  if (!video && !audio) {
    AvFail(error, "no stream with a decoder");
    return nullptr;
  }
  // A stream counts once its first frame decodes.
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) {
    AvFail(error, "out of memory");
    return nullptr;
  }
  bool gotVideo = false, gotAudio = false;
  bool draining = false;
  // The counter already includes the stream probe and perhaps earlier opens, so the budget is
  // measured from here.
  const std::uint64_t start = counter->load();
  // Takes frames until one is usable. A picture needs an acceptable size, and sound needs a PCM
  // format that PcmSpecSupported accepts.
  auto drain = [&](AVCodecContext *c, bool &got, bool isVideo) {
    while (!got && avcodec_receive_frame(c, frame.get()) == 0) {
      if (isVideo) {
        if (SideOk(frame->width) && SideOk(frame->height) && frame->format >= 0) {
          probe.width = frame->width;
          probe.height = frame->height;
          got = true;
        }
      } else if (FrameChannels(frame.get()) > 0 && frame->sample_rate > 0 &&
                 frame->nb_samples > 0) {
        probe.pcm = PcmFor(frame.get());
        got = PcmSpecSupported(probe.pcm);
      }
      av_frame_unref(frame.get());
    }
  };
  while ((video && !gotVideo) || (audio && !gotAudio)) {
    if (draining)
      break;
    if (av_read_frame(fmt, packet.get()) < 0) {
      draining = true;
      if (video && !gotVideo) {
        // Decoders may hold frames back for reordering or threading. The null packet releases
        // them, so a very short file can still pass.
        avcodec_send_packet(video.get(), nullptr);
        drain(video.get(), gotVideo, true);
      }
      if (audio && !gotAudio) {
        avcodec_send_packet(audio.get(), nullptr);
        drain(audio.get(), gotAudio, false);
      }
      break;
    }
    if (packet->stream_index == choice.video && video && !gotVideo) {
      avcodec_send_packet(video.get(), packet.get());
      drain(video.get(), gotVideo, true);
    } else if (packet->stream_index == choice.audio && audio && !gotAudio) {
      avcodec_send_packet(audio.get(), packet.get());
      drain(audio.get(), gotAudio, false);
    }
    av_packet_unref(packet.get());
    // Counts bytes read for all streams together. The test comes after a packet is handled, so the
    // total can pass the limit somewhat.
    if (counter->load() - start > kFirstFrameBytes)
      break;
  }
  // A stream that gave no usable frame is dropped without failing the other: a file whose sound
  // never decodes still plays its picture.
  if (!gotVideo)
    choice.video = -1;
  else
    choice.videoCodec = fmt->streams[choice.video]->codecpar->codec_id;
  if (!gotAudio)
    choice.audio = -1;
  else
    choice.audioCodec = fmt->streams[choice.audio]->codecpar->codec_id;
  if (choice.video < 0 && choice.audio < 0) {
    AvFail(error, "no stream decodes");
    return nullptr;
  }
  probe.video = choice.video >= 0;
  probe.audio = choice.audio >= 0;
  // Moving the counter is fine here because `demux` holds a reference of its own.
  return std::make_unique<AvMedia>(std::move(bytes), hint, std::move(counter), choice, probe.pcm);
}

} // namespace zarvelin
