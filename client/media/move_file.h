#pragma once
// TMoveFile: the thread that ends a finished transfer. On the receiving
// side it closes the temporary file, moves it to the target (rename, or a
// copy beside the target when the two lie on different file systems; a
// picture to the first free numbered name, never over a file) and starts
// the virus scanner on it; then, on both sides, the completion is
// shown on the UI thread.
//
// Thread: Execute runs on a thread of its own. It holds the transfer by
// shared ownership, never waits on the UI thread and hands every view
// update to it through PostToUi (in order).
#include "client/media/file_transfer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarvelin {

class TMoveFile {
public:
  struct Job {
    std::shared_ptr<TTransmitFile> Transfer;
    bool Receiving = false;
    bool Picture = false;
    std::filesystem::path Temp;
    std::filesystem::path Target;
    // [FileTransfer] IsVirus and VirusSoft, read on the UI thread before
    // the thread starts.
    TFileTransferSettings Settings;
    TFileLayer *Files = nullptr;
    std::function<bool(const std::filesystem::path &, const std::vector<std::string> &)>
        StartProgram;
    std::function<void(std::function<void()>)> PostToUi;
  };

  // The body of the thread.
  static void Execute(Job &job);
};

} // namespace zarvelin
