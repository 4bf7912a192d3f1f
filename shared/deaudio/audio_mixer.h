#pragma once
// TAudioMixer: one mixer device with one destination line and the source
// lines connected to it (TAudioMixerLine), their volume, mute and select
// controls, change notices as events, and the choice of the recording
// source through the destination's select control.
//
// Nothing raises: each line keeps the result code of its last mixer call,
// the mixer the result of its open.
//
// Thread: the owner's thread (the UI thread); notices arrive there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/deaudio/mixer_device.h"

namespace zarvelin {

class TAudioMixer;

class TAudioMixerLine {
public:
  TAudioMixerLine(TAudioMixer &mixer, int sourceIndex);

  // Reloads the line record and its controls through the open mixer.
  void Reload(int sourceIndex);
  std::string GetName() const { return line_.name; }
  // Whether one of the present controls has `controlId`, and its type.
  bool FindControl(std::uint32_t controlId, TMixerControlType &type) const;

  // On the destination line: makes item `index` of its select control the
  // only one chosen. Result codes: 1025 without a select control, 11 for an
  // index out of range, else the mixer's answer. Items are in the order of
  // the destination's source lines.
  void SelectSource(int index);
  // The chosen item of the select control, -1 when none or no control.
  int SelectedSource();

  // Volume 0..65535 (the first channel's when they differ) and mute.
  bool GetVolume(std::uint32_t &volume);
  bool SetVolume(std::uint32_t volume);
  bool GetMute(bool &mute);
  bool SetMute(bool mute);

  int SourceIndex() const { return sourceIndex_; }
  const TMixerLineRecord &Line() const { return line_; }
  bool HasControl(TMixerControlType type) const { return present_[type]; }
  const TMixerControlRecord &Control(TMixerControlType type) const { return controls_[type]; }
  // The line's position in the 20-entry table of component types
  // (destinations 0..8, then sources 0x1000..0x100A); 0 for others.
  int ComponentTypeIndex() const;
  MMResult LastResult() const { return lastResult_; }

private:
  TAudioMixer &mixer_;
  int sourceIndex_;
  TMixerLineRecord line_;
  MMResult lastResult_ = mmr::kNoError;
  bool present_[3] = {false, false, false};
  TMixerControlRecord controls_[3];
};

using TMixerLineNotifyEvent = std::function<void(TAudioMixer *sender, TAudioMixerLine *line)>;
using TMixerControlNotifyEvent =
    std::function<void(TAudioMixer *sender, TAudioMixerLine *line, TMixerControlType type)>;

class TAudioMixer {
public:
  // Opens mixer 0. Without a dispatcher the mixer sends no change notices.
  explicit TAudioMixer(MixerBackend &backend, UiDispatcher *dispatcher = nullptr);
  ~TAudioMixer();
  TAudioMixer(const TAudioMixer &) = delete;
  TAudioMixer &operator=(const TAudioMixer &) = delete;

  std::uint32_t MixerID() const { return mixerId_; }
  // When it differs and is below the mixer count: stores it and reopens.
  void SetMixerID(std::uint32_t value);
  std::string MixerName() const;
  // Selects the mixer of that name; an unknown name changes nothing.
  void SetMixerName(const std::string &name);
  std::uint32_t DestinationID() const { return destinationId_; }
  // When it differs: stores it and reloads the lines (beyond the count it
  // becomes 0 at the reload).
  void SetDestinationID(std::uint32_t value);
  std::string DestinationName() const { return destination_->GetName(); }
  void SetDestinationName(const std::string &name);

  std::uint32_t GetMixerCount();
  void GetMixerNames(std::vector<std::string> &list);
  std::uint32_t GetDestinationCount() const;
  void GetDestinationNames(std::vector<std::string> &list);
  std::uint32_t GetSourceCount() const { return destination_->Line().connections; }
  // nullptr for an index out of range.
  TAudioMixerLine *GetSource(int index);
  TAudioMixerLine &Destination() { return *destination_; }
  MMResult OpenResult() const { return openResult_; }

  TMixerLineNotifyEvent OnLineChange;
  TMixerControlNotifyEvent OnControlChange;

  // A change notice of the mixer `handle`; notices of another mixer than the
  // open one are ignored.
  void MixerMessage(std::uint32_t message, std::uint64_t handle, std::uint32_t id);

  MixerDevice *Device() { return device_.get(); }

private:
  void Reload(bool keepMixer);

  MixerBackend &backend_;
  UiDispatcher *dispatcher_;
  std::uint32_t mixerId_ = 0;
  std::uint32_t destinationId_ = 0;
  std::unique_ptr<MixerDevice> device_;
  MMResult openResult_ = mmr::kNoError;
  std::unique_ptr<TAudioMixerLine> destination_;
  std::vector<std::unique_ptr<TAudioMixerLine>> sources_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Makes the microphone the recording source of mixer 0: on the recording
// destination (component type wave-in), the first microphone source line
// is chosen on the destination's select control. Every error is ignored.
void SelectMicRecordSource(MixerBackend &backend);

} // namespace zarvelin
