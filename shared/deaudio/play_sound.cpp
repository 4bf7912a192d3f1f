#include "shared/deaudio/play_sound.h"

#include "shared/deaudio/wav_file.h"

namespace zarvelin {

namespace {

// Completions of the player's stream run at once on the thread that
// finishes the buffer; the player only takes note under its lock.
class InlineDispatcher final : public UiDispatcher {
public:
  Result Invoke(std::function<void()> work) override {
    work();
    return Result::Done;
  }
  void Post(std::function<void()> work) override { work(); }
  void Stop() override {}
  bool Stopping() const override { return false; }
};

} // namespace

SoundPlayer::SoundPlayer(AudioBackend &backend) : backend_(backend) {
  thread_ = std::thread([this] { Run(); });
}

SoundPlayer::~SoundPlayer() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SoundPlayer::Play(const std::string &path) {
  {
    std::lock_guard lock(mu_);
    request_ = path;
  }
  cv_.notify_all();
}

void SoundPlayer::Stop() {
  {
    std::lock_guard lock(mu_);
    request_.reset();
    stop_ = true;
  }
  cv_.notify_all();
}

std::uint64_t SoundPlayer::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::uint64_t SoundPlayer::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void SoundPlayer::WaitStarted(std::uint64_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return started_ >= n; });
}

void SoundPlayer::WaitEnded(std::uint64_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ >= n; });
}

// Thread: the player's own.
void SoundPlayer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || request_.has_value(); });
    if (quit_) {
      return;
    }
    std::string path = std::move(*request_);
    request_.reset();
    stop_ = false;
    lock.unlock();
    PlayOne(path);
    lock.lock();
    ++ended_;
    cv_.notify_all();
  }
}

void SoundPlayer::PlayOne(const std::string &path) {
  WavData wav;
  if (!ReadWavFile(path, wav) || wav.data.empty() || wav.data.size() > UINT32_MAX) {
    return; // unreadable or empty: ignored
  }
  InlineDispatcher dispatcher;
  bool done = false;
  std::unique_ptr<AudioStream> stream;
  MMResult r = backend_.Open(
      AudioDirection::Output, kWaveMapper, wav.format, dispatcher,
      [this, &done](const AudioCompletion &) {
        std::lock_guard lock(mu_);
        done = true;
        cv_.notify_all();
      },
      stream);
  if (r != mmr::kNoError) {
    return; // no device, or a format it does not play: ignored
  }
  WaveHeader header;
  header.data = wav.data.data();
  header.bufferLength = static_cast<std::uint32_t>(wav.data.size());
  header.loops = 1;
  if (stream->Prepare(header) == mmr::kNoError && stream->Add(header) == mmr::kNoError) {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done || quit_ || stop_ || request_.has_value(); });
  }
  // Ended early (a new sound, Stop, or the player going away): the reset
  // hands the buffer back before the device closes.
  stream->Reset();
  stream->Unprepare(header);
  stream->Close();
  stream.reset();
}

void PlayWaveFile(const std::string &fileName) {
  static SoundPlayer player(DefaultAudioBackend());
  player.Play(fileName);
}

} // namespace zarvelin
