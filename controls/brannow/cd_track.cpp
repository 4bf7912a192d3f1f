#include "controls/brannow/cd_track.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <cdio/paranoia/cdda.h>
#include <cdio/paranoia/paranoia.h>

#include <QDebug>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace zarvelin {

namespace {

constexpr std::size_t kSectorBytes = CDIO_CD_FRAMESIZE_RAW; // 2352

void CdioLogLine(cdio_log_level_t level, const char *message) {
  // The levels of libcdio rise with severity, so its debug and information lines are dropped here.
  if (level >= CDIO_LOG_WARN)
    qDebug().noquote() << "libcdio:" << QString::fromUtf8(message ? message : "");
}

void RouteCdioLog() {
  // The handler is global to libcdio, so it is set once however many drives are opened, from
  // whichever thread.
  static std::once_flag once;
  std::call_once(once, [] { cdio_log_set_handler(&CdioLogLine); });
}

bool CdFail(std::string *error, std::string why) {
  if (error != nullptr)
    *error = std::move(why);
  return false;
}

std::uint32_t CdaLe32(const std::uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t CdaLe16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

bool IsImageName(const std::string &path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".cue" || ext == ".toc";
}

// An open drive with its paranoia reader.
class CdDrive {
public:
  // The paranoia reader works on the drive and has to be freed before it. Open may fail halfway,
  // so each handle is tested, and a CdIo that no drive has taken over is destroyed on its own.
  ~CdDrive() {
    if (paranoia_ != nullptr)
      cdio_paranoia_free(paranoia_);
    if (drive_ != nullptr)
      cdio_cddap_close(drive_); // closes the CdIo too
    else if (cdio_ != nullptr)
      cdio_destroy(cdio_);
  }

  // Checks the address step by step and leaves the track's sector range for StartReading. The
  // missing flag is set to true when the drive or image is not there, and is otherwise left
  // untouched, so the caller must clear it first.
  bool Open(const CdTrackAddress &a, std::string *error, bool *missing) {
    RouteCdioLog();
    if (a.device.empty()) {
      cdio_ = cdio_open(nullptr, DRIVER_DEVICE);
    } else {
      std::error_code ec;
      const auto status = std::filesystem::status(a.device, ec);
      if (ec || !std::filesystem::exists(status)) {
        if (missing != nullptr)
          *missing = true;
        return CdFail(error, "no such drive or image");
      }
      // A regular file is accepted by its extension alone; DRIVER_UNKNOWN then lets libcdio find
      // the image driver. Other names must be block devices.
      const bool image = std::filesystem::is_regular_file(status) && IsImageName(a.device);
      if (!image && !std::filesystem::is_block_file(status))
        return CdFail(error, "neither a block device nor a .cue/.toc image");
      cdio_ = cdio_open(a.device.c_str(), image ? DRIVER_UNKNOWN : DRIVER_DEVICE);
    }
    if (cdio_ == nullptr) {
      if (missing != nullptr && a.device.empty())
        *missing = true;
      return CdFail(error, "the drive does not open");
    }
    drive_ = cdio_cddap_identify_cdio(cdio_, CDDA_MESSAGE_FORGETIT, nullptr);
    if (drive_ == nullptr)
      return CdFail(error, "not an audio CD drive");
    if (cdio_cddap_open(drive_) != 0)
      return CdFail(error, "no disc to read");
    const int tracks = cdio_cddap_tracks(drive_);
    if (a.track < 1 || a.track > tracks)
      return CdFail(error, "no track " + std::to_string(a.track) + " on the disc");
    const auto t = static_cast<track_t>(a.track);
    if (cdio_cddap_track_audiop(drive_, t) != 1)
      return CdFail(error, "not an audio track");
    first_ = cdio_cddap_track_firstsector(drive_, t);
    last_ = cdio_cddap_track_lastsector(drive_, t);
    if (first_ < 0 || last_ < first_)
      return CdFail(error, "the track has no sectors");
    if (a.startSector && static_cast<lsn_t>(*a.startSector) != first_)
      return CdFail(error, "the stub was made for another disc");
    return true;
  }

  // Needs a successful Open, which sets the drive and the first sector.
  bool StartReading() {
    paranoia_ = cdio_paranoia_init(drive_);
    if (paranoia_ == nullptr)
      return false;
    // Full correction, but without the demand to retry forever: a sector that cannot be repaired
    // is skipped and reading goes on.
    cdio_paranoia_modeset(paranoia_, PARANOIA_MODE_FULL ^ PARANOIA_MODE_NEVERSKIP);
    cdio_paranoia_seek(paranoia_, first_, SEEK_SET);
    next_ = first_;
    return true;
  }

  // The next sector of the track; null past its last one or on a failure.
  const std::int16_t *NextSector() {
    if (next_ > last_)
      return nullptr;
    ++next_;
    return cdio_paranoia_read(paranoia_, nullptr);
  }

private:
  CdIo_t *cdio_ = nullptr;
  cdrom_drive_t *drive_ = nullptr;
  cdrom_paranoia_t *paranoia_ = nullptr;
  lsn_t first_ = 0;
  lsn_t last_ = -1;
  lsn_t next_ = 0;
};

class CdSoundReader final : public MediaSoundReader {
public:
  bool Open(const CdTrackAddress &a) {
    std::string why;
    if (!drive_.Open(a, &why, nullptr) || !drive_.StartReading()) {
      qDebug().noquote() << "brannow: the CD track does not open again:"
                         << QString::fromStdString(why);
      return false;
    }
    blocks_.SetSpec(PcmSpec{44100, 2, 16});
    return true;
  }

  // Sectors of 2352 bytes are added until the blocker has a block to give. At the end of the
  // track, or when a read fails, ended_ is set and the flag passed to Take changes to true to
  // fetch the remainder; later calls do not touch the drive again.
  bool NextBlock(std::vector<std::uint8_t> &out) override {
    while (!ended_ && !blocks_.Take(out, false)) {
      const std::int16_t *sector = drive_.NextSector();
      if (sector == nullptr) {
        ended_ = true;
        break;
      }
      blocks_.Append(reinterpret_cast<const std::uint8_t *>(sector), kSectorBytes);
    }
    return ended_ ? blocks_.Take(out, true) : true;
  }

private:
  CdDrive drive_;
  PcmBlocker blocks_;
  bool ended_ = false;
};

// Holds no open drive, so a source can exist without keeping the device busy, and readers do not
// share a position.
class CdMedia final : public MediaSourceImpl {
public:
  explicit CdMedia(CdTrackAddress a) : address_(std::move(a)) {}
  std::unique_ptr<MediaSoundReader> OpenSound() override {
    auto r = std::make_unique<CdSoundReader>();
    if (!r->Open(address_))
      return nullptr;
    return r;
  }

private:
  CdTrackAddress address_;
};

} // namespace

bool ParseCdAddress(const std::string &name, CdTrackAddress &out, std::string *error) {
  constexpr std::string_view kScheme = "cdda://";
  if (name.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), name.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return CdFail(error, "not a cdda:// address");
  const std::string rest = name.substr(kScheme.size());
  const std::size_t slash = rest.rfind('/');
  const std::string track = slash == std::string::npos ? rest : rest.substr(slash + 1);
  out.device = slash == std::string::npos ? std::string() : rest.substr(0, slash);
  if (!out.device.empty() && out.device.front() != '/')
    return CdFail(error, "the drive is not an absolute path");
  // At most two digits, tested before the conversion, so stoi can neither throw nor overflow.
  if (track.empty() || track.size() > 2 ||
      !std::all_of(track.begin(), track.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; }))
    return CdFail(error, "no track number");
  out.track = std::stoi(track);
  if (out.track < 1 || out.track > 99)
    return CdFail(error, "the track number is not 1 to 99");
  out.startSector.reset();
  return true;
}

