/*
 * Plays one media file at a time. OpenFile stops the old file, opens the new source, announces its
 * formats and posts RunGraph, which starts one thread for pictures and one for sound, as the file
 * has them. The threads wait on a shared start time or on the sound device, hand out data through
 * the callbacks, and the last to finish posts the closing event. mu_ guards the state shared with
 * those threads, and generation_ makes work posted for an earlier file do nothing.
 */
#include "controls/brannow/zv_play_file_core.h"

#include <QDebug>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "controls/brannow/cd_track.h"

namespace zarvelin {

namespace {

// Files played without the video window, by extension in any case; a
// cdda:// address counts as ".cda".
bool SoundOnlyName(const std::string &name) {
  if (MediaNameKindOf(name) == MediaNameKind::CdAddress)
    return true;
  std::string ext = std::filesystem::path(name).extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values, which non-ASCII
  // bytes in a name can give.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".midi" || ext == ".cda" || ext == ".mp3" || ext == ".wav";
}

// Whether the file, or a cdda:// address's drive, is there at all.
bool NameExists(const std::string &name) {
  // With an error code these checks return false instead of throwing; OpenFile calls this function
  // outside its try block.
  std::error_code ec;
  if (MediaNameKindOf(name) == MediaNameKind::CdAddress) {
    CdTrackAddress a;
    if (!ParseCdAddress(name, a, nullptr))
      return true; // there, but not an address that renders
    return a.device.empty() || std::filesystem::exists(a.device, ec);
  }
  return !name.empty() && std::filesystem::is_regular_file(name, ec);
}

} // namespace

void OutputSizeFor(int inWidth, int inHeight, int &outWidth, int &outHeight) {
  // Exceeding either limit selects both maxima, so the picture's proportions are not kept: one
  // that is only too wide also gets the maximum height.
  if (inWidth > ZVPlayFileCore::kMaxOutputWidth || inHeight > ZVPlayFileCore::kMaxOutputHeight) {
    outWidth = ZVPlayFileCore::kMaxOutputWidth;
    outHeight = ZVPlayFileCore::kMaxOutputHeight;
  } else {
    outWidth = inWidth;
    outHeight = inHeight;
  }
}

ZVPlayFileCore::ZVPlayFileCore(UiDispatcher &dispatcher, ZVPlayFileEvents events, bool paced,
                               AudioBackend *audio, std::string cdDevice)
    : dispatcher_(dispatcher), events_(std::move(events)), paced_(paced), audio_(audio),
      cdDevice_(std::move(cdDevice)), output_(std::make_unique<std::uint8_t[]>(kOutputBufferSize)) {
}

ZVPlayFileCore::~ZVPlayFileCore() {
  // The threads use members through this, so they must be joined before any member is destroyed.
  Stop();
}

// True means the file was opened and its start posted, not that it is playing yet. Once the name
// is found to exist, the old file is gone, even if the new one then fails to open.
bool ZVPlayFileCore::OpenFile(const std::string &fileName) {
  if (!NameExists(fileName))
    return false; // the previous file plays on
  try {
    Stop();
    source_.reset();
    convertor_.reset();
    windowAttached_ = !SoundOnlyName(fileName);
    if (events_.onVideoWindow)
      events_.onVideoWindow(windowAttached_);
    auto source = std::make_unique<MediaFileSource>();
    MediaFileSource::Options options;
    options.cdDevice = cdDevice_;
    options.synth = &synth_;
    std::string why;
    bool missing = false;
    if (!source->Open(fileName, options, &why, &missing)) {
      // Cannot render: nothing raised.
      if (!missing) {
        qDebug().noquote() << QStringLiteral("brannow: cannot render \"%1\": %2")
                                  .arg(QString::fromStdString(fileName),
                                       QString::fromStdString(why));
      }
      return false;
    }
    source_ = std::move(source);
    {
      std::lock_guard lock(mu_);
      // The counter is held separately from source_, so FileBytesRead can still read it after the
      // source is dropped.
      bytesRead_ = source_->BytesReadCounter();
    }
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
      // Rows are packed at three bytes a pixel: 320 x 240 gives 230400 bytes. The video window
      // reads frames with the same row length.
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
      // The sound handed out is mono, 11025 Hz, 16 bits, or 22050 bytes a second, whatever the
      // source has.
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
    // If the core is destroyed before the post runs, the lock below fails and this is not touched.
    // If another file was opened meanwhile, the generation differs and RunGraph returns.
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

std::uint64_t ZVPlayFileCore::FileBytesRead() const {
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  {
    std::lock_guard lock(mu_);
    counter = bytesRead_;
  }
  return counter ? counter->load() : 0;
}

void ZVPlayFileCore::RunGraph(std::uint64_t generation) {
  if (generation != generation_ || !source_ || !threads_.empty())
    return;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    // Set before either thread starts, so a stream that ends at once cannot bring the count to
    // zero while the other is still to come.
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
    // Setting the flag and aborting the device under one lock leaves no gap: the audio thread
    // registers its device under the same lock, so it either sees the flag or is aborted here.
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (soundOut_ != nullptr)
      soundOut_->Abort();
  }
  cv_.notify_all();
  // Joined without the lock, because the threads need mu_ to finish. A streaming thread must not
  // call Stop, as it would join itself.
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

void ZVPlayFileCore::DestroyActive() {
  Stop();
  source_.reset(); // its MIDI player goes before the synth
  convertor_.reset();
  synth_.reset();
}

// Returns false once a stop is requested. Due times count from start_, so 40000 means 40 ms after
// the start; a time already past returns at once, and late data is still delivered.
bool ZVPlayFileCore::WaitUntil(double dueMicros) {
  std::unique_lock lock(mu_);
  if (!paced_)
    return !stopping_;
  const auto due = start_ + std::chrono::microseconds(static_cast<std::int64_t>(dueMicros));
  cv_.wait_until(lock, due, [&] { return stopping_; });
  return !stopping_;
}

void ZVPlayFileCore::VideoThread(std::uint64_t generation) {
  std::unique_ptr<MediaVideoReader> reader = source_->OpenVideo();
  const int ow = outputHeader_.biWidth;
  const int oh = outputHeader_.biHeight;
  const auto size = static_cast<std::int32_t>(outputHeader_.biSizeImage);
  double due = 0;
  while (reader && reader->Next(output_.get(), ow, oh, due)) {
    // A stopped stream leaves without StreamEnded, so no closing event follows a Stop.
    if (!WaitUntil(due))
      return;
    // An exception that escaped a std::thread would end the process, so a throwing handler costs
    // only this frame.
    try {
      if (windowAttached_ && events_.onFrameShown)
        events_.onFrameShown(output_.get(), ow, oh);
      if (events_.onVideoData)
        events_.onVideoData(output_.get(), size);
    } catch (...) {
    }
  }
  reader.reset();
  StreamEnded(generation);
}

void ZVPlayFileCore::AudioThread(std::uint64_t generation) {
  std::unique_ptr<MediaSoundReader> reader = source_->OpenSound();
  const PcmSpec spec = source_->AudioSpec();
  const double bytesPerSec = static_cast<double>(spec.rate) * spec.FrameBytes();
  // Heard only when paced: the device's pace is then the sound's pace.
  SoundOut out;
  bool heard = false;
  if (reader && paced_ && audio_ != nullptr && out.Open(*audio_, spec)) {
    std::lock_guard lock(mu_);
    heard = !stopping_;
    soundOut_ = &out;
  }
  // out lives on this thread's stack and Stop reaches it through soundOut_, so the pointer must be
  // cleared on each way out.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    soundOut_ = nullptr;
  };
  std::vector<std::uint8_t> block;
  std::uint64_t played = 0;
  while (reader && reader->NextBlock(block)) {
    if (heard) {
      if (!out.Write(block.data(), block.size())) {
        heard = false; // the device failed: the wall clock paces the rest
        // A failed write may also come from Stop aborting the device; stopping_ tells the two
        // apart.
        std::lock_guard lock(mu_);
        if (stopping_) {
          soundOut_ = nullptr;
          return;
        }
      }
    }
    // A block is due when the sound before it would have ended: at 176400 bytes a second, 88200
    // bytes played gives 500000 microseconds.
    if (!heard && !WaitUntil(static_cast<double>(played) * 1e6 / bytesPerSec)) {
      forget();
      return;
    }
    played += block.size();
    try {
      convertor_->Convert(block.data(), static_cast<std::uint32_t>(block.size()));
    } catch (...) {
    }
  }
  if (heard && !out.Drain()) {
    forget();
    return;
  }
  forget();
  reader.reset();
  StreamEnded(generation);
}

void ZVPlayFileCore::StreamEnded(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // With two streams the first to end leaves 1 and returns; the second reaches 0 and posts the
    // close.
    if (stopping_ || --running_ > 0)
      return;
  }
  std::weak_ptr<int> alive = alive_;
  // Posted rather than called, so that a handler which opens the next file joins this thread from
  // outside it.
  dispatcher_.Post([this, alive, generation] {
    if (!alive.lock() || generation != generation_)
      return;
    ++generation_; // once per played file
    if (events_.onCloseVideo)
      events_.onCloseVideo();
  });
}

} // namespace zarvelin
