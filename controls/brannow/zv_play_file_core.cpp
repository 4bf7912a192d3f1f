#include "controls/brannow/zv_play_file_core.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zarvelin {

namespace {

// Files played without the video window, by extension in any case.
bool SoundOnlyExtension(const std::filesystem::path &path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".midi" || ext == ".cda" || ext == ".mp3" || ext == ".wav";
}

} // namespace

void OutputSizeFor(int inWidth, int inHeight, int &outWidth, int &outHeight) {
  if (inWidth > ZVPlayFileCore::kMaxOutputWidth || inHeight > ZVPlayFileCore::kMaxOutputHeight) {
    outWidth = ZVPlayFileCore::kMaxOutputWidth;
    outHeight = ZVPlayFileCore::kMaxOutputHeight;
  } else {
    outWidth = inWidth;
    outHeight = inHeight;
  }
}

void StretchBgr24(const std::uint8_t *src, int srcWidth, int srcHeight, std::uint8_t *dst,
                  int dstWidth, int dstHeight) {
  const std::size_t srcRow = static_cast<std::size_t>(srcWidth) * 3;
  if (srcWidth == dstWidth && srcHeight == dstHeight) {
    std::memcpy(dst, src, srcRow * static_cast<std::size_t>(srcHeight));
    return;
  }
  // The source column of every destination column, taken once per frame.
  thread_local std::vector<int> columns;
  columns.resize(static_cast<std::size_t>(dstWidth));
  for (int x = 0; x < dstWidth; ++x)
    columns[static_cast<std::size_t>(x)] =
        static_cast<int>(static_cast<std::int64_t>(x) * srcWidth / dstWidth) * 3;
  for (int y = 0; y < dstHeight; ++y) {
    const std::uint8_t *s =
        src +
        static_cast<std::size_t>(static_cast<std::int64_t>(y) * srcHeight / dstHeight) * srcRow;
    std::uint8_t *d = dst + static_cast<std::size_t>(y) * dstWidth * 3;
    for (int x = 0; x < dstWidth; ++x) {
      const std::uint8_t *p = s + columns[static_cast<std::size_t>(x)];
      d[0] = p[0];
      d[1] = p[1];
      d[2] = p[2];
      d += 3;
    }
  }
}

ZVPlayFileCore::ZVPlayFileCore(UiDispatcher &dispatcher, ZVPlayFileEvents events, bool paced)
    : dispatcher_(dispatcher), events_(std::move(events)), paced_(paced),
      output_(std::make_unique<std::uint8_t[]>(kOutputBufferSize)) {}

ZVPlayFileCore::~ZVPlayFileCore() {
  Stop();
}

bool ZVPlayFileCore::OpenFile(const std::string &fileName) {
  std::error_code ec;
  const std::filesystem::path path(fileName);
  if (fileName.empty() || !std::filesystem::is_regular_file(path, ec))
    return false;
  try {
    Stop();
    source_.reset();
    convertor_.reset();
    windowAttached_ = !SoundOnlyExtension(path);
    if (events_.onVideoWindow)
      events_.onVideoWindow(windowAttached_);
    auto source = std::make_unique<MediaFileSource>();
    if (!source->Open(path))
      return false; // cannot render: nothing raised
    source_ = std::move(source);
    if (source_->HasVideo()) {
      const TBitmapInfoHeader &in = source_->InputHeader();
      int w = 0, h = 0;
      OutputSizeFor(in.biWidth, in.biHeight, w, h);
      outputHeader_ = TBitmapInfoHeader{};
      outputHeader_.biSize = kBitmapInfoHeaderSize;
      outputHeader_.biWidth = w;
      outputHeader_.biHeight = h;
      outputHeader_.biPlanes = 1;
      outputHeader_.biBitCount = 24;
      outputHeader_.biCompression = in.biCompression;
      outputHeader_.biSizeImage = static_cast<std::uint32_t>(w * h * 3);
      WriteBitmapInfoHeader(outputHeader_, outputHeaderBytes_);
      if (events_.onBitmapInfoHead &&
          !ax::Succeeded(events_.onBitmapInfoHead(outputHeaderBytes_))) {
        source_.reset();
        return false;
      }
    }
    convertor_.reset();
    if (source_->HasAudio()) {
      const PcmSpec &spec = source_->AudioSpec();
      auto conv = std::make_unique<TdeAudioConvertor>();
      conv->SetFormatIn(TdeWaveFormat::Pcm(spec.channels, spec.rate, spec.bits));
      conv->SetFormatOut(TdeWaveFormat::Pcm(1, 11025, 16));
      conv->OnAudioConverted = [this](TdeAudioComponent *, const std::uint8_t *data,
                                      std::uint32_t size, bool &) {
        if (events_.onAudioData)
          events_.onAudioData(data, static_cast<std::int32_t>(size));
      };
      audioFormat_ = source_->AudioFormat();
      if (events_.onAudioHead)
        events_.onAudioHead(audioFormat_.data()); // the page's errors are ignored
      conv->SetActive(true);
      convertor_ = std::move(conv);
    }
    const std::uint64_t gen = ++generation_;
    std::weak_ptr<int> alive = alive_;
    dispatcher_.Post([this, alive, gen] {
      if (alive.lock())
        RunGraph(gen);
    });
    return true;
  } catch (...) {
    source_.reset();
    convertor_.reset();
    return false;
  }
}

