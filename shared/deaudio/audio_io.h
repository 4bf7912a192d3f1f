#pragma once
// TdeAudioIn records from an input device and hands out every filled buffer
// as a producer; TdeAudioOut plays the blocks written to it (or handed to it
// by its audio source) and hands out every played buffer in turn.
//
// Both open a stream of the audio device layer and get its completions on
// the owner's thread through the UiDispatcher: all buffer handling, events
// and observers run there. Completions of a stream that has been closed
// since (an older generation) are dropped.
//
// Thread: the owner's thread (in the client the UI thread). Nothing locked.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "shared/base/ui_dispatcher.h"
#include "shared/deaudio/audio_device.h"
#include "shared/deaudio/audio_subject.h"
#include "shared/deaudio/wave_format.h"

namespace zarvelin {

// The parts shared by wave-in and wave-out: format, buffer pool, open and
// close with their events.
class TdeAudioIO : public TdeAudioComponent {
public:
  ~TdeAudioIO() override;

  const TdeWaveFormat &Format() const { return format_; }
  // Copies the format. Throws EACMAudioIOError "Cannot perform this action
  // while active." when open (the blocks handed out carry the format).
  void SetFormat(const TdeWaveFormat &format);

  std::uint8_t BufferCount() const { return bufferCount_; }
  virtual void SetBufferCount(std::uint8_t value) { bufferCount_ = value; }

  bool AutoOpen() const { return autoOpen_; }
  void SetAutoOpen(bool value) { autoOpen_ = value; }
  // As after loading from a form: opens when AutoOpen is set.
  void Loaded();

  bool Active() const { return active_; }
  void SetActive(bool value);
  // Nothing when active; a failed open leaves the component inactive with
  // its device closed again.
  void Open();
  // Nothing when inactive. The component is inactive afterwards even when
  // closing the device reported an error (which is then thrown).
  void Close();

  TNotifyEvent BeforeOpen;
  TNotifyEvent AfterOpen;
  TNotifyEvent BeforeClose;
  TNotifyEvent AfterClose;
  // An exception that leaves a device notification (an observer's, or a
  // device error while queueing a buffer again) comes here.
  std::function<void(const std::exception &)> OnNotificationError;

  // Blocks and headers the pool has allocated since it was last freed.
  std::size_t PoolAllocations() const { return poolAllocations_; }
  std::size_t PoolBlocks() const { return pool_.size(); }
  // Headers at the device or waiting to be written.
  std::size_t HeadersInUse() const { return inUse_.size(); }

protected:
  TdeAudioIO(AudioBackend &backend, UiDispatcher &dispatcher);

  virtual void OpenDevice() = 0;
  virtual void CloseDevice() = 0;
  // One completion of the current stream, on the owner's thread.
  virtual void DeviceMessage(const AudioCompletion &completion) = 0;

  // A block of at least `size` bytes: a free one of exactly that size, else
  // the free one with the smallest excess below `size`, else a new one.
  // Throws EACMAudioOutError "Cannot allocate global memory.".
  std::uint8_t *GetBuffer(std::uint32_t size);
  void ReleaseBuffer(std::uint8_t *block);
  WaveHeader *GetHeader();
  void ReleaseHeader(WaveHeader *header);
  void FreePool();

  // Opens the stream; the completions reach DeviceMessage.
  MMResult OpenStream(AudioDirection direction, int deviceId);
  // The device id for an id property: 255 is the mapper; the mapper with a
  // non-PCM format means device 0.
  int DeviceFor(std::uint8_t deviceId) const;
  // Whether a completion's header is still ours and of the open stream.
  bool Current(const AudioCompletion &completion) const;
  // Releases a header and its block (unprepared first when possible).
  void DropHeader(WaveHeader *header);

  AudioBackend &backend_;
  UiDispatcher &dispatcher_;
  TdeWaveFormat format_;
  std::unique_ptr<AudioStream> stream_;
  std::vector<WaveHeader *> inUse_;

private:
  void Completion(const AudioCompletion &completion);

