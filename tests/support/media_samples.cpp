/*
 * Produces media for tests: clips encoded and muxed through the FFmpeg libraries, MIDI, CD and WAV
 * data put together byte by byte, and simple measurements of 16-bit PCM. WriteClip is the main
 * path: it opens the encoders and adds their streams, writes the header, feeds generated pictures
 * and sound through Drain in time order, flushes the encoders and writes the trailer. That order
 * is fixed by the libraries. Its helpers report trouble by returning false or null, with the
 * reason passed through Fail. The byte-built formats grow in a vector through the Put helpers,
 * little-endian for RIFF and PCM, big-endian for MIDI.
 */
#include "tests/support/media_samples.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

namespace zarvelin::samples {

namespace {

// The result is false in every case, so callers can store the reason and leave in one statement. A
// null `error` just drops the text.
bool Fail(std::string *error, std::string why) {
  if (error != nullptr)
    *error = std::move(why);
  return false;
}

struct EncoderDeleter {
  // avcodec_free_context wants the address of a pointer and nulls it; the by-value parameter
  // supplies a local one.
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
using EncoderPtr = std::unique_ptr<AVCodecContext, EncoderDeleter>;
struct AvFrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;

// Low byte first; bits above the lowest 16 are dropped, so 0x1234 is stored as 34 12.
void Put16(std::vector<std::uint8_t> &v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(std::vector<std::uint8_t> &v, std::uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}
// High byte first: 480 (0x01E0) is stored as 01 E0.
void PutBe16(std::vector<std::uint8_t> &v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
void PutBe32(std::vector<std::uint8_t> &v, std::uint32_t x) {
  PutBe16(v, x >> 16);
  PutBe16(v, x & 0xFFFF);
}

// One output stream: its encoder and the muxer's stream.
struct OutStream {
  EncoderPtr enc;
  // Owned by the format context and freed with it. A cover has a stream but no encoder, so `enc`
  // stays null there.
  AVStream *st = nullptr;
};

// Sends one frame and writes every packet the encoder has ready, which may be none or several. A
// null frame starts the flush: the loop then runs to AVERROR_EOF, and the encoder takes no further
// frames.
bool Drain(AVFormatContext *oc, OutStream &s, const AVFrame *frame, std::string *error) {
  if (avcodec_send_frame(s.enc.get(), frame) < 0)
    return Fail(error, "the encoder refused a frame");
  AVPacket *pkt = av_packet_alloc();
  for (;;) {
    const int r = avcodec_receive_packet(s.enc.get(), pkt);
    // EAGAIN only means that the encoder wants more input before its next packet, so it ends the
    // loop without an error.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
      break;
    if (r < 0) {
      av_packet_free(&pkt);
      return Fail(error, "the encoder failed");
    }
    // The muxer may replace the stream's time base when the header is written, so packet times are
    // converted from the encoder's. With 1/25 against 1/1000, time 5 becomes 200.
    av_packet_rescale_ts(pkt, s.enc->time_base, s.st->time_base);
    pkt->stream_index = s.st->index;
    // The call takes over the packet's data and leaves `pkt` blank, so the same packet can be
    // filled again in the next round.
    if (av_interleaved_write_frame(oc, pkt) < 0) {
      av_packet_free(&pkt);
      return Fail(error, "the muxer refused a packet");
    }
  }
  av_packet_free(&pkt);
  return true;
}

// Returns null with the reason stored when the build of libavcodec lacks the encoder. The codec
// description belongs to the library and is not freed.
const AVCodec *Encoder(const std::string &name, std::string *error) {
  const AVCodec *c = avcodec_find_encoder_by_name(name.c_str());
  if (c == nullptr)
    Fail(error, "libavcodec has no " + name + " encoder");
  return c;
}

// A picture from `pixel` in the encoder's format.
bool FillPicture(AVFrame *f, const PixelFn &pixel, int t) {
  const int w = f->width, h = f->height;
  // `pixel` gives blue, green, red. Rows are packed without padding, hence the source stride of w
  // * 3 below.
  std::vector<std::uint8_t> bgr(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      std::memcpy(&bgr[(static_cast<std::size_t>(y) * w + x) * 3], pixel(x, y, t).data(), 3);
  SwsContext *sws =
      sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, static_cast<AVPixelFormat>(f->format),
                     SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws == nullptr)
    return false;
  const std::uint8_t *src[1] = {bgr.data()};
  const int stride[1] = {w * 3};
  // The encoder may still hold a reference to this frame's buffer from an earlier send. Writing
  // without this call could change a picture it has not encoded yet. The call may swap the
  // buffers, so f->data is read only afterwards.
  if (av_frame_make_writable(f) < 0) {
    sws_freeContext(sws);
    return false;
  }
  sws_scale(sws, src, stride, 0, h, f->data, f->linesize);
  sws_freeContext(sws);
  return true;
}

// Writes sample `i` of channel `c`, with `v` as a fraction of full scale. Packed formats
// interleave the channels in one buffer, so in stereo sample 3 of channel 1 lands at index 7;
// planar formats have a buffer for each channel, indexed by `i` alone.
void StoreSample(AVFrame *f, int i, int c, double v) {
  // Keeps the integer conversions in range: 1.5 becomes 1.0 and is stored as 32767 in 16 bits.
  v = std::clamp(v, -1.0, 1.0);
  const int ch = f->ch_layout.nb_channels;
  switch (f->format) {
  case AV_SAMPLE_FMT_S16:
    reinterpret_cast<std::int16_t *>(f->data[0])[i * ch + c] = static_cast<std::int16_t>(v * 32767);
    break;
  case AV_SAMPLE_FMT_S16P:
    reinterpret_cast<std::int16_t *>(f->extended_data[c])[i] = static_cast<std::int16_t>(v * 32767);
    break;
  case AV_SAMPLE_FMT_S32:
    reinterpret_cast<std::int32_t *>(f->data[0])[i * ch + c] =
        static_cast<std::int32_t>(v * 2147483647.0);
    break;
  case AV_SAMPLE_FMT_S32P:
    reinterpret_cast<std::int32_t *>(f->extended_data[c])[i] =
        static_cast<std::int32_t>(v * 2147483647.0);
    break;
  case AV_SAMPLE_FMT_FLT:
    reinterpret_cast<float *>(f->data[0])[i * ch + c] = static_cast<float>(v);
    break;
  case AV_SAMPLE_FMT_FLTP:
    reinterpret_cast<float *>(f->extended_data[c])[i] = static_cast<float>(v);
    break;
  default:
    break;
  }
}

bool OpenVideoEncoder(AVFormatContext *oc, const ClipSpec &spec, OutStream &s, std::string *error) {
  const AVCodec *codec = Encoder(spec.videoEncoder, error);
  if (codec == nullptr)
    return false;
  s.enc.reset(avcodec_alloc_context3(codec));
  AVCodecContext *c = s.enc.get();
  c->width = spec.width;
  c->height = spec.height;
  // One tick is one frame, so WriteClip can use the frame number as the timestamp.
  c->time_base = AVRational{1, spec.fps};
  c->framerate = AVRational{spec.fps, 1};
  c->gop_size = 10;
  // The MJPEG encoder is given the full-range variant of 4:2:0, the other encoders the ordinary
  // one.
  c->pix_fmt = spec.videoEncoder == "mjpeg" ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  c->bit_rate = 2000000;
  // A positive quantizer asks for constant quality, scaled to the library's lambda units;
  // otherwise the bit rate above governs.
  if (spec.quantizer > 0) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * spec.quantizer;
  }
  // Some containers, MP4 among them, keep codec headers once in the file header instead of in the
  // packets. The encoder must know this before it is opened.
  if ((oc->oformat->flags & AVFMT_GLOBALHEADER) != 0)
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(c, codec, nullptr) < 0)
    return Fail(error, spec.videoEncoder + " does not open");
  s.st = avformat_new_stream(oc, nullptr);
  s.st->time_base = c->time_base;
  // Copied only after the open, which is when the encoder has filled in its final parameters and
  // any header data.
  avcodec_parameters_from_context(s.st->codecpar, c);
  return true;
}

bool OpenAudioEncoder(AVFormatContext *oc, const ClipSpec &spec, OutStream &s, std::string *error) {
  const AVCodec *codec = Encoder(spec.audioEncoder, error);
  if (codec == nullptr)
    return false;
  s.enc.reset(avcodec_alloc_context3(codec));
  AVCodecContext *c = s.enc.get();
  // Takes the first format the encoder lists, or 16-bit packed if it lists none. StoreSample
  // handles the layout that results.
  c->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  c->sample_rate = spec.rate;
  av_channel_layout_default(&c->ch_layout, spec.channels);
  c->bit_rate = spec.channels == 2 ? 192000 : 96000;
  // One tick is one sample, so timestamps are sample counts.
  c->time_base = AVRational{1, spec.rate};
  if ((oc->oformat->flags & AVFMT_GLOBALHEADER) != 0)
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(c, codec, nullptr) < 0)
    return Fail(error, spec.audioEncoder + " does not open");
  s.st = avformat_new_stream(oc, nullptr);
  s.st->time_base = c->time_base;
  avcodec_parameters_from_context(s.st->codecpar, c);
  return true;
}

// A 64 x 64 JPEG for an MP3's cover.
bool CoverJpeg(std::vector<std::uint8_t> &out, std::string *error) {
  const AVCodec *codec = Encoder("mjpeg", error);
  if (codec == nullptr)
    return false;
  EncoderPtr c(avcodec_alloc_context3(codec));
  c->width = 64;
  c->height = 64;
  c->time_base = AVRational{1, 25};
  c->pix_fmt = AV_PIX_FMT_YUVJ420P;
  if (avcodec_open2(c.get(), codec, nullptr) < 0)
    return Fail(error, "mjpeg does not open");
  AvFramePtr f(av_frame_alloc());
  f->format = c->pix_fmt;
  f->width = 64;
  f->height = 64;
  av_frame_get_buffer(f.get(), 0);
  FillPicture(
      f.get(), [](int x, int y, int) { return QuadrantPixel(x, y, 64, 64); }, 0);
  f->pts = 0;
  avcodec_send_frame(c.get(), f.get());
  // The null frame ends the input, so the encoder hands over the single picture even if it would
  // otherwise wait for more.
  avcodec_send_frame(c.get(), nullptr);
  AVPacket *pkt = av_packet_alloc();
  const bool ok = avcodec_receive_packet(c.get(), pkt) == 0;
  if (ok)
    out.assign(pkt->data, pkt->data + pkt->size);
  av_packet_free(&pkt);
  return ok || Fail(error, "no cover picture");
}

} // namespace

// An empty encoder name leaves that stream out, so a clip can be sound only or picture only. On
// failure the result is false and `error`, if given, holds the reason.
bool WriteClip(const std::filesystem::path &path, const ClipSpec &spec, std::string *error) {
  AVFormatContext *oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, spec.container.c_str(), path.string().c_str()) <
          0 ||
      oc == nullptr)
    return Fail(error, "libavformat has no " + spec.container + " muxer");
  // Covers every return from here on: closes the output if it was opened, then frees the context
  // together with its streams.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> guard(oc, [](AVFormatContext *o) {
    if (o->pb != nullptr)
      avio_closep(&o->pb);
    avformat_free_context(o);
  });
  OutStream video, audio, cover;
  if (!spec.videoEncoder.empty() && !OpenVideoEncoder(oc, spec, video, error))
    return false;
  if (!spec.audioEncoder.empty() && !OpenAudioEncoder(oc, spec, audio, error))
    return false;
  std::vector<std::uint8_t> jpeg;
  if (spec.cover) {
    if (!CoverJpeg(jpeg, error))
      return false;
    // The picture is already compressed, so this stream gets no encoder and its parameters are
    // filled in by hand. They must match what CoverJpeg produces.
    cover.st = avformat_new_stream(oc, nullptr);
    cover.st->disposition = AV_DISPOSITION_ATTACHED_PIC;
    cover.st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    cover.st->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    cover.st->codecpar->width = 64;
    cover.st->codecpar->height = 64;
  }
  if (avio_open(&oc->pb, path.string().c_str(), AVIO_FLAG_WRITE) < 0)
    return Fail(error, "cannot write " + path.string());
  if (avformat_write_header(oc, nullptr) < 0)
    return Fail(error, "the muxer refused the header");
  // The cover is its stream's only packet, and it goes in before any sound.
  if (spec.cover) {
    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(jpeg.size()));
    std::memcpy(pkt->data, jpeg.data(), jpeg.size());
    pkt->stream_index = cover.st->index;
    pkt->flags |= AV_PKT_FLAG_KEY;
    const int r = av_interleaved_write_frame(oc, pkt);
    av_packet_free(&pkt);
    if (r < 0)
      return Fail(error, "the muxer refused the cover");
  }
  AvFramePtr vf, af;
  if (video.enc) {
    vf.reset(av_frame_alloc());
    vf->format = video.enc->pix_fmt;
    vf->width = spec.width;
    vf->height = spec.height;
    av_frame_get_buffer(vf.get(), 0);
  }
  // A fraction of a sample is cut off; 0.5 s at 44100 Hz gives 22050.
  const std::int64_t totalSamples = static_cast<std::int64_t>(spec.seconds * spec.rate);
  if (audio.enc) {
    af.reset(av_frame_alloc());
    af->format = audio.enc->sample_fmt;
    af->sample_rate = spec.rate;
    av_channel_layout_copy(&af->ch_layout, &audio.enc->ch_layout);
    // A frame_size of 0 means that the encoder accepts any number of samples, as PCM encoders do;
    // 1024 is then used.
    af->nb_samples = audio.enc->frame_size > 0 ? audio.enc->frame_size : 1024;
    av_frame_get_buffer(af.get(), 0);
  }
  int frame = 0;
  std::int64_t sample = 0;
  for (;;) {
    const bool videoLeft = video.enc && frame < spec.frames;
    const bool audioLeft = audio.enc && sample < totalSamples;
    if (!videoLeft && !audioLeft)
      break;
    // The stream whose next frame starts earlier goes first, and a tie goes to the picture. A
    // finished stream gets a time too large to win. At 25 fps and 44100 Hz with 1024-sample
    // frames, sound at 0.023 s precedes picture 1 at 0.040 s, which precedes sound at 0.046 s.
    const double vt = videoLeft ? static_cast<double>(frame) / spec.fps : 1e300;
    const double at = audioLeft ? static_cast<double>(sample) / spec.rate : 1e300;
    if (videoLeft && vt <= at) {
      if (!FillPicture(vf.get(), spec.pixel, frame))
        return Fail(error, "no picture");
      vf->pts = frame++;
      if (!Drain(oc, video, vf.get(), error))
        return false;
    } else {
      // As with pictures, the encoder may still refer to the samples sent last time.
      if (av_frame_make_writable(af.get()) < 0)
        return Fail(error, "no sound frame");
      // The last frame is padded with silence.
      for (int i = 0; i < af->nb_samples; ++i) {
        // Counted from the start of the clip, not of the frame, so a tone runs on without a jump
        // between frames.
        const std::int64_t n = sample + i;
        for (int c = 0; c < spec.channels; ++c)
          StoreSample(af.get(), i, c,
                      n < totalSamples ? spec.sound(static_cast<double>(n) / spec.rate, c) : 0.0);
      }
      af->pts = sample;
      // Advances by whole frames and so may pass totalSamples: 22050 samples in frames of 1024
      // take 22 frames, the last 478 samples being silence.
      sample += af->nb_samples;
      if (!Drain(oc, audio, af.get(), error))
        return false;
    }
  }
  // Encoders may hold back packets; these must reach the muxer before the trailer completes the
  // file.
  if ((video.enc && !Drain(oc, video, nullptr, error)) ||
      (audio.enc && !Drain(oc, audio, nullptr, error)))
    return false;
  if (av_write_trailer(oc) < 0)
    return Fail(error, "the muxer refused the trailer");
  return true;
}

