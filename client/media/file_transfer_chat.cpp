/*
 * Ties the file transfers to the chat windows: one transfer window per chat view turns what the
 * transfers report into edits of the view's document and into dialogs. Such a window is made on
 * first use, kept under the view's address, and dropped by Closing or when the view is destroyed;
 * on both paths the transfers that use it are ended first. Clicks on file links travel the other
 * way, turned back into the prefixed id that the transfer client takes. Callbacks that may outlive
 * their owner test a weak token before they touch it.
 */
#include "client/media/file_transfer_chat.h"

#include "client/chat/chat_form.h"
#include "client/chat/chat_html.h"
#include "client/chat/chat_links.h"
#include "client/chat/chat_view.h"

namespace zarvelin {

namespace {
QString Q(const std::string &s) {
  return QString::fromStdString(s);
}
} // namespace

TChatTransferWindow::TChatTransferWindow(ChatView &view, QWidget *parent, TChatMembers members,
                                         TChatFormDialogs &dialogs, const TChatingForm *owner)
    : view_(&view), parent_(parent), members_(members), dialogs_(dialogs), owner_(owner) {}

void TChatTransferWindow::SetInnerHtml(const std::string &id, const std::string &html) {
  if (view_) {
    view_->Document().SetInnerHtml(Q(id), Q(html));
  }
}

void TChatTransferWindow::SetAttribute(const std::string &id, const std::string &name,
                                       const std::string &value) {
  if (view_) {
    view_->Document().SetAttribute(Q(id), Q(name), Q(value));
  }
}

void TChatTransferWindow::SetWidthStyle(const std::string &id, const std::string &value) {
  if (view_) {
    // The style for the document model, the attribute for the renderer.
    view_->Document().SetStyleProperty(Q(id), "width", Q(value));
    view_->Document().SetAttribute(Q(id), "width", Q(value));
  }
}

void TChatTransferWindow::AppendHtml(const std::string &html) {
  if (view_) {
    view_->Document().AppendHtml(Q(html));
  }
}

void TChatTransferWindow::RegisterOpenablePath(const std::filesystem::path &path) {
  if (view_) {
    view_->RegisterOpenablePath(Q(path.string()));
  }
}

std::optional<std::filesystem::path>
TChatTransferWindow::AskSavePath(const std::filesystem::path &suggested,
                                 const std::string &defaultSuffix) {
  // With the view gone no dialog opens, and the caller gets no path.
  if (!view_) {
    return std::nullopt;
  }
  return dialogs_.ChooseSaveFile(parent_, suggested, defaultSuffix);
}

bool TChatTransferWindow::AskResume() {
  // The view is tested first, so once it is gone no question is put and the answer is no.
  return view_ && dialogs_.AskYesNo(parent_, kResumeQuestion, "提示");
}

void TChatTransferWindow::ShowError(const std::string &text) {
  if (view_) {
    dialogs_.ShowError(parent_, text, "错误");
  }
}

void TChatTransferWindow::ShowInformation(const std::string &text) {
  if (view_) {
    dialogs_.ShowInformation(parent_, text, "提示");
  }
}

// Needs no view, so the conversion works even after the view is gone.
std::string TChatTransferWindow::TextToHtml(const std::string &text) const {
  return ChatTextToHtml(Q(text)).toStdString();
}

std::string TChatTransferWindow::PathToHtml(const std::string &path) const {
  return ChatPathToHtml(Q(path)).toStdString();
}

TChatFileTransfers::TChatFileTransfers(TFileTransferClient &files, TChatFormDialogs &dialogs,
                                       bool routeViewLinks)
    : files_(files), dialogs_(dialogs), routeViewLinks_(routeViewLinks) {}

TChatFileTransfers::~TChatFileTransfers() {
  // Expires the token before anything else, so a destroyed signal or a link click that comes later
  // returns without touching this object.
  alive_.reset();
  // No transfer may keep a window that goes now.
  for (auto &[view, window] : windows_) {
    files_.EndTransfersOf(window.get());
  }
}

TChatTransferWindow &TChatFileTransfers::WindowOf(ChatView &view, QWidget *parent,
                                                  const TChatMembers &members) {
  return Make(view, parent, members, dialogs_, nullptr);
}

TChatTransferWindow &TChatFileTransfers::WindowOf(TChatingForm &form) {
  // The form is both the parent of the dialogs and the owner; the other overload passes a null
  // owner, so its transfers belong to no chat form.
  return Make(*form.MsgContent(), &form, form.Members(), dialogs_, &form);
}

TChatTransferWindow &TChatFileTransfers::Make(ChatView &view, QWidget *parent,
                                              const TChatMembers &members,
                                              TChatFormDialogs &dialogs,
                                              const TChatingForm *owner) {
  auto &slot = windows_[&view];
  // A view that is known already keeps its first window: the parent, members and owner of a later
  // call are ignored.
  if (slot) {
    return *slot;
  }
  slot = std::make_unique<TChatTransferWindow>(view, parent, members, dialogs, owner);
  std::weak_ptr<bool> alive = alive_;
  // A view that goes takes its transfers and its transfer window along, so
  // that a later view at the same address starts afresh.
  const ChatView *key = &view;
  // The connection has no context object and lasts as long as the view, which may be longer than
  // this object; hence the token. The view's address serves only as a key here, as the view itself
  // is being destroyed.
  QObject::connect(&view, &QObject::destroyed, [this, alive, key] {
    if (alive.expired()) {
      return;
    }
    auto it = windows_.find(key);
    if (it != windows_.end()) {
      // The transfers end before the erase frees the window they refer to.
      files_.EndTransfersOf(it->second.get());
      windows_.erase(it);
    }
  });
  if (routeViewLinks_) {
    QObject::connect(&view, &ChatView::ActionLinkClicked, &view,
                     [this, alive](ChatLinkWord word, const QString &id) {
                       if (!alive.expired()) {
                         HandleLink(word, id);
                       }
                     });
  }
  return *slot;
}

// Rebuilds the link text from its word and id: TFStop with id "42" becomes "TFStop_42". True means
// that the word was a file word, not that a transfer with that id was found.
bool TChatFileTransfers::HandleLink(ChatLinkWord word, const QString &id) {
  const char *prefix = nullptr;
  switch (word) {
  case ChatLinkWord::TFAccept:
    prefix = "TFAccept_";
    break;
  case ChatLinkWord::TFdecline:
    prefix = "TFdecline_";
    break;
  case ChatLinkWord::TFCancel:
    prefix = "TFCancel_";
    break;
  case ChatLinkWord::TFStop:
    prefix = "TFStop_";
    break;
  default:
    return false;
  }
  files_.HandleLink(prefix + id.toStdString());
  return true;
}

std::shared_ptr<TTransmitFile> TChatFileTransfers::SendFile(TChatingForm &form,
                                                            const TChatPeer &peer,
                                                            const std::filesystem::path &path,
                                                            bool largeChunks) {
  // WindowOf makes the transfer window if this is the form's first transfer.
  return files_.SendFile(WindowOf(form), peer.UserId, peer.Name, path, largeChunks);
}

void TChatFileTransfers::Closing(ChatView &view) {
  auto it = windows_.find(&view);
  // A view that never had a transfer window has nothing to end.
  if (it == windows_.end()) {
    return;
  }
  files_.EndTransfersOf(it->second.get());
  // A transfer whose mover still runs keeps no pointer to the window.
  windows_.erase(it);
}

} // namespace zarvelin