bool ParseCdaStub(const std::uint8_t *d, std::size_t size, CdTrackAddress &out,
                  std::string *error) {
  // The size is compared first, because the reads that follow use fixed offsets. The numbers are
  // little-endian.
  if (size != kCdaStubBytes || std::memcmp(d, "RIFF", 4) != 0 || CdaLe32(d + 4) != 36 ||
      std::memcmp(d + 8, "CDDA", 4) != 0 || std::memcmp(d + 12, "fmt ", 4) != 0 ||
      CdaLe32(d + 16) != 24 || CdaLe16(d + 0x14) != 1)
    return CdFail(error, "not a CD track stub");
  // A stub does not name a drive, so the default one is used.
  out.device.clear();
  out.track = CdaLe16(d + 0x16);
  if (out.track < 1 || out.track > 99)
    return CdFail(error, "the stub's track number is not 1 to 99");
  out.startSector = CdaLe32(d + 0x1C);
  return true;
}

std::unique_ptr<MediaSourceImpl> OpenCdTrack(const CdTrackAddress &address, MediaProbe &probe,
                                             std::string *error, bool *missing) {
  {
    // The trial opening reports a bad address now and not at the first sound. The block ends the
    // drive's life before the source is handed out, leaving the device free for OpenSound.
    CdDrive drive;
    if (!drive.Open(address, error, missing))
      return nullptr;
  }
  probe.audio = true;
  probe.pcm = PcmSpec{44100, 2, 16};
  return std::make_unique<CdMedia>(address);
}

} // namespace zarvelin