// The channel argument is ignored, so all channels carry the same sine. An amplitude of 1 is full
// scale in StoreSample.
SoundFn Tone(double hz, double amplitude) {
  return [hz, amplitude](double t, int) { return amplitude * std::sin(2 * M_PI * hz * t); };
}

// Colours are in blue, green, red order: red and green on top, blue and white below. With an odd
// size the extra column or row goes right or down: width 5 splits into 2 and 3.
std::array<std::uint8_t, 3> QuadrantPixel(int x, int y, int width, int height) {
  const bool left = x < width / 2;
  if (y < height / 2)
    return left ? std::array<std::uint8_t, 3>{0, 0, 255} : std::array<std::uint8_t, 3>{0, 255, 0};
  return left ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{255, 255, 255};
}

std::array<std::uint8_t, 3> TexturedPixel(int x, int y, int t) {
  // A moving pattern with fine detail and some noise.
  const unsigned h = static_cast<unsigned>(x * 73856093u ^ y * 19349663u ^ t * 83492791u);
  // Adding multiples of `t` shifts the pattern 3 pixels left and 2 up with each step. The result
  // depends on nothing but the arguments, so a test can compute the same picture again.
  const int u = x + 3 * t, v = y + 2 * t;
  return {static_cast<std::uint8_t>((u * 5 + (v ^ u)) & 0xFF),
          static_cast<std::uint8_t>(((u * v) >> 4) + (h & 15)),
          static_cast<std::uint8_t>(128 + 100 * std::sin(u * 0.07) * std::cos(v * 0.05))};
}

