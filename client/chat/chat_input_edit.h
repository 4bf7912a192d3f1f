#pragma once
// ChatInputEdit: the message input of a chat window.
//
// A QTextEdit without frame or scroll bars of its own, in which an emoticon
// or an inline picture is an image object. On send, WireText turns the
// content into the text that travels: emoticons become their codes, pictures
// their picture markers, paragraphs are joined by CR LF.
//
// Inline pictures of the message being written are described by 20 picture
// slots. A picture takes the first free slot when the window gives it a
// transfer id (the peer is a contact); in a visitor window a picture takes no
// slot and is left out of the wire text. When slot 20 is in use no further
// picture is inserted.
//
// Dropped files are not inserted: FilesDropped hands them to the window,
// which offers them itself; pasting a picture emits PastedPicture for the
// window, which stores it and calls InsertPicture; any other paste inserts
// plain text only.
//
// Thread: UI thread.
#include "client/chat/chat_html.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QScrollBar>
#include <QTextEdit>
#include <QUrl>
#include <array>
#include <vector>

namespace zarvelin {

inline constexpr int kPictureSlotCount = 20;
// A visitor window refuses a message at this size ("图标数量过多！").
inline constexpr int kVisitorMessageSizeLimit = 10000;
// What an emoticon or a picture adds to that size.
inline constexpr int kObjectSizeInMessage = 2600;

struct TPictureSlot {
  bool Used = false;
  QString File;
  QString TransferId;
  QString NameDigest;
  QString Marker;
  bool Sent = false; // still in the message when it was sent
};

// Colours travel with red in the low byte.
QColor ChatColorToQColor(std::uint32_t color);
std::uint32_t QColorToChatColor(const QColor &color);

class ChatInputEdit : public QTextEdit {
  Q_OBJECT
public:
  explicit ChatInputEdit(QWidget *parent = nullptr);

  void SetVisitorWindow(bool visitor) { visitor_ = visitor; }
  bool IsVisitorWindow() const { return visitor_; }

  // Replaces the selection with emoticon n (1..80); false outside 1..80.
  bool InsertEmoticon(int n);

  // Inserts a picture at the caret, replacing the selection. With a
  // non-empty transfer id (and not in a visitor window) the picture takes
  // the first free slot. Returns false and inserts nothing when slot 20 is
  // in use.
  bool InsertPicture(const QImage &picture, const QString &file, const QString &transferId);

  // The text that travels: codes, markers and CR LF between paragraphs.
  // Marks the slots whose pictures are still in the content as sent.
  QString WireText();

  // The size rule of visitor windows: the text's GBK bytes (paragraphs
  // joined by CR LF) plus kObjectSizeInMessage for every emoticon or
  // picture.
  int MessageSize() const;
  bool IsTooLargeForVisitor() const { return MessageSize() >= kVisitorMessageSizeLimit; }

  const std::array<TPictureSlot, kPictureSlotCount> &PictureSlots() const { return slots_; }
  // The used slots that are marked sent, in slot order.
  std::vector<TPictureSlot> PicturesToSend() const;
  void ClearPictureSlots();

  // The font of new messages (name, colour, size, styles).
  void SetChatFont(const ChatFont &font);
  const ChatFont &CurrentChatFont() const { return font_; }

  // An outside scroll bar that shows and drives the vertical scrolling; it
  // is forgotten when it is destroyed. None by default.
  void SetHScrollBar(QScrollBar *bar);
  QScrollBar *HScrollBar() const { return bar_; }
  void SyncScrollBar();

signals:
  // A pasted picture, with the text that came along with it (inserted when
  // the picture cannot be stored).
  void PastedPicture(const QImage &picture, const QString &text);
  // Local files dropped on the input, in the order given.
  void FilesDropped(const QList<QUrl> &files);

protected:
  bool canInsertFromMimeData(const QMimeData *source) const override;
  void insertFromMimeData(const QMimeData *source) override;
  QMimeData *createMimeDataFromSelection() const override;
  QVariant loadResource(int type, const QUrl &name) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  struct Content {
    QString Text; // objects removed
    int Objects = 0;
  };
  Content PlainContent() const;

  bool visitor_ = false;
  std::array<TPictureSlot, kPictureSlotCount> slots_;
  int pictureSerial_ = 0;
  ChatFont font_;
  QPointer<QScrollBar> bar_;
};

} // namespace zarvelin
