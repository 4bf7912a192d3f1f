#pragma once
// The chat windows' side of the file transfers: a transfer window over a
// chat window's view (ChatDocument through its ChatView) and dialogs
// (TChatFormDialogs), the TF action links of the view, and the chat
// window's "send file" command.
//
// Thread: the UI thread.
#include "client/chat/chat_form_services.h"
#include "client/chat/chat_links.h"
#include "client/media/file_transfer.h"

#include <QPointer>

#include <map>
#include <memory>

class QWidget;

namespace zarvelin {

class ChatView;
class TChatingForm;

// A transfer window over one chat view. The view and the parent widget are
// watched: once either is gone, the window does nothing.
class TChatTransferWindow final : public TFileTransferWindow {
public:
  TChatTransferWindow(ChatView &view, QWidget *parent, TChatMembers members,
                      TChatFormDialogs &dialogs, const TChatingForm *owner = nullptr);

  void SetInnerHtml(const std::string &id, const std::string &html) override;
  void SetAttribute(const std::string &id, const std::string &name,
                    const std::string &value) override;
  void SetWidthStyle(const std::string &id, const std::string &value) override;
  void AppendHtml(const std::string &html) override;
  void RegisterOpenablePath(const std::filesystem::path &path) override;
  std::optional<std::filesystem::path> AskSavePath(const std::filesystem::path &suggested,
                                                   const std::string &defaultSuffix) override;
  bool AskResume() override;
  void ShowError(const std::string &text) override;
  void ShowInformation(const std::string &text) override;
  TChatMembers Members() const override { return members_; }
  const TChatingForm *OwnerChatForm() const override { return owner_; }
  std::string TextToHtml(const std::string &text) const override;
  std::string PathToHtml(const std::string &path) const override;

private:
  QPointer<ChatView> view_;
  QPointer<QWidget> parent_;
  TChatMembers members_;
  TChatFormDialogs &dialogs_;
  const TChatingForm *owner_ = nullptr; // compared only, never reached through
};

// The transfer windows of one client's chat windows.
class TChatFileTransfers {
public:
  // `routeViewLinks`: the TF links of each view reach the transfers
  // straight from the view; off where the chat window hands its links on
  // (TChatFormMedia::ActionLinkClicked) and HandleLink is called from there.
  TChatFileTransfers(TFileTransferClient &files, TChatFormDialogs &dialogs,
                     bool routeViewLinks = true);
  ~TChatFileTransfers();

  // The transfer window of a view, made on first use; its TF links reach
  // the transfers from then on.
  TChatTransferWindow &WindowOf(ChatView &view, QWidget *parent, const TChatMembers &members);
  // A chat window's: its transfers count for its close
  // prompt. The transfer window goes with the view.
  TChatTransferWindow &WindowOf(TChatingForm &form);

  // TChatFormMedia::SendFile.
  std::shared_ptr<TTransmitFile> SendFile(TChatingForm &form, const TChatPeer &peer,
                                          const std::filesystem::path &path, bool largeChunks);
  // The window closes: its transfers end (refused, cancelled or
  // interrupted) and its transfer window goes.
  void Closing(ChatView &view);

  // The word and id of a TF link; false for another word.
  bool HandleLink(ChatLinkWord word, const QString &id);

private:
  TChatTransferWindow &Make(ChatView &view, QWidget *parent, const TChatMembers &members,
                            TChatFormDialogs &dialogs, const TChatingForm *owner);

  TFileTransferClient &files_;
  TChatFormDialogs &dialogs_;
  bool routeViewLinks_ = true;
  std::map<const ChatView *, std::unique_ptr<TChatTransferWindow>> windows_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace zarvelin