// Sets up the sound side and the cover; what is not assigned here keeps the defaults of ClipSpec
// and Tone.
bool WriteToneMp3(const std::filesystem::path &path, std::string *error, bool cover,
                  double seconds) {
  ClipSpec s;
  s.container = "mp3";
  s.audioEncoder = "libmp3lame";
  s.rate = 44100;
  s.channels = 2;
  s.seconds = seconds;
  s.sound = Tone(440);
  s.cover = cover;
  return WriteClip(path, s, error);
}

// Plays the notes one after another without overlap. With 480 ticks to a quarter note of 500,000
// us, a noteTicks of 480 lasts half a second.
std::vector<std::uint8_t> MidiNotes(const std::vector<int> &notes, int noteTicks) {
  std::vector<std::uint8_t> track;
  // Writes a MIDI variable-length number: seven bits to a byte, highest group first, the top bit
  // set on all but the last. Groups are collected lowest first and pushed in reverse, so 480
  // becomes 83 60. Four bytes limit `d` to 0x0FFFFFFF.
  auto delta = [&](std::uint32_t d) {
    std::uint8_t bytes[4];
    int n = 0;
    bytes[n++] = d & 0x7F;
    while ((d >>= 7) != 0)
      bytes[n++] = static_cast<std::uint8_t>(0x80 | (d & 0x7F));
    while (n > 0)
      track.push_back(bytes[--n]);
  };
  delta(0);
  track.insert(track.end(), {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}); // 500,000 us a quarter
  delta(0);
  track.insert(track.end(), {0xC0, 0x00}); // piano
  for (int note : notes) {
    delta(0);
    track.insert(track.end(), {0x90, static_cast<std::uint8_t>(note), 100});
    delta(static_cast<std::uint32_t>(noteTicks));
    track.insert(track.end(), {0x80, static_cast<std::uint8_t>(note), 0});
  }
  delta(0);
  track.insert(track.end(), {0xFF, 0x2F, 0x00});
  std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd'};
  // The header chunk has 6 bytes of content: format 0, one track, 480 ticks to a quarter note.
  PutBe32(out, 6);
  PutBe16(out, 0);
  PutBe16(out, 1);
  PutBe16(out, 480);
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  // The chunk length precedes the data, which is why the track is built in a vector of its own
  // first.
  PutBe32(out, static_cast<std::uint32_t>(track.size()));
  out.insert(out.end(), track.begin(), track.end());
  return out;
}

