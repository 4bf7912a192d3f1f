#pragma once
// TAddFriendShowInfoForm: the small window of an add-friend notice (someone
// added the user) or request (someone asks the user's consent). It shows
// the notice's texts and answers through its two buttons.
//
// What it shows and what its buttons send is decided by widget-free code:
// AddFriendText builds the texts, the TAddFriendActions (the contact
// commands of the session) build and send the answers. The window frees
// itself when it is closed and leaves the AddFriendForms registry then.
// There is one window per requester (TQtContactWindows places notices).
//
// Thread: UI thread.
#include "client/session/add_friend.h"
#include "client/session/client_globals.h"
#include "shared/protocol/session_records.h"

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zarvelin {

class TAddFriendShowInfoForm : public QWidget, public TClosableWindow {
  Q_OBJECT
public:
  // Adds itself to `registry`; `actions` may expire first (the buttons then
  // only close). `productName` heads Label2.
  TAddFriendShowInfoForm(ThreadSafeRegistry<TClosableWindow> &registry,
                         std::weak_ptr<TAddFriendActions *> actions,
                         const TAddFriendRequest &received, const TAddFriendText &text,
                         const std::string &productName);
  ~TAddFriendShowInfoForm() override;

  void CloseWindow() override;

  // A newer notice of the same requester: the window shows it instead of
  // the one it held (texts, buttons, what BitBtn1 answers with).
  void ShowRequest(const TAddFriendRequest &received, const TAddFriendText &text);

  // The requester as the form keeps him, and the whole received record.
  std::int32_t RequesterId() const { return received_.RequesterId; }
  const TAddFriendRequest &Received() const { return received_; }

  void BitBtn1Click();
  void BitBtn2Click();
  void Label1Click();

  // Controls, named as in the window's design.
  QLabel *Image1 = nullptr;
  QLabel *Label1 = nullptr; // "查看详细资料"
  QLabel *Label2 = nullptr; // product name + "："
  QLabel *Label3 = nullptr; // the requester's login name
  QPlainTextEdit *Memo1 = nullptr;
  QPushButton *BitBtn1 = nullptr;
  QPushButton *BitBtn2 = nullptr;

private:
  ThreadSafeRegistry<TClosableWindow> &registry_;
  std::weak_ptr<TAddFriendActions *> actions_;
  TAddFriendRequest received_;
  TAddFriendMode mode_;
};

} // namespace zarvelin