  struct PoolBlock {
    std::unique_ptr<std::uint8_t[]> mem;
    std::uint32_t size = 0;
    bool free = false;
  };
  std::vector<PoolBlock> pool_;
  std::vector<std::unique_ptr<WaveHeader>> headers_;
  std::vector<WaveHeader *> freeHeaders_;
  std::size_t poolAllocations_ = 0;
  std::uint8_t bufferCount_ = 0;
  bool autoOpen_ = true;
  bool active_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class TdeAudioIn : public TdeAudioIO {
public:
  TdeAudioIn(AudioBackend &backend, UiDispatcher &dispatcher);
  ~TdeAudioIn() override;

  IdeAudioSubject *AudioSubject() override { return &subject_; }

  bool AutoAdjustBufferSize() const { return autoAdjust_; }
  void SetAutoAdjustBufferSize(bool value) { autoAdjust_ = value; }
  std::uint32_t BufferSize() const { return bufferSize_; }
  // Inactive only (EACMAudioIOError "Cannot perform this action while
  // active.").
  void SetBufferSize(std::uint32_t value);
  std::uint8_t DeviceId() const { return deviceId_; }
  void SetDeviceId(std::uint8_t value);
  // Throws EACMAudioIOError "Invalid input buffer size." below 2.
  void SetBufferCount(std::uint8_t value) override;

  const std::uint8_t *LastBuffer() const { return lastBuffer_; }
  std::uint32_t LastBufferSize() const { return lastBufferSize_; }

  TBufferEvent OnAudioRecorded;
  TObserverErrorEvent OnObserverError;

protected:
  void OpenDevice() override;
  void CloseDevice() override;
  void DeviceMessage(const AudioCompletion &completion) override;
  virtual void BufferRecorded(const std::uint8_t *buffer, std::uint32_t size);

private:
  void Queue(WaveHeader *header);

  TdeAudioSubject subject_;
  bool autoAdjust_ = true;
  std::uint32_t bufferSize_ = 22050;
  std::uint8_t deviceId_ = 255;
  const std::uint8_t *lastBuffer_ = nullptr;
  std::uint32_t lastBufferSize_ = 0;
};

class TdeAudioOut : public TdeAudioIO {
public:
  TdeAudioOut(AudioBackend &backend, UiDispatcher &dispatcher);
  ~TdeAudioOut() override;

  IdeAudioSubject *AudioSubject() override { return &subject_; }

  void SetAudioSource(TdeAudioComponent *component) { observer_.SetAudioSource(component); }
  TdeAudioComponent *AudioSource() const { return observer_.AudioSource(); }

  std::uint32_t MaximumBuffers() const { return maximumBuffers_; }
  void SetMaximumBuffers(std::uint32_t value); // inactive only
  std::uint8_t DeviceId() const { return deviceId_; }
  void SetDeviceId(std::uint8_t value); // inactive only

  // Plays one block; throws EACMAudioOutError "Cannot perform this action
  // while not active." when inactive. The first BufferCount blocks after
  // opening wait and go out together with the next one; with MaximumBuffers
  // set, blocks beyond that many unfinished ones are dropped.
  virtual void WriteBuffer(const std::uint8_t *buffer, std::uint32_t size);
  virtual void Pause(bool value);
  bool Paused() const { return paused_; }

  std::uint32_t WrittenCount() const { return written_; }
  std::size_t PendingCount() const { return pending_.size(); }

  TBufferEvent OnAudioPlayed;
  TObserverErrorEvent OnObserverError;

  // The observer side: writes each incoming block while active.
  void AudioData(IdeAudioSubject *subject, const std::uint8_t *buffer, std::uint32_t size);

protected:
  void OpenDevice() override;
  void CloseDevice() override;
  void DeviceMessage(const AudioCompletion &completion) override;
  virtual void BufferPlayed(const std::uint8_t *buffer, std::uint32_t size);

private:
  void Write(WaveHeader *header);

  TdeAudioSubject subject_;
  TdeAudioObserver observer_;
  std::vector<WaveHeader *> pending_;
  std::uint32_t maximumBuffers_ = 0;
  std::uint8_t deviceId_ = 255;
  bool paused_ = false;
  std::uint8_t countdown_ = 0;
  std::uint32_t written_ = 0;
};

} // namespace zarvelin