namespace {
// A CD holds 75 sectors a second. CdTrackStart and WriteCdImage both round here, track by track,
// so their positions agree; 0.5 s gives 38 sectors.
std::uint32_t SectorsOf(double seconds) {
  return static_cast<std::uint32_t>(std::lround(seconds * 75));
}
} // namespace

// Adds up the sectors of the tracks before `track`, which counts from 1. For tracks of 2 s and 3
// s, track 3 would start at 150 + 225 = 375. Track 1 gives 0, and a number past the end gives the
// total length.
std::uint32_t CdTrackStart(const std::vector<std::pair<double, double>> &tracks, int track) {
  std::uint32_t at = 0;
  for (int i = 0; i + 1 < track && i < static_cast<int>(tracks.size()); ++i)
    at += SectorsOf(tracks[static_cast<std::size_t>(i)].first);
  return at;
}

// Each pair is a length in seconds and a tone in Hz. The cue sheet names disc.bin without a
// folder, so the two files must stay side by side.
std::filesystem::path WriteCdImage(const std::filesystem::path &dir,
                                   const std::vector<std::pair<double, double>> &tracks) {
  std::vector<std::uint8_t> bin;
  std::string cue = "FILE \"disc.bin\" BINARY\n";
  int number = 1;
  for (const auto &[seconds, hz] : tracks) {
    // A raw audio sector is 2352 bytes, that is 588 stereo frames of 4 bytes. Tracks are whole
    // sectors, so the division leaves no remainder.
    const std::uint32_t start = static_cast<std::uint32_t>(bin.size() / 2352);
    char line[96];
    // Positions are minutes:seconds:sectors, counted from the start of the bin file; sector 380 is
    // written as 00:05:05.
    std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    INDEX 01 %02u:%02u:%02u\n", number++,
                  start / 75 / 60, start / 75 % 60, start % 75);
    cue += line;
    const std::size_t frames = static_cast<std::size_t>(SectorsOf(seconds)) * 588;
    for (std::size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * hz * i / 44100.0));
      for (int c = 0; c < 2; ++c)
        Put16(bin, static_cast<std::uint16_t>(v));
    }
  }
  WriteBytes(dir / "disc.bin", bin);
  std::filesystem::path cuePath = dir / "disc.cue";
  std::ofstream(cuePath) << cue;
  return cuePath;
}