void ZVPlayFileCore::RunGraph(std::uint64_t generation) {
  if (generation != generation_ || !source_ || !threads_.empty())
    return;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    running_ = (source_->HasVideo() ? 1 : 0) + (convertor_ ? 1 : 0);
    start_ = std::chrono::steady_clock::now();
  }
  if (running_ == 0)
    return;
  if (source_->HasVideo())
    threads_.emplace_back([this, generation] { VideoThread(generation); });
  if (convertor_)
    threads_.emplace_back([this, generation] { AudioThread(generation); });
}

void ZVPlayFileCore::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread &t : threads_)
    t.join();
  threads_.clear();
  // A posted run or end of the old file is stale from here on.
  ++generation_;
  if (convertor_) {
    try {
      convertor_->SetActive(false);
    } catch (...) {
    }
  }
}

bool ZVPlayFileCore::WaitUntil(double dueMicros) {
  std::unique_lock lock(mu_);
  if (!paced_)
    return !stopping_;
  const auto due = start_ + std::chrono::microseconds(static_cast<std::int64_t>(dueMicros));
  cv_.wait_until(lock, due, [&] { return stopping_; });
  return !stopping_;
}

void ZVPlayFileCore::VideoThread(std::uint64_t generation) {
  MediaFileSource &src = *source_;
  const TBitmapInfoHeader &in = src.InputHeader();
  const int ow = outputHeader_.biWidth;
  const int oh = outputHeader_.biHeight;
  const auto size = static_cast<std::int32_t>(outputHeader_.biSizeImage);
  for (std::size_t i = 0; i < src.VideoFrames(); ++i) {
    if (!WaitUntil(static_cast<double>(i) * src.FrameMicros()))
      return;
    const std::uint8_t *picture = src.DecodeVideoFrame(i);
    if (picture == nullptr)
      continue;
    StretchBgr24(picture, in.biWidth, in.biHeight, output_.get(), ow, oh);
    try {
      if (windowAttached_ && events_.onFrameShown)
        events_.onFrameShown(output_.get(), ow, oh);
      if (events_.onVideoData)
        events_.onVideoData(output_.get(), size);
    } catch (...) {
    }
  }
  StreamEnded(generation);
}

void ZVPlayFileCore::AudioThread(std::uint64_t generation) {
  MediaFileSource &src = *source_;
  const double bytesPerSec =
      static_cast<double>(src.AudioSpec().rate) * src.AudioSpec().FrameBytes();
  std::vector<std::uint8_t> block;
  std::uint64_t played = 0;
  while (src.NextAudioBlock(block)) {
    if (!WaitUntil(static_cast<double>(played) * 1e6 / bytesPerSec))
      return;
    played += block.size();
    try {
      convertor_->Convert(block.data(), static_cast<std::uint32_t>(block.size()));
    } catch (...) {
    }
  }
  StreamEnded(generation);
}

void ZVPlayFileCore::StreamEnded(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || --running_ > 0)
      return;
  }
  std::weak_ptr<int> alive = alive_;
  dispatcher_.Post([this, alive, generation] {
    if (!alive.lock() || generation != generation_)
      return;
    ++generation_; // once per played file
    if (events_.onCloseVideo)
      events_.onCloseVideo();
  });
}

} // namespace zarvelin
