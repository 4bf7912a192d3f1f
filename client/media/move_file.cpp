#include "client/media/move_file.h"

namespace zarvelin {

void TMoveFile::Execute(Job &job) {
  auto post = [&job](std::function<void()> work) {
    if (job.PostToUi) {
      job.PostToUi(std::move(work));
    }
  };
  std::shared_ptr<TTransmitFile> t = job.Transfer;
  bool moved = false;
  std::filesystem::path target = job.Target;
  if (job.Receiving) {
    try {
      t->CloseStream();
      if (!job.Picture) {
        post([t] {
          TFileTransferWindow *w = t->EndRequested() ? nullptr : t->Window();
          if (w != nullptr) {
            w->SetWidthStyle(t->CompletedId(), "100%");
            w->SetWidthStyle(t->UndoneId(), "0%");
            w->SetInnerHtml(t->PercentId(), "传输完毕（正在移动文件...）");
          }
        });
      }
      TFileLayer &files = job.Files != nullptr ? *job.Files : PosixFileLayer();
      if (job.Picture) {
        // A peer's picture never replaces a file: it takes the first free
        // numbered name.
        if (auto taken = MoveFileToFreeName(files, job.Temp, job.Target)) {
          target = *taken;
          moved = true;
        }
      } else {
        // A failed move is tried once more before it is reported.
        moved = MoveFileReplacing(files, job.Temp, job.Target) ||
                MoveFileReplacing(files, job.Temp, job.Target);
      }
      if (moved) {
        std::filesystem::path note = job.Temp;
        note += ".part";
        files.Remove(note);
        if (job.Settings.IsVirus && !job.Picture && !job.Settings.VirusSoft.empty() &&
            job.StartProgram) {
          job.StartProgram(job.Settings.VirusSoft, {job.Target.string()});
        }
      }
    } catch (const std::exception &) {
      // The completion reports what happened to the file.
    }
  }
  post([t, moved, target] {
    t->SetMoveResult(moved, target);
    t->ShowCompletion();
  });
}

} // namespace zarvelin