std::vector<std::uint8_t> CdaStub(int track, std::uint32_t firstSector, std::uint32_t sectors) {
  std::vector<std::uint8_t> v = {'R', 'I', 'F', 'F'};
  // The file is 44 bytes long, and a RIFF size leaves out the first 8.
  Put32(v, 36);
  v.insert(v.end(), {'C', 'D', 'D', 'A', 'f', 'm', 't', ' '});
  Put32(v, 24);
  Put16(v, 1);
  Put16(v, static_cast<std::uint32_t>(track));
  Put32(v, 0x12345678); // the disc's serial number
  Put32(v, firstSector);
  Put32(v, sectors);
  // Splits a sector count into sectors, seconds and minutes, smallest unit first, with a zero byte
  // to fill four.
  auto msf = [&](std::uint32_t lba) {
    v.push_back(static_cast<std::uint8_t>(lba % 75));
    v.push_back(static_cast<std::uint8_t>(lba / 75 % 60));
    v.push_back(static_cast<std::uint8_t>(lba / 75 / 60));
    v.push_back(0);
  };
  // Disc times start two seconds (150 sectors) before sector 0, so sector 0 is 00:02:00. The
  // length below is a duration and gets no such offset.
  msf(firstSector + 150);
  msf(sectors);
  return v;
}

// Writes only a 44-byte header and lets the file grow to its full length, which reads as silence.
// Where the file system supports sparse files, a huge recording takes almost no disk space. The
// header's sizes are 32-bit, so 36 + dataBytes must fit in that.
void WriteSparseWav(const std::filesystem::path &path, std::uint64_t dataBytes,
                    std::uint16_t channels, std::uint32_t rate) {
  std::vector<std::uint8_t> h = {'R', 'I', 'F', 'F'};
  Put32(h, static_cast<std::uint32_t>(36 + dataBytes));
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(h, 16);
  Put16(h, 1);
  Put16(h, channels);
  Put32(h, rate);
  // Bytes per second for 16-bit samples: 44100 Hz in stereo gives 176400.
  Put32(h, rate * channels * 2);
  Put16(h, channels * 2);
  Put16(h, 16);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  Put32(h, static_cast<std::uint32_t>(dataBytes));
  WriteBytes(path, h);
  // WriteBytes has closed the file by now, so the header is on record before the file is extended.
  std::filesystem::resize_file(path, h.size() + dataBytes);
}

// Replaces whatever the file held; an empty vector leaves an empty file.
void WriteBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Counts sign changes in the first channel of little-endian samples. A pure tone changes sign
// twice a cycle, so one second of 440 Hz gives about 880.
std::size_t ZeroCrossings(const std::vector<std::uint8_t> &pcm16, int channels) {
  std::size_t n = 0;
  bool have = false, positive = false;
  for (std::size_t i = 0; i + 1 < pcm16.size(); i += 2 * static_cast<std::size_t>(channels)) {
    const auto s = static_cast<std::int16_t>(pcm16[i] | (pcm16[i + 1] << 8));
    // Zeros have no sign and are passed over, so 5, 0, -5 counts as one crossing and silence as
    // none.
    if (s == 0)
      continue;
    const bool p = s > 0;
    if (have && p != positive)
      ++n;
    positive = p;
    have = true;
  }
  return n;
}

// Takes the samples of all channels together and ignores an odd last byte. A full sine of peak
// 12000 gives about 8485; no samples give 0 instead of a division by zero.
double Rms(const std::uint8_t *pcm16, std::size_t bytes) {
  double sum = 0;
  const std::size_t n = bytes / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::int16_t>(pcm16[2 * i] | (pcm16[2 * i + 1] << 8));
    sum += static_cast<double>(s) * s;
  }
  return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

} // namespace zarvelin::samples
